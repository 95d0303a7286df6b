/*
 * Writes Windows shell shortcuts (.lnk) through the COM ShellLink object and keeps the desktop
 * shortcut in line with the shell settings flag. write_shortcut makes the link's folder, checks
 * both paths, opens an apartment, fills in target, working directory, description and icon, then
 * saves through IPersistFile. set_desktop_link either removes the desktop link and clears the
 * flag, or installs the program first so the link targets the installed copy, then sets the flag.
 */
#include "desktop/windows/shortcuts.hpp"

#include <windows.h>

#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>
#include <string>
#include <system_error>

#include "base/file_io.hpp"
#include "desktop/shell_settings.hpp"
#include "desktop/windows/self_install.hpp"
#include "desktop/windows/wide_text.hpp"

namespace quillmar {
namespace {

// Wraps a message in an IoError of kind Other, for every failure that has no std::error_code.
IoError other(std::string message) { return IoError::make(ErrorKind::Other, std::move(message)); }

// HRESULT as a signed decimal; failure codes have the high bit set, so they show as negative
// numbers.
std::string hresult_text(HRESULT result) { return std::to_string(static_cast<long>(result)); }

// A single-threaded COM apartment for the time of one shortcut write; only an
// initialisation of our own is undone (S_FALSE: this thread had one already).
class ComApartment {
 public:
  // The result is kept so the destructor knows whether this object initialised COM; a thread
  // already in another apartment mode gets a failure and write_shortcut gives up.
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (result_ == S_OK) CoUninitialize();
  }
  // A copy would uninitialise COM a second time.
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Lets unique_ptr drop a COM reference with Release instead of deleting the object.
struct ReleaseCom {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ReleaseCom>;

// The setters are chained with &&, so the first failure skips the rest; the icon is index 0 of the
// program file itself.
bool describe_link(IShellLinkW& link, const std::wstring& program,
                   const std::wstring& working_dir) {
  return SUCCEEDED(link.SetPath(program.c_str())) &&
         SUCCEEDED(link.SetWorkingDirectory(working_dir.c_str())) &&
         SUCCEEDED(link.SetDescription(L"Quillmar")) &&
         SUCCEEDED(link.SetIconLocation(program.c_str(), 0));
}

}  // namespace

Status write_shortcut(const std::filesystem::path& link_path,
                      const std::filesystem::path& program) {
  std::error_code ec;
  std::filesystem::create_directories(link_path.parent_path(), ec);
  if (ec) return IoError::from(ec);
  // On Windows native() is the UTF-16 form, so this reference lives as long as program.
  const std::wstring& program_text = program.native();
  if (!is_valid_utf16(program_text)) return other("exe path is not UTF-8");
  const std::wstring working_dir = program.parent_path().native();
  if (!is_valid_utf16(link_path.native())) return other("shortcut path is not UTF-8");

  // Declared first, so it ends after every object made inside it.
  ComApartment apartment;
  if (FAILED(apartment.result()))
    return other("CoInitializeEx failed: " + hresult_text(apartment.result()));
  IShellLinkW* raw_link = nullptr;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(&raw_link));
  // Wrapped before the result is checked, so an object handed back alongside a failure code is
  // still released.
  ComPtr<IShellLinkW> link(raw_link);
  if (FAILED(result) || !link) return other("CoCreateInstance ShellLink: " + hresult_text(result));
  const bool described = describe_link(*link, program_text, working_dir);

  IPersistFile* raw_file = nullptr;
  result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw_file));
  ComPtr<IPersistFile> file(raw_file);
  if (FAILED(result) || !file) return other("QI IPersistFile: " + hresult_text(result));
  // Save is not attempted when describing failed; both cases give the same "failed to write .lnk"
  // error.
  const bool saved = described && SUCCEEDED(file->Save(link_path.c_str(), TRUE));
  if (!saved) return other("failed to write .lnk");
  return {};
}

// Removing: when the Desktop folder cannot be found nothing changes, the flag included. Creating:
// install_self runs first and its returned path is the link target.
Status set_desktop_link(bool create) {
  if (!create) {
    auto link = desktop_link_path();
    if (!link) return {};  // no Desktop folder, so no link on it
    remove_file_quietly(link.value());
    return set_shell_ini_flag(SHELL_KEY_DESKTOP_SHORTCUT, false);
  }
  auto installed = install_self();
  if (!installed) return installed.error();
  auto link = desktop_link_path();
  if (!link) return link.error();
  // The flag is set only after the link was written.
  if (auto written = write_shortcut(link.value(), installed.value()); !written) return written;
  return set_shell_ini_flag(SHELL_KEY_DESKTOP_SHORTCUT, true);
}

// False both when the Desktop folder is unknown and when nothing, or a directory, is at the link
// path; the error code is dropped.
bool desktop_link_exists() {
  auto link = desktop_link_path();
  std::error_code ec;
  return link && std::filesystem::is_regular_file(link.value(), ec);
}

}  // namespace quillmar
