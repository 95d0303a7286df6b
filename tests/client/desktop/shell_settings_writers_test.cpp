// Instances of the program write the shell settings at the same time: writer threads
// here and in a second copy of this test program, started as the other instance, while
// a reader keeps opening the file. No write may refuse another, every read must find
// the whole file, and a start of a further instance must leave a running writer's
// temporary files alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async_test.hpp"
#include "base/environment.hpp"
#include "base/file_io.hpp"
#include "base/temp_files.hpp"
#include "child_process.hpp"
#include "desktop/shell_settings.hpp"
#include "scoped_env.hpp"

namespace quillmar {
namespace {

using test::TempDir;

// Set in the second copy: its settings folder (its APPDATA).
constexpr const char* OTHER_WRITER_VAR = "QUILLMAR_TEST_SHELL_INI_WRITER";
constexpr const char* STARTED = "writer started";
constexpr const char* ENOUGH = "enough rounds";
constexpr const char* STOP_FILE = "stop";
constexpr int LEAST_ROUNDS = 150;  // by each writer, with the others at work
constexpr auto WAIT = std::chrono::seconds(60);
constexpr auto READ_PAUSE = std::chrono::milliseconds(1);
constexpr std::string_view KEPT_LINE = "kept=1";  // no writer's key: every write keeps it
const std::set<std::string> WRITER_KEYS = {"ours0", "ours1", "other"};

struct Writes {
  int rounds = 0;
  std::vector<std::string> refused;  // the errors of the writes that failed
};

// Flips the writer's own key once a round, until go_on says no.
Writes write_rounds(const std::string& key, const std::function<bool(int)>& go_on) {
  Writes writes;
  for (; go_on(writes.rounds); ++writes.rounds) {
    auto written = set_shell_ini_flag(key, writes.rounds % 2 == 1);
    if (!written) writes.refused.push_back(written.error().display());
  }
  return writes;
}

std::string refusals(const Writes& writes) {
  if (writes.refused.empty()) return "";
  return std::to_string(writes.refused.size()) + " of " + std::to_string(writes.rounds) +
         " writes refused; the first: " + writes.refused.front();
}

// What is wrong with a read of the file, or nothing: the line no writer touches comes
// first, then at most one line of each writer's key with its value, each line ended.
std::optional<std::string> fault_of(std::string_view text) {
  if (!text.ends_with('\n')) return "no line break at the end";
  std::set<std::string> seen;
  bool first = true;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (first) {
      if (line != KEPT_LINE) return "the first line is not " + std::string(KEPT_LINE);
      first = false;
      continue;
    }
    auto eq = line.find('=');
    std::string key = line.substr(0, eq);
    if (eq == std::string::npos || !WRITER_KEYS.contains(key) ||
        (line.substr(eq) != "=0" && line.substr(eq) != "=1"))
      return "a line no writer writes: " + line;
    if (!seen.insert(key).second) return "two lines of " + key;
  }
  if (first) return "no lines";
  return std::nullopt;
}

// The second copy: writes until the first one leaves the stop file, saying when it has
// written enough and, at the end, how far it got.
void run_as_other_writer(const std::filesystem::path& folder) {
  std::printf("%s\n", STARTED);
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  Writes writes = write_rounds("other", [&](int round) {
    if (round == LEAST_ROUNDS) {
      std::printf("%s\n", ENOUGH);
      std::fflush(stdout);
    }
    return !std::filesystem::exists(folder / STOP_FILE) &&
           std::chrono::steady_clock::now() < deadline;
  });
  EXPECT_TRUE(writes.refused.empty()) << refusals(writes);
  std::printf("rounds=%d\n", writes.rounds);
  std::fflush(stdout);
}

TEST(ShellIniWriters, NoneRefusesAnotherAndTheFileIsAlwaysWhole) {
  if (auto folder = env_var(OTHER_WRITER_VAR)) return run_as_other_writer(path_from_utf8(*folder));

  TempDir dir;
  test::ScopedEnv appdata("APPDATA", path_to_utf8(dir.path()));
  const auto path = shell_ini_path();
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, std::string(KEPT_LINE) + "\n");
  auto self = current_executable_path();
  ASSERT_TRUE(self.ok()) << self.error().display();
  test::ChildProcess other(
      {self.value(),
       {"--gtest_filter=ShellIniWriters.*"},
       {{OTHER_WRITER_VAR, path_to_utf8(dir.path())}, {"APPDATA", path_to_utf8(dir.path())}},
       {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT", "GTEST_FILTER"},
       {}});
  ASSERT_TRUE(other.wait_for_out(STARTED, WAIT)) << other.describe();

  // A start of another instance while the other one writes (and none of this process
  // does): the running writer's file stays, the name that earlier versions shared goes.
  const auto others_file = temp_path_of(path, other.process_id(), 0);
  const auto shared_temp = path.parent_path() / "shell.ini.tmp";
  test::write_file(others_file, "kept=1\n");
  test::write_file(shared_temp, "kept=1\n");
  remove_shell_ini_leftovers();
  EXPECT_TRUE(std::filesystem::exists(others_file)) << "the other writer still runs";
  EXPECT_FALSE(std::filesystem::exists(shared_temp));

  // An outside reader that opens the file again and again: the file is there and whole
  // at every moment. On Windows a file that is open cannot be replaced, so the writers
  // keep meeting it.
  std::atomic<bool> done{false};
  int reads = 0;
  int faulty_reads = 0;
  std::string first_fault;
  std::thread reader([&] {
    for (; !done; ++reads) {
      auto bytes = read_regular_file(path);
      std::optional<std::string> fault;
      if (!bytes)
        fault = "a read failed: " + bytes.error().display();
      else if (auto wrong = fault_of(bytes.value()))
        fault = *wrong + " in:\n" + bytes.value();
      if (fault && faulty_reads++ == 0) first_fault = *fault;
      std::this_thread::sleep_for(READ_PAUSE);
    }
  });
  // Two writers here, each until the other process has written often enough too.
  std::vector<Writes> ours(2);
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      const auto deadline = std::chrono::steady_clock::now() + WAIT;
      ours[w] = write_rounds("ours" + std::to_string(w), [&](int round) {
        return std::chrono::steady_clock::now() < deadline &&
               (round < LEAST_ROUNDS || other.out().find(ENOUGH) == std::string::npos);
      });
    });
  }
  for (auto& writer : writers) writer.join();
  test::write_file(dir.path() / STOP_FILE, "");
  auto code = other.wait_exit(WAIT);
  done = true;
  reader.join();
  EXPECT_EQ(code, 0) << other.describe();

  for (const auto& writes : ours) {
    EXPECT_GE(writes.rounds, LEAST_ROUNDS);
    EXPECT_TRUE(writes.refused.empty()) << refusals(writes);
  }
  EXPECT_NE(other.out().find(ENOUGH), std::string::npos) << other.describe();
  EXPECT_EQ(faulty_reads, 0) << faulty_reads << " of " << reads
                             << " reads; the first: " << first_fault;
  EXPECT_EQ(fault_of(test::read_file(path)), std::nullopt);
  // Every write cleaned up after itself; the next start removes the file of the writer
  // that is gone now.
  EXPECT_EQ(test::temp_files_in(path.parent_path()),
            std::vector<std::string>{path_to_utf8(others_file.filename())});
  remove_shell_ini_leftovers();
  EXPECT_EQ(test::temp_files_in(path.parent_path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmar
