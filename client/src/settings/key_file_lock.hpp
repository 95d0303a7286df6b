// The lock of a key file. Every read-rebuild-write of the file holds it from its read to
// its write, and so do start-up's readers of saved lines, so that concurrent writers
// (main thread, console, GUI thread, and another instance sharing the key folder) never
// drop each other's lines and no reader sees a write half done.
//
// Within the process it is one lock, taken in turn; between processes the system's lock
// on "id.ini.lock" beside the key file, and where no such file can be opened (a folder
// the user may not write; a link or a folder in its place, never followed) the system's
// lock on the key file itself, which is then written in place, so that the locked file
// stays the key file. Where neither can be had (no lock file and no key file) there is
// no lock, and nothing is written.
//
// Waiting for it is bounded: a holder that never lets go (a process stopped in a
// debugger, a hung disk) makes the operation fail after the wait instead of freezing the
// thread that asked.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/file_lock.hpp"
#include "proto/result.hpp"

namespace quillmar {

inline constexpr std::chrono::milliseconds KEY_FILE_LOCK_WAIT{2000};

// The deadline until which the key-file locks taken on this thread wait, while it lives;
// without one a lock waits KEY_FILE_LOCK_WAIT from its start. Lets work handed to
// another thread count its wait from when it was handed over (run_key_file_work).
class KeyFileDeadline {
 public:
  explicit KeyFileDeadline(Deadline deadline);
  ~KeyFileDeadline();
  KeyFileDeadline(const KeyFileDeadline&) = delete;
  KeyFileDeadline& operator=(const KeyFileDeadline&) = delete;

 private:
  std::optional<Deadline> outer_;
};

class TurnLock;  // the in-process part

class KeyFileLock {
 public:
  // Waits, until the deadline in force, for the lock of the key file at key_path (of the
  // file it links to, when it is a link). A thread that holds it already holds it again
  // at once, and one whose try in scope did not get it fails again at once: so a caller
  // may take it before a SharedState lock, and the writer it calls under that lock never
  // waits there.
  explicit KeyFileLock(const std::filesystem::path& key_path);
  ~KeyFileLock();
  KeyFileLock(const KeyFileLock&) = delete;
  KeyFileLock& operator=(const KeyFileLock&) = delete;

  // Ok while held. Otherwise TimedOut (another holder kept it past the deadline), or why
  // no lock can be had at all there (neither a lock file nor the key file can be opened).
  const Status& status() const { return status_; }
  bool held() const { return status_.ok(); }

  // The file to read and write: the key file, or the file it links to.
  const std::filesystem::path& target() const { return target_; }
  // Whether the key file must be written in place (see above).
  bool locks_the_key_file() const { return locks_the_key_file_; }

 private:
  // The lock on target this thread took and still has in scope, if any.
  static const KeyFileLock* taken_here(const std::filesystem::path& target);
  void lock_between_processes(Deadline deadline);

  std::filesystem::path target_;
  std::unique_lock<TurnLock> in_process_;
  std::optional<FileLock> between_processes_;
  bool locks_the_key_file_ = false;
  bool again_ = false;  // taken already by this thread, held or not
  Status status_;
  KeyFileLock* outer_ = nullptr;  // taken before it on this thread
};

}  // namespace quillmar
