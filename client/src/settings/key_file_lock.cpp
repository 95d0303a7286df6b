#include "settings/key_file_lock.hpp"

#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

namespace quillmar {

// The in-process part of the lock: first come, first served, so that a thread that
// saves in a loop never keeps another one out until its deadline. Its holder may take it
// again (for another key file).
class TurnLock {
 public:
  bool try_lock_until(Deadline deadline) {
    std::unique_lock guard(mutex_);
    const auto me = std::this_thread::get_id();
    if (owner_ == me || (owner_ == std::thread::id() && waiting_.empty())) {
      owner_ = me;
      ++depth_;
      return true;
    }
    Waiter waiter;
    waiter.thread = me;
    waiting_.push_back(&waiter);
    if (waiter.turn.wait_until(guard, deadline, [&waiter] { return waiter.granted; })) return true;
    waiting_.remove(&waiter);
    return false;
  }

  // Hands the lock to the longest waiter, if any.
  void unlock() {
    std::lock_guard guard(mutex_);
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    if (waiting_.empty()) return;
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    owner_ = next->thread;
    depth_ = 1;
    next->granted = true;
    next->turn.notify_one();
  }

 private:
  struct Waiter {
    std::thread::id thread;
    bool granted = false;
    std::condition_variable turn;
  };

  std::mutex mutex_;
  std::thread::id owner_;
  int depth_ = 0;
  std::list<Waiter*> waiting_;
};

namespace {

constexpr int MAX_LINK_HOPS = 40;  // as the system's own limit on nested links

// A key file that is a symbolic link (into a synchronised folder, say) is locked and
// replaced where the link points, so that the link itself survives the rename.
std::filesystem::path link_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) break;
    auto next = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

std::filesystem::path lock_file_of(const std::filesystem::path& target) {
  std::filesystem::path lock_file = target;
  lock_file += ".lock";
  return lock_file;
}

IoError lock_busy() {
  return IoError::make(ErrorKind::TimedOut, "key 文件正被其他程序锁定，等待超时");
}

TurnLock& key_file_turns() {
  static TurnLock turns;
  return turns;
}

thread_local std::optional<Deadline> deadline_in_force;

// The key-file locks this thread took, held or not, the innermost first, each linking to
// the one taken before it. A plain pointer: a thread-local with a destructor is run
// after the thread's storage is gone by some Windows toolchains.
thread_local KeyFileLock* innermost = nullptr;

Deadline lock_deadline() {
  return deadline_in_force.value_or(std::chrono::steady_clock::now() + KEY_FILE_LOCK_WAIT);
}

}  // namespace

KeyFileDeadline::KeyFileDeadline(Deadline deadline) : outer_(deadline_in_force) {
  deadline_in_force = deadline;
}

KeyFileDeadline::~KeyFileDeadline() { deadline_in_force = outer_; }

const KeyFileLock* KeyFileLock::taken_here(const std::filesystem::path& target) {
  for (const KeyFileLock* taken = innermost; taken != nullptr; taken = taken->outer_) {
    if (taken->target_ == target) return taken;
  }
  return nullptr;
}

KeyFileLock::KeyFileLock(const std::filesystem::path& key_path) : target_(link_target(key_path)) {
  if (const KeyFileLock* outer = taken_here(target_)) {
    again_ = true;
    status_ = outer->status_;
    locks_the_key_file_ = outer->locks_the_key_file_;
    return;
  }
  const Deadline deadline = lock_deadline();
  std::unique_lock in_process(key_file_turns(), std::defer_lock);
  if (in_process.try_lock_until(deadline)) {
    lock_between_processes(deadline);
  } else {
    status_ = lock_busy();
  }
  if (held()) in_process_ = std::move(in_process);
  outer_ = innermost;
  innermost = this;
}

KeyFileLock::~KeyFileLock() {
  if (again_) return;
  // Locks end in the reverse order of their taking, but an out-of-order end is unlinked
  // where it stands all the same.
  KeyFileLock** link = &innermost;
  while (*link != nullptr && *link != this) link = &(*link)->outer_;
  if (*link == this) *link = outer_;
  between_processes_.reset();  // before the in-process mutex goes with in_process_
}

void KeyFileLock::lock_between_processes(Deadline deadline) {
  auto lock_file = FileLock::acquire(lock_file_of(target_), FileLock::Missing::CREATE, deadline);
  if (lock_file) {
    between_processes_ = std::move(lock_file).value();
    return;
  }
  if (lock_file.error().kind == ErrorKind::TimedOut) {
    status_ = lock_busy();
    return;
  }
  // The key file itself, as long as it is still the file at its path when locked: a
  // file replaced meanwhile is locked by nobody who comes after.
  for (;;) {
    auto key_file = FileLock::acquire(target_, FileLock::Missing::FAIL, deadline);
    if (!key_file) {
      status_ = key_file.error().kind == ErrorKind::TimedOut ? lock_busy() : lock_file.error();
      return;
    }
    if (key_file.value().still_at(target_)) {
      between_processes_ = std::move(key_file).value();
      locks_the_key_file_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      status_ = lock_busy();
      return;
    }
  }
}

}  // namespace quillmar
