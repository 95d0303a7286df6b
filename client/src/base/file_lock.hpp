// An exclusive lock between processes on one plain file: flock on Linux; on Windows
// LockFileEx on one byte far past any data, so that holding it never stops anyone from
// reading or writing the file's bytes. The system drops it when its holder ends, killed
// or not, so a lock left behind never blocks anyone.
#pragma once

#include <chrono>
#include <filesystem>

#include "proto/result.hpp"

namespace quillmar {

using Deadline = std::chrono::steady_clock::time_point;

class FileLock {
 public:
  enum class Missing { CREATE, FAIL };

  // Waits until the deadline for the lock of the plain file at path. The path is opened
  // for reading only and without following a symbolic link (on Windows: any reparse
  // point), so a link planted there never makes a file where it points; a missing file
  // is made when asked to. Fails with the reason no plain file could be opened there (a
  // link, a folder or a device counts as none), or with TimedOut when another holder
  // kept the lock past the deadline.
  static Result<FileLock> acquire(const std::filesystem::path& path, Missing missing,
                                  Deadline deadline);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // gives the lock up

  // Whether path names the locked file still: it has been neither replaced by a rename
  // nor removed since it was opened.
  bool still_at(const std::filesystem::path& path) const;

 private:
#ifdef _WIN32
  using Handle = void*;
#else
  using Handle = int;
#endif
  explicit FileLock(Handle handle) : handle_(handle) {}
  void release();

  Handle handle_;
};

}  // namespace quillmar
