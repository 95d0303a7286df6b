/*
 * Runs a callable in a forked child, which may first give up root, and collects the child either
 * when wait_exit sees it end or by killing it in the destructor. code_ holds the exit code once
 * the child has been collected, which tells the destructor that no kill is needed.
 */
#include "forked_process.hpp"

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quillmar::test {

bool running_as_root() { return ::geteuid() == 0; }

ForkedProcess::ForkedProcess(User user, const std::function<int()>& body) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The parent returns here holding the child's pid, and only the child goes on below.
  if (pid_ != 0) return;
  if (user == User::UNPRIVILEGED && running_as_root() &&
      (::setgid(UNPRIVILEGED_USER) != 0 || ::setuid(UNPRIVILEGED_USER) != 0))
    ::_exit(125);
  const int code = body();
  std::fflush(nullptr);  // _exit flushes nothing
  ::_exit(code);
}

ForkedProcess::~ForkedProcess() {
  if (code_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::optional<int> ForkedProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!code_) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      // A child ended by a signal reports 128 plus that signal's number: SIGKILL (9) gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return code_;
}

}  // namespace quillmar::test

#endif
