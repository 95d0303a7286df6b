/*
 * Tests for the shell settings file: where shell_ini_path puts it, how shell_ini_flag reads a key,
 * how lines_except_key drops a key's lines, and how set_shell_ini_flag rewrites the file. ShellEnv
 * points APPDATA at a fresh temporary folder, so every test starts with no settings file at all.
 */
#include "desktop/shell_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "async_test.hpp"
#include "base/environment.hpp"
#include "scoped_env.hpp"

namespace quillmar {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Members are built in order: the folder, then APPDATA pointing at it, then the file path derived
// from it.
struct ShellEnv {
  TempDir dir;
  ScopedEnv appdata{"APPDATA", path_to_utf8(dir.path())};
  std::filesystem::path file = dir.path() / "Quillmar" / "shell.ini";

  // A fresh temporary folder has no Quillmar subfolder, so it is made before the file is written.
  void write(const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, content);
  }
};

// A key folder set elsewhere must not move the settings; APPDATA alone decides where they go.
TEST(ShellIniPath, LivesUnderAppDataWhateverTheKeyFolder) {
  ShellEnv env;
  TempDir other;
  ScopedEnv key_dir("TUNNEL_KEY_DIR", path_to_utf8(other.path()));
  EXPECT_EQ(shell_ini_path(), env.file);
}

#ifndef _WIN32
// Without APPDATA the settings stay in the user's configuration folder, beside the key
// file, rather than in the temporary folder that a reboot empties.
TEST(ShellIniPath, WithoutAppDataFollowsTheKeyFileFolder) {
  // Each block lets its variables go before the next begins. The fallbacks are checked in turn:
  // XDG_CONFIG_HOME first, then HOME/.config, and TMPDIR only when both are unset.
  TempDir dir;
  ScopedEnv appdata("APPDATA", std::nullopt);
  {
    ScopedEnv config("XDG_CONFIG_HOME", path_to_utf8(dir.path() / "config"));
    EXPECT_EQ(shell_ini_path(), dir.path() / "config" / "Quillmar" / "shell.ini");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", path_to_utf8(dir.path() / "home"));
    EXPECT_EQ(shell_ini_path(), dir.path() / "home" / ".config" / "Quillmar" / "shell.ini");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // The folder is created so that TMPDIR names a directory that really exists.
    std::filesystem::create_directories(dir.path() / "tmp");
    ScopedEnv tmpdir("TMPDIR", path_to_utf8(dir.path() / "tmp"));
    EXPECT_EQ(shell_ini_path(), dir.path() / "tmp" / "Quillmar" / "shell.ini");
  }
}
#else
TEST(ShellIniPath, WithoutAppDataUsesTheTemporaryFolder) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv tmp("TMP", path_to_utf8(dir.path()));
  ScopedEnv temp("TEMP", path_to_utf8(dir.path()));
  // Both sides are made canonical, so the same folder written two different ways still compares
  // equal.
  EXPECT_EQ(std::filesystem::weakly_canonical(shell_ini_path()),
            std::filesystem::weakly_canonical(dir.path() / "Quillmar" / "shell.ini"));
}
#endif

TEST(ShellIniFlag, AcceptsTrueYesAndOneExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool expected;
  };
  // The value must be exactly true, yes or 1 and is case sensitive; blanks around the key and
  // value are trimmed. A 0 on an earlier line does not hide a yes on a later one, and CR line ends
  // are accepted. The key must match whole, not as a prefix. One byte that is not UTF-8 makes the
  // whole file read as false.
  const Case cases[] = {
      {"missing file", std::nullopt, false},
      {"yes with blanks around the equals sign", " offer_done = yes \n", true},
      {"true", "offer_done=true\n", true},
      {"1", "offer_done=1", true},
      {"TRUE in capitals", "offer_done=TRUE\n", false},
      {"0", "offer_done=0\n", false},
      {"on", "offer_done=on\n", false},
      {"a later line of the key can still say true", "offer_done=0\noffer_done=yes\n", true},
      {"no equals sign", "offer_done\n", false},
      {"another key", "offer_done_x=1\ndesktop_shortcut=1\n", false},
      {"CRLF line ends", "a=b\r\noffer_done=1\r\n", true},
      {"not UTF-8", "offer_done=1\n\xFF\n", false},
  };
  // Each case gets a fresh folder, so no file from an earlier case is seen; the missing-file case
  // writes nothing.
  for (const auto& c : cases) {
    ShellEnv env;
    if (c.content) env.write(*c.content);
    EXPECT_EQ(shell_ini_flag("offer_done"), c.expected) << c.name;
  }
}

TEST(LinesExceptKey, DropsOnlyTheKeysLines) {
  // Lines are split on LF and the CR is stripped. Only lines whose trimmed key equals the given
  // key are dropped, so " desktop_shortcut = 1" goes. Lines without '=', empty lines and lines
  // naming the key only as a value all stay.
  EXPECT_EQ(
      lines_except_key("a=1\r\n desktop_shortcut = 1\r\nno equals\r\n\r\nx=desktop_shortcut\n",
                       "desktop_shortcut"),
      (std::vector<std::string>{"a=1", "no equals", "", "x=desktop_shortcut"}));
  // Empty text yields no lines at all, rather than one empty line.
  EXPECT_EQ(lines_except_key("", "a"), std::vector<std::string>{});
  // A final line without a line break is still kept.
  EXPECT_EQ(lines_except_key("a=1\nb", "a"), std::vector<std::string>{"b"});
}

TEST(SetShellIniFlag, RewritesWithTheKeyLast) {
  ShellEnv env;
  env.write("a=1\r\ndesktop_shortcut=1\r\nno equals sign\r\n");
  ASSERT_TRUE(set_shell_ini_flag("desktop_shortcut", false).ok());
  // The lines of other keys keep their order but end in LF only; the key's line goes last, written
  // as 0 or 1.
  EXPECT_EQ(read_file(env.file), "a=1\nno equals sign\ndesktop_shortcut=0\n");
  EXPECT_FALSE(shell_ini_flag("desktop_shortcut"));
  ASSERT_TRUE(set_shell_ini_flag("offer_done", true).ok());
  EXPECT_EQ(read_file(env.file), "a=1\nno equals sign\ndesktop_shortcut=0\noffer_done=1\n");
  EXPECT_TRUE(shell_ini_flag("offer_done"));
  // The write leaves no temporary file behind next to the settings file.
  EXPECT_EQ(test::temp_files_in(env.file.parent_path()), std::vector<std::string>{});
}

TEST(SetShellIniFlag, CreatesTheFolderAndFile) {
  ShellEnv env;
  ASSERT_FALSE(std::filesystem::exists(env.file.parent_path()));
  ASSERT_TRUE(set_shell_ini_flag("offer_done", true).ok());
  EXPECT_EQ(read_file(env.file), "offer_done=1\n");
}

// A file the user made read-only is not replaced: the error comes back, the file keeps
// its bytes and no temporary file stays behind.
TEST(SetShellIniFlag, FailedWriteIsReportedAndLeavesTheFileWhole) {
  ShellEnv env;
  env.write("offer_done=1\n");
  const auto writable = std::filesystem::status(env.file).permissions();
  std::filesystem::permissions(env.file, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
  auto written = set_shell_ini_flag("desktop_shortcut", true);
  // Permissions are restored before any ASSERT, because an ASSERT that fails returns at once and
  // the temporary folder could then not be cleaned up.
  std::filesystem::permissions(env.file, writable);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(read_file(env.file), "offer_done=1\n");
  EXPECT_EQ(test::temp_files_in(env.file.parent_path()), std::vector<std::string>{});
}

// The rename is the last step: when it fails, the error comes back and the writer's
// temporary file goes with it; the next write succeeds.
TEST(SetShellIniFlag, FailedRenameIsReportedAndLeavesNoTemporaryFile) {
  ShellEnv env;
  // A folder, not empty, at the file's own path makes the final rename fail; reading that path
  // then gives false.
  std::filesystem::create_directories(env.file / "blocker");  // no file can replace a folder
  EXPECT_FALSE(set_shell_ini_flag("offer_done", true).ok());
  EXPECT_FALSE(shell_ini_flag("offer_done"));
  EXPECT_EQ(test::temp_files_in(env.file.parent_path()), std::vector<std::string>{});

  // Once the folder is gone, the next write starts from an empty file, so earlier failures leave
  // nothing behind.
  std::filesystem::remove_all(env.file);
  ASSERT_TRUE(set_shell_ini_flag("desktop_shortcut", true).ok());
  EXPECT_EQ(read_file(env.file), "desktop_shortcut=1\n");
  EXPECT_EQ(test::temp_files_in(env.file.parent_path()), std::vector<std::string>{});
}

TEST(SetShellIniFlag, FolderThatCannotBeMadeIsReported) {
  TempDir dir;
  // A plain file named like the settings folder means the folder cannot be created, so the write
  // must fail.
  write_file(dir.path() / "Quillmar", "a file where the folder should be");
  ScopedEnv appdata("APPDATA", path_to_utf8(dir.path()));
  EXPECT_FALSE(set_shell_ini_flag("offer_done", true).ok());
  EXPECT_FALSE(shell_ini_flag("offer_done"));
}

}  // namespace
}  // namespace quillmar
