// An exclusive lock between processes on a lock file (flock on Linux, LockFileEx on
// Windows). The system drops it when its holder ends, killed or not, so a lock file
// left behind never blocks anyone.
#pragma once

#include <filesystem>

namespace quillmar {

class FileLock {
 public:
  // Waits until this process holds the lock of lock_path, made when missing (its
  // folder is not). Where no lock file can be opened (a folder that is missing or may
  // not be written), it holds nothing and waits for nothing.
  explicit FileLock(const std::filesystem::path& lock_path);
  ~FileLock();  // gives the lock up
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const;

 private:
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
};

}  // namespace quillmar
