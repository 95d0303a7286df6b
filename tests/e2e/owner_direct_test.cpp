// The owner's side of a direct connection through the real program: the stand-in
// reports a ready pairing, the client opens its direct listener on the mapped port (on
// all interfaces) and a peer, at 127.0.0.3, connects to it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "direct/own_connections.hpp"
#include "e2e_support.hpp"
#include "sanitizers.hpp"

namespace quillmar::test {
namespace {

constexpr std::string_view DEVICE = "owner";
const auto PEER_ADDRESS = asio::ip::make_address("127.0.0.3");
// The device's network address as the peer sees it: the listener takes all interfaces.
const auto DEVICE_ADDRESS = asio::ip::make_address("127.0.0.2");

std::string listener_line(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "client: 直连监听 :" + p + " → 127.0.0.1:" + p + "\n";
}
std::string port_taken_line(std::uint16_t port) {
  return "client: :" + std::to_string(port) +
         " 已被本地服务占用，不再另开监听（直连由服务自己接）\n";
}

// A client that maps one port, ready, and the stand-in that pairs it.
struct Owner {
  explicit Owner(std::uint16_t port) : port(port) {
    std::vector<std::string> args = gateway.client_args();
    args.insert(args.end(),
                {"--tls", "off", "--sub", std::string(DEVICE), "--http", std::to_string(port)});
    client.emplace(client_options(setup, args));
    EXPECT_TRUE(client->wait_for_out(banner_port_line(DEVICE, port), WAIT)) << describe();
  }

  // A ready pairing in the owner role, with no peer address: everyone is admitted.
  void pair() {
    EXPECT_EQ(gateway.command("punch @" + std::string(DEVICE) + " punch|ready|vis|1|0"), "ok");
  }

  std::string results() { return gateway.command("results " + std::string(DEVICE)); }
  std::string describe() const { return client->describe() + "--- gateway ---\n" + gateway.log(); }

  std::uint16_t port;
  Gateway gateway;
  ClientSetup setup;
  std::optional<ChildProcess> client;
};

// What a peer's connection got: whether it was accepted, what came back, whether the
// other side ended it within the limit.
struct PeerVisit {
  bool connected = false;
  std::string received;
  bool ended = false;
};

PeerVisit peer_visit(std::uint16_t port, std::string text) {
  asio::io_context io;
  PeerVisit visit;
  tcp::socket socket(io);
  auto exchange = [&]() -> asio::awaitable<void> {
    socket.open(tcp::v4());
    socket.bind({PEER_ADDRESS, 0});
    auto [connect_ec] = co_await socket.async_connect({DEVICE_ADDRESS, port}, as_tuple_awaitable);
    if (connect_ec) co_return;
    visit.connected = true;
    // A write or an end of input that fails means the other side is gone already.
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(text), as_tuple_awaitable);
    std::error_code shutdown_ec;
    if (!write_ec) socket.shutdown(tcp::socket::shutdown_send, shutdown_ec);
    if (write_ec || shutdown_ec) {
      visit.ended = true;
      co_return;
    }
    std::array<char, 4096> chunk{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
      visit.received.append(chunk.data(), n);
      if (ec) {
        visit.ended = true;
        co_return;
      }
    }
  };
  asio::co_spawn(io, exchange(), asio::detached);
  io.run_for(WAIT);
  return visit;
}

// Nothing listens on 127.0.0.1 at the mapped port (a service on another host of the
// network, or none running): the listener's join with 127.0.0.1 reaches the listener
// itself. The peer's connection is closed, nothing is printed or reported, the client
// holds no more descriptors than before, and the listener goes on.
TEST(OwnerDirect, AJoinThatWouldReachTheListenerItselfClosesThePeerQuietly) {
  Owner owner(free_port());
  owner.pair();
  ASSERT_TRUE(owner.client->wait_for_out(listener_line(owner.port), WAIT)) << owner.describe();
  const auto idle = settled_handles(owner.client->process_id());
  ASSERT_TRUE(idle.has_value());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    PeerVisit visit = peer_visit(owner.port, "hello");
    EXPECT_TRUE(visit.connected) << owner.describe();  // the listener still listens
    EXPECT_TRUE(visit.ended);
    EXPECT_EQ(visit.received, "");
    std::optional<std::size_t> now;
    bool back = eventually([&] {
      now = open_handles(owner.client->process_id());
      return now == idle;
    });
    EXPECT_TRUE(back) << now.value_or(0) << " open, " << *idle << " when idle";
  }
  EXPECT_EQ(owner.results(), "ok") << owner.describe();  // no result frame
  EXPECT_EQ(count_of(owner.client->out(), "client: 直连来自"), 0u) << owner.describe();
  EXPECT_EQ(count_of(owner.client->out(), "client: 拒绝直连"), 0u) << owner.describe();
  EXPECT_TRUE(owner.client->running()) << owner.describe();
}

// Many peer connections at once, each read until the other side ends it, while the
// client's descriptors are counted over and over.
struct Burst {
  std::size_t connected = 0;
  std::size_t ended = 0;
  std::size_t peak_handles = 0;
};

asio::awaitable<void> burst_connection(tcp::socket& socket, std::uint16_t port, Burst& burst) {
  socket.open(tcp::v4());
  socket.bind({PEER_ADDRESS, 0});
  auto [connect_ec] = co_await socket.async_connect({DEVICE_ADDRESS, port}, as_tuple_awaitable);
  if (connect_ec) co_return;
  ++burst.connected;
  std::array<char, 256> chunk{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
    if (ec) break;
  }
  ++burst.ended;
}

Burst peer_burst(std::uint16_t port, std::size_t count, std::uint32_t client_pid) {
  asio::io_context io;
  Burst burst;
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    sockets.emplace_back(io);
    asio::co_spawn(io, burst_connection(sockets.back(), port, burst), asio::detached);
  }
  std::atomic<bool> over = false;
  std::thread peers([&] {
    io.run_for(WAIT);
    over = true;
  });
  while (!over) {
    burst.peak_handles = std::max(burst.peak_handles, open_handles(client_pid).value_or(0));
  }
  peers.join();
  return burst;
}

#ifndef _WIN32
void limit_descriptors(std::uint32_t process_id, std::size_t limit) {
  rlimit lowered{};
  ASSERT_EQ(prlimit(static_cast<pid_t>(process_id), RLIMIT_NOFILE, nullptr, &lowered), 0);
  lowered.rlim_cur = limit;
  ASSERT_EQ(prlimit(static_cast<pid_t>(process_id), RLIMIT_NOFILE, &lowered, nullptr), 0);
}
#endif

// A burst of peer connections with no local service behind the listener: every join
// reaches the listener itself, with more connections waiting in front of its own end
// than the listener looks at, and (with the limit lowered) descriptors running out
// while it looks. No join is reported, the client holds a bounded number of
// descriptors, and the listener takes and closes a later connection.
TEST(OwnerDirect, ABurstOfPeersWithoutALocalServiceIsNeitherJoinedNorReported) {
  constexpr std::size_t BURST = 400;
  // Beyond the idle count: the connections taken ahead of their turn, the one being
  // joined with its local connection and its own end, and a few more for a moment.
  constexpr std::size_t ALLOWANCE = MAX_TAKEN_AHEAD + 8;
  struct Case {
    const char* name;
    std::optional<std::size_t> spare;  // descriptors allowed beyond the idle count
  };
  std::vector<Case> cases = {{"at the limit it was started with", std::nullopt}};
#ifndef _WIN32
  if (!TYPE_CHECKS_NEED_DESCRIPTORS) cases.push_back({"a few descriptors to spare", 8});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner(free_port());
    owner.pair();
    ASSERT_TRUE(owner.client->wait_for_out(listener_line(owner.port), WAIT)) << owner.describe();
    const std::uint32_t pid = owner.client->process_id();
    const auto idle = settled_handles(pid);
    ASSERT_TRUE(idle.has_value());
#ifndef _WIN32
    if (c.spare) limit_descriptors(pid, *idle + *c.spare);
#endif

    Burst burst = peer_burst(owner.port, BURST, pid);
    EXPECT_EQ(burst.connected, BURST) << owner.describe();
    EXPECT_EQ(burst.ended, BURST) << owner.describe();
    EXPECT_LE(burst.peak_handles, *idle + ALLOWANCE) << *idle << " when idle";
    std::optional<std::size_t> now;
    EXPECT_TRUE(eventually([&] {
      now = open_handles(pid);
      return now == idle;
    })) << now.value_or(0)
        << " open, " << *idle << " when idle";

    PeerVisit later = peer_visit(owner.port, "hello");
    EXPECT_TRUE(later.connected) << owner.describe();
    EXPECT_TRUE(later.ended);
    EXPECT_EQ(later.received, "");
    EXPECT_EQ(owner.results(), "ok") << owner.describe();  // no result frame
    EXPECT_EQ(count_of(owner.client->out(), "client: 直连来自"), 0u) << owner.describe();
    EXPECT_EQ(count_of(owner.client->out(), "client: 拒绝直连"), 0u) << owner.describe();
    EXPECT_TRUE(owner.client->running()) << owner.describe();
  }
}

// What the gateway observed is its text: control characters in it are printed escaped,
// so that it can neither end the line nor steer the terminal.
TEST(OwnerDirect, TheObservedAddressesArePrintedEscaped) {
  Owner owner(free_port());
  const std::string status =
      R"(punch|ready|vis|1|0\n127.0.0.6\x1b[2J|4000|obs,evil\r\x7f|5|obs-peer)";
  EXPECT_EQ(owner.gateway.command("punch @" + std::string(DEVICE) + " " + status), "ok");
  const std::string line =
      R"(client: 网关看到的本机映射 127.0.0.6\u{1b}[2J:4000，访客在 evil\r\u{7f}:5)"
      "\n";
  EXPECT_TRUE(owner.client->wait_for_out(line, WAIT)) << owner.describe();
  EXPECT_TRUE(owner.client->wait_for_out(listener_line(owner.port), WAIT)) << owner.describe();
  const std::string out = owner.client->out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << owner.describe();
  EXPECT_EQ(out.find("evil\r"), std::string::npos) << owner.describe();
}

// A service already listens on 127.0.0.1 at the mapped port when the pairing comes.
// Whether a listener on all interfaces may bind beside it is the system's choice:
// Windows lets it, and keeps 127.0.0.1 for the service, so the listener's join reaches
// the service; Linux refuses, and so does Wine (with "address in use", in either order
// of the two binds), and the port is left to the service.
TEST(OwnerDirect, AServiceOnLoopbackAtThePortIsWhereThePeerGoes) {
  const std::string page = "served to the direct peer";
  LocalService service([&](const std::string&) { return http_ok(page); });
  Owner owner(service.port());
  owner.pair();
  const std::string opened = listener_line(owner.port);
  const std::string taken = port_taken_line(owner.port);
  ASSERT_TRUE(eventually([&] {
    const std::string out = owner.client->out();
    return out.find(opened) != std::string::npos || out.find(taken) != std::string::npos;
  })) << owner.describe();
  PeerVisit visit = peer_visit(owner.port, get_request("direct.localhost"));

  if (count_of(owner.client->out(), taken) == 0) {  // beside the service
    EXPECT_TRUE(visit.connected) << owner.describe();
    EXPECT_TRUE(visit.ended);
    EXPECT_TRUE(visit.received.ends_with("\r\n\r\n" + page)) << visit.received;
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_TRUE(service.requests()[0].starts_with("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(
        owner.client->wait_for_out("client: 直连来自 " + PEER_ADDRESS.to_string() + ":", WAIT))
        << owner.describe();
    EXPECT_TRUE(eventually([&] { return owner.results() == R"(ok "result|lan|0")"; }))
        << owner.describe();
    return;
  }
  // Nothing listens at the device's other addresses.
  EXPECT_FALSE(visit.connected);
  EXPECT_EQ(count_of(owner.client->out(), opened), 0u) << owner.describe();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(owner.results(), "ok") << owner.describe();
}

}  // namespace
}  // namespace quillmar::test
