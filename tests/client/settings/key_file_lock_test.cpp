// The key file's lock as the writers meet it: a holder that never lets go makes every
// save fail after the bound with its usual message, a link or a folder in place of the
// lock file makes the key file itself the lock, and a thread never waits twice.
#include "settings/key_file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "async_test.hpp"
#include "settings/key_file.hpp"
#include "settings/key_file_writers.hpp"
#include "settings/saved_settings.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include "forked_process.hpp"
#endif

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string TOKEN = "0123456789abcdef0123456789abcdef";
const std::string KEY_TEXT =
    std::string(KEY_FILE_HEADER) + "\ntoken=" + TOKEN + "\nsub=kite\nports=80\n";
constexpr const char* BUSY = "key 文件正被其他程序锁定，等待超时";

// A thread that holds the key file's lock until it is told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& key_path)
      : thread_([this, key_path] {
          KeyFileLock lock(key_path);
          held_.set_value(lock.held());
          released_.get_future().wait();
        }) {
    held = held_.get_future().get();
  }
  ~LockHolder() {
    released_.set_value();
    thread_.join();
  }
  bool held = false;

 private:
  std::promise<bool> held_;
  std::promise<void> released_;
  std::thread thread_;
};

TEST(KeyFileLock, AHolderThatNeverLetsGoFailsEverySaveAfterTheBound) {
  TempDir dir;
  const auto path = dir.path() / "id.ini";
  write_file(path, KEY_TEXT);
  LockHolder holder(path);
  ASSERT_TRUE(holder.held);

  constexpr auto WAIT = 200ms;
  auto bounded = [&](auto operation) {
    KeyFileDeadline in_force(Clock::now() + WAIT);
    const auto start = Clock::now();
    auto result = operation();
    EXPECT_GE(test::milliseconds_since(start), WAIT);
    EXPECT_LT(test::milliseconds_since(start), 10s);
    return result;
  };
  Status line = bounded([&] { return set_key_line(path, "invite", "CODE"); });
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(line.error().display(), BUSY);

  testing::internal::CaptureStderr();
  bounded([&] {
    save_ports(path, {81});
    return 0;
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("client: 保存端口映射失败: ") + BUSY + "\n");

  UpdatedCreds renamed = bounded([&] {
    return update_creds(path, [](Creds& creds) {
      creds.sub = "other";
      return true;
    });
  });
  EXPECT_EQ(renamed.creds.token, TOKEN) << "read as it stands";
  ASSERT_FALSE(renamed.saved.ok());
  EXPECT_EQ(renamed.saved.error().display(), BUSY);

  // Readers that cannot have the lock read the file as it stands.
  EXPECT_EQ(bounded([&] { return load_saved_ports(path); }), std::vector<std::uint16_t>{80});
  EXPECT_EQ(read_file(path), KEY_TEXT);
  EXPECT_EQ(test::temp_files_in(dir.path()), std::vector<std::string>{});
}

// Taken before a SharedState lock, the key file's lock makes the writer called under
// that lock hold it at once; a try that did not get it makes the writer fail at once.
TEST(KeyFileLock, AThreadNeverWaitsForItTwice) {
  TempDir dir;
  const auto path = dir.path() / "id.ini";
  write_file(path, KEY_TEXT);
  {
    KeyFileLock outer(path);
    ASSERT_TRUE(outer.held());
    const auto start = Clock::now();
    KeyFileLock inner(path);
    EXPECT_TRUE(inner.held());
    EXPECT_EQ(inner.locks_the_key_file(), outer.locks_the_key_file());
    EXPECT_TRUE(set_key_line(path, "ports", "81").ok());
    EXPECT_LT(test::milliseconds_since(start), KEY_FILE_LOCK_WAIT);
  }
  EXPECT_EQ(saved_line_value(read_file(path), "ports"), "81");

  LockHolder holder(path);
  std::optional<KeyFileLock> outer;
  {
    KeyFileDeadline in_force(Clock::now() + 100ms);
    outer.emplace(path);
  }
  ASSERT_FALSE(outer->held());
  const auto start = Clock::now();
  Status saved = set_key_line(path, "ports", "82");  // with no deadline of its own in force
  EXPECT_LT(test::milliseconds_since(start), KEY_FILE_LOCK_WAIT);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), BUSY);
}

#ifndef _WIN32
// A folder the user may not write, a link planted in place of the lock file, or a
// folder there: no lock file can be had, so the key file itself is the lock. It is
// written in place (it stays the locked file), a link is never followed, and a holder
// in another process keeps every writer out.
TEST(KeyFileLock, WithoutALockFileTheKeyFileItselfIsTheLock) {
  struct Case {
    const char* name;
    bool folder_may_not_be_written;
    bool link_in_place;
    bool folder_in_place;
  } cases[] = {
      {"a folder that may not be written", true, false, false},
      {"a link in place of the lock file", false, true, false},
      {"a folder in place of the lock file", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "id.ini";
    const auto lock_file = dir.path() / "id.ini.lock";
    const auto pointed_to = dir.path() / "planted";
    write_file(path, KEY_TEXT);
    ::chmod(path.c_str(), 0666);  // the unprivileged writers' too
    if (c.link_in_place) std::filesystem::create_symlink(pointed_to, lock_file);
    if (c.folder_in_place) std::filesystem::create_directories(lock_file);
    ::chmod(dir.path().c_str(), c.folder_may_not_be_written ? 0555 : 0777);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // A holder in another process: the saves of this one wait, then fail.
    const auto held_marker =
        std::filesystem::temp_directory_path() / ("quillmar-held-" + std::to_string(::getpid()));
    std::filesystem::remove(held_marker);
    std::optional<test::ForkedProcess> holder;
    holder.emplace(test::ForkedProcess::User::UNPRIVILEGED, [&] {
      KeyFileLock lock(path);
      if (!lock.held() || !lock.locks_the_key_file()) return 1;
      write_file(held_marker, "");
      ::pause();
      return 0;
    });
    const auto deadline = Clock::now() + 20s;
    while (!std::filesystem::exists(held_marker) && Clock::now() < deadline) {
      ASSERT_EQ(holder->wait_exit(0ms), std::nullopt) << "the holder did not get the lock";
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(held_marker));

    test::ForkedProcess writer(test::ForkedProcess::User::UNPRIVILEGED, [&] {
      KeyFileDeadline in_force(Clock::now() + 100ms);
      Status saved = set_key_line(path, "ports", "81");
      return !saved.ok() && saved.error().display() == BUSY ? 0 : 1;
    });
    EXPECT_EQ(writer.wait_exit(20s), 0) << "a save went past the holder";
    holder.reset();
    std::filesystem::remove(held_marker);

    test::ForkedProcess saver(test::ForkedProcess::User::UNPRIVILEGED, [&] {
      UpdatedCreds renamed = update_creds(path, [](Creds& creds) {
        creds.sub = "renamed";
        return true;
      });
      return renamed.saved.ok() && set_key_line(path, "ports", "82").ok() ? 0 : 1;
    });
    EXPECT_EQ(saver.wait_exit(20s), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(read_file(path),
              std::string(KEY_FILE_HEADER) + "\ntoken=" + TOKEN + "\nsub=renamed\nports=82\n");
    EXPECT_FALSE(std::filesystem::exists(pointed_to));
    EXPECT_EQ(std::filesystem::is_directory(lock_file), c.folder_in_place);
    ::chmod(dir.path().c_str(), 0700);
  }
}
#endif

}  // namespace
}  // namespace quillmar
