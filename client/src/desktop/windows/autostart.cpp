/*
 * Turns start at logon on and off through a value named Quillmar under the current user's Run key.
 * Each call opens the key through RunKey for its own duration. Enabling first installs the program
 * and points the value at the installed copy, while point_autostart_at lets the installer repoint
 * an existing entry. autostart_enabled reports whether the value exists with a nonzero size.
 */
#include "desktop/windows/autostart.hpp"

#include <windows.h>

#include <string>
#include <system_error>

#include "base/environment.hpp"
#include "desktop/windows/self_install.hpp"
#include "desktop/windows/wide_text.hpp"

namespace quillmar {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* AUTOSTART_VALUE = L"Quillmar";

IoError os_error(LSTATUS code) {
  return IoError::from(std::error_code(static_cast<int>(code), std::system_category()));
}

// The Run key, opened (created when missing) for the time of one operation.
class RunKey {
 public:
  // RegCreateKeyExW opens the key or creates it; status_ records the outcome, and callers check
  // status() before using get().
  explicit RunKey(REGSAM access) {
    status_ = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              access, nullptr, &key_, nullptr);
  }
  ~RunKey() {
    // Only a key that was opened is closed.
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;

  LSTATUS status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS status_;
};

constexpr REGSAM WRITE_ACCESS = KEY_SET_VALUE | KEY_QUERY_VALUE;

// REG_SZ with its terminating 0 counted in the size.
Status store_value(const RunKey& key, const std::filesystem::path& program) {
  const std::wstring data = to_wide(path_to_utf8(program));
  // A 10-character path gives (10 + 1) * 2 = 22 bytes.
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  LSTATUS status = RegSetValueExW(key.get(), AUTOSTART_VALUE, 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (status != ERROR_SUCCESS) return os_error(status);
  return {};
}

}  // namespace

Status point_autostart_at(const std::filesystem::path& program) {
  RunKey key(WRITE_ACCESS);
  if (key.status() != ERROR_SUCCESS) return os_error(key.status());
  return store_value(key, program);
}

Status set_autostart(bool enable) {
  RunKey key(WRITE_ACCESS);
  if (key.status() != ERROR_SUCCESS) return os_error(key.status());
  if (!enable) {
    RegDeleteValueW(key.get(), AUTOSTART_VALUE);  // a value that is not there is fine
    return {};
  }
  // Installing first makes the Run value name the installed copy rather than wherever this program
  // was started from.
  auto installed = install_self();
  if (!installed) return installed.error();
  return store_value(key, installed.value());
}

bool autostart_enabled() {
  RunKey key(KEY_QUERY_VALUE);
  if (key.status() != ERROR_SUCCESS) return false;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key.get(), AUTOSTART_VALUE, nullptr, nullptr, nullptr, &size);
  // Only the size is queried; a value of any type that holds data counts as enabled.
  return status == ERROR_SUCCESS && size != 0;
}

}  // namespace quillmar
