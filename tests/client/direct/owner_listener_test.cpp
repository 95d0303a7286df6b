// The owner's direct listeners through their entry point: 127.0.0.2 stands for this
// device's network address, 127.0.0.3 for the peer, 127.0.0.4 for anybody else, and
// an echoing service on 127.0.0.1 for the local service.
#include "direct/owner_listener.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

#include "direct_test_support.hpp"
#include "open_handles.hpp"
#include "sanitizers.hpp"

namespace quillmar::test {
namespace {

// This process's count once it has stayed the same for a while: the pairing's probe
// and test connections, and the test's own timer machinery, come and go first.
asio::awaitable<std::size_t> settled_open_handles() {
  // Takes a first count, then has eventually() poll about every 5 ms; each poll compares the new
  // count with the previous one and the latest count is returned, whether or not eventually() met
  // the condition within its 5 s limit.
  std::size_t last = open_handles();
  int same = 0;
  co_await eventually([&] {
    const std::size_t now = open_handles();
    // Any change starts the run over: readings 40, 40, 41, 41 give runs of 1, 0, 1, so the count
    // must stay unchanged over ten polls in a row (about 50 ms) to be taken as settled.
    same = now == last ? same + 1 : 0;
    last = now;
    return same == 10;
  });
  co_return last;
}

using asio::ip::udp;

// Port numbers as decimal text, for building candidate lists and expected printed lines.
std::string str(std::uint16_t port) { return std::to_string(port); }

// Runs the owner's direct listener against a FrameSink that stands for the gateway: the frames the
// listener writes to the gateway can be read back with gateway_.next() or checked with
// quiet_for(). Tests may change setup_ before their first pair_with().
class OwnerListener : public DirectTest {
 protected:
  // Candidate text is a comma-separated list of address|port|kind entries, parsed as the program
  // parses it. status_port and gateway_addrs default to none, and the listener's tasks run on the
  // fixture's pool.
  asio::awaitable<Status> pair_with(std::string candidates, std::vector<std::uint16_t> ports,
                                    std::uint16_t status_port = 0,
                                    std::vector<asio::ip::address> gateway_addrs = {}) {
    OwnerPairing pairing{parse_candidates(candidates), std::move(ports), std::move(gateway_addrs),
                         status_port};
    Status opened = co_await run_direct_listener(std::move(pairing), gateway_.writer(), shared_,
                                                 pool(), setup_);
    co_return opened;
  }

  // A connection from the address to the direct listener at the port, and its echo.
  asio::awaitable<Exchange> visit(const asio::ip::address& from, std::uint16_t port,
                                  std::string text = "hello") {
    // Refused connections give an empty Exchange (nothing received, ended false), which the tests
    // tell apart from a connection that was accepted and then closed with nothing sent.
    auto socket = co_await connect_from(from, {LISTEN_ADDRESS, port});
    if (!socket) co_return Exchange{};
    Exchange got = co_await exchange(*socket, std::move(text));
    co_return got;
  }

  // Declared after the base class, so pool() and io_ already exist when the sink connects its two
  // ends.
  FrameSink gateway_{io_, pool()};
  DirectSetup setup_ = loopback_setup();
};

TEST_F(OwnerListener, AdmitsOnlyThePeerAndJoinsItWithTheLocalService) {
  EchoService service(io_, asio::ip::address_v4::loopback());
  const std::uint16_t port = service.port();
  // The acceptor and the UDP socket share one port on the peer's address, so the probe datagram
  // and the test connection both arrive where the candidate says the gateway observed the peer.
  tcp::acceptor observed(io_, {PEER_ADDRESS, 0});  // where the gateway saw the peer
  const std::uint16_t observed_port = observed.local_endpoint().port();
  udp::socket observed_udp(io_, {PEER_ADDRESS, observed_port});

  run([&]() -> asio::awaitable<int> {
    std::string candidates = "127.0.0.3|" + str(observed_port) + "|obs-peer";
    // The local service's port doubles as the status port, which is the source port the probe must
    // leave from (checked below).
    Status opened = co_await pair_with(std::move(candidates), only(port), port);
    EXPECT_TRUE(opened.ok());
    // The probe left from the status port, then came the test connection.
    std::array<char, 16> probe{};
    udp::endpoint from;
    // Checked at once without waiting: the datagram is expected to be queued already when the
    // pairing returns.
    EXPECT_GT(observed_udp.available(), 0u);
    if (observed_udp.available() > 0) {
      std::size_t n = observed_udp.receive_from(asio::buffer(probe), from);
      EXPECT_EQ(std::string(probe.data(), n), "punch");
      EXPECT_EQ(from.port(), port);
    }
    // The test connection to the observed address; the pairing does not wait for it to be
    // accepted, since the acceptor's backlog holds it.
    auto [tested_ec, tested] = co_await observed.async_accept(as_tuple_awaitable);
    EXPECT_FALSE(tested_ec);

    EXPECT_EQ(load(shared_->direct_active), 1u);
    EXPECT_EQ(shared_->direct_peer_addrs.get(), std::vector<asio::ip::address>{PEER_ADDRESS});
    EXPECT_EQ(shared_->direct_ports.get(), std::vector<std::uint16_t>{port});

    // The admitted peer is joined with the echo service, so it gets its own text back and then the
    // end of data. This join is reported to the gateway as one punch-result frame with id 0.
    Exchange peer = co_await visit(PEER_ADDRESS, port);
    EXPECT_TRUE(peer.ended);
    EXPECT_EQ(peer.received, "hello");
    auto result = co_await gateway_.next();
    EXPECT_TRUE(result.has_value());
    if (result) {
      EXPECT_EQ(result->kind, KIND_PUNCH_RESULT);
      EXPECT_EQ(result->id, 0u);
      EXPECT_EQ(text_of(*result), "result|lan|0");
    }

    // A stranger is accepted and closed at once with nothing sent. Clearing direct_active makes
    // the peer itself refused the same way, and the printed reason differs between the two
    // refusals.
    Exchange stranger = co_await visit(STRANGER_ADDRESS, port);
    EXPECT_TRUE(stranger.ended);
    EXPECT_EQ(stranger.received, "");
    store(shared_->direct_active, 0);
    Exchange revoked = co_await visit(PEER_ADDRESS, port);
    EXPECT_TRUE(revoked.ended);
    EXPECT_EQ(revoked.received, "");
    EXPECT_TRUE(co_await gateway_.quiet_for(100ms));  // a refusal is not reported
    // Only the peer's first visit ever reached the local service; neither refusal opened a join.
    EXPECT_EQ(service.connections(), 1);
    co_return 0;
  }());
  const std::string p = str(port);
  // The listen line maps the direct port to the same port on 127.0.0.1.
  EXPECT_TRUE(printed("client: 直连监听 :" + p + " → 127.0.0.1:" + p + "\n")) << describe();
  EXPECT_TRUE(printed("client: 直连来自 127.0.0.3:")) << describe();
  EXPECT_TRUE(printed(" → :" + p + "\n")) << describe();
  EXPECT_TRUE(printed("client: 拒绝直连 127.0.0.4:")) << describe();
  EXPECT_TRUE(printed("（不在名单）\n")) << describe();
  EXPECT_TRUE(printed("（已撤销）\n")) << describe();
  EXPECT_EQ(printed_count("client: 访客"), 0u) << describe();
}

TEST_F(OwnerListener, APortTakenLocallyIsLeftToItsService) {
  // The test's acceptor listens on this port at the listen address, so the listener under test
  // finds it in use; free_port is bound by nothing.
  tcp::acceptor taken(io_, {LISTEN_ADDRESS, 0});
  const std::uint16_t taken_port = taken.local_endpoint().port();
  const std::uint16_t free_port = closed_port(io_, LISTEN_ADDRESS);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ports;
    bool opens;
    std::size_t taken_lines;
  } cases[] = {
      {"one of two taken", {taken_port, free_port}, true, 1},
      {"all taken", {taken_port}, false, 1},
      {"no port mapped", {}, false, 0},
  };
  ScopedEnv debug("TUNNEL_DEBUG", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shared state for each case, so direct_ports from the previous case cannot satisfy
    // this one's checks.
    shared_ = std::make_shared<SharedState>();
    Status opened = run(pair_with("", c.ports));
    const std::string taken_line =
        "client: :" + str(taken_port) + " 已被本地服务占用，不再另开监听（直连由服务自己接）\n";
    EXPECT_EQ(printed_count(taken_line), c.taken_lines) << describe();
    // direct_active is set even in the cases where no listener opens.
    EXPECT_EQ(load(shared_->direct_active), 1u);
    if (c.opens) {
      EXPECT_TRUE(opened.ok());
      EXPECT_EQ(shared_->direct_ports.get(), std::vector<std::uint16_t>{free_port});
      EXPECT_EQ(stderr_, "");
    } else {
      ASSERT_FALSE(opened.ok());
      // An empty port list fails the same way as a list whose ports are all taken, but prints no
      // taken line.
      EXPECT_EQ(opened.error().kind, ErrorKind::NotConnected);
      EXPECT_EQ(stderr_, "client: 直连监听退出 所有端口都被本地服务占着\n");
    }
  }
}

TEST_F(OwnerListener, WithoutPeerAddressesEveryoneIsAdmitted) {
  EchoService service(io_, asio::ip::address_v4::loopback());
  struct Case {
    const char* name;
    std::string candidates;
    std::vector<std::string> lines;
  } cases[] = {
      {"no candidate at all", "", {"client: 访客没上报地址，本次直连只靠同网段判定\n"}},
      {"only the device's own observation",
       "127.0.0.6|4000|obs",
       {"client: 访客没上报地址，本次直连只靠同网段判定\n",
        "client: 网关看到的本机映射 127.0.0.6:4000，访客在 无观测地址\n"}},
      {"peer addresses that are host names", "peer.local|80|lan-peer,peer.local|0|obs-peer", {}},
      {"observed addresses with control characters",
       "127.0.0.6\x1b[2J|4000|obs,peer\r\n\x7f|5|obs-peer",
       {"client: 网关看到的本机映射 127.0.0.6\\u{1b}[2J:4000，访客在 peer\\r\\n\\u{7f}:5\n"}},
  };
  // One listener serves all cases: each pairing replaces the admitted addresses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each case so that the check below shows the pairing itself cleared the admitted
    // addresses.
    shared_->direct_peer_addrs.set(std::vector<asio::ip::address>{PEER_ADDRESS});
    Exchange got = run([&]() -> asio::awaitable<Exchange> {
      Status opened = co_await pair_with(c.candidates, only(service.port()));
      EXPECT_TRUE(opened.ok());
      EXPECT_EQ(shared_->direct_peer_addrs.get(), std::nullopt);
      Exchange stranger = co_await visit(STRANGER_ADDRESS, service.port());
      co_return stranger;
    }());
    EXPECT_EQ(got.received, "hello");
    std::string expected;
    for (const auto& line : c.lines) expected += line;
    // The expected lines must come first in what the case printed, in the order listed.
    EXPECT_TRUE(stdout_.starts_with(expected)) << describe();
    if (c.lines.empty()) {
      EXPECT_EQ(printed_count("client: 访客"), 0u) << describe();
    }
    // Control characters from the candidates are printed escaped, never as raw bytes, as the
    // expected line of the fourth case shows.
    EXPECT_EQ(stdout_.find('\x1b'), std::string::npos) << describe();
  }
}

TEST_F(OwnerListener, TheGatewaysOwnAddressAndPortZeroAreNotProbed) {
  const auto gateway = asio::ip::make_address("127.0.0.5");
  udp::socket gateway_udp(io_, {gateway, 0});
  const std::uint16_t gateway_port = gateway_udp.local_endpoint().port();
  udp::socket peer_udp(io_, {PEER_ADDRESS, 0});
  const std::string candidates =
      "127.0.0.6|4000|obs,127.0.0.5|" + str(gateway_port) + "|obs-peer,127.0.0.3|0|obs-peer";
  // The gateway's address is passed in, and the third candidate names the peer with port 0.
  Status opened = run(pair_with(candidates, only(closed_port(io_, LISTEN_ADDRESS)), 0, {gateway}));
  EXPECT_TRUE(opened.ok());
  EXPECT_EQ(gateway_udp.available(), 0u);
  // Everything printed before the listen line is exactly the mapping line and the line saying the
  // gateway's own address is skipped.
  EXPECT_EQ(stdout_.substr(0, stdout_.find("client: 直连监听")),
            "client: 网关看到的本机映射 127.0.0.6:4000，访客在 127.0.0.5:" + str(gateway_port) +
                "\nclient: 访客的观测地址 127.0.0.5:" + str(gateway_port) +
                " 就是网关自己，跳过（同机测试/网关出口直连无意义）\n");
  // Both "-peer" addresses are admitted, the gateway's too: only the probe skips it.
  EXPECT_EQ(shared_->direct_peer_addrs.get(),
            (std::vector<asio::ip::address>{gateway, PEER_ADDRESS}));
}

TEST_F(OwnerListener, ALaterPairingKeepsTheListenersAndReplacesThePeers) {
  EchoService service(io_, asio::ip::address_v4::loopback());
  const std::uint16_t port = service.port();
  run([&]() -> asio::awaitable<int> {
    Status first = co_await pair_with("127.0.0.3|1|lan-peer", only(port));
    EXPECT_TRUE(first.ok());
    Exchange before = co_await visit(PEER_ADDRESS, port);
    EXPECT_EQ(before.received, "hello");
    Status second = co_await pair_with("127.0.0.4|1|v6-peer", only(port));
    EXPECT_TRUE(second.ok());
    Exchange old_peer = co_await visit(PEER_ADDRESS, port);
    EXPECT_EQ(old_peer.received, "");
    Exchange new_peer = co_await visit(STRANGER_ADDRESS, port);
    EXPECT_EQ(new_peer.received, "hello");
    co_return 0;
  }());
  // One listen line in all: the second pairing reused the listener instead of opening another.
  EXPECT_EQ(printed_count("client: 直连监听 :"), 1u) << describe();
  EXPECT_EQ(shared_->direct_ports.get(), std::vector<std::uint16_t>{port});
}

TEST_F(OwnerListener, WithoutALocalServiceThePeerIsClosedSilently) {
  const std::uint16_t port = closed_port(io_, asio::ip::address_v4::loopback());
  run([&]() -> asio::awaitable<int> {
    Status opened = co_await pair_with("", only(port));
    EXPECT_TRUE(opened.ok());
    Exchange peer = co_await visit(PEER_ADDRESS, port);
    EXPECT_TRUE(peer.ended);
    EXPECT_EQ(peer.received, "");
    EXPECT_TRUE(co_await gateway_.quiet_for(100ms));
    co_return 0;
  }());
  EXPECT_EQ(printed_count("client: 直连来自"), 0u) << describe();
}

// Bound to all interfaces, as the program binds it, with nothing else on 127.0.0.1 at
// the port: the join with 127.0.0.1 reaches the listener itself, which must neither
// join that connection again (without end, until it runs out of descriptors) nor
// report anything.
TEST_F(OwnerListener, AJoinThatReachesTheListenerItselfCountsAsNoLocalService) {
  setup_.listen_address = asio::ip::address_v4::any();
  struct Case {
    const char* name;
    std::string candidates;
  } cases[] = {
      {"everyone admitted", ""},
      {"only the peer admitted", "127.0.0.3|1|lan-peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared_ = std::make_shared<SharedState>();
    const std::uint16_t port = closed_port(io_, asio::ip::address_v4::any());
    run([&]() -> asio::awaitable<int> {
      Status opened = co_await pair_with(c.candidates, only(port));
      EXPECT_TRUE(opened.ok());
      // The idle count is taken after the pairing's own connections have gone.
      const std::size_t idle = co_await settled_open_handles();
      for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
          // The count sees sockets. Taken with one of the test's own while the listener
          // is idle: on Windows the listener's waiting accept holds a socket, which the
          // peer's arrival uses up.
          tcp::socket counted(io_);
          counted.open(tcp::v4());
          EXPECT_GT(open_handles(), idle);
        }
        // Connecting at all shows that the listener still listens.
        auto peer = co_await connect_from(PEER_ADDRESS, {LISTEN_ADDRESS, port});
        EXPECT_TRUE(peer.has_value());
        if (!peer) co_return 0;
        // Nothing is sent and the input is left open: the listener must close the peer by itself.
        Exchange got = co_await exchange(*peer, "", false);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.received, "");
        peer.reset();
        EXPECT_TRUE(co_await gateway_.quiet_for(200ms));  // no result frame
        // Back to the idle count after the peer left, so neither the peer's connection nor any
        // connection the join made is still held.
        bool back = co_await eventually([&] { return open_handles() == idle; });
        EXPECT_TRUE(back) << open_handles() << " open, " << idle << " when idle";
      }
      co_return 0;
    }());
    EXPECT_EQ(shared_->direct_ports.get(), std::vector<std::uint16_t>{port});
    EXPECT_EQ(printed_count("client: 直连来自"), 0u) << describe();
    EXPECT_EQ(printed_count("client: 拒绝直连"), 0u) << describe();
  }
}

#ifndef _WIN32
// Takes every descriptor this process may still open, under a limit lowered for the
// purpose, until release() gives them back with the limit.
class DescriptorsTaken {
 public:
  // The soft limit becomes the current count plus 64 (or the old limit, when that is lower), then
  // /dev/null is opened until opening fails. With 30 open, about 64 more are taken.
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open_handles() + 64);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
      taken_.push_back(fd);
    // Only EMFILE shows the loop stopped at the per-process limit; any other failure leaves this
    // false.
    short_ = errno == EMFILE;
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  ~DescriptorsTaken() { release(); }

  bool short_of_descriptors() const { return short_; }
  // Closes what was taken before restoring the limit; a second call, as from the destructor,
  // closes nothing and sets the saved limit again.
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool short_ = false;
};

// A listener that cannot accept for want of descriptors waits and accepts again: the
// connection it could not take is joined once descriptors are back.
TEST_F(OwnerListener, AnAcceptShortOfDescriptorsIsTriedAgain) {
  // Skipped where TYPE_CHECKS_NEED_DESCRIPTORS is set, as the message gives.
  if (TYPE_CHECKS_NEED_DESCRIPTORS) GTEST_SKIP() << "type checks fail without descriptors";
  EchoService service(io_, asio::ip::address_v4::loopback());
  const std::uint16_t port = service.port();
  // A short delay, so that several accept attempts fail within the 200 ms wait below.
  setup_.timings.accept_retry_delay = 20ms;
  run([&]() -> asio::awaitable<int> {
    Status opened = co_await pair_with("", only(port));
    EXPECT_TRUE(opened.ok());
    tcp::socket peer(io_);
    // Opened and bound before the descriptors are taken, since opening a socket needs one.
    peer.open(tcp::v4());
    peer.bind({PEER_ADDRESS, 0});
    DescriptorsTaken taken;
    EXPECT_TRUE(taken.short_of_descriptors());
    // The system completes the connection into the listener's backlog without the listening
    // process taking a descriptor, so the connect succeeds while accept cannot.
    auto [connect_ec] = co_await peer.async_connect({LISTEN_ADDRESS, port}, as_tuple_awaitable);
    EXPECT_FALSE(connect_ec) << connect_ec.message();
    // Several attempts fail meanwhile.
    Exchange meanwhile = co_await exchange(peer, "hello", false, 200ms);
    taken.release();
    EXPECT_EQ(meanwhile.received, "");
    EXPECT_FALSE(meanwhile.ended);
    // Ending the input now lets the late join echo the buffered "hello" and then end.
    Exchange after = co_await exchange(peer, "");
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.received, "hello");
    auto result = co_await gateway_.next();
    EXPECT_TRUE(result.has_value());
    co_return 0;
  }());
  // Exactly one line for the peer, so none is printed for the failed accepts.
  EXPECT_EQ(printed_count("client: 直连来自 127.0.0.3:"), 1u) << describe();
}
#endif

TEST_F(OwnerListener, AGenerationChangeCutsTheRelaysJoinedBeforeIt) {
  EchoService service(io_, asio::ip::address_v4::loopback());
  const std::uint16_t port = service.port();
  run([&]() -> asio::awaitable<int> {
    Status opened = co_await pair_with("127.0.0.3|1|lan-peer", only(port));
    EXPECT_TRUE(opened.ok());
    auto early = co_await connect_from(PEER_ADDRESS, {LISTEN_ADDRESS, port});
    EXPECT_TRUE(early.has_value());
    if (!early) co_return 0;
    // Input is left open and the wait is bounded, so this shows the relay is live without ending
    // it.
    Exchange open = co_await exchange(*early, "a", false, 300ms);
    EXPECT_EQ(open.received, "a");  // joined and relaying, input still open
    EXPECT_FALSE(open.ended);

    // Raising the generation cuts every relay joined before the change, and only those.
    shared_->punch_generation.fetch_add(1);
    auto late = co_await connect_from(PEER_ADDRESS, {LISTEN_ADDRESS, port});
    // The early relay is cut within the limit, while the connection made after the change keeps
    // relaying.
    EXPECT_TRUE(co_await ends_within(*early, 3s));
    Exchange after = co_await exchange(*late, "b", false, 300ms);
    EXPECT_EQ(after.received, "b");  // joined after the change: not cut by it
    EXPECT_FALSE(after.ended);
    co_return 0;
  }());
  // The cut is printed once, naming the peer's address.
  EXPECT_EQ(printed_count("client: 名单变了，掐断与 127.0.0.3 的直连（之后重新配对才会再连上）\n"),
            1u)
      << describe();
}

TEST_F(OwnerListener, AnIpv6ObservedPeerGetsTheTestConnectionButNoDatagram) {
  std::error_code ec;
  tcp::acceptor observed(io_);
  // Each step runs only while the previous one succeeded; any error skips the test on hosts
  // without IPv6 loopback.
  observed.open(tcp::v6(), ec);
  if (!ec) observed.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (!ec) observed.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  const std::uint16_t observed_port = observed.local_endpoint().port();
  // A UDP socket on the same port would catch a probe datagram if one were sent over IPv6.
  udp::socket observed_udp(io_, {asio::ip::address_v6::loopback(), observed_port});
  run([&]() -> asio::awaitable<int> {
    std::string candidates = "::1|" + str(observed_port) + "|obs-peer";
    auto ports = only(closed_port(io_, LISTEN_ADDRESS));
    Status opened = co_await pair_with(std::move(candidates), std::move(ports));
    EXPECT_TRUE(opened.ok());
    auto [accept_ec, tested] = co_await observed.async_accept(as_tuple_awaitable);
    EXPECT_FALSE(accept_ec);
    // The test connection came, but no datagram was sent to the IPv6 peer.
    EXPECT_EQ(observed_udp.available(), 0u);
    co_return 0;
  }());
}

}  // namespace
}  // namespace quillmar::test
