#include "settings/key_file.hpp"

#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/environment.hpp"
#include "base/file_io.hpp"
#include "base/output.hpp"
#include "base/temp_files.hpp"
#include "direct/records.hpp"
#include "proto/device_identity.hpp"
#include "proto/text.hpp"
#include "settings/validators.hpp"

namespace quillmar {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::size_t MIN_TOKEN_LEN = 16;
constexpr std::size_t MAX_TOKEN_LEN = 64;

std::filesystem::path beside(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path result = path;
  result += suffix;
  return result;
}

std::filesystem::path backup_path(const std::filesystem::path& key_path) {
  return beside(key_path, ".bak");
}

// Keeps the old bytes of a key file that is about to be replaced, one generation deep.
Status back_up(const std::filesystem::path& key_path, std::string_view bytes) {
  return replace_or_overwrite(backup_path(key_path), bytes);
}

// What may stand in the way of a key file's use, each told once per run.
enum class Trouble { UNREADABLE, NOT_UTF8, UNUSABLE_TOKEN };

// Every load and save looks at the file again, but what is wrong with it is told once
// per run.
void report_once(const std::filesystem::path& key_path, Trouble trouble, const std::string& line) {
  static std::mutex mutex;
  static std::set<std::pair<std::filesystem::path, Trouble>> reported;
  std::lock_guard lock(mutex);
  if (reported.insert({key_path, trouble}).second) print_err(line);
}

// The token made for a key file whose own is unusable, kept for the run: while the file
// cannot be saved every load (each reconnect) finds the unusable one again, and the
// first token made is the one this run's sessions use, so it is the one a later save
// must write.
std::string token_made_for(const std::filesystem::path& key_path) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::string> made;
  std::lock_guard lock(mutex);
  auto [entry, fresh] = made.try_emplace(key_path);
  if (fresh) entry->second = generate_token();
  return entry->second;
}

// What is known of the key file before it is rewritten: its text when it could be
// read as UTF-8, and whether replacing it can lose nothing. A file that exists but
// cannot be read at all (no access, held by another program) may hold the device's
// only credential, so it is never replaced; one whose bytes are not UTF-8 is
// replaced only after its bytes went to the backup.
struct OldKeyFile {
  std::optional<std::string> text;
  Status may_replace;  // the reason when it may not
};

OldKeyFile examine_key_file(const std::filesystem::path& key_path) {
  auto bytes = read_regular_file(key_path);
  if (bytes) {
    std::string_view content = bytes.value();
    if (content.starts_with(UTF8_BOM)) content.remove_prefix(UTF8_BOM.size());
    if (is_valid_utf8(content)) return {std::string(content), {}};
    auto backed_up = back_up(key_path, bytes.value());
    if (backed_up) return {std::nullopt, {}};
    report_once(key_path, Trouble::NOT_UTF8,
                "client: " + path_to_utf8(key_path) + " 不是 UTF-8 文本，先备份到 " +
                    path_to_utf8(backup_path(key_path)) + " 也没成（" +
                    backed_up.error().display() + "），所以没有覆盖它\n");
    return {std::nullopt, backed_up};
  }
  std::error_code ec;
  auto type = std::filesystem::status(key_path, ec).type();
  // Nothing there, or a folder (writing over a folder fails by itself): nothing to lose.
  if (type == std::filesystem::file_type::not_found ||
      type == std::filesystem::file_type::directory) {
    return {std::nullopt, {}};
  }
  report_once(key_path, Trouble::UNREADABLE,
              "client: " + path_to_utf8(key_path) + " 读不了（" + bytes.error().display() +
                  "），所以没有覆盖它\n");
  return {std::nullopt, bytes.error()};
}

// A value always stays on its own line: a line break inside it would smuggle in
// another setting (a second "token=" line would replace the credential).
std::string_view single_line(std::string_view value) {
  return value.substr(0, value.find_first_of("\r\n"));
}

bool is_owned_by_creds(std::string_view key) {
  return key == "token" || key == "sub" || key == "gw_pin" || key == "invite" ||
         key.starts_with("#");
}

// Before the key file's lock is taken, so that the first start already has a lock file.
void make_key_folder(const std::filesystem::path& key_path) {
  std::error_code ignored;  // a folder that cannot be made makes the write fail later
  if (key_path.has_parent_path())
    std::filesystem::create_directories(key_path.parent_path(), ignored);
}

Status write_creds(const KeyFileLock& lock, const Creds& creds,
                   const std::optional<std::string>& old_text) {
  return write_key_text(lock, creds_text(creds, old_text));
}

Creds fresh_creds(std::filesystem::path key_path) {
  Creds creds;
  creds.key_path = std::move(key_path);
  creds.token = generate_token();
  return creds;
}

// A failed write is deliberately dropped here: the caller goes on with the record it
// gets, and the old file stays whole.
Creds load_creds_holding(const KeyFileLock& lock, std::filesystem::path key_path) {
  auto old = examine_key_file(key_path);
  if (!old.text) {
    Creds creds = fresh_creds(std::move(key_path));
    if (old.may_replace) (void)write_creds(lock, creds, std::nullopt);
    return creds;
  }
  Creds creds = parse_creds(std::move(key_path), *old.text);
  if (is_valid_token(creds.token)) return creds;

  report_once(creds.key_path, Trouble::UNUSABLE_TOKEN,
              "client: " + path_to_utf8(creds.key_path) +
                  " 里的凭据不可用，重新生成（域名归属会退回\"先到先得\"）\n");
  creds.token = token_made_for(creds.key_path);
  (void)write_creds(lock, creds, old.text);
  return creds;
}

// What the file holds as it stands, for a caller that could not have the lock: nothing
// is written (another writer may be at work), so nothing is reported either.
Creds read_creds(std::filesystem::path key_path) {
  auto text = read_key_text(key_path);
  if (!text) return fresh_creds(std::move(key_path));
  Creds creds = parse_creds(std::move(key_path), text.value());
  if (!is_valid_token(creds.token)) creds.token = token_made_for(creds.key_path);
  return creds;
}

Creds load_creds_under(const KeyFileLock& lock, std::filesystem::path key_path) {
  return lock.held() ? load_creds_holding(lock, std::move(key_path))
                     : read_creds(std::move(key_path));
}

Status save_creds_holding(const KeyFileLock& lock, const Creds& creds) {
  if (!lock.held()) return lock.status();
  auto old = examine_key_file(creds.key_path);
  if (!old.may_replace) return old.may_replace;
  return write_creds(lock, creds, old.text);
}

}  // namespace

Creds parse_creds(std::filesystem::path key_path, std::string_view text) {
  Creds creds;
  creds.key_path = std::move(key_path);
  for (auto line : key_file_lines(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = line.substr(eq + 1);
    if (key == "token") {
      creds.token = ascii_lower(trim(value));
    } else if (key == "sub") {
      creds.sub = normalize_name(trim(value));
    } else if (key == "gw_pin") {
      creds.gw_pin = std::string(trim(value));
    } else if (key == "invite") {
      creds.invite = std::string(trim(value));
    } else if (key == "punch") {
      std::vector<std::string> refused;  // dropped without a message
      creds.punch = parse_allow_list({std::string(value)}, refused);
      creds.has_punch_line = true;
    } else if (key == "visit") {
      creds.visit = check_device_name(trim(value)).value_or("");
      creds.has_visit_line = true;
    }
  }
  return creds;
}

std::string creds_text(const Creds& creds, const std::optional<std::string>& old_text) {
  std::string text;
  auto line = [&text](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(single_line(value)).append("\n");
  };
  text.append(KEY_FILE_HEADER).append("\n");
  line("token", creds.token);
  line("sub", creds.sub.value_or(""));
  if (!creds.gw_pin.empty()) line("gw_pin", creds.gw_pin);
  if (!creds.invite.empty()) line("invite", creds.invite);
  if (!old_text) {
    // The old punch and visit lines are gone with the unreadable file; the record's
    // copies take their place.
    if (!creds.punch.empty()) line("punch", join_names(creds.punch, ","));
    if (!creds.visit.empty()) line("visit", creds.visit);
    return text;
  }
  for (auto kept : key_file_lines(*old_text)) {
    if (is_owned_by_creds(line_key(kept))) continue;
    text.append(kept).append("\n");
  }
  return text;
}

bool is_valid_token(std::string_view token) {
  if (token.size() < MIN_TOKEN_LEN || token.size() > MAX_TOKEN_LEN) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> read_key_text(const std::filesystem::path& key_path) {
  auto bytes = read_regular_file(key_path);
  if (!bytes) return bytes.error();
  std::string text = std::move(bytes).value();
  if (text.starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  if (!is_valid_utf8(text))
    return IoError::make(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return text;
}

Status write_key_text(const KeyFileLock& lock, std::string_view text) {
  if (lock.locks_the_key_file()) return overwrite_file(lock.target(), text);
  return replace_or_overwrite(lock.target(), text);
}

void remove_key_file_leftovers(const std::filesystem::path& key_path) {
  // Held so that no write of this process is under way: its own files count as left over.
  KeyFileLock lock(key_path);
  if (!lock.held()) return;
  for (const auto& written : {lock.target(), backup_path(key_path)}) {
    remove_abandoned_temps(written);
    remove_file_quietly(beside(written, ".tmp"));
  }
}

std::vector<std::string_view> key_file_lines(std::string_view text) {
  auto lines = split_lines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view line_key(std::string_view line) { return trim(line.substr(0, line.find('='))); }

Creds load_creds(std::filesystem::path key_path) {
  make_key_folder(key_path);
  KeyFileLock lock(key_path);
  return load_creds_under(lock, std::move(key_path));
}

Status save_creds(const Creds& creds) {
  make_key_folder(creds.key_path);
  KeyFileLock lock(creds.key_path);
  return save_creds_holding(lock, creds);
}

UpdatedCreds update_creds(std::filesystem::path key_path,
                          const std::function<bool(Creds&)>& change) {
  make_key_folder(key_path);
  KeyFileLock lock(key_path);
  UpdatedCreds updated{load_creds_under(lock, std::move(key_path)), {}};
  if (change(updated.creds)) updated.saved = save_creds_holding(lock, updated.creds);
  return updated;
}

}  // namespace quillmar
