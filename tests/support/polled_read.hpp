// A read that tells a reset connection from one that ended in order, under Wine too:
// Wine's server now and then reports a reset to a read waiting inside the system as an
// end of input (it takes the socket's error first), while a read tried when the error is
// there reports the reset, as Linux and Windows always do. So the read is tried at once
// and, while nothing is there, again after a short pause.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <system_error>
#include <utility>

namespace quillmar::test {

// Bytes, or how the connection ended: eof for its end in order, another error for a
// reset. Leaves the socket in non-blocking mode.
inline asio::awaitable<std::pair<std::error_code, std::size_t>> polled_read(
    asio::ip::tcp::socket& socket, asio::mutable_buffer buffer) {
  socket.non_blocking(true);
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    std::error_code ec;
    const std::size_t n = socket.read_some(buffer, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{ec, n};
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace quillmar::test
