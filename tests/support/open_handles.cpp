#include "open_handles.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#include <string>
#include <system_error>
#endif

namespace quillmar::test {

#ifdef _WIN32

std::size_t open_handles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

std::optional<std::size_t> open_handles(std::uint32_t process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  DWORD count = 0;
  const bool counted = GetProcessHandleCount(process, &count);
  CloseHandle(process);
  if (!counted) return std::nullopt;
  return count;
}

#else

namespace {
std::optional<std::size_t> entries_of(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    ++count;
  if (ec) return std::nullopt;
  return count;
}
}  // namespace

std::size_t open_handles() { return entries_of("/proc/self/fd").value_or(0); }

std::optional<std::size_t> open_handles(std::uint32_t process_id) {
  return entries_of("/proc/" + std::to_string(process_id) + "/fd");
}

#endif

}  // namespace quillmar::test
