/*
 * Writes single settings into the key file and keeps its other lines. set_key_line checks that the
 * file exists, takes the key file's lock, reads the text, drops every line of the key and appends
 * the new one, then writes the whole text through that lock. The port, access and target savers
 * format their value as a comma-separated list, pass it to set_key_line and print any failure.
 * save_punch_settings replaces the punch and visit lines where they stand, under the same lock,
 * and reports nothing.
 */
#include "settings/key_file_writers.hpp"

#include <string>

#include "base/output.hpp"
#include "proto/access.hpp"
#include "proto/text.hpp"
#include "settings/key_file.hpp"
#include "settings/validators.hpp"

namespace quillmar {
namespace {

// An empty list gives an empty string; {"80", "443"} gives "80,443".
std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ",";
    joined += item;
  }
  return joined;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Without a key file nothing is written, so no lock file is made for it either.
bool key_file_exists(const std::filesystem::path& key_path) {
  std::error_code ec;
  return std::filesystem::exists(key_path, ec);
}

IoError not_initialised() { return IoError::make(ErrorKind::Other, "设备凭据尚未初始化"); }

void report(std::string_view what, const Status& saved) {
  if (!saved) print_err("client: " + std::string(what) + ": " + saved.error().display() + "\n");
}

}  // namespace

// Matching lines are skipped without trace, indented ones too, but a returned line keeps its
// leading white space; a last line without "\n" is still returned.
std::optional<std::string> lines_without_key(std::string_view& rest, std::string_view prefix) {
  while (!rest.empty()) {
    std::string_view line = rest;
    auto end = rest.find('\n');
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!trim_start(line).starts_with(prefix)) return std::string(line);
  }
  return std::nullopt;
}

Status set_key_line(const std::filesystem::path& key_path, std::string_view key,
                    std::string_view value) {
  if (!key_file_exists(key_path)) return not_initialised();
  KeyFileLock lock(key_path);
  if (!lock.held()) return lock.status();
  // An unreadable file counts as empty text, so it has no token line and is refused below as not
  // initialised.
  auto read = read_key_text(key_path);
  std::string old = read ? std::move(read).value() : std::string();

  bool has_token = false;
  // Unlike lines_without_key, this test does not trim, so an indented "token=" line does not
  // count.
  for (auto line : key_file_lines(old)) has_token = has_token || line.starts_with("token=");
  if (!has_token) return not_initialised();
  // The value would otherwise end the line and start another setting.
  if (has_line_break(value)) return IoError::make(ErrorKind::InvalidInput, "设置值里不能有换行");

  std::string prefix = std::string(key) + "=";
  std::string text;
  std::string_view rest = old;
  while (auto kept = lines_without_key(rest, prefix)) text.append(*kept).append("\n");
  // For example, "token=ab\nports=80\nx=1\n" with ports set to 443 becomes
  // "token=ab\nx=1\nports=443\n".
  text.append(prefix).append(value).append("\n");
  return write_key_text(lock, text);
}

void save_ports(const std::filesystem::path& key_path, const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> items;
  for (auto port : ports) items.push_back(std::to_string(port));
  report("保存端口映射失败", set_key_line(key_path, "ports", join(items)));
}

void save_access(const std::filesystem::path& key_path, const PortDigests& access) {
  std::vector<AccessEntry> entries;  // the map keeps them in ascending port order
  for (const auto& [port, hash] : access) entries.push_back({port, hash});
  std::string value = format_access_list(entries);
  // format_access_list separates its entries with line breaks; commas keep them on one line, and
  // parse_saved_access turns them back.
  for (char& c : value) {
    if (c == '\n') c = ',';
  }
  report("保存访问密码失败", set_key_line(key_path, "access", value));
}

void save_targets(const std::filesystem::path& key_path, const PortHosts& targets) {
  std::vector<std::string> items;  // the map keeps them in ascending port order
  for (const auto& [port, host] : targets) {
    // An invalid host is dropped without a message, so the saved line may list fewer ports than
    // the map.
    if (is_valid_host(host)) items.push_back(std::to_string(port) + "@" + host);
  }
  report("保存目标地址失败", set_key_line(key_path, "targets", join(items)));
}

void save_punch_settings(const std::filesystem::path& key_path,
                         const std::vector<std::string>& allow, std::string_view visit) {
  // Unlike set_key_line, there is no token-line check, and a failed read ends the save instead of
  // writing.
  if (!key_file_exists(key_path)) return;
  KeyFileLock lock(key_path);
  if (!lock.held()) return;
  auto read = read_key_text(key_path);
  if (!read) return;
  std::string punch_line = "punch=" + join(allow);
  std::string visit_line = "visit=" + std::string(visit);
  // A line break in any allowed entry or in visit cancels both lines' save.
  if (has_line_break(punch_line) || has_line_break(visit_line)) return;

  std::string text;
  bool had_punch = false;
  bool had_visit = false;
  // Each punch or visit line, duplicates included, is replaced in place by the new line; a key
  // with no line is appended at the end.
  for (auto line : key_file_lines(read.value())) {
    auto key = line_key(line);
    if (key == "punch") {
      text.append(punch_line).append("\n");
      had_punch = true;
    } else if (key == "visit") {
      text.append(visit_line).append("\n");
      had_visit = true;
    } else {
      text.append(line).append("\n");
    }
  }
  if (!had_punch) text.append(punch_line).append("\n");
  if (!had_visit) text.append(visit_line).append("\n");
  (void)write_key_text(lock, text);  // a failed save leaves the old file whole; nobody is told
}

}  // namespace quillmar
