#include "base/file_lock.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quillmar {

#ifdef _WIN32

FileLock::FileLock(const std::filesystem::path& lock_path) {
  // Reading is all a lock needs, and all a lock file made by another user may allow.
  handle_ = CreateFileW(lock_path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole{};
  // One byte, whether or not the file has it: the lock is a token, never the bytes.
  if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
}

FileLock::~FileLock() {
  if (!held()) return;
  OVERLAPPED whole{};
  UnlockFileEx(handle_, 0, 1, 0, &whole);
  CloseHandle(handle_);
}

bool FileLock::held() const { return handle_ != INVALID_HANDLE_VALUE; }

#else

FileLock::FileLock(const std::filesystem::path& lock_path)
    // Reading is all flock needs, and all a lock file made by another user may allow.
    : fd_(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ < 0) return;
  int locked = 0;
  do {
    locked = ::flock(fd_, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  if (held()) ::close(fd_);  // closing gives the lock up
}

bool FileLock::held() const { return fd_ >= 0; }

#endif

}  // namespace quillmar
