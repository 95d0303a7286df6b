// Process ids and the question whether one still runs: OpenProcess on Windows, kill()
// with no signal elsewhere.
#include "base/temp_files.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/environment.hpp"
#include "base/file_io.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quillmar {
namespace {

constexpr std::string_view TEMP_SUFFIX = ".tmp";

bool process_is_running(std::uint32_t process) {
#ifdef _WIN32
  HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, process);
  // Refused: a process of another user or of higher rights, so one that runs.
  if (handle == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // A process that has ended is still found while anyone holds a handle to it.
  const bool running = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  CloseHandle(handle);
  return running;
#else
  if (process == 0 || process > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return false;
  // EPERM: it runs, under another user.
  return ::kill(static_cast<pid_t>(process), 0) == 0 || errno == EPERM;
#endif
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The writer's process id when name is a temporary file name of target_name.
std::optional<std::uint32_t> writer_of(std::string_view name, std::string_view target_name) {
  if (!name.starts_with(target_name) || !name.ends_with(TEMP_SUFFIX)) return std::nullopt;
  name.remove_prefix(target_name.size());
  name.remove_suffix(TEMP_SUFFIX.size());
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  auto dot = name.find('.');
  if (dot == std::string_view::npos || !whole_number(name.substr(dot + 1))) return std::nullopt;
  auto process = whole_number(name.substr(0, dot));
  if (!process || *process > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*process);
}

}  // namespace

std::uint32_t current_process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

std::filesystem::path own_temp_path(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> last_number{0};
  return temp_path_of(target, current_process_id(), ++last_number);
}

std::filesystem::path temp_path_of(const std::filesystem::path& target, std::uint32_t process,
                                   std::uint64_t number) {
  std::filesystem::path temp = target;
  temp += "." + std::to_string(process) + "." + std::to_string(number) + std::string(TEMP_SUFFIX);
  return temp;
}

void remove_abandoned_temps(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string target_name = path_to_utf8(target.filename());
  std::error_code ec;  // a folder that cannot be listed holds nothing this start can remove
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto writer = writer_of(path_to_utf8(it->path().filename()), target_name);
    if (writer && (*writer == current_process_id() || !process_is_running(*writer)))
      remove_file_quietly(it->path());
  }
}

}  // namespace quillmar
