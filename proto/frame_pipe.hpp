// Kernel pipes through which a local connection's bytes reach a plain gateway connection
// as KIND_DATA frames without passing through the program's memory: what the local
// socket holds is spliced at once into a staging pipe, each frame's header is written
// into the frame pipe and its payload moved in behind it from the staging pipe, and the
// frame pipe's contents are spliced on to the gateway socket. Of the two copies every
// such byte costs otherwise (out of the local socket, into the gateway socket), neither
// is made, and the local socket is read once per send, not once per frame. Linux only:
// elsewhere, or where the pipes cannot be made large enough, open() gives none and
// frames are copied as usual.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "proto/stream_halves.hpp"

namespace quillmar {

class FramePipe {
 public:
  // The most one send takes from the local socket. Fewer, larger sends cost the thread
  // far less per byte; the gateway connection's room and the staging pipe's buffers
  // (page-sized pieces fill it at 1 MiB) may make a send take less.
  static constexpr std::size_t CAPACITY = 4 * 1024 * 1024;

  static std::unique_ptr<FramePipe> open();
  ~FramePipe();
  FramePipe(const FramePipe&) = delete;
  FramePipe& operator=(const FramePipe&) = delete;

  // Sends what the local socket holds now, at most `most` bytes (no more than
  // CAPACITY, nor much more than the gateway's send buffer has room for), to the gateway
  // socket as frames of `stream_id` with payloads of at most `frame_most` bytes, waiting
  // while the gateway's send buffer is full; n is the payload bytes sent, and the socket
  // may hold more afterwards. Nothing held, or a socket that cannot tell, sends nothing
  // and is no error: a read then learns why. An error may leave a frame cut short on the
  // gateway connection, which must then never be written again.
  asio::awaitable<IoCount> send(asio::ip::tcp::socket& local, asio::ip::tcp::socket& gateway,
                                std::uint32_t stream_id, std::size_t most, std::size_t frame_most);

  // The bytes the gateway socket has taken from the pipe so far, headers included.
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  struct Pipe {
    int read_end = -1;
    int write_end = -1;
  };
  FramePipe(Pipe frames, Pipe staging) : frames_(frames), staging_(staging) {}

  // Moves `length` bytes of the staging pipe in behind a frame header, draining the
  // frame pipe to the gateway first whenever it has no room left.
  asio::awaitable<std::error_code> add_frame(asio::ip::tcp::socket& gateway,
                                             std::uint32_t stream_id, std::size_t length);
  // Sends everything the frame pipe holds to the gateway socket.
  asio::awaitable<std::error_code> drain(asio::ip::tcp::socket& gateway);

  Pipe frames_;
  Pipe staging_;
  std::size_t held_ = 0;  // bytes in the frame pipe: headers and payloads
  std::uint64_t sent_ = 0;
};

}  // namespace quillmar
