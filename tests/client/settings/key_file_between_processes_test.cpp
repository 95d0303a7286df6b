// Two instances of the program that share one key folder (each on its own console port)
// write the key file at the same time: this test program and a second copy of itself,
// started as the other writer. Neither may lose a save or a line of the other, none may
// be refused (on Windows a reader that keeps the file open refuses renames over it), a
// reader from outside must find the whole file at every moment, and a start of a third
// instance must leave a running writer's temporary files alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async_test.hpp"
#include "base/environment.hpp"
#include "base/file_io.hpp"
#include "base/temp_files.hpp"
#include "child_process.hpp"
#include "settings/key_file.hpp"
#include "settings/key_file_writers.hpp"
#include "settings/saved_settings.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include "forked_process.hpp"
#endif

namespace quillmar {
namespace {

using test::TempDir;

// Set in the second copy: the key folder it writes into.
constexpr const char* WRITER_FOLDER_VAR = "QUILLMAR_TEST_KEY_WRITER_FOLDER";
constexpr const char* STARTED = "writer started";
constexpr const char* STOP_FILE = "stop";
constexpr int LEAST_SAVES = 100;  // by each writer, with the other one at work
#ifdef _WIN32
constexpr bool READS_ARE_WHOLE = false;
#else
constexpr bool READS_ARE_WHOLE = true;
#endif
constexpr auto WAIT = std::chrono::seconds(60);
const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// What one writer found wrong, or nothing.
class Problems {
 public:
  void add(const std::string& problem) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) first_ = problem;
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string first() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

// One save of a line of the writer's own, one of the device name through the credential
// writer, and one load, which must find the device's token. Returns the rounds done.
int write_rounds(const std::filesystem::path& key_path, const std::string& key,
                 const std::function<bool(int)>& go_on, Problems& problems) {
  int round = 0;
  for (; go_on(round); ++round) {
    auto saved = set_key_line(key_path, key, std::to_string(round));
    if (!saved) problems.add(key + " was refused: " + saved.error().display());
    auto updated = update_creds(key_path, [&](Creds& creds) {
      creds.sub = key + "-" + std::to_string(round);
      return true;
    });
    if (!updated.saved)
      problems.add(key + ": the name was refused: " + updated.saved.error().display());
    if (updated.creds.token != TOKEN)
      problems.add(key + " loaded another token: " + updated.creds.token);
  }
  return round;
}

// The second copy: writes until the first one leaves the stop file, then says how far
// it got.
void run_as_other_writer(const std::filesystem::path& folder) {
  const auto key_path = folder / "id.ini";
  std::printf("%s\n", STARTED);
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  Problems problems;
  int rounds = write_rounds(
      key_path, "other",
      [&](int) {
        return !std::filesystem::exists(folder / STOP_FILE) &&
               std::chrono::steady_clock::now() < deadline;
      },
      problems);
  EXPECT_EQ(problems.count(), 0) << problems.first();
  std::printf("rounds=%d\n", rounds);
  std::fflush(stdout);
}

// Read under the key file's lock, as the writers read it.
std::optional<int> saved_number(const std::filesystem::path& key_path, std::string_view key) {
  KeyFileLock lock(key_path);
  auto text = read_key_text(key_path);
  if (!text) return std::nullopt;
  auto value = saved_line_value(text.value(), key);
  if (!value) return std::nullopt;
  return std::stoi(*value);
}

TEST(KeyFileBetweenProcesses, NoSaveIsLostAndTheFileIsAlwaysWhole) {
  if (auto folder = env_var(WRITER_FOLDER_VAR)) return run_as_other_writer(path_from_utf8(*folder));

  TempDir dir;
  const auto key_path = dir.path() / "id.ini";
  test::write_file(key_path, std::string(KEY_FILE_HEADER) + "\ntoken=" + TOKEN + "\nsub=start\n");
  auto self = current_executable_path();
  ASSERT_TRUE(self.ok()) << self.error().display();
  test::ChildProcess other(
      {self.value(),
       {"--gtest_filter=KeyFileBetweenProcesses.*"},
       {{WRITER_FOLDER_VAR, path_to_utf8(dir.path())}},
       {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT", "GTEST_FILTER"},
       {}});
  ASSERT_TRUE(other.wait_for_out(STARTED, WAIT)) << other.describe();

  // An outside reader that keeps opening the file, without the writers' lock: the file
  // is there at every moment, with its credential, and whole. On Windows it refuses the
  // writers' renames while it has the file open, so they write in place, and it may
  // then find a write half done: the credential's lines, the same bytes before and
  // after, are never touched.
  std::atomic<bool> done{false};
  Problems seen;
  int reads = 0;
  std::thread reader([&] {
    for (; !done; ++reads) {
      auto text = read_key_text(key_path);
      if (!text) {
        seen.add("a read failed: " + text.error().display());
      } else if (parse_creds(key_path, text.value()).token != TOKEN ||
                 (READS_ARE_WHOLE && !text.value().ends_with("\n"))) {
        seen.add("a read found:\n" + text.value());
      }
    }
  });
  // Two writers here, each until the other process has saved often enough too.
  Problems ours;
  std::vector<int> our_rounds(2);
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      const auto deadline = std::chrono::steady_clock::now() + WAIT;
      our_rounds[w] = write_rounds(
          key_path, "ours" + std::to_string(w),
          [&](int round) {
            return std::chrono::steady_clock::now() < deadline &&
                   (round < LEAST_SAVES ||
                    saved_number(key_path, "other").value_or(0) < LEAST_SAVES);
          },
          ours);
    });
  }
  // A start of another instance meanwhile: the running writers' files stay (a removed
  // one would show as a refused save), a dead writer's goes.
  const auto others_file = temp_path_of(key_path, other.process_id(), 0);
  test::write_file(others_file, "token=" + TOKEN + "\n");
  remove_key_file_leftovers(key_path);
  EXPECT_TRUE(std::filesystem::exists(others_file)) << "the other writer still runs";

  for (auto& writer : writers) writer.join();
  test::write_file(dir.path() / STOP_FILE, "");
  auto code = other.wait_exit(WAIT);
  done = true;
  reader.join();
  ASSERT_EQ(code, 0) << other.describe();

  EXPECT_EQ(ours.count(), 0) << ours.first();
  EXPECT_EQ(seen.count(), 0) << seen.count() << " of " << reads
                             << " reads; the first: " << seen.first();
  // Every writer's last line is there: no read-change-write undid another's.
  auto out = other.out();
  auto at = out.find("rounds=");
  ASSERT_NE(at, std::string::npos) << other.describe();
  const int other_rounds = std::stoi(out.substr(at + 7));
  EXPECT_GE(other_rounds, LEAST_SAVES);
  EXPECT_EQ(saved_number(key_path, "other"), other_rounds - 1);
  for (int w = 0; w < 2; ++w)
    EXPECT_EQ(saved_number(key_path, "ours" + std::to_string(w)), our_rounds[w] - 1);
  EXPECT_EQ(load_creds(key_path).token, TOKEN);

  // The other writer is gone now: the next start removes what it left.
  remove_key_file_leftovers(key_path);
  EXPECT_FALSE(std::filesystem::exists(others_file));
}

#ifndef _WIN32
// What is wrong with a text the writers of write_rounds left, if anything: every line
// is the header, the token, the device name or a writer's own number, each once, the
// last one whole; and no writer's number is lower than the one read before.
std::optional<std::string> malformed(const std::string& text,
                                     const std::vector<std::string>& writers,
                                     std::map<std::string, int>& last) {
  if (!text.ends_with("\n")) return "a text without its last line end:\n" + text;
  std::set<std::string> seen;
  for (auto line : key_file_lines(text)) {
    const std::string key(line_key(line));
    if (!seen.insert(key).second) return "a line twice:\n" + text;
    if (line == KEY_FILE_HEADER || line == "token=" + TOKEN || line.starts_with("sub=")) continue;
    if (std::find(writers.begin(), writers.end(), key) == writers.end())
      return "a line of no writer:\n" + text;
    const std::string value(line.substr(key.size() + 1));
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
      return "a number cut short:\n" + text;
    const int number = std::stoi(value);
    if (number < last[key]) return "an older number of " + key + ":\n" + text;
    last[key] = number;
  }
  if (!seen.contains("token") || !seen.contains("sub")) return "a credential line lost:\n" + text;
  return std::nullopt;
}

// Two instances in a folder their user may not write, with a key file it may: no lock
// file can be made there, so the key file itself is the lock, and it is written in
// place. An outside reader that reads as start-up's readers do (under the lock) never
// finds it half written, no line is lost and none goes back to an older value.
TEST(KeyFileBetweenProcesses, AFolderThatMayNotBeWrittenKeepsEveryLineAndEveryReadWhole) {
  constexpr int ROUNDS = 150;  // by each writer
  const std::vector<std::string> writers = {"first", "second"};
  TempDir dir;
  const auto key_path = dir.path() / "id.ini";
  test::write_file(key_path, std::string(KEY_FILE_HEADER) + "\ntoken=" + TOKEN + "\nsub=start\n");
  ::chmod(key_path.c_str(), 0666);
  ::chmod(dir.path().c_str(), 0555);
  struct stat before {};
  ASSERT_EQ(::stat(key_path.c_str(), &before), 0);
  const auto stop_file = dir.path() / STOP_FILE;

  std::vector<std::unique_ptr<test::ForkedProcess>> processes;
  processes.push_back(
      std::make_unique<test::ForkedProcess>(test::ForkedProcess::User::UNPRIVILEGED, [&] {
        Problems problems;
        std::map<std::string, int> last;
        int reads = 0;
        for (; !std::filesystem::exists(stop_file); ++reads) {
          KeyFileLock lock(key_path);
          auto text = read_key_text(key_path);
          if (!lock.held() || !text) {
            problems.add("a read failed");
            continue;
          }
          if (auto wrong = malformed(text.value(), writers, last)) problems.add(*wrong);
        }
        if (problems.count() != 0 || reads == 0)
          std::fprintf(stderr, "%d of %d reads; the first: %s\n", problems.count(), reads,
                       problems.first().c_str());
        return problems.count() == 0 && reads > 0 ? 0 : 1;
      }));
  for (const auto& name : writers) {
    processes.push_back(
        std::make_unique<test::ForkedProcess>(test::ForkedProcess::User::UNPRIVILEGED, [&] {
          Problems problems;
          write_rounds(
              key_path, name, [](int round) { return round < ROUNDS; }, problems);
          if (problems.count() != 0) std::fprintf(stderr, "%s\n", problems.first().c_str());
          return problems.count();
        }));
  }
  for (std::size_t w = 1; w < processes.size(); ++w)
    EXPECT_EQ(processes[w]->wait_exit(WAIT), 0) << writers[w - 1];
  ::chmod(dir.path().c_str(), 0755);
  test::write_file(stop_file, "");
  EXPECT_EQ(processes[0]->wait_exit(WAIT), 0) << "the reader";

  const std::string text = test::read_file(key_path);
  for (const auto& name : writers)
    EXPECT_EQ(saved_line_value(text, name), std::to_string(ROUNDS - 1)) << text;
  struct stat after {};
  ASSERT_EQ(::stat(key_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "id.ini.lock"));
  EXPECT_EQ(test::temp_files_in(dir.path()), std::vector<std::string>{});
}

#endif

}  // namespace
}  // namespace quillmar
