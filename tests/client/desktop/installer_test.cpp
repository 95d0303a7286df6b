/*
 * Tests for installing the program into a folder: the source file is copied to the destination
 * name with ".new" added, and that copy is then renamed over the destination. A file or folder
 * already at the destination is refused unless force is set. A successful install prints one line
 * on stdout; a failed one prints nothing. Each test builds the program file in its own temporary
 * folder and runs the install through install_capturing, so the status and the printed text can be
 * checked together.
 */
#include "desktop/installer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "async_test.hpp"
#include "base/environment.hpp"
#include "base/file_io.hpp"

namespace quillmar {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The file name every install must keep; the destination is always the target folder joined with
// it.
constexpr const char* PROGRAM_NAME = "Quillmar.exe";
// The explicit length keeps the NUL bytes in the string, which the plain C-string constructor
// would cut off at; the 5000 'x' make the file big enough that a partial copy would not match it.
const std::string PROGRAM_BYTES =
    std::string("MZ\0\x01 program bytes", 19) + std::string(5000, 'x');

// A small stand-in for the running program, in a folder of its own.
struct Program {
  // Members are initialised in declaration order, so the folder exists before path is built from
  // it and before the constructor writes the file.
  TempDir dir;
  std::filesystem::path path = dir.path() / PROGRAM_NAME;
  Program() { write_file(path, PROGRAM_BYTES); }
};

// One install's result, paired with everything it wrote to stdout.
struct Installed {
  Status status;
  std::string printed;
};

Installed install_capturing(const std::filesystem::path& program,
                            const std::filesystem::path& folder, bool force) {
  // Capture must start before the call and end after it; GetCapturedStdout also ends the capture,
  // so every call leaves stdout as it found it.
  testing::internal::CaptureStdout();
  Status status = install_program_to_dir(program, path_to_utf8(folder), force);
  return {status, testing::internal::GetCapturedStdout()};
}

// Operator += appends to the whole name with no separator and does not swap the extension, so
// "Quillmar.exe" becomes "Quillmar.exe.new", the name of the copy made before the rename.
std::filesystem::path with_new(std::filesystem::path path) {
  path += ".new";
  return path;
}

// A plain install copies the source byte for byte, removes the ".new" copy by renaming it and
// leaves the source file unchanged.
TEST(InstallToDir, CopiesTheProgramUnderItsOwnName) {
  Program program;
  TempDir dir;
  auto installed = install_capturing(program.path, dir.path(), false);
  ASSERT_TRUE(installed.status.ok()) << installed.status.error().structured();
  auto destination = dir.path() / PROGRAM_NAME;
  EXPECT_EQ(installed.printed, "已安装 " + path_to_utf8(destination) + "\n");
  EXPECT_EQ(read_file(destination), PROGRAM_BYTES);
  EXPECT_FALSE(std::filesystem::exists(with_new(destination)));
  EXPECT_EQ(read_file(program.path), PROGRAM_BYTES);
}

// The refusal comes from the existence check and not from a failing system call, so no os_code is
// set, nothing is printed and neither file is touched. The second call shows that force replaces
// the older file.
TEST(InstallToDir, ExistingFileNeedsForce) {
  Program program;
  TempDir dir;
  auto destination = dir.path() / PROGRAM_NAME;
  write_file(destination, "older version");

  auto refused = install_capturing(program.path, dir.path(), false);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(refused.status.error().message,
            path_to_utf8(destination) + " 已存在（要覆盖就加 --force）");
  EXPECT_EQ(refused.status.error().os_code, std::nullopt);
  EXPECT_EQ(refused.printed, "");
  EXPECT_EQ(read_file(destination), "older version");
  EXPECT_FALSE(std::filesystem::exists(with_new(destination)));

  auto forced = install_capturing(program.path, dir.path(), true);
  ASSERT_TRUE(forced.status.ok()) << forced.status.error().structured();
  EXPECT_EQ(forced.printed, "已安装 " + path_to_utf8(destination) + "\n");
  EXPECT_EQ(read_file(destination), PROGRAM_BYTES);
}

// The existence check counts a folder as well as a file.
TEST(InstallToDir, AFolderOfTheSameNameCountsAsExisting) {
  Program program;
  TempDir dir;
  auto destination = dir.path() / PROGRAM_NAME;
  std::filesystem::create_directories(destination / "inside");

  auto refused = install_capturing(program.path, dir.path(), false);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().kind, ErrorKind::AlreadyExists);

  // With force the copy is made, the rename over the folder fails and the copy goes.
  auto forced = install_capturing(program.path, dir.path(), true);
  ASSERT_FALSE(forced.status.ok());
  EXPECT_NE(forced.status.error().os_code, std::nullopt);  // the rename's own error
  EXPECT_EQ(forced.printed, "");
  EXPECT_TRUE(std::filesystem::is_directory(destination / "inside"));
  EXPECT_FALSE(std::filesystem::exists(with_new(destination)));
}

// With the target folder missing, the copy to the ".new" name is what fails. The message starts
// with that name and is followed by the copy error's own text. The folder is not created on the
// way.
TEST(InstallToDir, CopyFailureNamesTheNewFile) {
  Program program;
  TempDir dir;
  auto missing = dir.path() / "no-such-folder";
  auto failed = install_capturing(program.path, missing, false);
  ASSERT_FALSE(failed.status.ok());
  auto temp = with_new(missing / PROGRAM_NAME);
  const std::string head = "copy → " + path_to_utf8(temp) + " 失败：";
  EXPECT_TRUE(failed.status.error().message.starts_with(head)) << failed.status.error().message;
  EXPECT_GT(failed.status.error().message.size(), head.size());  // the copy error's text
  EXPECT_EQ(failed.status.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(failed.status.error().os_code, std::nullopt);
  EXPECT_EQ(failed.printed, "");
  EXPECT_FALSE(std::filesystem::exists(missing));  // the folder is not created
}

// A missing source file is reported through the same copy failure and kind as a missing target
// folder.
TEST(InstallToDir, MissingProgramFailsAsTheCopyReportsIt) {
  TempDir dir;
  auto failed = install_capturing(dir.path() / "gone" / PROGRAM_NAME, dir.path(), false);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(failed.status.error().message.starts_with("copy → "))
      << failed.status.error().message;
}

TEST(InstallToDir, ProgramPathWithoutFileNameIsInvalidInput) {
  TempDir dir;
  // Joining an empty part leaves a trailing separator, so filename() is empty and no destination
  // name can be formed.
  std::filesystem::path no_name = dir.path() / "";  // ends with a separator
  auto failed = install_capturing(no_name, dir.path(), false);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(failed.status.error().message, path_to_utf8(no_name) + " 没有文件名，装不了");
}

// A ".new" file left behind is overwritten even without force; force only concerns the destination
// name itself.
TEST(InstallToDir, ReplacesALeftOverNewFile) {
  Program program;
  TempDir dir;
  write_file(with_new(dir.path() / PROGRAM_NAME), "left over");
  auto installed = install_capturing(program.path, dir.path(), false);
  ASSERT_TRUE(installed.status.ok()) << installed.status.error().structured();
  EXPECT_EQ(read_file(dir.path() / PROGRAM_NAME), PROGRAM_BYTES);
  EXPECT_FALSE(std::filesystem::exists(with_new(dir.path() / PROGRAM_NAME)));
}

// The real entry point copies the running executable, which stays runnable.
TEST(InstallToDir, InstallsTheRunningProgram) {
  // Looked up here only to learn the name and size that install_to_dir must reproduce.
  auto self = current_executable_path();
  ASSERT_TRUE(self.ok());
  TempDir dir;
  testing::internal::CaptureStdout();
  // install_to_dir takes only the folder and force, and copies the running executable itself.
  Status status = install_to_dir(path_to_utf8(dir.path()), false);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error().structured();
  auto destination = dir.path() / self.value().filename();
  EXPECT_EQ(printed, "已安装 " + path_to_utf8(destination) + "\n");
  // Sizes are compared because the executable is too large to read and compare in a test.
  EXPECT_EQ(std::filesystem::file_size(destination), std::filesystem::file_size(self.value()));
#ifndef _WIN32
  // Outside Windows, the copy must keep the owner's execute bit so that it can still be run.
  auto permissions = std::filesystem::status(destination).permissions();
  EXPECT_NE(permissions & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
#endif
}

}  // namespace
}  // namespace quillmar
