// Uploads through the real program with its default transport (TLS, which the stand-in
// offers), against a stand-in that keeps a device's older connections. An upload that
// runs while the user reconnects or saves the mappings reaches the local service whole,
// followed by the end of its input; the service's answer reaches the visitor, and the
// client then closes the old connection. A gateway that drops the connection in the
// middle of an upload leaves the service with a reset, never an end it could take for a
// complete body.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <mutex>

#include "connection_end.hpp"
#include "e2e_support.hpp"
#include "loopback_service.hpp"

namespace quillmar::test {
namespace {

constexpr std::string_view DEVICE = "kite";
// 4 MiB in pieces of 64 KiB, about 25 a second: the change comes in the middle.
constexpr std::size_t PIECE = 64 * 1024;
constexpr std::size_t PIECES = 64;
constexpr std::size_t UPLOAD = PIECE * PIECES;
constexpr auto PIECE_PAUSE = std::chrono::milliseconds(40);
constexpr std::size_t CHANGE_AT = UPLOAD / 4;  // bytes at the service when the change comes
constexpr std::string_view ANSWER = "the whole body arrived";

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + i / 251); }

// What the local service saw of the upload: the body after the request's head, checked
// byte by byte, and how the connection ended (eof: the end of its input).
class UploadService {
 public:
  UploadService() : service_([this](tcp::socket socket) { return receive(std::move(socket)); }) {}

  std::uint16_t port() const { return service_.port(); }
  int open_connections() const { return service_.open_connections(); }
  std::size_t body() const { return body_.load(); }
  bool intact() const { return intact_.load(); }
  std::optional<std::error_code> end() const {
    std::lock_guard lock(mutex_);
    return end_;
  }

 private:
  // Only reads until the end, so that a reset shows in a read (a write waiting meanwhile
  // would take the error); answers once the whole body and then the end of its input
  // have come.
  asio::awaitable<void> receive(tcp::socket socket) {
    std::string head;
    std::vector<std::uint8_t> buffer(65536);
    std::error_code ended;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
      if (ec) {
        ended = ec;
        break;
      }
      take(buffer.data(), n, head);
    }
    {
      std::lock_guard lock(mutex_);
      end_ = ended;
    }
    if (ended != asio::error::eof || body_ != UPLOAD || !intact_) co_return;
    const std::string reply = http_ok(ANSWER, "text/plain");
    co_await asio::async_write(socket, asio::buffer(reply), as_tuple_awaitable);
    std::error_code ignored;  // a visitor gone already needs no end of data
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
      if (ec) break;
    }
  }

  void take(const std::uint8_t* bytes, std::size_t n, std::string& head) {
    std::size_t at = 0;
    if (!head_done_) {
      head.append(reinterpret_cast<const char*>(bytes), n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_done_ = true;
      at = n - (head.size() - end - 4);
    }
    std::size_t body = body_.load();
    for (; at < n; ++at, ++body) {
      if (bytes[at] != pattern_byte(body)) intact_ = false;
    }
    body_ = body;
  }

  mutable std::mutex mutex_;
  std::optional<std::error_code> end_;
  bool head_done_ = false;  // the service's own thread only
  std::atomic<std::size_t> body_{0};
  std::atomic<bool> intact_{true};
  LoopbackService service_;
};

// A visitor that sends the request head and the body piece by piece, ends its input and
// reads the answer, on a thread of its own.
class Uploader {
 public:
  Uploader(std::uint16_t public_port, std::string host) {
    thread_ = std::thread([this, public_port, host] {
      asio::io_context io;
      asio::co_spawn(io, upload(public_port, host), asio::detached);
      io.run_for(std::chrono::seconds(30));
    });
  }
  ~Uploader() { finish(); }

  // Once the visitor is done: what it got back, and whether it all came in order.
  const HttpReply& reply() {
    finish();
    return reply_;
  }

 private:
  asio::awaitable<void> upload(std::uint16_t public_port, std::string host) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(
        {asio::ip::address_v4::loopback(), public_port}, as_tuple_awaitable);
    if (connect_ec) co_return;
    reply_.connected = true;
    const std::string head = "POST /upload HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Length: " + std::to_string(UPLOAD) + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), as_tuple_awaitable);
    asio::steady_timer pause(socket.get_executor());
    std::vector<std::uint8_t> piece(PIECE);
    for (std::size_t at = 0; at < UPLOAD; at += PIECE) {
      for (std::size_t i = 0; i < PIECE; ++i) piece[i] = pattern_byte(at + i);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), as_tuple_awaitable);
      if (ec) break;
      pause.expires_after(PIECE_PAUSE);
      co_await pause.async_wait(as_tuple_awaitable);
    }
    std::error_code ignored;  // a connection the gateway has cut has nothing left to end
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> chunk{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
      reply_.raw.append(chunk.data(), n);
      if (ec) {
        reply_.complete = ec == asio::error::eof;
        co_return;
      }
    }
  }

  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  HttpReply reply_;
  std::thread thread_;
};

std::string console_request(std::uint16_t ui, std::string_view path, std::string_view body) {
  const std::string host = "127.0.0.1:" + std::to_string(ui);
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::size_t registrations(const Gateway& gateway) {
  return count_of(gateway.log(), std::string(DEVICE) + " is online");
}

// Where the log first tells of a connection of the device that the client closed: at
// its end of input, or reset where it still held lines of the stand-in's.
constexpr std::string_view CLOSED = " disconnected";
constexpr std::string_view RESET = "; closing its connection";
std::size_t first_closed(const std::string& log) {
  return std::min(log.find(std::string(DEVICE) + std::string(CLOSED)), log.find(RESET));
}
std::size_t closed_connections(const std::string& log) {
  return count_of(log, std::string(DEVICE) + std::string(CLOSED)) + count_of(log, RESET);
}

// The stand-in, the service, and the client as shipped, which maps the service's port.
struct UploadFixture : ::testing::Test {
  UploadFixture() : gateway(options()) {}

  static devgw::DevGatewayOptions options() {
    devgw::DevGatewayOptions o = tls_gateway();
    o.close_older_connections = false;
    o.verbose = true;  // the device's end of data and close of each stream are logged
    return o;
  }

  // Its descriptors once it is idle; none when it did not come up.
  std::optional<std::size_t> start_client() {
    std::vector<std::string> args = gateway.client_args();
    args.insert(args.end(),
                {"--sub", std::string(DEVICE), "--http", std::to_string(service.port())});
    client.emplace(client_options(setup, args));
    if (!client->wait_for_out(banner_line(DEVICE), WAIT)) return std::nullopt;
    return settled_handles(client->process_id());
  }

  std::string describe() const {
    return (client ? client->describe() : std::string()) + "--- gateway ---\n" + gateway.log();
  }

  // Until the service holds the first part of the body.
  bool upload_under_way() const {
    return eventually([&] { return service.body() >= CHANGE_AT; }, std::chrono::seconds(20));
  }

  bool descriptors_back_to(std::size_t idle) const {
    return eventually([&] { return open_handles(client->process_id()) <= idle; });
  }

  UploadService service;
  Gateway gateway;
  ClientSetup setup;
  std::optional<ChildProcess> client;
};

enum class Change { reconnect, ports_save };
struct UploadsTest : UploadFixture, ::testing::WithParamInterface<Change> {};

TEST_P(UploadsTest, AnUploadReachesTheServiceWholeAcrossTheChangeAndTheOldConnectionCloses) {
  const auto idle = start_client();
  ASSERT_TRUE(idle.has_value()) << describe();
  Uploader visitor(gateway.public_port(), public_host(DEVICE, service.port()));
  ASSERT_TRUE(upload_under_way()) << describe();

  const std::string request =
      GetParam() == Change::reconnect
          ? console_request(setup.ui, "/api/reconnect", "")
          : console_request(setup.ui, "/api/ports",
                            "{\"ports\":[{\"port\":" + std::to_string(service.port()) +
                                "},{\"port\":" + std::to_string(free_port()) + "}]}");
  HttpReply changed = visit(setup.ui, request);
  const std::size_t at_change = service.body();
  ASSERT_TRUE(changed.head().starts_with("HTTP/1.1 200 ")) << changed.raw;
  ASSERT_TRUE(eventually([&] { return registrations(gateway) >= 2; })) << describe();

  const HttpReply& reply = visitor.reply();
  EXPECT_LT(at_change, UPLOAD) << "the change came only after the upload";
  EXPECT_EQ(service.body(), UPLOAD) << describe();
  EXPECT_TRUE(service.intact());
  EXPECT_EQ(service.end(), std::optional<std::error_code>(asio::error::eof))
      << "the service's input did not end in order";
  EXPECT_EQ(reply.body(), ANSWER) << reply.raw;
  EXPECT_TRUE(reply.complete) << "the visitor's answer did not end in order";

  // The stream's end of data and close, and only then the old connection's end.
  ASSERT_TRUE(eventually([&] { return closed_connections(gateway.log()) > 0; })) << describe();
  const std::string log = gateway.log();
  const auto data_end = log.find(std::string(DEVICE) + " ended its data on stream");
  const auto close = log.find(std::string(DEVICE) + " closed stream");
  EXPECT_LT(data_end, close) << log;
  EXPECT_LT(close, first_closed(log)) << log;
  EXPECT_EQ(closed_connections(log), 1u) << log;
  EXPECT_TRUE(eventually([&] { return service.open_connections() == 0; }));
  EXPECT_TRUE(descriptors_back_to(*idle)) << "descriptors of the old session stayed open";
}

INSTANTIATE_TEST_SUITE_P(E2e, UploadsTest, ::testing::Values(Change::reconnect, Change::ports_save),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           return info.param == Change::reconnect ? "reconnect" : "ports_save";
                         });

TEST_F(UploadFixture, AGatewayThatDropsTheConnectionLeavesTheServiceWithAReset) {
  const auto idle = start_client();
  ASSERT_TRUE(idle.has_value()) << describe();
  Uploader visitor(gateway.public_port(), public_host(DEVICE, service.port()));
  ASSERT_TRUE(upload_under_way()) << describe();

  EXPECT_EQ(gateway.command("drop " + std::string(DEVICE)), "ok");
  ASSERT_TRUE(eventually([&] { return service.end().has_value(); })) << describe();
  const std::error_code end = *service.end();
  EXPECT_TRUE(ended_by_reset(end))
      << "the service saw " << end.message() << " after " << service.body() << " bytes";
  EXPECT_LT(service.body(), UPLOAD);
  visitor.reply();

  ASSERT_TRUE(eventually([&] { return registrations(gateway) >= 2; })) << describe();
  EXPECT_TRUE(eventually([&] { return service.open_connections() == 0; }));
  EXPECT_TRUE(descriptors_back_to(*idle)) << "descriptors of the cut stream stayed open";
}

}  // namespace
}  // namespace quillmar::test
