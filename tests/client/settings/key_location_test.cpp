/*
 * Tests how locate_key_file picks the id.ini path, and when it moves or copies an older
 * tunnel-client folder into the Quillmar folder. It also covers migrate_key_dir when that move
 * fails. Most tests build an AppData, which points APPDATA at a fresh temporary folder and unsets
 * TUNNEL_KEY_DIR. They then capture standard output around the call, so a migration notice is
 * compared byte for byte with migration_line. Cases cover the override variable, an empty start,
 * moving a whole folder, copying into an existing folder, precedence of the new file, entries
 * named id.ini that are folders, failed moves, and the fallback base when APPDATA is unset.
 */
#include "settings/key_location.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "async_test.hpp"
#include "base/environment.hpp"
#include "scoped_env.hpp"

namespace quillmar {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

std::string migration_line(const std::filesystem::path& old_dir,
                           const std::filesystem::path& new_file) {
  // The exact notice expected on standard output after a migration; both paths pass through
  // path_to_utf8, so the comparison matches what the program prints.
  return "client: 已把旧配置 " + path_to_utf8(old_dir) + " 迁移到 " + path_to_utf8(new_file) + "\n";
}

struct Located {
  std::filesystem::path path;
  std::string printed;  // standard output
};

// Captures everything printed during locate_key_file, so a test can assert both the chosen path
// and whether a migration notice appeared; an empty printed string means no migration was
// reported.
Located locate_capturing() {
  testing::internal::CaptureStdout();
  auto path = locate_key_file();
  return {path, testing::internal::GetCapturedStdout()};
}

// The environment of one test: APPDATA at a fresh folder, no TUNNEL_KEY_DIR.
struct AppData {
  // Members initialise in declaration order, so dir exists before appdata reads its path, and each
  // ScopedEnv restores its variable when the struct goes out of scope.
  TempDir dir;
  ScopedEnv appdata{"APPDATA", path_to_utf8(dir.path())};
  // nullopt unsets the variable, so a TUNNEL_KEY_DIR from the outer environment cannot override
  // the APPDATA-based location.
  ScopedEnv key_dir{"TUNNEL_KEY_DIR", std::nullopt};
  std::filesystem::path old_dir = dir.path() / "tunnel-client";
  std::filesystem::path new_dir = dir.path() / "Quillmar";
};

TEST(LocateKeyFile, TunnelKeyDirWinsAndMovesNothing) {
  AppData env;
  std::filesystem::create_directories(env.old_dir);
  write_file(env.old_dir / "id.ini", "token=old\n");
  TempDir chosen;
  // Declared after env, so this value wins for the rest of the test and is undone first, in
  // reverse order of construction.
  ScopedEnv key_dir("TUNNEL_KEY_DIR", path_to_utf8(chosen.path()));
  auto located = locate_capturing();
  EXPECT_EQ(located.path, chosen.path() / "id.ini");
  EXPECT_EQ(located.printed, "");
  // The old file stays and no Quillmar folder appears: with the override set, migration is skipped
  // entirely.
  EXPECT_TRUE(std::filesystem::exists(env.old_dir / "id.ini"));
  EXPECT_FALSE(std::filesystem::exists(env.new_dir));
}

TEST(LocateKeyFile, EmptyTunnelKeyDirMeansTheWorkingFolder) {
  AppData env;
  ScopedEnv key_dir("TUNNEL_KEY_DIR", "");
  // An empty value yields the bare relative path "id.ini", which resolves against the working
  // folder.
  EXPECT_EQ(locate_key_file(), std::filesystem::path("id.ini"));
}

TEST(LocateKeyFile, NothingThereGivesTheNewFileAndCreatesNothing) {
  AppData env;
  auto located = locate_capturing();
  EXPECT_EQ(located.path, env.new_dir / "id.ini");
  EXPECT_EQ(located.printed, "");
  // Locating only computes the path; nothing is created until something writes the key.
  EXPECT_FALSE(std::filesystem::exists(env.new_dir));
}

TEST(LocateKeyFile, MovesTheOlderFolderWithEverythingInIt) {
  AppData env;
  std::filesystem::create_directories(env.old_dir / "sub");
  write_file(env.old_dir / "id.ini", "token=old\n");
  write_file(env.old_dir / "sub" / "other.txt", "x");
  auto located = locate_capturing();
  EXPECT_EQ(located.path, env.new_dir / "id.ini");
  // With no new folder present, the whole old folder is renamed, so the subfolder moves too and
  // the old folder is gone afterwards.
  EXPECT_EQ(located.printed, migration_line(env.old_dir, env.new_dir / "id.ini"));
  EXPECT_EQ(read_file(env.new_dir / "id.ini"), "token=old\n");
  EXPECT_EQ(read_file(env.new_dir / "sub" / "other.txt"), "x");
  EXPECT_FALSE(std::filesystem::exists(env.old_dir));
}

TEST(LocateKeyFile, CopiesIntoAnExistingNewFolder) {
  AppData env;
  std::filesystem::create_directories(env.old_dir);
  std::filesystem::create_directories(env.new_dir);
  write_file(env.old_dir / "id.ini", "token=old\n");
  write_file(env.new_dir / "shell.ini", "offer_done=1\n");
  auto located = locate_capturing();
  EXPECT_EQ(located.path, env.new_dir / "id.ini");
  EXPECT_EQ(located.printed, migration_line(env.old_dir, env.new_dir / "id.ini"));
  EXPECT_EQ(read_file(env.new_dir / "id.ini"), "token=old\n");
  // With the new folder already present, only id.ini is copied: the old file stays, shell.ini is
  // untouched, and temp_files_in confirms that no temporary file from the copy is left behind.
  EXPECT_EQ(read_file(env.old_dir / "id.ini"), "token=old\n");
  EXPECT_EQ(read_file(env.new_dir / "shell.ini"), "offer_done=1\n");
  EXPECT_EQ(test::temp_files_in(env.new_dir), std::vector<std::string>{});
}

TEST(LocateKeyFile, BothFilesPresentUsesTheNewOne) {
  AppData env;
  std::filesystem::create_directories(env.old_dir);
  std::filesystem::create_directories(env.new_dir);
  write_file(env.old_dir / "id.ini", "token=old\n");
  write_file(env.new_dir / "id.ini", "token=new\n");
  auto located = locate_capturing();
  EXPECT_EQ(located.path, env.new_dir / "id.ini");
  // An existing new id.ini wins, so nothing is printed and neither file's content changes.
  EXPECT_EQ(located.printed, "");
  EXPECT_EQ(read_file(env.new_dir / "id.ini"), "token=new\n");
  EXPECT_EQ(read_file(env.old_dir / "id.ini"), "token=old\n");
}

TEST(LocateKeyFile, AFolderNamedIdIniCountsAsTheNewFile) {
  AppData env;
  std::filesystem::create_directories(env.old_dir);
  // On the new side, any entry named id.ini blocks migration, even a directory.
  std::filesystem::create_directories(env.new_dir / "id.ini");
  write_file(env.old_dir / "id.ini", "token=old\n");
  auto located = locate_capturing();
  EXPECT_EQ(located.path, env.new_dir / "id.ini");
  EXPECT_EQ(located.printed, "");
}

TEST(LocateKeyFile, AnOldFolderWithoutFileMovesNothing) {
  AppData env;
  std::filesystem::create_directories(env.old_dir / "id.ini");  // a folder, not a file
  auto located = locate_capturing();
  EXPECT_EQ(located.path, env.new_dir / "id.ini");
  EXPECT_EQ(located.printed, "");
  // On the old side, a directory named id.ini triggers no move and is left where it is.
  EXPECT_TRUE(std::filesystem::is_directory(env.old_dir / "id.ini"));
}

TEST(MigrateKeyDir, FailedRenameKeepsUsingTheOldFileSilently) {
  TempDir dir;
  auto old_dir = dir.path() / "tunnel-client";
  // The new folder's parent does not exist, so renaming old_dir into it fails.
  auto new_dir = dir.path() / "missing-parent" / "Quillmar";  // the rename cannot succeed
  std::filesystem::create_directories(old_dir);
  write_file(old_dir / "id.ini", "token=old\n");
  testing::internal::CaptureStdout();
  // The new folder comes first and the old folder second; on failure the result is the old file's
  // path, and no notice is printed.
  auto path = migrate_key_dir(new_dir, old_dir);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(path, old_dir / "id.ini");
  EXPECT_EQ(read_file(old_dir / "id.ini"), "token=old\n");
}

TEST(MigrateKeyDir, FailedCopyKeepsUsingTheOldFileSilently) {
  TempDir dir;
  auto old_dir = dir.path() / "tunnel-client";
  auto new_dir = dir.path() / "Quillmar";
  std::filesystem::create_directories(old_dir);
  write_file(old_dir / "id.ini", "token=old\n");
  // A regular file sits where the new folder should be, so nothing can be copied into it.
  write_file(new_dir, "a file where the folder should be");
  testing::internal::CaptureStdout();
  auto path = migrate_key_dir(new_dir, old_dir);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(path, old_dir / "id.ini");
}

TEST(SettingsBaseDir, WithoutAppDataFallsBack) {
  TempDir temp;
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv key_dir("TUNNEL_KEY_DIR", std::nullopt);
#ifdef _WIN32
  ScopedEnv tmp("TMP", path_to_utf8(temp.path()));
  ScopedEnv temp_var("TEMP", path_to_utf8(temp.path()));
  // Both sides go through weakly_canonical, so differing spellings of the same temporary folder
  // still compare equal.
  EXPECT_EQ(std::filesystem::weakly_canonical(locate_key_file()),
            std::filesystem::weakly_canonical(temp.path() / "Quillmar" / "id.ini"));
#else
  // A tunnel identity in the temporary folder would be gone after a reboot: the user's
  // configuration folder comes first.
  ScopedEnv tmpdir("TMPDIR", path_to_utf8(temp.path()));
  {
    // An absolute XDG_CONFIG_HOME is used directly as the base.
    ScopedEnv config("XDG_CONFIG_HOME", path_to_utf8(temp.path() / "config"));
    EXPECT_EQ(locate_key_file(), temp.path() / "config" / "Quillmar" / "id.ini");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    ScopedEnv home("HOME", path_to_utf8(temp.path() / "home"));
    // A relative XDG_CONFIG_HOME is ignored, and HOME/.config becomes the base.
    EXPECT_EQ(locate_key_file(), temp.path() / "home" / ".config" / "Quillmar" / "id.ini");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // With neither variable set, the base falls back to the temporary folder named by TMPDIR.
    EXPECT_EQ(locate_key_file(), temp.path() / "Quillmar" / "id.ini");
  }
#endif
}

TEST(SettingsBaseDir, MigrationIsRelativeToTheFallbackFolder) {
  TempDir temp;
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv key_dir("TUNNEL_KEY_DIR", std::nullopt);
#ifdef _WIN32
  ScopedEnv tmp("TMP", path_to_utf8(temp.path()));
  ScopedEnv temp_var("TEMP", path_to_utf8(temp.path()));
  // The expected base is whatever temp_directory_path reports with TMP and TEMP pointed at temp,
  // which is the same lookup the fallback relies on.
  auto base = std::filesystem::temp_directory_path();
#else
  ScopedEnv config("XDG_CONFIG_HOME", path_to_utf8(temp.path()));
  auto base = temp.path();
#endif
  // The old tunnel-client folder is looked up under the same fallback base as the new one, so
  // migration still happens without APPDATA.
  std::filesystem::create_directories(base / "tunnel-client");
  write_file(base / "tunnel-client" / "id.ini", "token=old\n");
  auto located = locate_capturing();
  EXPECT_EQ(located.path, base / "Quillmar" / "id.ini");
  EXPECT_EQ(read_file(base / "Quillmar" / "id.ini"), "token=old\n");
  EXPECT_EQ(located.printed, migration_line(base / "tunnel-client", base / "Quillmar" / "id.ini"));
}

}  // namespace
}  // namespace quillmar
