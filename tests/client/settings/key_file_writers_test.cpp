/*
 * Tests the key file writers. set_key_line refuses a missing, non-UTF-8 or token-less file, drops
 * every line of the key and appends the new one at the end, writing lines back with LF.
 * lines_without_key walks a buffer line by line. save_ports, save_access and save_targets format
 * their lists and report refusals on stderr. save_punch_settings replaces its lines where they
 * stand and needs no token line. The last test checks that none of the writers disturbs the
 * credential lines.
 */
#include "settings/key_file_writers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "async_test.hpp"
#include "base/environment.hpp"
#include "settings/key_file.hpp"

namespace quillmar {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A token line at column 0 is what lets set_key_line accept a file.
const std::string TOKEN_LINE = "token=0123456789abcdef0123456789abcdef\n";

// 64 copies of c, the length used for the access and gw_pin values here.
std::string digest(char c) { return std::string(64, c); }

// dir is declared before path, so it is built first and path's initializer can use it.
struct KeyFile {
  TempDir dir;
  std::filesystem::path path = dir.path() / "id.ini";
  explicit KeyFile(const std::string& content) { write_file(path, content); }
};

TEST(SetKeyLine, RefusesAFileWithoutCredential) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  // Each case must fail with ErrorKind::Other and leave the file byte for byte as it was, or still
  // absent. The token line only counts at column 0 with no blank before '=', and a single 0xFF
  // byte makes the file invalid UTF-8.
  const Case cases[] = {
      {"no file", std::nullopt},
      {"no token line", "sub=x\nports=80\n"},
      {"a blank before token=", " token=0123456789abcdef\n"},
      {"token with blanks before =", "token =0123456789abcdef\n"},
      {"not UTF-8", TOKEN_LINE + "\xFF\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.path() / "id.ini";
    if (c.content) write_file(path, *c.content);
    auto saved = set_key_line(path, "invite", "CODE");
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error().kind, ErrorKind::Other) << c.name;
    EXPECT_EQ(saved.error().message, "设备凭据尚未初始化") << c.name;
    if (c.content) {
      EXPECT_EQ(read_file(path), *c.content) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
  }
}

TEST(SetKeyLine, ReplacesEveryLineOfTheKeyAndAppendsTheNewOne) {
  // Both "ports=1" and "  ports=2" are dropped, since leading blanks are skipped. "ports =3" and
  // "portsX=4" are other keys and stay. The new line goes after the last kept line.
  KeyFile file("# header\n" + TOKEN_LINE + "ports=1\n  ports=2\nports =3\nportsX=4\n\nsub=x\n");
  ASSERT_TRUE(set_key_line(file.path, "ports", "80,81").ok());
  EXPECT_EQ(read_file(file.path),
            "# header\n" + TOKEN_LINE + "ports =3\nportsX=4\n\nsub=x\nports=80,81\n");
}

TEST(SetKeyLine, WritesCrlfFilesBackWithLf) {
  // Every CRLF comes back as LF, and the old invite line is removed rather than replaced in place.
  KeyFile file("token=0123456789abcdef\r\ninvite=old\r\nnote\r\n");
  ASSERT_TRUE(set_key_line(file.path, "invite", "new").ok());
  EXPECT_EQ(read_file(file.path), "token=0123456789abcdef\nnote\ninvite=new\n");
}

TEST(SetKeyLine, KeepsTheValueUnchanged) {
  KeyFile file(TOKEN_LINE);
  // The value is written as given, with its blanks and its '='.
  ASSERT_TRUE(set_key_line(file.path, "invite", " a=b ").ok());
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "invite= a=b \n");
}

TEST(SetKeyLine, RefusesALineBreakInTheValue) {
  KeyFile file(TOKEN_LINE);
  // A CR or LF in the value would split it into a line of its own, so it is refused as
  // InvalidInput and the file is left alone.
  for (const char* value : {"a\ntoken=fedcba9876543210", "a\rb"}) {
    auto saved = set_key_line(file.path, "invite", value);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(read_file(file.path), TOKEN_LINE);
  }
}

TEST(SetKeyLine, LeadingUnicodeBlanksDoNotHideALineOfTheKey) {
  // An ideographic space or a tab before the key also counts as a leading blank, so both invite
  // lines go.
  KeyFile file(TOKEN_LINE + "\u3000invite=old\n\tinvite=older\nnote\r\n");
  ASSERT_TRUE(set_key_line(file.path, "invite", "new").ok());
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "note\ninvite=new\n");
}

TEST(SetKeyLine, KeepsALoneCarriageReturnAndAMissingFinalLineBreak) {
  // A CR inside a line stays, and so does one closing the unterminated last line; it only gains an
  // LF.
  KeyFile file(TOKEN_LINE + "a\rb\nlast\r");
  ASSERT_TRUE(set_key_line(file.path, "ports", "80").ok());
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "a\rb\nlast\r\nports=80\n");
}

TEST(SetKeyLine, AcceptsAFileSavedWithAByteOrderMark) {
  // The UTF-8 byte order mark is accepted and not written back.
  KeyFile file("\xEF\xBB\xBF" + TOKEN_LINE);
  ASSERT_TRUE(set_key_line(file.path, "invite", "CODE").ok());
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "invite=CODE\n");
}

TEST(LinesWithoutKey, StepsThroughTheKeptLines) {
  // Each call takes lines off the front of rest and returns the next one that does not start,
  // after leading blanks, with "a=". CRLF is stripped and an unterminated last line is still
  // returned. It gives nullopt once rest is empty.
  std::string_view rest = "a=1\r\n  a=2\nb=3\n\na =4\nlast";
  std::vector<std::string> kept;
  while (auto line = lines_without_key(rest, "a=")) kept.push_back(*line);
  EXPECT_EQ(kept, (std::vector<std::string>{"b=3", "", "a =4", "last"}));
  EXPECT_TRUE(rest.empty());
  std::string_view empty;
  EXPECT_EQ(lines_without_key(empty, "a="), std::nullopt);
}

TEST(SavePorts, WritesThePortsInOrder) {
  KeyFile file(TOKEN_LINE + "ports=1\n");
  // Ports are joined with commas in the order given, not sorted. An empty list still writes the
  // key with an empty value.
  save_ports(file.path, {8080, 22, 3000});
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "ports=8080,22,3000\n");
  save_ports(file.path, {});
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "ports=\n");
}

TEST(SavePorts, WithoutKeyFileReportsAndCreatesNothing) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  // save_ports returns nothing, so a refusal shows only as a prefixed message on stderr.
  testing::internal::CaptureStderr();
  save_ports(path, {80});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "client: 保存端口映射失败: 设备凭据尚未初始化\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SaveAccess, WritesEntriesInPortOrder) {
  KeyFile file(TOKEN_LINE);
  // Entries are written sorted by port, as port=digest: 3000 then 80 becomes 80 first.
  save_access(file.path, {{3000, digest('a')}, {80, digest('b')}});
  EXPECT_EQ(read_file(file.path),
            TOKEN_LINE + "access=80=" + digest('b') + ",3000=" + digest('a') + "\n");
  save_access(file.path, {});
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "access=\n");
}

TEST(SaveAccess, ReportsARefusal) {
  TempDir dir;
  testing::internal::CaptureStderr();
  save_access(dir.path() / "id.ini", {{80, digest('a')}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "client: 保存访问密码失败: 设备凭据尚未初始化\n");
}

TEST(SaveTargets, LeavesOutInvalidHosts) {
  KeyFile file(TOKEN_LINE);
  save_targets(file.path, {{81, "0.0.0.0"}, {80, "nas.lan"}, {82, "host."}, {22, "10.0.0.2"}});
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "targets=22@10.0.0.2,80@nas.lan\n");
  save_targets(file.path, {});
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "targets=\n");
}

TEST(SaveTargets, ReportsARefusal) {
  TempDir dir;
  testing::internal::CaptureStderr();
  save_targets(dir.path() / "id.ini", {{80, "nas.lan"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "client: 保存目标地址失败: 设备凭据尚未初始化\n");
}

TEST(SavePunchSettings, AppendsMissingLinesInOrder) {
  KeyFile file(TOKEN_LINE + "ports=80\n");
  // Missing lines are appended in a fixed order, punch before visit.
  save_punch_settings(file.path, {"nas", "laptop"}, "office");
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "ports=80\npunch=nas,laptop\nvisit=office\n");
}

TEST(SavePunchSettings, ReplacesLinesWhereTheyStand) {
  // Unlike set_key_line, a line with blanks before the key or before '=' is rewritten where it
  // stands. Both punch lines become "punch=", and CRLF becomes LF.
  KeyFile file(TOKEN_LINE + "punch=old\r\n visit = old\r\nports=80\r\npunch =older\r\n");
  save_punch_settings(file.path, {}, "");
  EXPECT_EQ(read_file(file.path), TOKEN_LINE + "punch=\nvisit=\nports=80\npunch=\n");
}

TEST(SavePunchSettings, NeedsNoTokenButAReadableFile) {
  KeyFile file("ports=80\n");
  save_punch_settings(file.path, {"nas"}, "");
  EXPECT_EQ(read_file(file.path), "ports=80\npunch=nas\nvisit=\n");

  TempDir dir;
  auto missing = dir.path() / "id.ini";
  testing::internal::CaptureStderr();
  // A missing file is skipped silently: nothing is printed and nothing is created.
  save_punch_settings(missing, {"nas"}, "nas");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(missing));

  // The lone 0xE9 byte is not UTF-8, so the file is left unchanged.
  KeyFile latin1("ports=80\n\xE9\n");
  save_punch_settings(latin1.path, {"nas"}, "");
  EXPECT_EQ(read_file(latin1.path), "ports=80\n\xE9\n");
}

TEST(KeyFileWriters, KeepTheCredentialLinesUntouched) {
  TempDir dir;
  auto path = dir.path() / "id.ini";
  // load_creds on an absent path gives credentials that save_creds then writes out as a new file.
  Creds creds = load_creds(path);
  creds.sub = "office";
  creds.gw_pin = digest('c');
  ASSERT_TRUE(save_creds(creds).ok());
  save_ports(path, {80});
  save_access(path, {{80, digest('d')}});
  save_targets(path, {{80, "nas.lan"}});
  save_punch_settings(path, {"nas"}, "nas");
  ASSERT_TRUE(set_key_line(path, "invite", "CODE").ok());
  Creds again = load_creds(path);
  EXPECT_EQ(again.token, creds.token);
  EXPECT_EQ(again.sub, "office");
  EXPECT_EQ(again.gw_pin, digest('c'));
  EXPECT_EQ(again.invite, "CODE");
  EXPECT_EQ(again.punch, std::vector<std::string>{"nas"});
  // Header and credential lines come first, then each writer's key is appended in the order the
  // writers were called.
  EXPECT_EQ(read_file(path), std::string(KEY_FILE_HEADER) + "\ntoken=" + creds.token +
                                 "\nsub=office\ngw_pin=" + digest('c') +
                                 "\nports=80\naccess=80=" + digest('d') +
                                 "\ntargets=80@nas.lan\npunch=nas\nvisit=nas\ninvite=CODE\n");
}

}  // namespace
}  // namespace quillmar
