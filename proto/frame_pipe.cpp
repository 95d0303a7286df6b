#include "proto/frame_pipe.hpp"

#include <algorithm>

#include "proto/frame.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#endif

namespace quillmar {

#ifdef __linux__
namespace {

// The most an unprivileged process may ask for by default: 256 buffers, which hold
// CAPACITY where a socket's bytes lie in pieces of 16 KiB or more (those of a service
// writing in bulk), and 1 MiB where they lie in pages.
constexpr int PIPE_SIZE = 1024 * 1024;
constexpr unsigned SPLICE_FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

std::error_code last_error() { return {errno, std::system_category()}; }

bool no_room() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Splicing into a socket whose peer has gone raises SIGPIPE, which would end the
// program; on the threads that splice it is blocked, and the splice fails with EPIPE.
void block_sigpipe_on_this_thread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void close_pipe(int read_end, int write_end) {
  if (read_end >= 0) ::close(read_end);
  if (write_end >= 0) ::close(write_end);
}

// Refused where the system allows smaller pipes, or the user's pipes have taken their
// share: a default pipe holds less than one frame of 64 KiB with its header.
bool open_pipe(int& read_end, int& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (fcntl(ends[1], F_SETPIPE_SZ, PIPE_SIZE) < PIPE_SIZE) {
    close_pipe(ends[0], ends[1]);
    return false;
  }
  read_end = ends[0];
  write_end = ends[1];
  return true;
}

// What the gateway socket's send buffer can take before a send into it waits: its size
// less what it holds. A send takes no more than that (and at least one frame) from the
// local socket, so that over a slow connection a turn lasts about as long as its frames
// take to leave, and the session's other streams do not wait behind megabytes.
std::size_t gateway_room(int gateway, std::size_t frame_most) {
  int size = 0;
  socklen_t length = sizeof size;
  int held = 0;
  if (::getsockopt(gateway, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 ||
      ::ioctl(gateway, SIOCOUTQ, &held) != 0)
    return frame_most;
  return std::max(frame_most, static_cast<std::size_t>(std::max(size - held, 0)));
}

// Takes up to `most` bytes of the local socket into the staging pipe; fewer where the
// pipe runs out of room (a socket holding many small segments).
std::error_code stage(int local, int staging, std::size_t most, std::size_t& staged) {
  staged = 0;
  while (staged < most) {
    const ssize_t n = ::splice(local, nullptr, staging, nullptr, most - staged, SPLICE_FLAGS);
    // The socket said it holds these bytes: an end now means they are gone.
    if (n == 0) return asio::error::eof;
    if (n < 0 && no_room() && staged > 0) break;
    if (n < 0) return last_error();
    staged += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::unique_ptr<FramePipe> FramePipe::open() {
  Pipe frames;
  Pipe staging;
  if (!open_pipe(frames.read_end, frames.write_end)) return nullptr;
  if (!open_pipe(staging.read_end, staging.write_end)) {
    close_pipe(frames.read_end, frames.write_end);
    return nullptr;
  }
  return std::unique_ptr<FramePipe>(new FramePipe(frames, staging));
}

FramePipe::~FramePipe() {
  close_pipe(frames_.read_end, frames_.write_end);
  close_pipe(staging_.read_end, staging_.write_end);
}

asio::awaitable<IoCount> FramePipe::send(asio::ip::tcp::socket& local,
                                         asio::ip::tcp::socket& gateway, std::uint32_t stream_id,
                                         std::size_t most, std::size_t frame_most) {
  asio::socket_base::bytes_readable readable;
  std::error_code unknown;
  local.io_control(readable, unknown);
  if (unknown) co_return IoCount{};
  const std::size_t room = gateway_room(gateway.native_handle(), frame_most);
  std::size_t staged = 0;
  std::error_code failed = stage(local.native_handle(), staging_.write_end,
                                 std::min({readable.get(), most, CAPACITY, room}), staged);
  if (failed) co_return IoCount{failed, 0};
  for (std::size_t left = staged; left > 0;) {
    const std::size_t length = std::min(left, frame_most);
    failed = co_await add_frame(gateway, stream_id, length);
    if (failed) co_return IoCount{failed, 0};
    left -= length;
  }
  failed = co_await drain(gateway);
  co_return IoCount{failed, failed ? 0 : staged};
}

asio::awaitable<std::error_code> FramePipe::add_frame(asio::ip::tcp::socket& gateway,
                                                      std::uint32_t stream_id, std::size_t length) {
  const auto header = encode_header(KIND_DATA, stream_id, length);
  // A write of fewer bytes than a page into a pipe is whole or refused.
  while (::write(frames_.write_end, header.data(), header.size()) < 0) {
    if (!no_room()) co_return last_error();
    if (std::error_code failed = co_await drain(gateway)) co_return failed;
  }
  held_ += header.size();
  for (std::size_t moved = 0; moved < length;) {
    const ssize_t n = ::splice(staging_.read_end, nullptr, frames_.write_end, nullptr,
                               length - moved, SPLICE_FLAGS);
    if (n == 0) co_return asio::error::eof;  // cannot be: the staging pipe holds them
    if (n < 0 && !no_room()) co_return last_error();
    if (n < 0) {
      if (std::error_code failed = co_await drain(gateway)) co_return failed;
      continue;
    }
    moved += static_cast<std::size_t>(n);
    held_ += static_cast<std::size_t>(n);
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> FramePipe::drain(asio::ip::tcp::socket& gateway) {
  block_sigpipe_on_this_thread();
  while (held_ > 0) {
    const ssize_t n =
        ::splice(frames_.read_end, nullptr, gateway.native_handle(), nullptr, held_, SPLICE_FLAGS);
    if (n > 0) {
      held_ -= static_cast<std::size_t>(n);
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return asio::error::broken_pipe;
    if (errno == EINTR) continue;
    if (!no_room()) co_return last_error();
    auto [ec] = co_await gateway.async_wait(asio::ip::tcp::socket::wait_write,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

#else

std::unique_ptr<FramePipe> FramePipe::open() { return nullptr; }
FramePipe::~FramePipe() = default;
asio::awaitable<IoCount> FramePipe::send(asio::ip::tcp::socket&, asio::ip::tcp::socket&,
                                         std::uint32_t, std::size_t, std::size_t) {
  co_return IoCount{asio::error::operation_not_supported, 0};
}

#endif

}  // namespace quillmar
