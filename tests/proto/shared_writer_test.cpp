/*
 * Tests the shared writer that lets many senders put frames on one connection. Each frame leaves
 * as a 9-byte header followed by its payload, and senders take turns in the order they arrive.
 * Frames that queue behind a write leave together in the next one, and one sender's group is never
 * split. A cancellation or failed write cut into a frame breaks the writer for later sends. Most
 * cases use a recording write half whose gate holds the first write back, polling the io_context
 * step by step so each spawned sender is already writing or waiting before the next arrives;
 * others use thread pools and loopback TCP to check that concurrent frames never interleave.
 */
#include "proto/shared_writer.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "async_test.hpp"
#include "fake_halves.hpp"
#include "proto/connect.hpp"

namespace quillmar {
namespace {

// Runs what is ready; an io_context that ran out of work stops, so restart it first.
void poll(asio::io_context& io) {
  // Without a restart, an io_context that once ran out of work returns from poll at once, so
  // senders spawned later would never start.
  io.restart();
  io.poll();
}

using test::bytes_of;
using test::RecordingWriteHalf;
using test::WriteBehaviour;
using test::WriteLog;
using Bytes = std::vector<std::uint8_t>;

struct Fixture {
  asio::io_context io;
  // Shared so the test can still read what was written, whatever becomes of the write half the
  // writer owns.
  std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
  SharedWriter writer;
  explicit Fixture(WriteBehaviour behaviour = {})
      : writer(io.get_executor(), std::make_unique<RecordingWriteHalf>(log, std::move(behaviour))) {
  }

  // Runs one send to completion on io and returns its status, so it only suits moments when no
  // other sender holds the writer.
  Status send(Frame frame) { return test::run_async(io, send_frame(writer, std::move(frame))); }
};

// Spawns a send whose outcome is noted in `done` (true: it completed; an exception
// counts as completed too, with `failed` set).
struct Spawned {
  bool done = false;
  bool failed = false;
  // Holds the send's result only when the coroutine returned normally; it keeps its default when
  // the send threw.
  Status status;
};
void spawn_send(asio::io_context& io, SharedWriter& writer, Frame frame, Spawned& out,
                asio::cancellation_slot slot = {}) {
  // The handler captures out by reference, so each Spawned must stay in place until io has run;
  // the tests size their vectors before spawning, which keeps the references valid. A default slot
  // leaves the send uncancellable.
  asio::co_spawn(
      io, send_frame(writer, std::move(frame)),
      asio::bind_cancellation_slot(slot, [&out](std::exception_ptr error, Status status) {
        out.done = true;
        out.failed = error != nullptr;
        if (!error) out.status = std::move(status);
      }));
}

TEST(SendFrame, WritesHeaderAndPayloadInOneGatheredWrite) {
  Fixture f;
  ASSERT_TRUE(f.send(Frame{bytes_of("hello"), 0x01020304, KIND_DATA}).ok());
  // The header's bytes show the id 0x01020304 in that order and then the payload length 5.
  EXPECT_EQ(f.log->snapshot(),
            (Bytes{0x11, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
  ASSERT_EQ(f.log->calls.size(), 1u);
  // One write call gathering two buffers, 9 header bytes and 5 payload bytes, rather than one call
  // for each.
  EXPECT_EQ(f.log->calls[0], (std::vector<std::size_t>{9, 5}));
}

TEST(SendFrame, EmptyPayloadWritesTheHeaderOnly) {
  Fixture f;
  ASSERT_TRUE(f.send(Frame{{}, 9, KIND_CLOSE}).ok());
  // A zero-length payload gives a single 9-byte write whose length field is zero.
  EXPECT_EQ(f.log->snapshot(), (Bytes{0x12, 0, 0, 0, 9, 0, 0, 0, 0}));
}

TEST(SendFrame, AWriterTakingThreeBytesAtATimeGetsTheExactBytesHeaderFirst) {
  Fixture f({.max_per_write = 3});
  ASSERT_TRUE(f.send(Frame{bytes_of("abcdefgh"), 258, KIND_OPEN}).ok());
  EXPECT_EQ(f.log->snapshot(),
            (Bytes{0x10, 0, 0, 1, 2, 0, 0, 0, 8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  // While header bytes remain, each write carries the rest of the header and the
  // whole payload; then only the rest of the payload.
  std::vector<std::vector<std::size_t>> expected{{9, 8}, {6, 8}, {3, 8}, {8}, {5}, {2}};
  // At most 3 bytes per call turn 17 bytes into six writes: 9, 6 and 3 header bytes left, then 8,
  // 5 and 2 payload bytes.
  EXPECT_EQ(f.log->calls, expected);
}

TEST(SendFrame, TheLargestPayloadGoesOutWhole) {
  Fixture f;
  ASSERT_TRUE(f.send(Frame{Bytes(MAX_FRAME_LEN, 0xAB), 1, KIND_DATA}).ok());
  auto bytes = f.log->snapshot();
  // 1048584 is the payload plus the 9-byte header, so MAX_FRAME_LEN is 1048575, which the length
  // bytes 0x0F 0xFF 0xFF below also show.
  ASSERT_EQ(bytes.size(), 1048584u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9),
            (Bytes{0x11, 0, 0, 0, 1, 0x00, 0x0F, 0xFF, 0xFF}));
  EXPECT_EQ(bytes.back(), 0xAB);
}

TEST(SendFrame, ATooLargePayloadWritesNothingAndFreesTheMutex) {
  Fixture f;
  auto status = f.send(Frame{Bytes(MAX_FRAME_LEN + 1), 1, KIND_DATA});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(status.error().message, "frame too large");
  // The frame one byte over the limit is refused before any write is issued.
  EXPECT_TRUE(f.log->calls.empty());
  // The next sender gets the mutex at once.
  ASSERT_TRUE(test::run_async(f.io, send_frame(f.writer, Frame{{}, 2, KIND_HEARTBEAT}),
                              std::chrono::seconds(2))
                  .ok());
  // Only the heartbeat's header is in the log, so the refused frame left no bytes ahead of it.
  EXPECT_EQ(f.log->snapshot(), (Bytes{0x20, 0, 0, 0, 2, 0, 0, 0, 0}));
}

TEST(SendFrame, WriteFailures) {
  struct Case {
    const char* name;
    WriteBehaviour behaviour;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"accepts nothing", {.accept_nothing = true}, ErrorKind::WriteZero, "write zero"},
      {"fails",
       {.failing_writes = 1, .failure = asio::error::broken_pipe},
       ErrorKind::BrokenPipe,
       IoError::from(asio::error::broken_pipe).message},
  };
  for (auto& c : cases) {
    // Each case builds its own Fixture, so a writer broken by one case's failure cannot affect the
    // next.
    Fixture f(c.behaviour);
    auto status = f.send(Frame{bytes_of("x"), 1, KIND_DATA});
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().kind, c.kind) << c.name;
    EXPECT_EQ(status.error().message, c.message) << c.name;
  }
}

TEST(SendFrame, WaitingSendersAreServedInArrivalOrder) {
  asio::io_context io;
  auto log = std::make_shared<WriteLog>();
  // The gate holds every write until it is opened, so sender 0 stays inside its write while the
  // others queue.
  auto gate = std::make_shared<test::WriteGate>(io.get_executor());
  SharedWriter writer(io.get_executor(),
                      std::make_unique<RecordingWriteHalf>(log, WriteBehaviour{.gate = gate}));

  constexpr std::uint32_t SENDERS = 6;
  std::vector<Spawned> sends(SENDERS);
  for (std::uint32_t i = 0; i < SENDERS; ++i) {
    spawn_send(io, writer, Frame{bytes_of("p"), i, KIND_DATA}, sends[i]);
    poll(io);  // sender i is now holding the mutex or waiting for it
  }
  EXPECT_TRUE(log->calls.empty());
  gate->open();
  io.restart();
  // run rather than poll: it keeps going until every queued write has finished and the io_context
  // is out of work.
  io.run();
  auto frames = test::parse_frames(log->snapshot());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), SENDERS);
  for (std::uint32_t i = 0; i < SENDERS; ++i) {
    // Frame i carries id i, so the parse order must equal the spawn order.
    EXPECT_EQ((*frames)[i].id, i);
    EXPECT_TRUE(sends[i].done && sends[i].status.ok());
  }
}

// Senders that wait while another writes leave together in the next write, in their
// order; a waiting frame beyond the limit is refused on its own; a failed batch fails
// every sender it carried.
TEST(SendFrame, WaitingSendersLeaveTogetherInTheNextWrite) {
  struct Case {
    const char* name;
    bool batch_fails;
  };
  const Case cases[] = {{"written", false}, {"the batch fails", true}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto log = std::make_shared<WriteLog>();
    auto gate = std::make_shared<test::WriteGate>(io.get_executor());
    WriteBehaviour behaviour{.gate = gate};
    // One write passes, sender 0's, and the next one fails; that is the batch carrying senders 1,
    // 2, 4 and 5.
    if (c.batch_fails) {
      behaviour.passing_writes = 1;
      behaviour.failing_writes = 1;
    }
    SharedWriter writer(io.get_executor(), std::make_unique<RecordingWriteHalf>(log, behaviour));

    constexpr std::uint32_t SENDERS = 6;
    constexpr std::uint32_t TOO_LARGE = 3;
    std::vector<Spawned> sends(SENDERS);
    for (std::uint32_t i = 0; i < SENDERS; ++i) {
      // Sender 3's payload is one byte over MAX_FRAME_LEN, so it must be refused without holding
      // up the batch around it.
      Bytes payload = i == TOO_LARGE ? Bytes(MAX_FRAME_LEN + 1, 'x') : Bytes{'a', 'b'};
      spawn_send(io, writer, Frame{std::move(payload), i, KIND_DATA}, sends[i]);
      poll(io);  // sender 0 is writing, the others wait
    }
    gate->open();
    io.restart();
    io.run();

    // Sender 0's frame went alone; sender 1 carried 2, 4 and 5 in its write.
    const std::vector<std::vector<std::size_t>> expected{{9, 2}, {9, 2, 9, 2, 9, 2, 9, 2}};
    // The failed batch still shows up as a call with the same pieces, so the calls match in both
    // cases; only the snapshot differs.
    EXPECT_EQ(log->calls, expected) << c.name;
    auto frames = test::parse_frames(log->snapshot());
    ASSERT_TRUE(frames) << c.name;
    const std::vector<std::uint32_t> ids{0, 1, 2, 4, 5};
    std::vector<std::uint32_t> written;
    for (const auto& frame : *frames) written.push_back(frame.id);
    // When the batch fails, only frame 0 can be read back from the snapshot.
    EXPECT_EQ(written, c.batch_fails ? std::vector<std::uint32_t>{0} : ids) << c.name;
    for (std::uint32_t i = 0; i < SENDERS; ++i) {
      // No sender ended with an exception; every failure comes back as a status.
      ASSERT_TRUE(sends[i].done && !sends[i].failed) << c.name << " " << i;
      if (i == TOO_LARGE) {
        EXPECT_EQ(sends[i].status.error().kind, ErrorKind::InvalidInput) << c.name;
      } else {
        // A failed batch fails every sender it carried, while sender 0, written before it, still
        // succeeds.
        EXPECT_EQ(sends[i].status.ok(), i == 0 || !c.batch_fails) << c.name << " " << i;
      }
    }
  }
}

// Spawns a send of several frames of one sender, noted like spawn_send.
void spawn_send_frames(asio::io_context& io, SharedWriter& writer, std::vector<Frame> frames,
                       Spawned& out) {
  // The vector passed by value is moved into the coroutine frame, so it outlives the spawn call
  // that created it.
  auto send = [](SharedWriter& writer, std::vector<Frame> frames) -> asio::awaitable<Status> {
    co_return co_await writer.send_frames(frames);
  };
  asio::co_spawn(io, send(writer, std::move(frames)),
                 [&out](std::exception_ptr error, Status status) {
                   out.done = true;
                   out.failed = error != nullptr;
                   if (!error) out.status = std::move(status);
                 });
}

std::vector<Frame> data_frames(std::initializer_list<std::pair<std::uint32_t, std::size_t>> specs) {
  std::vector<Frame> frames;
  for (auto [id, size] : specs) frames.push_back(Frame{Bytes(size, 'd'), id, KIND_DATA});
  return frames;
}

std::vector<std::uint32_t> ids_written(WriteLog& log) {
  std::vector<std::uint32_t> ids;
  // A log that does not parse gives no ids, and the caller's comparison then fails.
  auto frames = test::parse_frames(log.snapshot());
  if (frames) {
    for (const auto& frame : *frames) ids.push_back(frame.id);
  }
  return ids;
}

// A sender's frames hold one turn: they go in one write when the writer is free, are
// carried all together or not at all behind another sender, and one frame too large
// refuses them all.
TEST(SendFrames, ASendersFramesLeaveTogether) {
  // One group of 600009 bytes fits a write alone, but not together with the 600018-byte group
  // queued behind it.
  constexpr std::size_t BIG = 600000;
  struct Case {
    const char* name;
    std::vector<std::vector<Frame>> senders;  // sender 0 holds the turn while the others queue
    std::vector<std::vector<std::size_t>> writes;
    std::vector<std::uint32_t> ids;
    std::vector<bool> refused;
  } cases[] = {
      {"alone: one write",
       {data_frames({{1, 3}, {2, 4}, {3, 5}})},
       {{9, 3, 9, 4, 9, 5}},
       {1, 2, 3},
       {false}},
      {"carried whole with a single frame, a refused group left out",
       {data_frames({{0, 2}}), data_frames({{10, 2}, {11, 2}, {12, 2}}), data_frames({{20, 2}}),
        data_frames({{30, 2}, {31, MAX_FRAME_LEN + 1}})},
       {{9, 2}, {9, 2, 9, 2, 9, 2, 9, 2}},
       {0, 10, 11, 12, 20},
       {false, false, false, true}},
      {"a group that does not fit waits for the next write, still whole",
       {data_frames({{0, 2}}), data_frames({{10, BIG}}),
        data_frames({{20, BIG / 2}, {21, BIG / 2}})},
       {{9, 2}, {9, BIG}, {9, BIG / 2, 9, BIG / 2}},
       {0, 10, 20, 21},
       {false, false, false}},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto log = std::make_shared<WriteLog>();
    auto gate = std::make_shared<test::WriteGate>(io.get_executor());
    SharedWriter writer(io.get_executor(),
                        std::make_unique<RecordingWriteHalf>(log, WriteBehaviour{.gate = gate}));
    std::vector<Spawned> sends(c.senders.size());
    for (std::size_t i = 0; i < c.senders.size(); ++i) {
      // Moving the frames out of c.senders is why cases is not const; each case runs only once.
      spawn_send_frames(io, writer, std::move(c.senders[i]), sends[i]);
      poll(io);
    }
    gate->open();
    io.restart();
    io.run();

    // In the second case, sender 0 writes alone, then senders 1 and 2 leave in one write. Sender
    // 3's group is refused whole, so its valid frame 30 never appears.
    EXPECT_EQ(log->calls, c.writes) << c.name;
    EXPECT_EQ(ids_written(*log), c.ids) << c.name;
    for (std::size_t i = 0; i < sends.size(); ++i) {
      ASSERT_TRUE(sends[i].done && !sends[i].failed) << c.name << " " << i;
      if (c.refused[i]) {
        EXPECT_EQ(sends[i].status.error().kind, ErrorKind::InvalidInput) << c.name;
      } else {
        EXPECT_TRUE(sends[i].status.ok()) << c.name << " " << i;
      }
    }
  }
}

// The values shift with position and jump every 251 bytes, so a piece that is moved, dropped or
// read from the wrong place would not compare equal.
Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A local read leaves as frames of at most the frame size, holding one turn, with the
// bytes its buffer held when the send began: the buffer, which the thread's streams
// share, is overwritten while the send waits, as another stream's read would.
TEST(SendData, ALocalReadLeavesWholeWhateverBecomesOfItsBuffer) {
  struct Case {
    const char* name;
    bool takes_bytes_at_once;  // as a TLS connection does
    bool turn_taken;           // another sender holds the turn first
    std::size_t size;
    std::vector<std::vector<std::size_t>> writes;  // piece sizes of each write
  } cases[] = {
      {"one frame", false, false, 3000, {{9, 3000}}},
      {"several frames, copied", false, false, 10000, {{9, 4000, 9, 4000, 9, 2000}}},
      {"several frames, taken at once", true, false, 10000, {{9, 4000, 9, 4000, 9, 2000}}},
      {"several frames behind another sender",
       true,
       true,
       10000,
       {{9, 2}, {9, 4000, 9, 4000, 9, 2000}}},
      {"one frame behind another sender", false, true, 3000, {{9, 2}, {9, 3000}}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto log = std::make_shared<WriteLog>();
    auto gate = std::make_shared<test::WriteGate>(io.get_executor());
    SharedWriter writer(
        io.get_executor(),
        std::make_unique<RecordingWriteHalf>(
            log, WriteBehaviour{.gate = gate, .takes_bytes_at_once = c.takes_bytes_at_once}));
    Spawned first;
    // The 2-byte frame 9 takes the gated write first, so the data send must wait its turn while
    // its buffer is overwritten.
    if (c.turn_taken) spawn_send(io, writer, Frame{Bytes(2, 'f'), 9, KIND_DATA}, first);
    poll(io);
    const Bytes sent = patterned(c.size);
    Bytes buffer = sent;
    Status status;
    bool done = false;
    asio::co_spawn(io, writer.send_data(1, buffer, 4000), [&](std::exception_ptr, Status result) {
      status = std::move(result);
      done = true;
    });
    // After this poll the data send has started or queued, and it must already hold the bytes it
    // will send.
    poll(io);
    // Overwrites the caller's buffer, as another stream's read into the shared buffer would; the
    // frames must still carry the original bytes.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xEE});
    gate->open();
    io.restart();
    io.run();

    ASSERT_TRUE(done) << c.name;
    EXPECT_TRUE(status.ok()) << c.name;
    // 10000 bytes at 4000 per frame go as 4000, 4000 and 2000 in one write, after the other
    // sender's {9, 2} when the turn was taken.
    EXPECT_EQ(log->calls, c.writes) << c.name;
    auto frames = test::parse_frames(log->snapshot());
    ASSERT_TRUE(frames) << c.name;
    Bytes joined;
    for (const Frame& frame : *frames) {
      // Frame 9 belongs to the other sender, so only stream 1's payloads are joined and compared.
      if (frame.id != 1) continue;
      EXPECT_EQ(frame.kind, KIND_DATA) << c.name;
      joined.insert(joined.end(), frame.payload.begin(), frame.payload.end());
    }
    EXPECT_TRUE(joined == sent) << c.name << ": the bytes left changed";
  }
}

// Sends straight from the buffer that never wait still let the thread's other tasks run
// between them.
TEST(SendData, SendsThatNeverWaitLeaveTheThreadToOthers) {
  asio::io_context io;
  auto log = std::make_shared<WriteLog>();
  SharedWriter writer(io.get_executor(), std::make_unique<RecordingWriteHalf>(
                                             log, WriteBehaviour{.takes_bytes_at_once = true}));
  std::size_t ticks = 0;
  bool stop = false;
  // The ticker counts once each time it gets the thread, and posting itself lets other tasks run
  // between its ticks.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          ++ticks;
          co_await asio::post(io, asio::use_awaitable);
        }
      },
      asio::detached);
  const Bytes read = patterned(10000);
  auto seen = test::run_async(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> after{ticks};
    for (int send = 0; send < 3; ++send) {
      // With no gate, every send can write at once, so the ticker runs in between only if
      // send_data gives up the thread.
      Status sent = co_await writer.send_data(1, read, 4000);
      if (!sent.ok()) ADD_FAILURE() << "send " << send << " failed";
      after.push_back(ticks);
    }
    stop = true;
    co_return after;
  }());
  // Strictly rising counts mean the ticker ran during every send.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GT(seen[i], seen[i - 1]) << "send " << i - 1 << " kept the thread";
  // One write per send, each holding that send's three frames.
  EXPECT_EQ(log->calls.size(), 3u);
}

TEST(SendFrame, ACancelledWaiterTakesNothingAndTheQueueMovesOn) {
  asio::io_context io;
  auto log = std::make_shared<WriteLog>();
  auto gate = std::make_shared<test::WriteGate>(io.get_executor());
  SharedWriter writer(io.get_executor(),
                      std::make_unique<RecordingWriteHalf>(log, WriteBehaviour{.gate = gate}));

  Spawned first, cancelled, last;
  asio::cancellation_signal signal;
  spawn_send(io, writer, Frame{{}, 1, KIND_DATA}, first);
  // Frame 1 is held at the gate, so frames 2 and 3 queue behind it in that order.
  poll(io);
  spawn_send(io, writer, Frame{{}, 2, KIND_DATA}, cancelled, signal.slot());
  poll(io);
  spawn_send(io, writer, Frame{{}, 3, KIND_DATA}, last);
  poll(io);
  // Only the middle waiter is cancelled; frame 1 keeps its write and frame 3 keeps its place in
  // the queue.
  signal.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_TRUE(cancelled.done);
  EXPECT_FALSE(cancelled.failed);
  // Cancellation comes back as an Interrupted status, not as an exception.
  EXPECT_EQ(cancelled.status.error().kind, ErrorKind::Interrupted);
  gate->open();
  io.restart();
  io.run();
  auto frames = test::parse_frames(log->snapshot());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].id, 1u);
  // Frame 2 never reached the log, and frame 3 followed frame 1 directly.
  EXPECT_EQ((*frames)[1].id, 3u);
  EXPECT_TRUE(first.status.ok() && last.status.ok());
}

// A sender cut off inside a frame leaves no frame boundary behind: the writer refuses
// every later frame rather than send bytes the gateway would misread.
TEST(SendFrame, ASenderCancelledMidFrameBreaksTheWriter) {
  asio::io_context io;
  auto log = std::make_shared<WriteLog>();
  SharedWriter writer(io.get_executor(),
                      std::make_unique<RecordingWriteHalf>(
                          log, WriteBehaviour{.max_per_write = 3, .yield_each_write = true}));
  Spawned cut;
  asio::cancellation_signal signal;
  spawn_send(io, writer, Frame{Bytes(30, 'x'), 1, KIND_DATA}, cut, signal.slot());
  while (log->snapshot().size() < 12) io.run_one();
  // By now at least 12 bytes are out, the whole header and 3 payload bytes, so the cut falls
  // inside the frame.
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  ASSERT_TRUE(cut.done);
  const std::size_t written = log->snapshot().size();
  // 39 is 9 header bytes plus 30 payload bytes, so fewer bytes means the frame was left
  // unfinished.
  EXPECT_LT(written, 39u);

  auto later =
      test::run_async(io, send_frame(writer, Frame{{}, 2, KIND_DATA}), std::chrono::seconds(2));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind, ErrorKind::BrokenPipe);
  // The refused send added no bytes after the torn frame.
  EXPECT_EQ(log->snapshot().size(), written);
}

// Runs sender(0) to sender(count - 1) side by side on the pool until all have ended.
template <class Sender>
void run_senders(asio::thread_pool& pool, std::uint32_t count, Sender& sender) {
  // Futures let the test thread wait for coroutines that run on the pool's threads, and the
  // 20-second wait bounds a hang.
  std::vector<std::future<void>> running;
  for (std::uint32_t who = 0; who < count; ++who)
    running.push_back(asio::co_spawn(pool, sender(who), asio::use_future));
  // An ASSERT inside a void helper only returns from the helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  for (auto& f : running)
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Frames of concurrent senders on several threads never mix, however the writes are cut.
TEST(SendFrame, ConcurrentSendersNeverInterleave) {
  constexpr std::uint32_t SENDERS = 8;
  constexpr std::uint32_t FRAMES_EACH = 25;
  asio::thread_pool pool(4);
  auto log = std::make_shared<WriteLog>();
  // Three bytes per write, with a yield after each, give other threads every chance to cut into a
  // frame if the writer let them.
  SharedWriter writer(pool.get_executor(),
                      std::make_unique<RecordingWriteHalf>(
                          log, WriteBehaviour{.max_per_write = 3, .yield_each_write = true}));
  auto sender = [&](std::uint32_t who) -> asio::awaitable<void> {
    for (std::uint32_t n = 0; n < FRAMES_EACH; ++n) {
      // The id encodes sender and sequence as who * 1000 + n, and the payload's length and fill
      // byte let each frame be checked on its own.
      Frame frame{Bytes(10 + n, static_cast<std::uint8_t>(who)), who * 1000 + n, KIND_DATA};
      auto status = co_await send_frame(writer, std::move(frame));
      EXPECT_TRUE(status.ok());
    }
  };
  ASSERT_NO_FATAL_FAILURE(run_senders(pool, SENDERS, sender));

  auto frames = test::parse_frames(log->snapshot());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), SENDERS * FRAMES_EACH);
  std::vector<std::uint32_t> next(SENDERS, 0);
  for (const auto& frame : *frames) {
    std::uint32_t who = frame.id / 1000;
    ASSERT_LT(who, SENDERS);
    EXPECT_EQ(frame.id % 1000, next[who]++);  // each sender's frames in its own order
    // Both the size 10 + n and the fill byte who must match, so bytes from another sender's frame
    // would show.
    EXPECT_EQ(frame.payload, Bytes(10 + frame.id % 1000, static_cast<std::uint8_t>(who)));
  }
}

// Groups of frames sent from a thread pool are carried over to the writer whole: no
// other sender's frame comes between the frames of one group.
TEST(SendFrames, GroupsFromAThreadPoolStayTogether) {
  constexpr std::uint32_t SENDERS = 6;
  constexpr std::uint32_t GROUPS_EACH = 12;
  asio::thread_pool pool(4);
  auto log = std::make_shared<WriteLog>();
  SharedWriter writer(pool.get_executor(),
                      std::make_unique<RecordingWriteHalf>(
                          log, WriteBehaviour{.max_per_write = 5, .yield_each_write = true}));
  // Frame id: sender * 1000 + group * 10 + place in the group.
  auto sender = [&](std::uint32_t who) -> asio::awaitable<void> {
    for (std::uint32_t group = 0; group < GROUPS_EACH; ++group) {
      std::vector<Frame> frames;
      // Groups hold 1, 2 or 3 frames in turn (group % 3 + 1).
      for (std::uint32_t place = 0; place <= group % 3; ++place)
        frames.push_back(Frame{Bytes(7, 'g'), who * 1000 + group * 10 + place, KIND_DATA});
      auto status = co_await writer.send_frames(frames);
      EXPECT_TRUE(status.ok());
    }
  };
  ASSERT_NO_FATAL_FAILURE(run_senders(pool, SENDERS, sender));

  std::vector<std::uint32_t> ids = ids_written(*log);
  std::size_t expected = 0;
  // Each sender sends 4 * (1 + 2 + 3) = 24 frames, so 6 senders make 144 ids in all.
  for (std::uint32_t group = 0; group < GROUPS_EACH; ++group) expected += group % 3 + 1;
  ASSERT_EQ(ids.size(), SENDERS * expected);
  std::vector<std::uint32_t> next_group(SENDERS, 0);
  for (std::size_t at = 0; at < ids.size();) {
    // ids[at] / 10 % 100 gives the group: an id of 5110 is sender 5, group 11, place 0.
    const std::uint32_t who = ids[at] / 1000, group = ids[at] / 10 % 100;
    ASSERT_LT(who, SENDERS);
    EXPECT_EQ(group, next_group[who]++) << "each sender's groups in its own order";
    for (std::uint32_t place = 0; place <= group % 3; ++place, ++at) {
      ASSERT_LT(at, ids.size());
      // Each group's places must follow one another with no other id in between.
      EXPECT_EQ(ids[at], who * 1000 + group * 10 + place) << "a group split at " << at;
    }
  }
}

// The same over a real connection with frames large enough to need several writes.
TEST(SendFrame, ConcurrentSendersOverTcpArriveWhole) {
  constexpr std::uint32_t SENDERS = 4;
  constexpr std::uint32_t FRAMES_EACH = 6;
  asio::thread_pool pool(4);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(pool);  // the senders' side runs on the pool's threads
  client.connect(acceptor.local_endpoint());
  auto out = split_tcp(std::move(client));
  auto in = split_tcp(acceptor.accept());
  // The writer runs on the pool like its socket, while the read half belongs to io and is read on
  // the test thread.
  SharedWriter writer(pool.get_executor(), std::move(out.write));

  auto sender = [&](std::uint32_t who) -> asio::awaitable<void> {
    for (std::uint32_t n = 0; n < FRAMES_EACH; ++n) {
      // Each payload is over 300000 bytes, filled with the sender's id, so a frame takes several
      // writes and any mixing changes its bytes.
      Frame frame{Bytes(300000 + n, static_cast<std::uint8_t>(who)), who, KIND_DATA};
      auto status = co_await send_frame(writer, std::move(frame));
      EXPECT_TRUE(status.ok());
    }
  };
  std::vector<std::future<void>> running;
  for (std::uint32_t who = 0; who < SENDERS; ++who)
    running.push_back(asio::co_spawn(pool, sender(who), asio::use_future));

  auto reader = [&]() -> asio::awaitable<std::size_t> {
    std::size_t whole = 0;
    for (std::uint32_t i = 0; i < SENDERS * FRAMES_EACH; ++i) {
      auto frame = co_await read_frame(*in.read);
      // A failed read or an empty result ends the count early, and the expectation below then
      // fails.
      if (!frame.ok() || !frame.value()) break;
      const Frame& f = *frame.value();
      if (f.payload.size() >= 300000 &&
          f.payload == Bytes(f.payload.size(), static_cast<std::uint8_t>(f.id)))
        ++whole;
    }
    co_return whole;
  };
  // The reader drains the connection on io while the pool's senders write into it.
  EXPECT_EQ(test::run_async(io, reader()), SENDERS * FRAMES_EACH);
  for (auto& f : running)
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A peer that reads nothing: the write waits, and the writer's progress stands still
// until the peer reads again. Abandoning the writer then fails that write at once,
// breaks the writer and ends the connection, its read half included.
TEST(SharedWriterProgress, StandsStillWhileThePeerReadsNothingUntilTheWriterIsAbandoned) {
  using namespace std::chrono_literals;
  asio::io_context io;
  auto sockets = test::tcp_pair(io);
  asio::ip::tcp::socket& peer = sockets.second;  // reads only when told
  auto halves = split_tcp(std::move(sockets.first));
  // Shared so the detached sending loop keeps the writer alive alongside the test.
  auto writer = std::make_shared<SharedWriter>(io.get_executor(), std::move(halves.write));
  auto sent_frames = std::make_shared<std::size_t>(0);
  auto last_status = std::make_shared<std::optional<Status>>();
  // Sends frames of the largest size until one fails, counting the sends that succeeded and
  // keeping the failing status.
  asio::co_spawn(
      io,
      [](SharedWriterPtr w, std::shared_ptr<std::size_t> count,
         std::shared_ptr<std::optional<Status>> last) -> asio::awaitable<void> {
        for (;;) {
          Frame frame{Bytes(MAX_FRAME_LEN, 'w'), 1, KIND_DATA};
          Status sent = co_await w->send(std::move(frame));
          if (!sent) {
            *last = std::move(sent);
            co_return;
          }
          ++*count;
        }
      }(writer, sent_frames, last_status),
      asio::detached);

  struct Seen {
    bool stalled_writing = false;
    bool moved_on_read = false;
    bool failed_at_once = false;
    std::error_code read_half;
  };
  Seen seen = test::run_async(io, [&]() -> asio::awaitable<Seen> {
    Seen got;
    std::uint64_t before = writer->progress();
    // Waits until progress stays the same over three 20 ms samples in a row, taking at most 400
    // samples.
    for (int quiet = 0, i = 0; quiet < 3 && i < 400; ++i) {
      co_await sleep_for(20ms);
      quiet = writer->progress() == before ? quiet + 1 : 0;
      before = writer->progress();
    }
    // Stalled means a write is still in flight and the loop has not yet seen a failure.
    got.stalled_writing = writer->writing() && !last_status->has_value();
    std::vector<std::uint8_t> taken(2 * MAX_FRAME_LEN);
    // Reading two maximum frames' worth frees room in the connection, which should let the stuck
    // write advance.
    co_await asio::async_read(peer, asio::buffer(taken), asio::use_awaitable);
    // Waits up to about 5 seconds for progress to change.
    for (int i = 0; i < 250 && writer->progress() == before; ++i) co_await sleep_for(20ms);
    got.moved_on_read = writer->progress() > before;

    // Abandoning must end the write in flight; the loop's failing status is expected within about
    // half a second.
    writer->abandon();
    for (int i = 0; i < 50 && !last_status->has_value(); ++i) co_await sleep_for(10ms);
    got.failed_at_once = last_status->has_value();
    std::array<char, 16> buffer{};
    // Once the connection has ended, this read returns an error instead of waiting for data.
    auto [ec, n] = co_await halves.read->read_some(asio::buffer(buffer));
    got.read_half = ec;
    co_return got;
  }());
  EXPECT_TRUE(seen.stalled_writing);
  EXPECT_TRUE(seen.moved_on_read);
  EXPECT_TRUE(seen.failed_at_once);
  EXPECT_TRUE(writer->broken());
  EXPECT_TRUE(seen.read_half) << "the read half still reads";
  // Any send after abandonment is refused with BrokenPipe.
  Status after = test::run_async(io, send_frame(*writer, Frame{{}, 0, KIND_HEARTBEAT}));
  EXPECT_EQ(after.error().kind, ErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace quillmar
