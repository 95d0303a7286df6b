// A thread for key-file work, as the program's runtime keeps one: for the tests of the
// console, the session and the supervisor, which hand their key-file reads and writes to
// it. Included by client tests only.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "settings/key_file_work.hpp"

namespace quillmar::test {

class KeyFileThread {
 public:
  explicit KeyFileThread(std::chrono::milliseconds lock_wait = KEY_FILE_LOCK_WAIT)
      : lock_wait_(lock_wait), thread_([this] { io_.run(); }) {}
  ~KeyFileThread() {
    keep_.reset();
    thread_.join();
  }
  KeyFileThread(const KeyFileThread&) = delete;
  KeyFileThread& operator=(const KeyFileThread&) = delete;

  KeyFileWork work() { return KeyFileWork{io_.get_executor(), lock_wait_}; }

 private:
  std::chrono::milliseconds lock_wait_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace quillmar::test
