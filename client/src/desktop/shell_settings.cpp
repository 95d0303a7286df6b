/*
 * Reads and rewrites shell.ini, a key=value text file under the settings base folder.
 * shell_ini_flag and set_shell_ini_flag both read the whole file through read_settings_text, split
 * it with key_file_lines and parse each line with setting_of. The writer keeps every line that
 * does not set its key, appends one fresh line for that key and hands the full text to
 * replace_file. remove_shell_ini_leftovers clears the temporary files that an interrupted replace
 * can leave beside the file.
 */
#include "desktop/shell_settings.hpp"

#include <system_error>

#include "base/file_io.hpp"
#include "base/temp_files.hpp"
#include "proto/text.hpp"
#include "settings/key_file.hpp"
#include "settings/key_location.hpp"

namespace quillmar {
namespace {

struct Setting {
  bool is_setting = false;  // the line holds an "="
  std::string_view key;
  std::string_view value;
};

// Splits at the first '=' only and trims both sides, so "a = b=c" gives key "a" and value "b=c"; a
// line without '=' yields is_setting false.
Setting setting_of(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return {true, trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

// Any failure, bytes that are not UTF-8 included, reads as an empty file.
std::string read_settings_text(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes || !is_valid_utf8(bytes.value())) return {};
  return std::move(bytes).value();
}

}  // namespace

std::filesystem::path shell_ini_path() {
  return settings_base_dir() / SETTINGS_FOLDER_NAME / "shell.ini";
}

bool shell_ini_flag(std::string_view key) {
  std::string text = read_settings_text(shell_ini_path());
  for (auto line : key_file_lines(text)) {
    auto setting = setting_of(line);
    // The first matching line with a true value wins, so in a file holding "k=1" then "k=0" the
    // flag reads true.
    if (setting.is_setting && setting.key == key &&
        (setting.value == "true" || setting.value == "yes" || setting.value == "1")) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> lines_except_key(std::string_view text, std::string_view key) {
  std::vector<std::string> kept;
  for (auto line : key_file_lines(text)) {
    auto setting = setting_of(line);
    // Every line of the key is dropped, so after set_shell_ini_flag the key appears exactly once.
    if (!setting.is_setting || setting.key != key) kept.emplace_back(line);
  }
  return kept;
}

Status set_shell_ini_flag(std::string_view key, bool value) {
  auto path = shell_ini_path();
  std::error_code ec;
  // On first run the settings folder may be missing; create_directories does nothing when it
  // exists.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return IoError::from(ec);
  std::string text;
  for (const auto& line : lines_except_key(read_settings_text(path), key))
    text.append(line).append("\n");
  // "0" is not among the values shell_ini_flag accepts, so it reads back as false.
  text.append(key).append(value ? "=1\n" : "=0\n");
  return replace_file(path, text);
}

void remove_shell_ini_leftovers() {
  auto path = shell_ini_path();
  remove_abandoned_temps(path);
  auto shared_temp = path;
  // "shell.ini" becomes "shell.ini.tmp": the ".ini" extension is replaced by ".ini.tmp".
  shared_temp.replace_extension("ini.tmp");
  remove_file_quietly(shared_temp);
}

}  // namespace quillmar
