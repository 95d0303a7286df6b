/*
 * Tests of the key file as load_creds, save_creds, update_creds and the single-setting writers
 * (set_key_line, save_punch_settings, save_ports, save_access, save_targets) meet it: what loading
 * accepts, normalises or replaces, which lines saving keeps, and how failures leave the old text
 * whole. Loading a usable file never writes it. A missing file or an unusable token gets a fresh
 * identity that is saved at once, and bytes that are not UTF-8 are first copied to a ".bak" file
 * beside it. Writers go through a temporary file named after the key file and the process id, or
 * write in place when no temporary file can be made. Each case runs in its own TempDir; on POSIX,
 * children are forked to apply file-size limits or to give up root, and they end with _exit.
 */
#include "settings/key_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test.hpp"
#include "base/environment.hpp"
#include "settings/key_file_writers.hpp"
#include "settings/validators.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#endif

namespace quillmar {
namespace {

using test::read_file;
using test::temp_files_in;
using test::TempDir;
using test::write_file;

// Every write puts this header line first. A usable file that lacks it is still accepted, and
// loading does not add it (see the round-trip cases, whose content has no header).
const std::string HEADER = std::string(KEY_FILE_HEADER) + "\n";
// 32 lower-case hex digits, inside the 16 to 64 digit range that TokenRules shows is accepted, so
// it survives loading unchanged.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// The exact standard-error line that load_creds prints when it replaces an unusable token. The
// tests compare whole strings, so any change to the wording or to the trailing line break must be
// made here too.
std::string unusable_message(const std::filesystem::path& path) {
  return "client: " + path_to_utf8(path) +
         " 里的凭据不可用，重新生成（域名归属会退回\"先到先得\"）\n";
}

// One load's record together with everything it printed, so each test can check both the outcome
// and whether the user was told.
struct Loaded {
  Creds creds;
  std::string printed;  // standard error during the load
};

// Capture starts just before the load and is collected right after it, so the printed text belongs
// to this one load only. Tests that span several calls capture around all of them instead.
Loaded load_capturing(const std::filesystem::path& path) {
  testing::internal::CaptureStderr();
  Creds creds = load_creds(path);
  return {std::move(creds), testing::internal::GetCapturedStderr()};
}

// Appends ".bak" to the whole name rather than replacing the extension: id.ini gives id.ini.bak.
std::filesystem::path backup_of(const std::filesystem::path& path) {
  auto backup = path;
  backup += ".bak";
  return backup;
}

// A finished write leaves no temporary file behind, failed or not.
const std::vector<std::string> NONE;

// The key file's two parent folders do not exist yet. Loading creates them, and because there was
// no earlier file there is nothing to report and nothing to back up.
TEST(LoadCreds, MissingFileGetsAFreshIdentitySilently) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "id.ini";
  auto loaded = load_capturing(path);
  EXPECT_EQ(loaded.printed, "");
  EXPECT_EQ(loaded.creds.key_path, path);
  EXPECT_EQ(loaded.creds.token.size(), 32u);
  EXPECT_TRUE(is_valid_token(loaded.creds.token));
  // The record leaves sub unset, while the file gets an empty "sub=" line; a later load turns that
  // line into a random name.
  EXPECT_EQ(loaded.creds.sub, std::nullopt);
  EXPECT_TRUE(loaded.creds.punch.empty());
  EXPECT_EQ(loaded.creds.visit, "");
  EXPECT_EQ(loaded.creds.invite, "");
  EXPECT_EQ(loaded.creds.gw_pin, "");
  EXPECT_FALSE(loaded.creds.has_punch_line);
  EXPECT_FALSE(loaded.creds.has_visit_line);
  // Written with the header and only the token and sub lines, which is the exact shape of a fresh
  // identity.
  EXPECT_EQ(read_file(path), HEADER + "token=" + loaded.creds.token + "\nsub=\n");
  EXPECT_FALSE(std::filesystem::exists(backup_of(path)));

  // The saved identity is the one the next load finds.
  auto again = load_capturing(path);
  EXPECT_EQ(again.creds.token, loaded.creds.token);
  EXPECT_EQ(again.printed, "");
}

// An empty file counts as one without a usable token, so the message is printed. It holds no bytes
// worth keeping, so no backup is made.
TEST(LoadCreds, EmptyFileGetsAFreshTokenWithTheMessage) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path, "");
  auto loaded = load_capturing(path);
  EXPECT_EQ(loaded.printed, unusable_message(path));
  EXPECT_TRUE(is_valid_token(loaded.creds.token));
  EXPECT_EQ(read_file(path), HEADER + "token=" + loaded.creds.token + "\nsub=\n");
  EXPECT_FALSE(std::filesystem::exists(backup_of(path)));  // nothing worth keeping
}

struct TokenCase {
  const char* name;
  std::string content;
  std::optional<std::string> expected;  // none: a fresh token and the message
};

// Accepted tokens have 16 to 64 hex digits and are lower-cased; 15 or 65 digits, a non-hex letter
// or an inner blank make the token unusable. Only the last token line counts, key names are
// case-sensitive, and blanks around keys and values, CRLF, a missing final break and a byte-order
// mark are all tolerated.
TEST(LoadCreds, TokenRules) {
  const TokenCase cases[] = {
      {"16 upper-case digits are lower-cased", "token=0123456789ABCDEF\n", "0123456789abcdef"},
      {"64 digits", "token=" + std::string(64, 'a') + "\n", std::string(64, 'a')},
      {"15 digits", "token=0123456789abcde\n", std::nullopt},
      {"65 digits", "token=" + std::string(65, 'a') + "\n", std::nullopt},
      {"a g among them", "token=0123456789abcdeg\n", std::nullopt},
      {"the later line counts", "token=" + TOKEN + "\ntoken=fedcba9876543210\n",
       "fedcba9876543210"},
      {"the later line counts even when unusable", "token=" + TOKEN + "\ntoken=xyz\n",
       std::nullopt},
      {"keys are not case-folded", "TOKEN=" + TOKEN + "\n", std::nullopt},
      {"keys and values are trimmed", " token = " + TOKEN + " \n", TOKEN},
      {"CRLF line ends", "token=" + TOKEN + "\r\nsub=x\r\n", TOKEN},
      {"no final line break", "sub=x\ntoken=" + TOKEN, TOKEN},
      {"a byte-order mark left by an editor", "\xEF\xBB\xBFtoken=" + TOKEN + "\n", TOKEN},
      {"inner blank", "token=0123456789 abcdef\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.path() / "id.ini";
    write_file(path, c.content);
    auto loaded = load_capturing(path);
    if (c.expected) {
      EXPECT_EQ(loaded.creds.token, c.expected) << c.name;
      EXPECT_EQ(loaded.printed, "") << c.name;
      // A usable file keeps even its byte-order mark and CRLF line ends byte for byte, because
      // loading only reads it.
      EXPECT_EQ(read_file(path), c.content)
          << c.name << ": a usable file is not rewritten by loading";
    } else {
      EXPECT_TRUE(is_valid_token(loaded.creds.token)) << c.name;
      EXPECT_EQ(loaded.creds.token.size(), 32u) << c.name;
      EXPECT_EQ(loaded.printed, unusable_message(path)) << c.name;
      // The rest of the file may be rewritten around it; the check only needs the new token's line
      // to be present as a whole line.
      EXPECT_NE(read_file(path).find("token=" + loaded.creds.token + "\n"), std::string::npos)
          << c.name;
    }
  }
}

// A key file that may not be written and holds no usable token: every load (each
// reconnect loads it again) gives the token the first one made, and says so once per run.
TEST(LoadCreds, UnusableTokenOfAReadOnlyFileIsToldOnceAndKeptForTheRun) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  const std::string old = "token=xyz\nsub=office\n";
  write_file(path, old);
  // With write permission removed, the fresh token cannot be saved, so each later load would find
  // the same unusable token again.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  testing::internal::CaptureStderr();
  std::vector<Creds> loads;
  // Three loads stand for three reconnects within one run.
  for (int load = 0; load < 3; ++load) loads.push_back(load_creds(path));
  // The update reads the file and changes the record, but its save is refused. It must still hand
  // back the same token the loads gave.
  UpdatedCreds pinned = update_creds(path, [](Creds& creds) {
    creds.gw_pin = std::string(64, 'e');
    return true;
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  // Write permission is given back before the checks, so that save_creds below can succeed and
  // TempDir can remove the folder.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);

  // One message for three loads and one update: the user is told once per run, not once per load.
  EXPECT_EQ(printed, unusable_message(path));
  EXPECT_TRUE(is_valid_token(loads[0].token));
  for (const auto& load : loads) EXPECT_EQ(load.token, loads[0].token);
  EXPECT_EQ(pinned.creds.token, loads[0].token);
  EXPECT_FALSE(pinned.saved.ok());
  EXPECT_EQ(read_file(path), old);
  // Once the file may be written again, it keeps the token this run has used.
  EXPECT_TRUE(save_creds(pinned.creds).ok());
  EXPECT_EQ(load_creds(path).token, loads[0].token);
}

// Only the token line is replaced. The sub, invite and ports lines are kept in order behind the
// new header and token.
TEST(LoadCreds, FreshTokenKeepsTheOtherSettings) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path, "token=0123456789abcdeg\nsub=office\ninvite=CODE\nports=80\n");
  auto loaded = load_capturing(path);
  EXPECT_EQ(loaded.printed, unusable_message(path));
  EXPECT_EQ(loaded.creds.sub, "office");
  EXPECT_EQ(loaded.creds.invite, "CODE");
  EXPECT_EQ(read_file(path),
            HEADER + "token=" + loaded.creds.token + "\nsub=office\ninvite=CODE\nports=80\n");
  // The bad token sits in valid UTF-8 text, so the file is rewritten without being copied to a
  // backup first.
  EXPECT_FALSE(std::filesystem::exists(backup_of(path)));  // a readable file is no backup case
}

// The sub " My PC " is trimmed and normalised to "my-pc". The punch list is split at commas and
// semicolons, trimmed and lower-cased, and "bad name" is dropped. The "note" line has no '=' and
// is ignored.
TEST(LoadCreds, ReadsTheSettingLines) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  std::string gw_pin(64, 'e');
  write_file(path, "token=" + TOKEN + "\nsub= My PC \ngw_pin= " + gw_pin + " \ninvite= CODE-1 \n" +
                       "punch=nas, Office ;bad name,laptop\nvisit= Office \nnote\nports=80\n");
  auto loaded = load_capturing(path);
  EXPECT_EQ(loaded.printed, "");
  EXPECT_EQ(loaded.creds.sub, "my-pc");
  EXPECT_EQ(loaded.creds.gw_pin, gw_pin);
  EXPECT_EQ(loaded.creds.invite, "CODE-1");
  EXPECT_EQ(loaded.creds.punch, (std::vector<std::string>{"nas", "office", "laptop"}));
  EXPECT_EQ(loaded.creds.visit, "office");
  EXPECT_TRUE(loaded.creds.has_punch_line);
  EXPECT_TRUE(loaded.creds.has_visit_line);
}

// A visit value that fails the name check loads as empty but still counts as a visit line. An
// empty punch line likewise counts as present, which decides whether saving writes the record's
// own lists.
TEST(LoadCreds, UnusableVisitIsEmptyButCounts) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path, "token=" + TOKEN + "\nvisit=bad name\npunch=\n");
  auto loaded = load_capturing(path);
  EXPECT_EQ(loaded.creds.visit, "");
  EXPECT_TRUE(loaded.creds.has_visit_line);
  EXPECT_TRUE(loaded.creds.punch.empty());
  EXPECT_TRUE(loaded.creds.has_punch_line);
}

// Each load of an empty sub line draws a new random name that passes check_device_name. Four equal
// names in a row would fail the test, so the draw must really vary.
TEST(LoadCreds, EmptySubGivesARandomNameEveryLoad) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path, "token=" + TOKEN + "\nsub=\n");
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    auto loaded = load_capturing(path);
    ASSERT_TRUE(loaded.creds.sub.has_value());
    EXPECT_TRUE(check_device_name(*loaded.creds.sub).has_value()) << *loaded.creds.sub;
    names.push_back(*loaded.creds.sub);
  }
  EXPECT_FALSE(names[0] == names[1] && names[1] == names[2] && names[2] == names[3]);
  // Neither the random name nor the header is ever written back, so the file stays exactly as it
  // was written.
  EXPECT_EQ(read_file(path), "token=" + TOKEN + "\nsub=\n");  // never saved by loading
}

// A Latin-1 sub value makes the whole file invalid UTF-8. It is copied to the backup and replaced
// by a fresh identity, which discards even the valid token in it, and nothing is printed.
TEST(LoadCreds, InvalidUtf8IsReplacedAfterABackup) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  std::string old = "token=" + TOKEN + "\nsub=\xE9t\xE9\n";
  write_file(path, old);
  auto loaded = load_capturing(path);
  EXPECT_NE(loaded.creds.token, TOKEN);
  EXPECT_EQ(loaded.creds.sub, std::nullopt);
  EXPECT_EQ(read_file(backup_of(path)), old);
  EXPECT_EQ(read_file(path), HEADER + "token=" + loaded.creds.token + "\nsub=\n");
  EXPECT_EQ(loaded.printed, "");
  EXPECT_EQ(temp_files_in(dir.path()), NONE);

  // A later damage replaces the older backup.
  std::string newer = "\xFF\xFE garbage";
  write_file(path, newer);
  (void)load_capturing(path);
  EXPECT_EQ(read_file(backup_of(path)), newer);
}

// A folder where the key file should be: loading still yields a usable token in memory, but every
// writer fails, and the folder with its content is left untouched.
TEST(LoadCreds, KeyFileThatIsAFolderIsLeftAlone) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  std::filesystem::create_directories(path / "inside");
  auto loaded = load_capturing(path);
  EXPECT_TRUE(is_valid_token(loaded.creds.token));
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
  EXPECT_FALSE(save_creds(loaded.creds).ok());
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
  EXPECT_EQ(temp_files_in(dir.path()), NONE);
  EXPECT_FALSE(set_key_line(path, "ports", "80").ok());
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

// An existing key file that cannot be read may hold the only copy of the device's
// credential: it is neither replaced nor deleted. Every load and save looks at it again;
// the user is told once per run, and only what happened: no backup is tried of a file
// that cannot be read.
TEST(LoadCreds, ExistingFileThatCannotBeReadIsNeverReplaced) {
  // Each platform prepares a key file that exists but cannot be read, and the reason text it
  // expects in the message.
  TempDir dir;
  auto path = dir.path() / "id.ini";
#ifdef _WIN32
  write_file(path, "token=" + TOKEN + "\n");
  // Another program holding the file without sharing it.
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Built through IoError::from, so the expected text matches whatever the system's own wording
  // for a sharing violation is.
  const std::string reason =
      IoError::from(std::error_code(ERROR_SHARING_VIOLATION, std::system_category())).display();
#else
  // Something that is no plain file; reading it must not block either.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading could wait for a writer that never comes, so the loader must check
  // the file's type before reading it.
  const std::string reason = "not a regular file";
#endif
  // One capture spans the load, a failed save and a second load, so the single expected message
  // also proves there is no repeat.
  testing::internal::CaptureStderr();
  Creds loaded = load_creds(path);
  Creds changed = loaded;
  changed.sub = "other";
  EXPECT_FALSE(save_creds(changed).ok());
  (void)load_creds(path);
  const std::string printed = testing::internal::GetCapturedStderr();
#ifdef _WIN32
  CloseHandle(held);
  EXPECT_EQ(read_file(path), "token=" + TOKEN + "\n");
#else
  // The FIFO is still there and still a FIFO: it was neither replaced nor deleted.
  EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo);
#endif
  EXPECT_TRUE(is_valid_token(loaded.token));
  EXPECT_EQ(printed,
            "client: " + path_to_utf8(path) + " 读不了（" + reason + "），所以没有覆盖它\n");
  EXPECT_FALSE(std::filesystem::exists(backup_of(path)));
}

// The backup cannot be made because a folder with content sits at the backup's name. The message
// names the file and the backup path; the reason between them comes from the system, so only its
// start and end are compared.
TEST(LoadCreds, AFailedBackupIsReportedOnceWithItsReason) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path, "token=" + TOKEN + "\nsub=caf\xE9\n");
  std::filesystem::create_directories(backup_of(path) / "blocker");  // no file can replace it
  testing::internal::CaptureStderr();
  Creds creds = load_creds(path);
  EXPECT_FALSE(save_creds(creds).ok());
  (void)load_creds(path);
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string start = "client: " + path_to_utf8(path) + " 不是 UTF-8 文本，先备份到 " +
                            path_to_utf8(backup_of(path)) + " 也没成（";
  EXPECT_TRUE(printed.starts_with(start)) << printed;
  EXPECT_TRUE(printed.ends_with("），所以没有覆盖它\n")) << printed;
  // A single line for load, save and load together: the failure is reported once.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

// Lines starting with '#', even indented ones, are dropped, and CRLF becomes LF. The token, sub
// and invite lines come first in a fixed order. The gw_pin line goes because the record's pin is
// empty, and " invite " is replaced despite its blanks. Punch, visit and foreign lines, blank
// lines among them, stay in their order.
TEST(SaveCreds, KeepsForeignLinesAndReplacesItsOwn) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path,
             "# comment\r\ntoken=old\r\n  # x = y\r\nports=80,443\r\nnote\r\n\r\nsub=old\r\n"
             "gw_pin=old\r\n invite =old\r\npunch=nas\r\nvisit=\r\naccess=80=x\r\nother = 1\r\n");
  Creds creds;
  creds.key_path = path;
  creds.token = TOKEN;
  creds.sub = "office";
  creds.invite = "CODE";
  // The file already has a punch line, so it stays as written and the record's list is not
  // written.
  creds.punch = {"ignored"};  // the file's own punch line stays
  EXPECT_TRUE(save_creds(creds).ok());
  EXPECT_EQ(read_file(path),
            HEADER + "token=" + TOKEN + "\nsub=office\ninvite=CODE\n" +
                "ports=80,443\nnote\n\npunch=nas\nvisit=\naccess=80=x\nother = 1\n");
}

// A "sub=" line is written even though sub is unset, while the gw_pin line appears only when the
// pin is non-empty and goes again when it is cleared.
TEST(SaveCreds, WritesThePinOnlyWhenSet) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  Creds creds;
  creds.key_path = path;
  creds.token = TOKEN;
  creds.gw_pin = std::string(64, 'a');
  EXPECT_TRUE(save_creds(creds).ok());
  EXPECT_EQ(read_file(path), HEADER + "token=" + TOKEN + "\nsub=\ngw_pin=" + creds.gw_pin + "\n");
  creds.gw_pin.clear();
  EXPECT_TRUE(save_creds(creds).ok());
  EXPECT_EQ(read_file(path), HEADER + "token=" + TOKEN + "\nsub=\n");
}

// With no punch or visit line in the file, saving writes the record's own lists, with the punch
// names joined by commas.
TEST(SaveCreds, AfterTheFileWasDeletedWritesTheRecordsLists) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  Creds creds;
  creds.key_path = path;
  creds.token = TOKEN;
  creds.sub = "office";
  creds.punch = {"nas", "laptop"};
  creds.visit = "nas";
  EXPECT_TRUE(save_creds(creds).ok());
  EXPECT_EQ(read_file(path),
            HEADER + "token=" + TOKEN + "\nsub=office\npunch=nas,laptop\nvisit=nas\n");
}

// The value is cut at its line break, so the smuggled token line is never written and the next
// load still finds the real token.
TEST(SaveCreds, ALineBreakInAValueNeverStartsAnotherSetting) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  Creds creds;
  creds.key_path = path;
  creds.token = TOKEN;
  creds.invite = "CODE\ntoken=fedcba9876543210";
  EXPECT_TRUE(save_creds(creds).ok());
  EXPECT_EQ(read_file(path), HEADER + "token=" + TOKEN + "\nsub=\ninvite=CODE\n");
  EXPECT_EQ(load_creds(path).token, TOKEN);
}

// The record starts as a freshly made identity, so this covers the path from a missing file
// through one save and back.
TEST(SaveCreds, ReloadGivesTheSameRecord) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  Creds creds = load_creds(path);
  creds.sub = "office";
  creds.invite = "CODE";
  creds.gw_pin = std::string(64, 'b');
  EXPECT_TRUE(save_creds(creds).ok());
  Creds again = load_creds(path);
  EXPECT_EQ(again.token, creds.token);
  EXPECT_EQ(again.sub, creds.sub);
  EXPECT_EQ(again.invite, creds.invite);
  EXPECT_EQ(again.gw_pin, creds.gw_pin);
}

// A write that fails must leave the old file whole and no temporary file behind. Here the
// system refuses the temporary file's name: the key file's name is just short of the
// longest a file name may be, and the temporary name is longer.
TEST(SaveCreds, FailedWriteLeavesTheOldFileWhole) {
  // The key file's name is 246 + 4 = 250 bytes. The temporary name adds a dot, the process id and
  // more, for example 250 + 1 + 5 digits + 1 = 257, which is past a 255-byte name limit, so
  // creating it fails.
  TempDir dir;
  auto path = dir.path() / (std::string(246, 'k') + ".ini");
  std::string old = HEADER + "token=" + TOKEN + "\nsub=office\nports=80\n";
  write_file(path, old);

  Creds creds = load_creds(path);
  EXPECT_EQ(creds.token, TOKEN);
  creds.sub = "renamed";
  EXPECT_FALSE(save_creds(creds).ok());
  EXPECT_EQ(read_file(path), old);
  EXPECT_FALSE(set_key_line(path, "ports", "81").ok());
  EXPECT_EQ(read_file(path), old);
  // save_punch_settings returns nothing, so its failure shows only in the untouched file.
  save_punch_settings(path, {"nas"}, "nas");
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(temp_files_in(dir.path()), NONE);
}

#ifndef _WIN32
// A write that the system refuses part-way (a full disk; here the file-size limit, its
// signal ignored so that the write fails instead of ending the process) leaves the old
// file whole and no temporary file behind.
TEST(SaveCreds, FullDiskLeavesTheOldFileWhole) {
  // The file-size limit applies only in the forked child, so the test process itself can still
  // write as usual.
  constexpr rlim_t WRITE_LIMIT = 100;
  TempDir dir;
  auto path = dir.path() / "id.ini";
  std::string old = HEADER + "token=" + TOKEN + "\nsub=office\n";
  write_file(path, old);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, SIGXFSZ is ignored, so a write past the limit returns an error instead of
  // killing the process.
  if (child == 0) {
    rlimit limit{WRITE_LIMIT, WRITE_LIMIT};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    auto saved = set_key_line(path, "ports", "80");
    ::_exit(!saved.ok() && saved.error().os_code == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // EFBIG is the error a write past RLIMIT_FSIZE gets once its signal is ignored; the test checks
  // that this code reaches the returned error unchanged.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write is reported with the system's code";
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(temp_files_in(dir.path()), NONE);
}
#endif

// Every writer of the process at once, each thread with settings of its own: no line
// may be lost, none may appear twice, and the credential stays.
TEST(KeyFile, ConcurrentWritersLoseNoLine) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  Creds first = load_creds(path);
  // 8 threads, 12 rounds each. Every thread writes its own keyN line, and threads 0 to 4 each also
  // use a different writer, so all the writers run against one another.
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 12;
  const std::string digest(64, 'd');
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&path, &digest, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        auto value = std::to_string(round);
        EXPECT_TRUE(set_key_line(path, "key" + std::to_string(t), value).ok());
        switch (t) {
          case 0: {
            Creds creds = load_creds(path);
            creds.invite = "code" + value;
            EXPECT_TRUE(save_creds(creds).ok());
            break;
          }
          case 1:
            save_punch_settings(path, {"nas"}, "v" + value);
            break;
          case 2:
            save_ports(path, {80, static_cast<std::uint16_t>(1000 + round)});
            break;
          case 3:
            save_access(path, {{static_cast<std::uint16_t>(1000 + round), digest}});
            break;
          case 4:
            save_targets(path, {{80, "host" + value + ".lan"}});
            break;
          default:
            break;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();

  std::string text = read_file(path);
  auto count = [&text](const std::string& line) {
    std::size_t found = 0;
    // Counts occurrences of a substring, including ones that overlap. The needles below start with
    // a line break so that they match only at the start of a line.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    return found;
  };
  const std::string last = std::to_string(ROUNDS - 1);
  for (int t = 0; t < THREADS; ++t) {
    // Each key line appears exactly once and holds the last round's value, 12 - 1 = 11; a lost
    // update or a duplicated line would fail here.
    EXPECT_EQ(count("\nkey" + std::to_string(t) + "="), 1u) << text;
    EXPECT_EQ(count("\nkey" + std::to_string(t) + "=" + last + "\n"), 1u) << text;
  }
  // The last round writes port 1000 + 11 = 1011, so the final ports line must be "80,1011".
  EXPECT_EQ(count("\nports=80," + std::to_string(1000 + ROUNDS - 1) + "\n"), 1u) << text;
  EXPECT_EQ(count("\naccess=" + std::to_string(1000 + ROUNDS - 1) + "=" + digest + "\n"), 1u)
      << text;
  EXPECT_EQ(count("\ntargets=80@host" + last + ".lan\n"), 1u) << text;
  // Exactly one token line, and the same token as at the start: no writer put a fresh identity in
  // place of the credential.
  EXPECT_EQ(count("\ntoken="), 1u) << text;
  Creds final_creds = load_creds(path);
  EXPECT_EQ(final_creds.token, first.token);
  EXPECT_EQ(final_creds.invite, "code" + last);
  EXPECT_EQ(final_creds.visit, "v" + last);
  EXPECT_EQ(final_creds.punch, std::vector<std::string>{"nas"});
  EXPECT_EQ(temp_files_in(dir.path()), NONE);
}

// update_creds holds the key file's lock while its callback runs. A second update started inside
// the callback is still waiting after 100 ms, and once the first has saved it reads the renamed
// file, so both changes survive.
TEST(UpdateCreds, AWriterThatComesMeanwhileWaitsAndKeepsItsChange) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  load_creds(path);
  std::future<void> pinning;
  UpdatedCreds renamed = update_creds(path, [&](Creds& creds) {
    pinning = std::async(std::launch::async, [&path] {
      EXPECT_TRUE(update_creds(path, [](Creds& other) {
                    other.gw_pin = "pinned";
                    return true;
                  }).saved.ok());
    });
    // Until this change is saved the other writer cannot even read the file.
    EXPECT_EQ(pinning.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    creds.sub = "renamed";
    return true;
  });
  // Waits for the second update to finish before checking the file.
  pinning.get();
  EXPECT_TRUE(renamed.saved.ok());
  EXPECT_EQ(renamed.creds.sub, "renamed");
  Creds saved = load_creds(path);
  EXPECT_EQ(saved.sub, "renamed");
  EXPECT_EQ(saved.gw_pin, "pinned");
}

// The callback returns false, so nothing is written and the save still reports success. The
// returned record keeps the unsaved change, and the file keeps even its unnormalised "token = ".
TEST(UpdateCreds, AChangeNotToBeSavedLeavesTheFileAsItWas) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  const std::string text = "token = " + TOKEN + "\nsub=nas\n";
  write_file(path, text);
  UpdatedCreds seen = update_creds(path, [](Creds& creds) {
    creds.sub = "unsaved";
    return false;
  });
  EXPECT_TRUE(seen.saved.ok());
  EXPECT_EQ(seen.creds.sub, "unsaved");
  EXPECT_EQ(read_file(path), text);
}

// A file as it may be found, loaded, normalised and written back by save_creds.
struct RoundTripCase {
  const char* name;
  std::string content;
  std::string saved;  // the file after save_creds of the loaded record, header excluded
  std::string token = TOKEN;
  std::optional<std::string> sub = std::nullopt;  // none: no sub line, or a random name
  std::string gw_pin = "";
  std::string invite = "";
  std::vector<std::string> punch = {};
  std::string visit = "";
  bool has_punch_line = false;
  bool has_visit_line = false;
};

const std::string PIN(64, 'e');
// A string holding one NUL byte. The count constructor is needed because a literal would end at
// the NUL.
const std::string ZERO(1, '\0');

// Worked cases: in the third, the later empty invite line clears the earlier one, so no invite
// line is saved. In the fifth, the token and sub lines without '=' are dropped while "ports"
// stays. In the sixth, a lone CR does not end a line, while the final CRLF becomes LF.
const RoundTripCase ROUND_TRIP_CASES[] = {
    {.name = "CRLF line ends and an upper-case token",
     .content = "token=0123456789ABCDEF\r\nsub=My PC\r\nports=80\r\n",
     .saved = "token=0123456789abcdef\nsub=my-pc\nports=80\n",
     .token = "0123456789abcdef",
     .sub = "my-pc"},
    {.name = "trimmed keys and values; comments go, other lines stay in order",
     .content = "# old header = x\n  # note = y\n token = " + TOKEN + " \n\tgw_pin\t=\t" + PIN +
                "\ninvite =  CODE \nnote without equals\n\nports=80,443\n",
     .saved = "token=" + TOKEN + "\nsub=\ngw_pin=" + PIN +
              "\ninvite=CODE\nnote without equals\n\nports=80,443\n",
     .gw_pin = PIN,
     .invite = "CODE"},
    {.name = "later lines override earlier ones",
     .content =
         "token=fedcba9876543210\nsub=one\ntoken=" + TOKEN + "\nsub=two\ninvite=a\ninvite=\n",
     .saved = "token=" + TOKEN + "\nsub=two\n",
     .sub = "two"},
    {.name = "punch and visit lines belong to their writer and stay as they stand",
     .content = "token=" + TOKEN + "\npunch=nas, Office ;bad name\nvisit= Office \n",
     .saved = "token=" + TOKEN + "\nsub=\npunch=nas, Office ;bad name\nvisit= Office \n",
     .punch = {"nas", "office"},
     .visit = "office",
     .has_punch_line = true,
     .has_visit_line = true},
    {.name = "credential keys without '=' are dropped on saving, other such lines stay",
     .content = "token=" + TOKEN + "\ntoken\nsub\nports\n",
     .saved = "token=" + TOKEN + "\nsub=\nports\n"},
    {.name = "lone carriage returns and zero bytes stay part of their lines",
     .content = "token=" + TOKEN + "\nnote\rmore\nzero" + ZERO + "byte\r\n",
     .saved = "token=" + TOKEN + "\nsub=\nnote\rmore\nzero" + ZERO + "byte\n"},
    {.name = "a byte-order mark is dropped",
     .content = "\xEF\xBB\xBFtoken=" + TOKEN + "\nsub=nas\n",
     .saved = "token=" + TOKEN + "\nsub=nas\n",
     .sub = "nas"},
    {.name = "values keep their '=' characters",
     .content = "token=" + TOKEN + "\ninvite=a=b\naccess=80=x\n",
     .saved = "token=" + TOKEN + "\nsub=\ninvite=a=b\naccess=80=x\n",
     .invite = "a=b"},
    {.name = "keys are not case-folded",
     .content = "token=" + TOKEN + "\nSUB=x\nInvite=y\n",
     .saved = "token=" + TOKEN + "\nsub=\nSUB=x\nInvite=y\n"},
    {.name = "Unicode blanks around keys and values are trimmed",
     .content = "token=" + TOKEN + "\n\u3000sub\u3000=\u3000office\u3000\n",
     .saved = "token=" + TOKEN + "\nsub=office\n",
     .sub = "office"},
};

class KeyFileRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Loads each case, checks the record, saves it, and checks that a second load gives the same
// record back.
TEST_P(KeyFileRoundTrip, LoadsNormalisesAndWritesBack) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path, c.content);
  auto loaded = load_capturing(path);
  EXPECT_EQ(loaded.printed, "");
  EXPECT_EQ(read_file(path), c.content);  // loading a usable file writes nothing
  EXPECT_EQ(loaded.creds.token, c.token);
  EXPECT_EQ(loaded.creds.gw_pin, c.gw_pin);
  EXPECT_EQ(loaded.creds.invite, c.invite);
  EXPECT_EQ(loaded.creds.punch, c.punch);
  EXPECT_EQ(loaded.creds.visit, c.visit);
  EXPECT_EQ(loaded.creds.has_punch_line, c.has_punch_line);
  EXPECT_EQ(loaded.creds.has_visit_line, c.has_visit_line);
  // Cases without a sub have a random name on load, so there is nothing fixed to compare.
  if (c.sub) {
    EXPECT_EQ(loaded.creds.sub, c.sub);
  }

  Creds record = loaded.creds;
  record.sub = c.sub;  // an empty or missing sub gives a random name; keep the case's own
  EXPECT_TRUE(save_creds(record).ok());
  EXPECT_EQ(read_file(path), HEADER + c.saved);

  auto again = load_capturing(path);
  EXPECT_EQ(again.printed, "");
  EXPECT_EQ(again.creds.token, c.token);
  EXPECT_EQ(again.creds.gw_pin, c.gw_pin);
  EXPECT_EQ(again.creds.invite, c.invite);
  EXPECT_EQ(again.creds.punch, c.punch);
  EXPECT_EQ(again.creds.visit, c.visit);
  if (c.sub) {
    EXPECT_EQ(again.creds.sub, c.sub);
  }
}

// Test names use the case's index, because gtest names may hold only letters, digits and
// underscores and the case names have blanks.
INSTANTIATE_TEST_SUITE_P(Cases, KeyFileRoundTrip, testing::ValuesIn(ROUND_TRIP_CASES),
                         [](const auto& info) { return std::to_string(info.index); });

// Bytes that are no UTF-8 text: the file is replaced by a fresh identity, its old bytes
// kept beside it.
TEST(LoadCreds, OddBytesAreBackedUpBeforeTheFileIsReplaced) {
  // Each case breaks UTF-8 in a different way. In every case the whole original is kept in the
  // backup and the file gets a fresh identity, with nothing printed.
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"a lone continuation byte", "token=" + TOKEN + "\n\x80\n"},
      {"an overlong '/'", "token=" + TOKEN + "\nnote=\xC0\xAF\n"},
      {"an encoded surrogate", "token=" + TOKEN + "\nnote=\xED\xA0\x80\n"},
      {"a sequence cut off at the end", "token=" + TOKEN + "\nsub=\xE4\xB8"},
      {"beyond U+10FFFF", "token=" + TOKEN + "\n\xF4\x90\x80\x80\n"},
      {"Latin-1 text", "sub=caf\xE9\ntoken=" + TOKEN + "\n"},
      {"UTF-16 with its byte-order mark", std::string("\xFF\xFEt\0o\0k\0", 8)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.path() / "id.ini";
    write_file(path, c.content);
    auto loaded = load_capturing(path);
    EXPECT_EQ(loaded.printed, "") << c.name;
    EXPECT_TRUE(is_valid_token(loaded.creds.token)) << c.name;
    EXPECT_NE(loaded.creds.token, TOKEN) << c.name;
    EXPECT_EQ(loaded.creds.sub, std::nullopt) << c.name;
    EXPECT_EQ(read_file(path), HEADER + "token=" + loaded.creds.token + "\nsub=\n") << c.name;
    EXPECT_EQ(read_file(backup_of(path)), c.content) << c.name;
  }
}

// When the old bytes cannot be kept, the file is not replaced either: the fresh
// identity then lives in the returned record only.
TEST(LoadCreds, FileIsNotReplacedWhenItsBackupFails) {
  // The backup's name is taken by a folder with content. The load still returns a fresh token, but
  // the message ends with the same words as in AFailedBackupIsReportedOnceWithItsReason, and later
  // saves keep refusing so that the old bytes are never lost.
  TempDir dir;
  auto path = dir.path() / "id.ini";
  std::string old = "token=" + TOKEN + "\nsub=caf\xE9\n";
  write_file(path, old);
  std::filesystem::create_directories(backup_of(path) / "blocker");  // no file can replace it
  auto loaded = load_capturing(path);
  EXPECT_TRUE(is_valid_token(loaded.creds.token));
  EXPECT_EQ(read_file(path), old);
  EXPECT_NE(loaded.printed.find("没有覆盖"), std::string::npos) << loaded.printed;
  EXPECT_FALSE(save_creds(loaded.creds).ok());
  EXPECT_EQ(read_file(path), old);
  EXPECT_TRUE(std::filesystem::is_directory(backup_of(path) / "blocker"));
  EXPECT_EQ(temp_files_in(dir.path()), NONE);
}

#ifndef _WIN32
// The process is killed by the system while it writes the new text (it may write only
// WRITE_LIMIT bytes into any file): the key file must still hold its old text whole.
TEST(KeyFile, CrashInTheMiddleOfAWriteLeavesTheOldFileWhole) {
  // The old file is written by the parent, which has no limit. The 3000-byte value pushes each
  // writer's new text past 1000 bytes, so every one of them is stopped part-way.
  constexpr rlim_t WRITE_LIMIT = 1000;
  TempDir dir;
  auto path = dir.path() / "id.ini";
  std::string old =
      HEADER + "token=" + TOKEN + "\nsub=office\nnote=" + std::string(800, 'o') + "\n";
  write_file(path, old);
  const std::string long_value(3000, '8');

  struct Writer {
    const char* name;
    std::function<void()> write;
  };
  const Writer writers[] = {
      {"set_key_line", [&] { (void)set_key_line(path, "ports", long_value); }},
      {"save_creds",
       [&] {
         // Loading happens inside the child under the limit; it writes nothing, because the old
         // file is usable.
         Creds creds = load_creds(path);
         creds.invite = long_value;
         (void)save_creds(creds);  // the write is cut off
       }},
      {"save_punch_settings", [&] { save_punch_settings(path, {"nas"}, long_value); }},
  };
  for (const auto& writer : writers) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit limit{WRITE_LIMIT, WRITE_LIMIT};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_DFL);  // going past the limit kills the process
      writer.write();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << writer.name << ": the write was not interrupted";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ) << writer.name;
    // The temporary name starts with the key file's name and the process id, which tells each dead
    // child's leftover apart from the others.
    const std::string prefix = "id.ini." + std::to_string(child) + ".";
    auto left = temp_files_in(dir.path());
    auto of_child = std::find_if(left.begin(), left.end(), [&prefix](const std::string& name) {
      return name.starts_with(prefix);
    });
    ASSERT_NE(of_child, left.end()) << writer.name;
    // The leftover is exactly at the limit, which proves that the kill came in the middle of
    // writing the temporary file.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / *of_child), WRITE_LIMIT) << writer.name;
    EXPECT_EQ(read_file(path), old) << writer.name;
  }
  // The next write succeeds; the next start removes the temporary files of the dead.
  ASSERT_TRUE(set_key_line(path, "ports", "80").ok());
  EXPECT_EQ(read_file(path), old + "ports=80\n");
  EXPECT_EQ(load_creds(path).token, TOKEN);
  // One leftover per writer remains, 3 in all, because ordinary writes do not remove other
  // processes' temporary files.
  EXPECT_EQ(temp_files_in(dir.path()).size(), std::size(writers));
  remove_key_file_leftovers(path);
  EXPECT_EQ(temp_files_in(dir.path()), NONE);
}

// Runs the check in a folder that cannot be written. Root may write anywhere, so root
// runs it in a child process that has given up root.
int run_in_read_only_folder(const std::filesystem::path& folder,
                            const std::function<std::string()>& check) {
  // Without root, removing the owner's write bit is enough. The bit is given back before
  // reporting, so that TempDir can delete the folder either way.
  if (::geteuid() != 0) {
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::string problems = check();
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    if (!problems.empty()) ADD_FAILURE() << problems;
    return problems.empty() ? 0 : 1;
  }
  // An unprivileged user and group id for the child to switch to.
  constexpr uid_t NOBODY = 65534;
  // Others must be able to read and search the folder to reach the file, but not to write in it.
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The group is changed first, because once the user id is given up the process may no longer
    // change its group. Exit code 2 marks a failed switch.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    std::string problems = check();
    // ADD_FAILURE in a forked child would never reach the parent's results, so problems are
    // printed and the exit code carries the verdict.
    if (!problems.empty()) std::fprintf(stderr, "%s\n", problems.c_str());
    ::_exit(problems.empty() ? 0 : 1);
  }
  int status = 0;
  // A child that did not exit normally, or a failed wait, gives -1, which the caller's
  // EXPECT_EQ(result, 0) counts as failure.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(KeyFile, ReadOnlyFolderIsNeverDamaged) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  auto missing = dir.path() / "missing" / "id.ini";
  std::string old = HEADER + "token=" + TOKEN + "\nsub=office\n";
  write_file(path, old);
  // A file the checking user may not write either: root's own file for the user that
  // root gives way to, a read-only one for anyone else.
  auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
              std::filesystem::perms::others_read;
  // Under root the checking child is not the owner, so the owner may keep write permission and the
  // file still cannot be written by the child.
  if (::geteuid() == 0) mode |= std::filesystem::perms::owner_write;
  std::filesystem::permissions(path, mode);
  int result = run_in_read_only_folder(dir.path(), [&]() -> std::string {
    std::string problems;
    auto note = [&problems](bool ok, const char* what) {
      if (!ok) problems += std::string(what) + "; ";
    };
    Creds creds = load_creds(path);
    note(creds.token == TOKEN, "the token is read");
    creds.sub = "renamed";
    note(!save_creds(creds).ok(), "save_creds reports the refusal");
    auto saved = set_key_line(path, "ports", "80");
    // The refusal must be classified as permission denied and carry the system's error code, not a
    // generic failure.
    note(!saved.ok() && saved.error().kind == ErrorKind::PermissionDenied && saved.error().os_code,
         "set_key_line reports the system's refusal");
    save_punch_settings(path, {"nas"}, "nas");
    note(read_file(path) == old, "the file keeps its text");
    note(temp_files_in(dir.path()).empty(), "no temporary file");
    Creds fresh = load_creds(missing);
    note(is_valid_token(fresh.token), "a fresh identity without a file");
    // Loading a missing path in an unwritable folder gives an in-memory identity only; it does not
    // create the missing parent folder.
    note(!std::filesystem::exists(missing.parent_path()), "nothing created");
    return problems;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file(path), old);
}

// A key file its user may write, in a folder where that user may make no file (one an
// administrator prepared): no temporary file can be made beside it, so every writer
// writes it in place, and a shorter text leaves nothing of the longer one behind.
TEST(KeyFile, WritableFileInAFolderThatMayNotBeWrittenIsWrittenInPlace) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  write_file(path, HEADER + "token=" + TOKEN + "\nsub=office\ninvite=" + std::string(300, 'i') +
                       "\nports=80\n");
  // Write permission for others lets the child that has given up root still write the file itself.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::others_read | std::filesystem::perms::others_write);
  // Left by a start when the folder could still be written: the writers lock it there.
  write_file(dir.path() / "id.ini.lock", "");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  int result = run_in_read_only_folder(dir.path(), [&]() -> std::string {
    std::string problems;
    auto note = [&problems](bool ok, const std::string& what) {
      if (!ok) problems += what + "; ";
    };
    Creds creds = load_creds(path);
    note(creds.token == TOKEN, "the token is read");
    creds.sub = "renamed";
    creds.invite.clear();
    auto saved = save_creds(creds);
    // The Status converts to bool; the error's text goes into the problem report for diagnosis.
    note(saved.ok(), "save_creds: " + (saved ? std::string("ok") : saved.error().display()));
    saved = set_key_line(path, "ports", "81");
    note(saved.ok(), "set_key_line: " + (saved ? std::string("ok") : saved.error().display()));
    save_punch_settings(path, {"nas"}, "nas");
    const std::string text = read_file(path);
    // The invite line of more than 300 bytes is gone and the new text is shorter, so the in-place
    // write must also shorten the file. ports=81 replaces ports=80 where it stood, and the punch
    // and visit lines are added at the end.
    note(text == HEADER + "token=" + TOKEN + "\nsub=renamed\nports=81\npunch=nas\nvisit=nas\n",
         "the file holds every change, and nothing more: " + text);
    struct stat after {};
    // The same inode proves that the file was written in place and not replaced by another file.
    note(::stat(path.c_str(), &after) == 0 && after.st_ino == before.st_ino,
         "the file is the same one");
    note(temp_files_in(dir.path()).empty(), "no temporary file");
    return problems;
  });
  EXPECT_EQ(result, 0);
}

// A key file kept elsewhere through a symbolic link stays there: the link survives
// every write.
TEST(KeyFile, SymbolicLinkIsWrittenThrough) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "synced");
  auto real = dir.path() / "synced" / "id.ini";
  auto link = dir.path() / "id.ini";
  write_file(real, "token=" + TOKEN + "\n");
  // A relative link target is resolved from the link's own folder, so it points at synced/id.ini.
  std::filesystem::create_symlink("synced/id.ini", link);

  ASSERT_TRUE(set_key_line(link, "ports", "80").ok());
  Creds creds = load_creds(link);
  creds.sub = "office";
  EXPECT_TRUE(save_creds(creds).ok());
  // Every writer wrote through the link to its target instead of replacing the link with a plain
  // file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), HEADER + "token=" + TOKEN + "\nsub=office\nports=80\n");
  EXPECT_EQ(temp_files_in(dir.path()), NONE);
  // No temporary file is left in either folder, neither beside the link nor beside its target.
  EXPECT_EQ(temp_files_in(dir.path() / "synced"), NONE);

  // A link whose target is gone: the first load creates the target.
  std::filesystem::remove(real);
  // The link now dangles; loading writes the fresh identity through it, which creates the target
  // file.
  Creds fresh = load_creds(link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), HEADER + "token=" + fresh.token + "\nsub=\n");
}
#else
// Another program holding the key file open (a virus scanner, a backup tool, an
// editor): Windows refuses to rename anything over it. When that program lets others
// write the file, every writer writes it in place instead; when it does not, every
// writer gives up and leaves the file as it is.
TEST(KeyFile, FileHeldByAnotherProgramIsWrittenInPlaceOrLeftAlone) {
  // Each case opens the key file for reading with a different share mode before the writers run.
  // The writers succeed only when the holder allows others to write.
  struct Case {
    const char* name;
    DWORD sharing;
    bool saved;
  } cases[] = {
      {"a reader that lets others write and delete",
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a reader that lets others write", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"a reader that lets others only read", FILE_SHARE_READ, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "id.ini";
    std::string old = HEADER + "token=" + TOKEN + "\nsub=office\n";
    write_file(path, old);
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Creds creds = load_creds(path);
    EXPECT_EQ(creds.token, TOKEN);
    creds.sub = "renamed";
    // Both writers run while the handle is still open; it is closed only afterwards, so that the
    // file can be read for the checks.
    Status renamed = save_creds(creds);
    Status line = set_key_line(path, "ports", "80");
    CloseHandle(held);
    EXPECT_EQ(renamed.ok(), c.saved);
    EXPECT_EQ(line.ok(), c.saved);
    if (c.saved) {
      EXPECT_EQ(read_file(path), HEADER + "token=" + TOKEN + "\nsub=renamed\nports=80\n");
    } else {
      // The failure carries the system's error code, not just a generic refusal.
      EXPECT_NE(line.error().os_code, std::nullopt);
      EXPECT_EQ(read_file(path), old);
    }
    // Whether the write succeeded or failed, no temporary file is left behind.
    EXPECT_EQ(temp_files_in(dir.path()), NONE);
  }
}
#endif

}  // namespace
}  // namespace quillmar
