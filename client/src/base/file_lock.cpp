#include "base/file_lock.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// Neither call waits by itself (a waiting call could not be bounded), so a taken lock is
// tried again after a short pause. Short, because no waiter is woken when the lock is
// given up: a holder that saves in a loop takes it again within microseconds, and only
// a waiter that tries often finds it free between two of its saves.
constexpr auto FIRST_PAUSE = 50us;
constexpr auto LONGEST_PAUSE = 200us;

using Duration = std::chrono::steady_clock::duration;

// What one try gives, and what trying until the deadline gives.
enum class Attempt { LOCKED, TAKEN, FAILED };

// Tries once at least, however late it is.
template <class Try>
Attempt lock_until(Deadline deadline, Try try_lock) {
  Duration pause = FIRST_PAUSE;
  for (;;) {
    const Attempt attempt = try_lock();
    if (attempt != Attempt::TAKEN) return attempt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Attempt::TAKEN;
    std::this_thread::sleep_for(std::min<Duration>(pause, deadline - now));
    pause = std::min<Duration>(pause * 2, LONGEST_PAUSE);
  }
}

IoError timed_out() { return IoError::make(ErrorKind::TimedOut, "lock wait timed out"); }

IoError not_a_plain_file() { return IoError::make(ErrorKind::InvalidInput, "not a regular file"); }

}  // namespace

#ifdef _WIN32

namespace {

// Far past the end of any file this program locks: the locked byte is never data.
constexpr ULONGLONG LOCKED_BYTE = 1ULL << 40;

IoError last_error() {
  return IoError::from(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

OVERLAPPED locked_byte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(LOCKED_BYTE & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(LOCKED_BYTE >> 32);
  return at;
}

// The volume and the file's index: what names one file whatever path leads to it.
bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) != 0;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Missing missing,
                                   Deadline deadline) {
  // Reading is all a lock needs, and all a file made by another user may allow.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              missing == Missing::CREATE ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  FileLock lock(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file_identity(handle, info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return IoError::from(std::make_error_code(std::errc::is_a_directory));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      GetFileType(handle) != FILE_TYPE_DISK)
    return not_a_plain_file();
  const Attempt locked = lock_until(deadline, [handle] {
    OVERLAPPED at = locked_byte();
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return Attempt::LOCKED;
    return GetLastError() == ERROR_LOCK_VIOLATION ? Attempt::TAKEN : Attempt::FAILED;
  });
  if (locked == Attempt::FAILED) return last_error();
  if (locked == Attempt::TAKEN) return timed_out();
  return lock;
}

void FileLock::release() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at = locked_byte();
  UnlockFileEx(handle_, 0, 1, 0, &at);
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool FileLock::still_at(const std::filesystem::path& path) const {
  HANDLE now = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (now == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION there{};
  BY_HANDLE_FILE_INFORMATION held{};
  const bool same = file_identity(now, there) && file_identity(handle_, held) &&
                    there.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                    there.nFileIndexHigh == held.nFileIndexHigh &&
                    there.nFileIndexLow == held.nFileIndexLow;
  CloseHandle(now);
  return same;
}

#else

namespace {

IoError errno_error() { return IoError::from(std::error_code(errno, std::generic_category())); }

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Missing missing,
                                   Deadline deadline) {
  // Reading is all flock needs, and all a file made by another user may allow. Opening
  // without waiting: a pipe there would otherwise block the open.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (missing == Missing::CREATE ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno_error();
  FileLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno_error();
  if (S_ISDIR(info.st_mode)) return IoError::from(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return not_a_plain_file();
  const Attempt locked = lock_until(deadline, [fd] {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::LOCKED;
    return errno == EWOULDBLOCK || errno == EINTR ? Attempt::TAKEN : Attempt::FAILED;
  });
  if (locked == Attempt::FAILED) return errno_error();
  if (locked == Attempt::TAKEN) return timed_out();
  return lock;
}

void FileLock::release() {
  if (handle_ < 0) return;
  ::close(handle_);  // closing gives the lock up
  handle_ = -1;
}

bool FileLock::still_at(const std::filesystem::path& path) const {
  struct stat there {};
  struct stat held {};
  return ::lstat(path.c_str(), &there) == 0 && ::fstat(handle_, &held) == 0 &&
         there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

#endif

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
#ifdef _WIN32
  other.handle_ = INVALID_HANDLE_VALUE;
#else
  other.handle_ = -1;
#endif
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    std::swap(handle_, other.handle_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace quillmar
