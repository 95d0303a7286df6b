// Sessions across a change of settings from the console. A download that runs while the
// user reconnects or changes the mappings goes on to its last byte on the old
// connection, while the new session registers; a gateway that drops the connection
// ends it at once. Once an old session has no stream left, the client closes its
// connection: reloads leave no connection and no descriptor behind, even with a
// gateway that never closes a device's older connections.
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "async_test.hpp"
#include "devgw/dev_gateway.hpp"
#include "loopback_service.hpp"
#include "open_handles.hpp"
#include "proto/connect.hpp"
#include "session/supervisor.hpp"

namespace quillmar {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";
constexpr std::string_view DEVICE = "kite";
// A slow download: 64 pieces of 64 KiB, 20 a second.
constexpr std::size_t PIECE = 64 * 1024;
constexpr std::size_t PIECES = 64;
constexpr std::size_t DOWNLOAD = PIECE * PIECES;
constexpr auto PIECE_PAUSE = 50ms;
constexpr int RELOADS = 10;
constexpr auto LIMIT = 30s;
constexpr auto SETTLE_LIMIT = 5s;

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + i / 251); }

// The local service's connections: each is sent the download, piece by piece, then its
// side is ended, and it is closed once the other side has ended too.
asio::awaitable<void> send_slow_download(tcp::socket socket) {
  std::vector<std::uint8_t> piece(PIECE);
  asio::steady_timer pause(socket.get_executor());
  bool cut = false;
  for (std::size_t at = 0; at < DOWNLOAD && !cut; at += PIECE) {
    for (std::size_t i = 0; i < PIECE; ++i) piece[i] = pattern_byte(at + i);
    auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(piece), as_tuple_awaitable);
    cut = static_cast<bool>(ec);
    pause.expires_after(PIECE_PAUSE);
    co_await pause.async_wait(as_tuple_awaitable);
  }
  std::error_code ignored;  // a connection already cut has nothing left to end
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_tuple_awaitable);
    if (ec) break;
  }
  socket.close(ignored);
}

// What a visitor got: the bytes in order up to the first wrong one, and how it ended.
struct Received {
  std::size_t bytes = 0;
  bool intact = true;
  bool ended = false;  // the gateway ended the connection in order (end of input)
  std::chrono::steady_clock::time_point at;
};

asio::awaitable<Received> download(std::uint16_t port) {
  Received got;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_ec] =
      co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, as_tuple_awaitable);
  if (connect_ec) co_return got;
  co_await asio::async_write(socket, asio::buffer(std::string_view("GET\n")), as_tuple_awaitable);
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
    for (std::size_t i = 0; i < n; ++i) {
      if (buffer[i] != pattern_byte(got.bytes + i)) got.intact = false;
    }
    got.bytes += n;
    if (ec) {
      got.ended = ec == asio::error::eof;
      break;
    }
  }
  got.at = std::chrono::steady_clock::now();
  co_return got;
}

// The gateway stand-in on a thread of its own, which keeps a device's older
// connections open, and the lines it logs with the time each was logged.
class Gateway {
 public:
  Gateway(bool tls, std::uint16_t local_port) {
    devgw::DevGatewayOptions options;
    options.public_http_port.reset();
    options.tls = tls ? devgw::TlsSetup::generated : devgw::TlsSetup::off;
    options.close_older_connections = false;
    options.raw_routes.push_back({0, std::string(DEVICE), local_port});
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({std::string(line), std::chrono::steady_clock::now()});
    };
    gateway_.emplace(std::move(options));
    auto ports = gateway_->start(io_);
    if (!ports) throw std::runtime_error("the stand-in did not start: " + ports.error().display());
    ports_ = ports.value();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Gateway() {
    gateway_->stop();
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    io_.stop();
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(ports_.control); }
  std::uint16_t visitor_port() const { return ports_.raw.at(0); }
  void drop_device() {
    asio::co_spawn(io_, gateway_->command("drop " + std::string(DEVICE)), asio::detached);
  }

  // How many lines hold the text; with `before`, only those logged before then.
  std::size_t count(std::string_view text,
                    std::optional<std::chrono::steady_clock::time_point> before = {}) const {
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (const auto& [line, at] : lines_) {
      if (line.find(text) != std::string::npos && (!before || at < *before)) ++found;
    }
    return found;
  }
  std::string log() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& entry : lines_) all += entry.first + "\n";
    return all;
  }

 private:
  asio::io_context io_;
  std::optional<devgw::DevGateway> gateway_;
  devgw::BoundPorts ports_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines_;
};

// Logged for every registration.
constexpr std::string_view REGISTERED = "kite is online";

// Connections of the device that the client closed: at the end of their input, or reset
// where the closed connection still held unread lines of the gateway.
std::size_t closed_connections(const Gateway& gateway) {
  return gateway.count("kite disconnected") + gateway.count("; closing its connection");
}

asio::awaitable<void> download_into(std::uint16_t port,
                                    std::shared_ptr<std::optional<Received>> into) {
  *into = co_await download(port);
}

class SettingsChangeTest : public ::testing::TestWithParam<bool> {
 protected:
  SettingsChangeTest() : gateway_(GetParam(), service_.port()) {
    test::write_file(dir_.path() / "id.ini", "token=" + std::string(TOKEN) + "\nsub=kite\n");
    shared_ = std::make_shared<SharedState>();
    shared_->key_path = dir_.path() / "id.ini";
    shared_->tls_mode = GetParam() ? TlsMode::TLS_REQUIRED : TlsMode::TLS_OFF;
    shared_->ports.set({service_.port()});
  }

  ~SettingsChangeTest() override {
    if (ctrl_c_tx_) ctrl_c_tx_->try_send(Signal{});
    ctrl_c_tx_.reset();
    io_.restart();
    io_.run_for(300ms);
  }

  // The client as the program runs it, with its console, on this test's io_context.
  void start_client() {
    tcp::acceptor console(io_, {asio::ip::address_v4::loopback(), 0});
    console_port_ = console.local_endpoint().port();
    auto [reload_tx, reload_rx] = make_queue<Signal>(0);
    auto [control_tx, control_rx] = make_queue<SessionControl>(0);
    auto [exit_tx, exit_rx] = make_queue<Signal>(0);
    Creds creds;
    creds.token = std::string(TOKEN);
    SupervisorContext context{"localhost",
                              gateway_.address(),
                              std::string(DEVICE),
                              std::move(creds),
                              PunchOptions{},
                              std::move(console),
                              shared_,
                              std::move(reload_tx),
                              std::move(control_tx),
                              std::move(exit_tx),
                              std::move(control_rx),
                              std::move(reload_rx),
                              std::move(exit_rx),
                              console_port_,
                              false};
    SupervisorEnvironment env;
    env.pool = io_.get_executor();
    env.key_files.executor = io_.get_executor();
    env.timings.initial_backoff = 5ms;
    env.timings.backoff_doubling_limit = 10ms;
    env.timings.short_retry_delay = 5ms;
    env.session_timings.heartbeat_interval = 100ms;
    env.start_gui = false;
    env.ctrl_c_source = [this](Sender<Signal> tx) { ctrl_c_tx_.emplace(std::move(tx)); };
    asio::co_spawn(io_, supervise(std::move(context), std::move(env)), asio::detached);
  }

  // A console request as the page sends it; the reply's status line.
  asio::awaitable<std::string> console_post(std::string path, std::string body) {
    tcp::socket socket(io_);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), console_port_},
                                  asio::use_awaitable);
    const std::string host = "127.0.0.1:" + std::to_string(console_port_);
    std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string reply;
    std::array<char, 4096> chunk{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
      reply.append(chunk.data(), n);
      if (ec) break;
    }
    co_return reply.substr(0, reply.find("\r\n"));
  }

  // Until the gateway has seen `registrations` registrations after the first.
  asio::awaitable<void> registered_again(std::size_t registrations) {
    for (auto waited = 0ms; waited < LIMIT; waited += 10ms) {
      if (gateway_.count(REGISTERED) > registrations && load(shared_->connected) == 1) co_return;
      co_await sleep_for(10ms);
    }
    throw std::runtime_error("the client did not register again");
  }

  asio::awaitable<void> connected() {
    for (auto waited = 0ms; waited < LIMIT && load(shared_->connected) == 0; waited += 10ms)
      co_await sleep_for(10ms);
    if (load(shared_->connected) == 0) throw std::runtime_error("the client did not connect");
    co_await sleep_for(20ms);  // the stand-in routes to it once it has welcomed it
  }

  // Until every old connection is closed, the local service holds none and the
  // descriptors are back to idle, or the limit has passed.
  asio::awaitable<void> settle(std::size_t closed, std::size_t idle_descriptors) {
    for (auto waited = 0ms; waited < SETTLE_LIMIT; waited += 20ms) {
      if (closed_connections(gateway_) >= closed && service_.open_connections() == 0 &&
          test::open_handles() <= idle_descriptors)
        co_return;
      co_await sleep_for(20ms);
    }
  }

  test::TempDir dir_;
  test::LoopbackService service_{send_slow_download};
  Gateway gateway_;
  asio::io_context io_;
  SharedStatePtr shared_;
  std::uint16_t console_port_ = 0;
  std::optional<Sender<Signal>> ctrl_c_tx_;
};

TEST_P(SettingsChangeTest, ADownloadFinishesOnTheOldConnectionAcrossAReconnectAndAPortsChange) {
  start_client();
  struct Outcome {
    Received got;
    std::string reconnect, ports;
    std::chrono::steady_clock::time_point registered;
  };
  Outcome outcome = test::run_async(
      io_,
      [&]() -> asio::awaitable<Outcome> {
        co_await connected();
        Outcome o;
        auto received = std::make_shared<std::optional<Received>>();
        asio::co_spawn(io_, download_into(gateway_.visitor_port(), received), asio::detached);
        co_await sleep_for(PIECE_PAUSE * 10);
        o.reconnect = co_await console_post("/api/reconnect", "");
        co_await registered_again(1);
        o.ports = co_await console_post(
            "/api/ports",
            "{\"ports\":[{\"port\":" + std::to_string(service_.port()) + "},{\"port\":1}]}");
        co_await registered_again(2);
        o.registered = std::chrono::steady_clock::now();
        for (auto waited = 0ms; waited < LIMIT && !*received; waited += 10ms)
          co_await sleep_for(10ms);
        if (!*received) throw std::runtime_error("the download never ended");
        o.got = **received;
        co_await settle(2, -1);
        co_return o;
      }(),
      LIMIT * 2);

  EXPECT_EQ(outcome.reconnect, "HTTP/1.1 200 OK");
  EXPECT_EQ(outcome.ports, "HTTP/1.1 200 OK");
  EXPECT_EQ(outcome.got.bytes, DOWNLOAD) << gateway_.log();
  EXPECT_TRUE(outcome.got.intact);
  EXPECT_TRUE(outcome.got.ended) << "the stream did not end with its end of data";
  EXPECT_LT(outcome.registered, outcome.got.at) << "the new sessions came only after the download";
  EXPECT_EQ(shared_->ports.get().size(), 2u);
  // The two old connections, closed by the client once their stream was over.
  EXPECT_EQ(closed_connections(gateway_), 2u) << gateway_.log();
  EXPECT_EQ(service_.open_connections(), 0);
}

TEST_P(SettingsChangeTest, ADownloadEndsAtOnceWhenTheGatewayDropsTheConnection) {
  start_client();
  struct Outcome {
    Received got;
    std::chrono::steady_clock::time_point dropped;
    std::size_t idle, after;
    int local;
  };
  Outcome outcome = test::run_async(
      io_,
      [&]() -> asio::awaitable<Outcome> {
        co_await connected();
        co_await sleep_for(200ms);  // the heartbeat and the account line have gone by
        Outcome o;
        o.idle = test::open_handles();
        auto received = std::make_shared<std::optional<Received>>();
        asio::co_spawn(io_, download_into(gateway_.visitor_port(), received), asio::detached);
        co_await sleep_for(PIECE_PAUSE * 10);
        store(shared_->connected, 0);
        o.dropped = std::chrono::steady_clock::now();
        gateway_.drop_device();
        for (auto waited = 0ms; waited < LIMIT && !*received; waited += 10ms)
          co_await sleep_for(10ms);
        if (!*received) throw std::runtime_error("the download never ended");
        o.got = **received;
        co_await connected();
        for (auto waited = 0ms; waited < SETTLE_LIMIT; waited += 20ms) {
          if (service_.open_connections() == 0 && test::open_handles() <= o.idle) break;
          co_await sleep_for(20ms);
        }
        o.after = test::open_handles();
        o.local = service_.open_connections();
        co_return o;
      }(),
      LIMIT * 2);

  EXPECT_LT(outcome.got.bytes, DOWNLOAD);
  EXPECT_TRUE(outcome.got.intact);
  EXPECT_LT(outcome.got.at - outcome.dropped, 2s) << "the stream outlived its connection";
  EXPECT_EQ(outcome.local, 0) << "the local connection of the cut stream stayed open";
  EXPECT_LE(outcome.after, outcome.idle);
}

TEST_P(SettingsChangeTest, ReconnectsWithoutStreamsLeaveNoConnectionBehind) {
  start_client();
  struct Figures {
    std::size_t idle, after, closed;
  };
  Figures figures = test::run_async(
      io_,
      [&]() -> asio::awaitable<Figures> {
        co_await connected();
        co_await sleep_for(200ms);
        const std::size_t idle = test::open_handles();
        for (int i = 1; i <= RELOADS; ++i) {
          std::string status = co_await console_post("/api/reconnect", "");
          if (status != "HTTP/1.1 200 OK") throw std::runtime_error("reconnect: " + status);
          co_await registered_again(static_cast<std::size_t>(i));
        }
        co_await settle(RELOADS, idle);
        co_return Figures{idle, test::open_handles(), closed_connections(gateway_)};
      }(),
      LIMIT * 2);

  EXPECT_EQ(figures.closed, static_cast<std::size_t>(RELOADS)) << gateway_.log();
  EXPECT_LE(figures.after, figures.idle);
}

INSTANTIATE_TEST_SUITE_P(E2e, SettingsChangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "tls" : "plain";
                         });

}  // namespace
}  // namespace quillmar
