#include "base/file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "async_test.hpp"
#include "base/file_io.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

Result<FileLock> lock_within(const std::filesystem::path& path, std::chrono::milliseconds wait,
                             FileLock::Missing missing = FileLock::Missing::CREATE) {
  return FileLock::acquire(path, missing, Clock::now() + wait);
}

// Each holder has a lock of its own, threads of one process included, so this process
// stands in for another one holding it.
TEST(FileLock, MakesAMissingLockFileAndKeepsEveryOtherHolderOutUntilTheDeadline) {
  TempDir dir;
  const auto path = dir.path() / "id.ini.lock";
  std::optional<Result<FileLock>> first;
  first.emplace(lock_within(path, 5s));
  ASSERT_TRUE(first->ok()) << first->error().display();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  const auto start = Clock::now();
  auto second = lock_within(path, 200ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ErrorKind::TimedOut);
  EXPECT_GE(test::milliseconds_since(start), 200ms);

  first.reset();
  EXPECT_TRUE(lock_within(path, 0ms).ok()) << "given up with its holder";
}

TEST(FileLock, AWaiterGetsTheLockWhenItsHolderLetsGo) {
  TempDir dir;
  const auto path = dir.path() / "id.ini.lock";
  std::optional<Result<FileLock>> held;
  held.emplace(lock_within(path, 5s));
  ASSERT_TRUE(held->ok());
  std::thread release([&held] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  auto waited = lock_within(path, 20s);
  release.join();
  EXPECT_TRUE(waited.ok()) << waited.error().display();
}

TEST(FileLock, AMissingFileIsMadeOnlyWhenAsked) {
  TempDir dir;
  const auto path = dir.path() / "id.ini";
  auto missing = lock_within(path, 0ms, FileLock::Missing::FAIL);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileLock, TellsWhetherItsPathStillNamesTheLockedFile) {
  TempDir dir;
  const auto path = dir.path() / "id.ini";
  test::write_file(path, "token=1\n");
  auto lock = lock_within(path, 5s, FileLock::Missing::FAIL);
  ASSERT_TRUE(lock.ok()) << lock.error().display();
  EXPECT_TRUE(lock.value().still_at(path));

#ifndef _WIN32
  // Windows refuses a rename over a file held open, the lock's own included, and a file
  // removed while open stays until it is closed.
  test::write_file(dir.path() / "new", "token=2\n");
  ASSERT_TRUE(rename_replacing(dir.path() / "new", path).ok());
  EXPECT_FALSE(lock.value().still_at(path)) << "replaced by a rename";
  auto on_the_new_file = lock_within(path, 0ms, FileLock::Missing::FAIL);
  EXPECT_TRUE(on_the_new_file.ok()) << "nobody holds the file that took its place";

  std::filesystem::remove(path);
  EXPECT_FALSE(lock.value().still_at(path)) << "removed";
#endif
}

// Something else than a plain file where the lock file belongs is no lock file: a link
// planted there is never followed (nothing is made where it points, and what it points
// to is not locked), and a folder or a pipe refuses at once.
TEST(FileLock, OnlyAPlainFileAtThePathItselfIsLocked) {
  TempDir dir;
  const auto path = dir.path() / "id.ini.lock";
  std::filesystem::create_directories(path);
  auto folder = lock_within(path, 5s);
  EXPECT_FALSE(folder.ok());
  std::filesystem::remove(path);

#ifndef _WIN32
  std::filesystem::create_directories(dir.path() / "elsewhere");
  const auto pointed_to = dir.path() / "elsewhere" / "made";
  std::filesystem::create_symlink(pointed_to, path);
  auto dangling = lock_within(path, 5s);
  EXPECT_FALSE(dangling.ok());
  EXPECT_FALSE(std::filesystem::exists(pointed_to)) << "a file made where the link points";

  test::write_file(pointed_to, "");
  auto to_a_file = lock_within(path, 5s);
  EXPECT_FALSE(to_a_file.ok());
  EXPECT_TRUE(lock_within(pointed_to, 0ms).ok()) << "the file the link points to was locked";
  std::filesystem::remove(path);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto start = Clock::now();
  auto pipe = lock_within(path, 5s);
  EXPECT_FALSE(pipe.ok());
  EXPECT_LT(test::milliseconds_since(start), 5s) << "opening the pipe waited for a writer";
#endif
}

}  // namespace
}  // namespace quillmar
