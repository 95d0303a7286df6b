/*
 * Tests run_key_file_work, which hands a callable to the thread behind test::KeyFileThread and
 * awaits its result from a coroutine. The first test checks that the callable runs on that other
 * thread, that the awaiting coroutine carries on on the caller's thread, and that an exception
 * thrown by the callable comes back out of the await. The second test checks that saves queued
 * behind a KeyFileLock held elsewhere all time out after about one wait, not one wait each.
 */
#include "settings/key_file_work.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_test.hpp"
#include "key_file_thread.hpp"
#include "settings/key_file_writers.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(KeyFileWork, RunsOnItsThreadAndResumesTheCallerOnItsOwn) {
  test::KeyFileThread key_files;
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  // The callable returns the id of the thread it ran on, so the caller can compare it with its
  // own.
  auto ran = test::run_async(io, [&]() -> asio::awaitable<std::thread::id> {
    auto on =
        co_await run_key_file_work(key_files.work(), [] { return std::this_thread::get_id(); });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return on;
  }());
  // A different id shows the work left the caller's thread.
  EXPECT_NE(ran, caller);

  auto failing = [&]() -> asio::awaitable<void> {
    co_await run_key_file_work(key_files.work(), []() -> int { throw std::runtime_error("x"); });
  };
  // The runtime_error thrown inside the work crosses back through the co_await and out of
  // run_async.
  EXPECT_THROW(test::run_async(io, failing()), std::runtime_error);
}

// Saves handed over together while another holder keeps the lock: each waits for it
// from when it was handed over, not from when the one before it gave up, so all of them
// are answered after about one wait.
TEST(KeyFileWork, EverySaveWaitingBehindAHolderFailsAfterOneWait) {
  test::TempDir dir;
  const auto path = dir.path() / "id.ini";
  test::write_file(path, "token=0123456789abcdef0123456789abcdef\n");
  constexpr auto WAIT = 300ms;
  constexpr int SAVES = 6;
  // WAIT is passed to the key file thread; the assertions below read it as how long each save
  // waits for the lock.
  test::KeyFileThread key_files(WAIT);
  std::promise<void> released;
  std::promise<void> held;
  // The holder takes the lock and keeps it until released; waiting on held makes sure the lock is
  // taken before any save is spawned.
  std::thread holder([&] {
    KeyFileLock lock(path);
    held.set_value();
    released.get_future().wait();
  });
  held.get_future().wait();

  asio::io_context io;
  std::vector<std::future<Status>> saves;
  const auto start = Clock::now();
  for (int i = 0; i < SAVES; ++i) {
    saves.push_back(asio::co_spawn(
        io, run_key_file_work(key_files.work(), [&] { return set_key_line(path, "ports", "80"); }),
        asio::use_future));
  }
  // Returns only once all six saves have answered, so took covers every one of them.
  io.run();
  const auto took = Clock::now() - start;
  // The lock is released only after timing, so every save sees it held.
  released.set_value();
  holder.join();
  for (auto& save : saves) EXPECT_EQ(save.get().error().kind, ErrorKind::TimedOut);
  EXPECT_GE(took, WAIT);
  // One after the other would take about 6 × 300ms = 1800ms; the bound is 4 × 300ms = 1200ms,
  // leaving slack for scheduling.
  EXPECT_LT(took, WAIT * (SAVES - 2)) << "the saves waited one after the other";
}

}  // namespace
}  // namespace quillmar
