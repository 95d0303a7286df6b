/*
 * Tests for the file helpers: whole-file reads with their error kinds and system codes, UTF-8
 * checking of text files, and replace_file, which writes a temporary beside the target and renames
 * it over the target. The replace_file tests check that a failure leaves the target as it was and
 * no temporary behind, using others_beside to list anything else in the folder. They also check
 * that the target's mode and owner are kept and that an existing file or link at a temporary name
 * is never written through. Renaming without replacing and the path of this executable are checked
 * last.
 */
#include "base/file_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "async_test.hpp"
#include "base/temp_files.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillmar {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ReadFileBytes, ReadsEveryByte) {
  TempDir dir;
  std::string bytes(200000, '\0');
  // Each byte is the low byte of i*7, so i=37 gives 259 and stores 3. Since 7 is odd, every run of
  // 256 positions holds all 256 byte values, zeros included.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(dir.path() / "f", bytes);
  auto read = read_file_bytes(dir.path() / "f");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value() == bytes);
}

TEST(ReadFileBytes, ErrorsCarryTheSystemCode) {
  TempDir dir;
  auto missing = read_file_bytes(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_NE(missing.error().os_code, std::nullopt);
  // A folder is not readable as a file by either reader.
  EXPECT_FALSE(read_file_bytes(dir.path()).ok());
  EXPECT_FALSE(read_regular_file(dir.path()).ok());
}

TEST(ReadTextFile, RefusesBytesThatAreNotUtf8) {
  TempDir dir;
  // C3 A9 is a complete two-byte UTF-8 sequence. In the bad file a lone E9 lead byte is followed
  // by '\n' instead of continuation bytes, so decoding fails.
  write_file(dir.path() / "ok", "h\xC3\xA9\n");
  write_file(dir.path() / "bad", "h\xE9\n");
  EXPECT_EQ(read_text_file(dir.path() / "ok").value(), "h\xC3\xA9\n");
  auto bad = read_text_file(dir.path() / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

// The names in the folder other than the target's: temporary files left behind.
std::vector<std::string> others_beside(const std::filesystem::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    // The target itself is skipped, so any name collected here is a leftover.
    if (entry.path().filename() != target.filename())
      names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(ReplaceFile, CreatesAndReplacesWholeFiles) {
  TempDir dir;
  auto target = dir.path() / "t.ini";
  ASSERT_TRUE(replace_file(target, "one\n").ok());
  EXPECT_EQ(read_file(target), "one\n");
  // Empty content is still a whole file and replaces the earlier text.
  ASSERT_TRUE(replace_file(target, "").ok());
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(replace_file(target, "two\n").ok());
  EXPECT_EQ(read_file(target), "two\n");
  EXPECT_TRUE(others_beside(target).empty());
}

TEST(ReplaceFile, FailedRenameKeepsTheTargetAndLeavesNoTemp) {
  TempDir dir;
  auto target = dir.path() / "t.ini";
  // The temporary file can be written, but renaming it onto a non-empty folder fails, so this
  // checks the cleanup after that failure.
  std::filesystem::create_directories(target / "inside");  // no file can replace a folder
  EXPECT_FALSE(replace_file(target, "text").ok());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_TRUE(others_beside(target).empty());
}

TEST(ReplaceFile, MissingFolderFailsWithoutLeftovers) {
  TempDir dir;
  auto target = dir.path() / "none" / "t.ini";
  auto written = replace_file(target, "text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::NotFound);
  // replace_file does not make missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

constexpr auto READ_ONLY = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                           std::filesystem::perms::others_read;

// A file the user made read-only is not replaced behind their back, although the
// folder would let a rename do it.
TEST(ReplaceFile, RefusesATargetThatMayNotBeWritten) {
  TempDir dir;
  auto target = dir.path() / "t.ini";
  write_file(target, "kept\n");
  std::filesystem::permissions(target, READ_ONLY);
  auto written = replace_file(target, "new\n");
  // The mode is read before write permission is given back, so the check sees what replace_file
  // left.
  auto mode = std::filesystem::status(target).permissions();
  std::filesystem::permissions(target, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::PermissionDenied);
  EXPECT_NE(written.error().os_code, std::nullopt);
  EXPECT_EQ(read_file(target), "kept\n");
  EXPECT_EQ(mode, READ_ONLY);
  EXPECT_TRUE(others_beside(target).empty());
}

#ifndef _WIN32
std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions();
}

TEST(ReplaceFile, KeepsTheTargetsPermissionsAndGivesNewFilesTheOwnersOnly) {
  using std::filesystem::perms;
  TempDir dir;
  auto target = dir.path() / "t.ini";
  ASSERT_TRUE(replace_file(target, "one\n").ok());
  // A file created by replace_file gets owner read and write only, 0600.
  EXPECT_EQ(mode_of(target), perms::owner_read | perms::owner_write);

  const auto shared_with_group = perms::owner_read | perms::owner_write | perms::group_read;
  std::filesystem::permissions(target, shared_with_group);
  ASSERT_TRUE(replace_file(target, "two\n").ok());
  EXPECT_EQ(read_file(target), "two\n");
  EXPECT_EQ(mode_of(target), shared_with_group);
}

// Root replacing another user's file (a client run with sudo) leaves it that user's,
// as writing it in place would.
TEST(ReplaceFile, KeepsTheTargetsOwner) {
  // Only root may chown a file to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  constexpr uid_t NOBODY = 65534;
  TempDir dir;
  auto target = dir.path() / "t.ini";
  write_file(target, "old\n");
  ASSERT_EQ(::chown(target.c_str(), NOBODY, NOBODY), 0);
  ASSERT_TRUE(replace_file(target, "new\n").ok());
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, NOBODY);
  EXPECT_EQ(info.st_gid, NOBODY);
  EXPECT_EQ(read_file(target), "new\n");
}

// A file already at the temporary name this process would use next (left by an earlier
// process that had this one's id) is never written into: it may be readable by anyone.
// Nor is a link there followed to wherever it points. The writer takes the next name.
TEST(ReplaceFile, NeverWritesIntoAFileOrLinkAtItsTemporaryName) {
  using std::filesystem::perms;
  TempDir dir;
  auto target = dir.path() / "t.ini";
  write_file(target, "old\n");
  std::filesystem::permissions(target, perms::owner_read | perms::owner_write);
  const std::string last = own_temp_path(target).filename().string();
  // The counter is the run of digits after the last '.' that comes at least five characters before
  // the end. For example, a name ending in ".7.tmp" yields 7, so the stale file and the link take
  // counters 8 and 9, the next two names the writer would try.
  const std::uint64_t number = std::stoull(last.substr(last.rfind('.', last.size() - 5) + 1));
  auto stale = temp_path_of(target, current_process_id(), number + 1);
  write_file(stale, "stale copy\n");
  // The stale file is open to everyone, so writing the new content into it would expose that
  // content.
  std::filesystem::permissions(stale, perms::all);
  auto elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "not yours\n");
  std::filesystem::create_symlink(elsewhere,
                                  temp_path_of(target, current_process_id(), number + 2));

  ASSERT_TRUE(replace_file(target, "new\n").ok());
  EXPECT_EQ(read_file(target), "new\n");
  // The target keeps its own 0600 mode, not the stale file's.
  EXPECT_EQ(mode_of(target), perms::owner_read | perms::owner_write);
  EXPECT_EQ(read_file(stale), "stale copy\n");
  EXPECT_EQ(read_file(elsewhere), "not yours\n");
}
#endif

TEST(RenameToNewName, NeverReplaces) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");  // empty: rename() alone would replace it
  EXPECT_FALSE(rename_to_new_name(dir.path() / "a", dir.path() / "b").ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a"));
  // Renaming to a name that is free succeeds.
  ASSERT_TRUE(rename_to_new_name(dir.path() / "a", dir.path() / "c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "c"));
}

TEST(CurrentExecutablePath, NamesThisProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(path.value().is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(path.value()));
  // The name of the test binary contains client_tests.
  EXPECT_NE(path.value().filename().string().find("client_tests"), std::string::npos);
}

}  // namespace
}  // namespace quillmar
