#include "proto/frame_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

#include "async_test.hpp"
#include "fake_halves.hpp"
#include "proto/frame.hpp"
#include "proto/shared_writer.hpp"
#include "proto/stream_halves.hpp"

namespace quillmar {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

#ifdef __linux__

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// Waits until the socket holds `count` bytes: loopback delivers within moments.
void wait_until_held(tcp::socket& socket, std::size_t count) {
  for (int i = 0; i < 2000; ++i) {
    asio::socket_base::bytes_readable readable;
    socket.io_control(readable);
    if (readable.get() >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the socket never held " << count << " bytes";
}

// Reads `count` bytes of frames off the connection and cuts them into frames.
std::vector<Frame> frames_off(tcp::socket& socket, std::size_t count) {
  Bytes bytes(count);
  asio::read(socket, asio::buffer(bytes));
  auto frames = test::parse_frames(bytes);
  if (!frames) ADD_FAILURE() << "torn frames";
  return frames.value_or(std::vector<Frame>{});
}

std::size_t on_wire(const std::vector<std::size_t>& payloads) {
  std::size_t bytes = 0;
  for (std::size_t size : payloads) bytes += FRAME_HEADER_LEN + size;
  return bytes;
}

struct Sockets {
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> local = test::tcp_pair(io);    // service, client's end
  std::pair<tcp::socket, tcp::socket> gateway = test::tcp_pair(io);  // client's end, gateway
  Sockets() {
    local.second.non_blocking(true);
    gateway.first.non_blocking(true);
  }
};

// Each send takes what the socket holds, up to its limits, and sends it as frames of the
// stream whose payloads are the socket's bytes in order.
TEST(FramePipe, SendsWhatTheSocketHoldsAsWholeFrames) {
  struct Step {
    std::size_t written;                // by the service before the send
    std::vector<std::size_t> payloads;  // the send's frames
  };
  struct Case {
    const char* name;
    std::size_t most;
    std::size_t frame_most;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing held", 262144, 65536, {{0, {}}}},
      {"a few bytes", 262144, 65536, {{5, {5}}}},
      {"frames of at most 64 KiB", 262144, 65536, {{100000, {65536, 34464}}}},
      {"at most `most` per send", 60000, 65536, {{100000, {60000}}, {0, {40000}}, {0, {}}}},
      {"what came since the last send", 262144, 65536, {{3000, {3000}}, {70000, {65536, 4464}}}},
      {"smaller frames", 262144, 4000, {{10000, {4000, 4000, 2000}}}},
  };
  for (const auto& c : cases) {
    Sockets s;
    auto pipe = FramePipe::open();
    ASSERT_TRUE(pipe) << c.name;
    Bytes sent, joined;
    for (const auto& step : c.steps) {
      const Bytes more = pattern(step.written, static_cast<std::uint8_t>(sent.size()));
      asio::write(s.local.first, asio::buffer(more));
      sent.insert(sent.end(), more.begin(), more.end());
      std::size_t expected = 0;
      for (std::size_t size : step.payloads) expected += size;
      wait_until_held(s.local.second, expected);

      auto [failed, put] = test::run_async(
          s.io, pipe->send(s.local.second, s.gateway.first, 42, c.most, c.frame_most));
      EXPECT_FALSE(failed) << c.name;
      EXPECT_EQ(put, expected) << c.name;
      if (step.payloads.empty()) continue;
      auto frames = frames_off(s.gateway.second, on_wire(step.payloads));
      ASSERT_EQ(frames.size(), step.payloads.size()) << c.name;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].kind, KIND_DATA) << c.name;
        EXPECT_EQ(frames[i].id, 42u) << c.name;
        EXPECT_EQ(frames[i].payload.size(), step.payloads[i]) << c.name;
        joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
      }
    }
    EXPECT_TRUE(joined == sent) << c.name << ": the bytes arrived changed or out of order";
  }
}

// Reads everything the gateway's end receives until it ends, in small reads.
asio::awaitable<void> receive_all(tcp::socket& gateway, Bytes& arrived, bool& ended) {
  Bytes chunk(1500);
  for (;;) {
    auto [ec, n] = co_await gateway.async_read_some(
        asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    arrived.insert(arrived.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) break;
  }
  ended = true;
}

// How many sends a relay took, and the most one of them moved.
struct Sends {
  std::size_t count = 0;
  std::size_t largest = 0;
};

// A service's megabytes sent through the pipes, send after send, with frames of at most
// `frame_most`: they arrive whole and in order, however often a send has to wait.
void relay_through_pipes(Sockets& s, std::size_t total, std::size_t frame_most, Sends& sends) {
  auto pipe = FramePipe::open();
  ASSERT_TRUE(pipe);
  const Bytes sent = pattern(total, 9);
  std::jthread service([&] { asio::write(s.local.first, asio::buffer(sent)); });

  Bytes arrived;
  bool ended = false;
  auto relay = [&]() -> asio::awaitable<std::size_t> {
    std::size_t moved = 0;
    while (moved < total) {
      co_await s.local.second.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      auto [failed, put] =
          co_await pipe->send(s.local.second, s.gateway.first, 1, FramePipe::CAPACITY, frame_most);
      if (failed) break;
      EXPECT_LE(put, FramePipe::CAPACITY);
      moved += put;
      sends.largest = std::max(sends.largest, put);
      ++sends.count;
    }
    s.gateway.first.shutdown(tcp::socket::shutdown_send);
    co_return moved;
  };
  asio::co_spawn(s.io, receive_all(s.gateway.second, arrived, ended), asio::detached);
  EXPECT_EQ(test::run_async(s.io, relay()), total);
  test::run_async(s.io, [&]() -> asio::awaitable<void> {
    while (!ended) {
      asio::steady_timer timer(s.io, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }());
  service.join();
  auto frames = test::parse_frames(arrived);
  ASSERT_TRUE(frames);
  Bytes joined;
  for (const Frame& frame : *frames) {
    EXPECT_EQ(frame.id, 1u);
    EXPECT_LE(frame.payload.size(), frame_most);
    joined.insert(joined.end(), frame.payload.begin(), frame.payload.end());
  }
  EXPECT_TRUE(joined == sent) << "the bytes arrived changed or out of order";
}

// A gateway connection that takes far less than the service sends: a send takes about
// what the gateway's send buffer has room for, not all the socket holds, and waits
// when even that does not fit.
TEST(FramePipe, SendTakesWhatTheGatewayHasRoomFor) {
  Sockets s;
  s.gateway.first.set_option(asio::socket_base::send_buffer_size(32 * 1024));
  Sends sends;
  relay_through_pipes(s, 4 * 1024 * 1024, 65536, sends);
  EXPECT_GT(sends.count, 1u);
  // The kernel doubles the size asked for; a frame is taken even into a full buffer.
  EXPECT_LE(sends.largest, 2 * 32 * 1024 + 65536u);
}

// Frames so small that their headers and payloads take more pipe buffers than the frame
// pipe has: a send goes to the gateway in parts, and still only whole frames arrive.
TEST(FramePipe, FramesBeyondThePipesRoomLeaveInParts) {
  Sockets s;
  Sends sends;
  relay_through_pipes(s, 1024 * 1024, 100, sends);
}

// A gateway that has gone makes the send fail; the program goes on (no SIGPIPE).
TEST(FramePipe, SendingToAGoneGatewayFailsAndTheProgramGoesOn) {
  Sockets s;
  auto pipe = FramePipe::open();
  ASSERT_TRUE(pipe);
  s.gateway.second.set_option(asio::socket_base::linger(true, 0));
  s.gateway.second.close();  // a reset
  const Bytes sent = pattern(100000, 1);
  std::error_code failed;
  for (int round = 0; round < 20 && !failed; ++round) {
    asio::write(s.local.first, asio::buffer(sent));
    wait_until_held(s.local.second, sent.size());
    failed = test::run_async(
                 s.io, pipe->send(s.local.second, s.gateway.first, 5, FramePipe::CAPACITY, 65536))
                 .ec;
  }
  EXPECT_TRUE(failed) << "the send never saw the gateway gone";
}

// Senders from sockets keep the writer's order: each waits its turn behind the frames
// before it, is never carried in another sender's write, and the frames behind it wait.
TEST(SendFrom, TakesItsTurnInOrderAmongFrameSenders) {
  Sockets s;
  SharedWriter writer(s.io.get_executor(), split_tcp(std::move(s.gateway.first)).write);
  ASSERT_TRUE(writer.sends_from_sockets());
  const Bytes sent = pattern(100000, 4);
  asio::write(s.local.first, asio::buffer(sent));
  wait_until_held(s.local.second, sent.size());

  std::vector<std::string> done;  // in the order the senders happen to resume
  auto frame_sender = [&](std::uint32_t id) -> asio::awaitable<void> {
    Frame frame{Bytes(10, 'f'), id, KIND_DATA};
    auto status = co_await writer.send(std::move(frame));
    done.push_back(status ? "frame " + std::to_string(id) : "failed");
  };
  auto socket_sender = [&]() -> asio::awaitable<void> {
    auto moved = co_await writer.send_from(s.local.second, 2, 262144, 65536);
    done.push_back(moved ? "moved " + std::to_string(moved.value()) : "failed");
  };
  asio::co_spawn(s.io, frame_sender(1), asio::detached);
  asio::co_spawn(s.io, socket_sender(), asio::detached);
  asio::co_spawn(s.io, frame_sender(3), asio::detached);
  test::run_async(s.io, [&]() -> asio::awaitable<void> {
    while (done.size() < 3) {
      asio::steady_timer timer(s.io, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }());
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"frame 1", "frame 3", "moved 100000"}));
  auto frames = frames_off(s.gateway.second, on_wire({10, 65536, 34464, 10}));
  std::vector<std::uint32_t> ids;
  Bytes joined;
  for (const Frame& frame : frames) {
    ids.push_back(frame.id);
    if (frame.id == 2) joined.insert(joined.end(), frame.payload.begin(), frame.payload.end());
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 2, 3}));
  EXPECT_TRUE(joined == sent);
}

// A send from a socket that never has to wait still lets the thread's other tasks run
// before it: a service that never pauses does not keep the session's thread.
TEST(SendFrom, LetsTheThreadsOtherTasksRunFirst) {
  Sockets s;
  SharedWriter writer(s.io.get_executor(), split_tcp(std::move(s.gateway.first)).write);
  const Bytes sent = pattern(60000, 6);
  asio::write(s.local.first, asio::buffer(sent));
  wait_until_held(s.local.second, sent.size());

  std::size_t ticks = 0;
  bool stop = false;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          ++ticks;
          co_await asio::post(s.io, asio::use_awaitable);
        }
      },
      asio::detached);
  auto ticks_seen = test::run_async(s.io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> seen{ticks};
    for (int send = 0; send < 3; ++send) {
      auto moved = co_await writer.send_from(s.local.second, 1, 20000, 65536);
      if (!moved || moved.value() != 20000) ADD_FAILURE() << "send " << send << " moved less";
      seen.push_back(ticks);
    }
    stop = true;
    co_return seen;
  }());
  for (std::size_t i = 1; i < ticks_seen.size(); ++i)
    EXPECT_GT(ticks_seen[i], ticks_seen[i - 1]) << "send " << i - 1 << " kept the thread";
  auto frames = frames_off(s.gateway.second, on_wire({20000, 20000, 20000}));
  Bytes joined;
  for (const Frame& frame : frames)
    joined.insert(joined.end(), frame.payload.begin(), frame.payload.end());
  EXPECT_TRUE(joined == sent) << "the bytes arrived changed or out of order";
}

// Only a plain TCP connection is sent to from sockets; a failure there breaks the
// writer like a failed write.
TEST(SendFrom, OnlyPlainConnectionsAndAFailureBreaksTheWriter) {
  asio::io_context io;
  SharedWriter recording(io.get_executor(), std::make_unique<test::RecordingWriteHalf>(
                                                std::make_shared<test::WriteLog>()));
  EXPECT_FALSE(recording.sends_from_sockets());

  Sockets s;
  s.gateway.second.set_option(asio::socket_base::linger(true, 0));
  s.gateway.second.close();
  SharedWriter writer(s.io.get_executor(), split_tcp(std::move(s.gateway.first)).write);
  const Bytes sent = pattern(100000, 2);
  bool failed = false;
  for (int round = 0; round < 20 && !failed; ++round) {
    asio::write(s.local.first, asio::buffer(sent));
    wait_until_held(s.local.second, sent.size());
    auto moved = test::run_async(s.io, writer.send_from(s.local.second, 1, 262144, 65536));
    failed = !moved;
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(writer.broken());
  auto later = test::run_async(s.io, writer.send(Frame{Bytes(3, 'x'), 1, KIND_DATA}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::BrokenPipe);
}

#else

TEST(FramePipe, OnlyOnLinux) { EXPECT_EQ(FramePipe::open(), nullptr); }

#endif

}  // namespace
}  // namespace quillmar
