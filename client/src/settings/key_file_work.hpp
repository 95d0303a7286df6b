// Key-file work of asynchronous callers (the console's routes, the gateway session, the
// supervisor): the key file's reads and writes block, and may wait for its lock, so they
// run on a thread of their own and the caller awaits them. The threads that carry the
// relays, the heartbeat and the console's other requests never wait for the key file.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>

#include "settings/key_file_lock.hpp"

namespace quillmar {

struct KeyFileWork {
  asio::any_io_executor executor;  // one thread, for key-file work only (Runtime)
  std::chrono::milliseconds lock_wait = KEY_FILE_LOCK_WAIT;
};

// Runs work() on the work's thread and resumes the caller with its result (or its
// exception) on the caller's own executor. The key-file locks that work takes wait at
// most lock_wait counted from this call, time spent behind earlier work included, so a
// holder that never lets go fails every waiting save after lock_wait, not one after the
// other. Once begun, work runs to its end even when the caller is cancelled meanwhile.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_key_file_work(KeyFileWork where, Work work) {
  using Value = std::invoke_result_t<Work&>;
  const Deadline deadline = std::chrono::steady_clock::now() + where.lock_wait;
  // work lives in this frame, which lasts until the spawned run has completed.
  co_return co_await asio::co_spawn(
      where.executor,
      [&work, deadline]() -> asio::awaitable<Value> {
        KeyFileDeadline in_force(deadline);
        co_return work();
      },
      asio::use_awaitable);
}

}  // namespace quillmar
