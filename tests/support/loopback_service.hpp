// A local service on 127.0.0.1 with a thread of its own: each connection it accepts goes
// to the test's coroutine, and it counts the connections that coroutine still holds.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace quillmar::test {

class LoopbackService {
 public:
  // Owns the connection; the service counts it as open until the coroutine returns.
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

  explicit LoopbackService(Serve serve)
      : serve_(std::move(serve)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackService() {
    io_.stop();
    thread_.join();
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int open_connections() const { return open_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, counted(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> counted(asio::ip::tcp::socket socket) {
    ++open_;
    co_await serve_(std::move(socket));
    --open_;
  }

  Serve serve_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> open_{0};
  std::thread thread_;
};

}  // namespace quillmar::test
