// Linux only: another process made by fork, for the tests that need one which shares the
// test's code and state as they stand: one that holds a lock meanwhile, or one of another
// user. Tests run as root, and root may write anywhere: a real permission refusal needs
// a process that has given root up.
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace quillmar::test {

inline constexpr uid_t UNPRIVILEGED_USER = 65534;  // nobody

bool running_as_root();

class ForkedProcess {
 public:
  enum class User { SAME, UNPRIVILEGED };

  // Runs body in a copy of this process, which ends with body's result (125 when it
  // could not give root up). Fork only while the test runs no thread of its own: a copy
  // made while another thread holds a lock would never get it.
  ForkedProcess(User user, const std::function<int()>& body);
  ~ForkedProcess();  // kills the child when it still runs, and collects it
  ForkedProcess(const ForkedProcess&) = delete;
  ForkedProcess& operator=(const ForkedProcess&) = delete;

  // Its exit code once it has ended within the limit (128 + the signal's number for a
  // child ended by a signal), nullopt otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace quillmar::test

#endif
