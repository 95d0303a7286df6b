#include "open_handles.hpp"

#ifdef _WIN32
#include <windows.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <vector>
#else
#include <filesystem>
#include <string>
#include <system_error>
#endif

namespace quillmar::test {

#ifdef _WIN32

namespace {

// Counted in the system's list of every process's handles: Wine has no per-process
// count (it answers GetProcessHandleCount with 0). The layout of ntdll's extended
// handle list.
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct HandleList {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// The system's handle list, none when it cannot be had.
std::optional<std::vector<HandleEntry>> handle_list() {
  auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 20);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    LONG status = query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(),
                        static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) {
      const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
      return std::vector<HandleEntry>(list->entries, list->entries + list->count);
    }
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));  // too small
  }
  return std::nullopt;
}

// The object type of sockets, learnt from a socket of this process's own: the counts
// take handles of that type only, as descriptors are counted on Linux, since Windows
// (and Wine) make threads, events and the like along the way and keep them.
std::optional<USHORT> socket_type() {
  static const std::optional<USHORT> type = []() -> std::optional<USHORT> {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    probe.open(asio::ip::tcp::v4());
    auto list = handle_list();
    if (!list) return std::nullopt;
    const SOCKET socket = probe.native_handle();
    const auto handle = static_cast<ULONG_PTR>(socket);
    for (const HandleEntry& entry : *list) {
      if (entry.process_id == GetCurrentProcessId() && entry.handle == handle)
        return entry.object_type_index;
    }
    return std::nullopt;
  }();
  return type;
}

std::optional<std::size_t> handles_of(std::uint32_t process_id) {
  auto type = socket_type();
  auto list = handle_list();
  if (!type || !list) return std::nullopt;
  return std::count_if(list->begin(), list->end(), [&](const HandleEntry& entry) {
    return entry.process_id == process_id && entry.object_type_index == *type;
  });
}

}  // namespace

std::size_t open_handles() { return handles_of(GetCurrentProcessId()).value_or(0); }

std::optional<std::size_t> open_handles(std::uint32_t process_id) { return handles_of(process_id); }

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
