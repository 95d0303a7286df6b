// The settings routes against a real key file in a temporary folder: their replies,
// their effects on SharedState and on the file, and the reload messages they send.
#include "console/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "console_test_support.hpp"
#include "proto/access.hpp"

#ifndef _WIN32
#include <unistd.h>

#include <cstdio>

#include "forked_process.hpp"
#endif

namespace quillmar {
namespace {

using test::json_reply;

// A token line the key files start from; the credential writer and the invite route need a token
// line to be present.
constexpr const char* TOKEN_LINE = "token=0123456789abcdef0123456789abcdef";
const std::string DIGEST_1(64, '1');
const std::string DIGEST_2(64, '2');

// Splits on LF; a trailing newline adds no empty last line, while an empty line inside is kept:
// "a\n\nb" gives a, empty, b.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = test::read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines of the file that begin with the prefix.
std::vector<std::string> lines_with(const std::filesystem::path& path, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : file_lines(path)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Route context over a key file in a temporary folder; the default file holds the token line and
// sub=kite, matching the saved name set in SharedState.
struct Routes {
  Routes() : Routes(std::string(TOKEN_LINE) + "\nsub=kite\n") {}
  // Lets a test start from any key file text.
  explicit Routes(const std::string& key_text) {
    auto [reload_tx, reload_receiver] = make_queue<Signal>(0);
    auto [control_tx, control_receiver] = make_queue<SessionControl>(0);
    reload_rx.emplace(std::move(reload_receiver));
    control_rx.emplace(std::move(control_receiver));
    auto shared = std::make_shared<SharedState>();
    shared->key_path = dir.path() / "id.ini";
    shared->sub.set("kite");
    test::write_file(shared->key_path, key_text);
    // The handlers are called directly: they run on the test's thread.
    ctx.emplace(RouteContext{"example.test", "gw.example.test:443", shared, std::move(reload_tx),
                             std::move(control_tx), KeyFileWork{}});
  }

  SharedState& state() { return *ctx->shared; }
  const std::filesystem::path& key_path() { return ctx->shared->key_path; }
  std::string key_text() { return test::read_file(key_path()); }
  // Drains the reload queue and counts what it took, so each call counts only the reloads sent
  // since the previous one.
  int reloads() {
    int count = 0;
    while (reload_rx->try_receive()) ++count;
    return count;
  }
  // Drains the control queue, keeping messages in the order they were sent.
  std::vector<SessionControl> controls() {
    std::vector<SessionControl> out;
    while (auto message = control_rx->try_receive()) out.push_back(std::move(*message));
    return out;
  }

  // Declared first, so the folder and its key file outlive the context that refers to them.
  test::TempDir dir;
  std::optional<ReloadReceiver> reload_rx;
  std::optional<ControlReceiver> control_rx;
  std::optional<RouteContext> ctx;
};

// Listed ports keep their entries in any order; unknown and repeated ports in the list add
// nothing, and an empty list clears the map.
TEST(RetainPorts, KeepsOnlyListedPorts) {
  struct Case {
    std::map<std::uint16_t, std::string> map;
    std::vector<std::uint16_t> ports;
    std::map<std::uint16_t, std::string> expected;
  } cases[] = {
      {{{80, "a"}, {81, "b"}, {82, "c"}}, {82, 80}, {{80, "a"}, {82, "c"}}},
      {{{80, "a"}}, {}, {}},
      {{}, {80}, {}},
      {{{80, "a"}}, {80, 80, 81}, {{80, "a"}}},
  };
  // retain_ports works in place on the map.
  for (auto& c : cases) {
    retain_ports(c.map, c.ports);
    EXPECT_EQ(c.map, c.expected);
  }
}

// Starts from a key file with a line that is no setting and digests for ports 80 and 82, with 80
// to 82 mapped and a target for 82.
TEST(PortsRoute, ReplacesTheMappingsAndDropsDigestsOfUnmappedPorts) {
  Routes r(std::string(TOKEN_LINE) + "\nsub=kite\nnote line\naccess=80=" + DIGEST_1 +
           ",82=" + DIGEST_2 + "\n");
  r.state().ports.set({80, 81, 82});
  r.state().access.set({{80, DIGEST_1}, {82, DIGEST_2}});
  r.state().targets.set({{82, "old.lan"}});

  // Port 80 gets a host padded with blanks in mixed case, port 81 none.
  EXPECT_EQ(handle_ports(R"({"ports":[{"port":80,"host":" NAS.lan "},{"port":81}]})", *r.ctx),
            json_reply(R"({"ok":true,"note":"已生效"})"));
  EXPECT_EQ(r.state().ports.get(), (std::vector<std::uint16_t>{80, 81}));
  EXPECT_EQ(r.state().targets.get(), (PortHosts{{80, "nas.lan"}, {81, "127.0.0.1"}}));
  // 82's digest is dropped because 82 is no longer mapped; 80 keeps its digest.
  EXPECT_EQ(r.state().access.get(), (PortDigests{{80, DIGEST_1}}));
  // The file gets exactly one line per key, and the token line and the non-setting line survive
  // the rewrite.
  EXPECT_EQ(lines_with(r.key_path(), "ports="), std::vector<std::string>{"ports=80,81"});
  EXPECT_EQ(lines_with(r.key_path(), "targets="),
            std::vector<std::string>{"targets=80@nas.lan,81@127.0.0.1"});
  EXPECT_EQ(lines_with(r.key_path(), "access="), std::vector<std::string>{"access=80=" + DIGEST_1});
  EXPECT_EQ(lines_with(r.key_path(), "token="), std::vector<std::string>{TOKEN_LINE});
  EXPECT_EQ(lines_with(r.key_path(), "note line"), std::vector<std::string>{"note line"});
  // One reload for the whole change, not one per saved key.
  EXPECT_EQ(r.reloads(), 1);
}

// An empty list clears state and file alike; the keys stay in the file with empty values.
TEST(PortsRoute, EmptyListRemovesEveryMappingAndDigest) {
  Routes r;
  r.state().ports.set({80});
  r.state().access.set({{80, DIGEST_1}});
  r.state().targets.set({{80, "nas.lan"}});
  EXPECT_EQ(handle_ports("{ \"ports\" : [ ] }", *r.ctx),
            json_reply(R"({"ok":true,"note":"已生效"})"));
  EXPECT_TRUE(r.state().ports.get().empty());
  EXPECT_TRUE(r.state().access.get().empty());
  EXPECT_TRUE(r.state().targets.get().empty());
  EXPECT_EQ(lines_with(r.key_path(), "ports="), std::vector<std::string>{"ports="});
  EXPECT_EQ(lines_with(r.key_path(), "access="), std::vector<std::string>{"access="});
  EXPECT_EQ(lines_with(r.key_path(), "targets="), std::vector<std::string>{"targets="});
  EXPECT_EQ(r.reloads(), 1);
}

// Each refusal leaves state, file bytes and reload count as they were. The first case shows a list
// is applied whole or not at all: the valid port 80 is not applied when 70000 follows it.
TEST(PortsRoute, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply_body;
  } cases[] = {
      {"port out of range", R"({"ports":[{"port":80},{"port":70000}]})",
       R"({"ok":false,"error":"端口 70000 不在 1~65535"})"},
      {"no port", R"({"ports":[{"port":"80"}]})", R"({"ok":false,"error":"没解析到端口"})"},
      {"unusable host, its quotes removed in JSON", R"({"ports":[{"port":80,"host":"0.0.0.0"}]})",
       R"({"ok":false,"error":"目标主机 0.0.0.0 格式有误"})"},
      {"host with a backslash", R"({"ports":[{"port":80,"host":"a\\b"}]})",
       R"({"ok":false,"error":"值包含无效字符"})"},
  };
  // A fresh fixture per case, with port 22 mapped and holding a digest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes r;
    r.state().ports.set({22});
    r.state().access.set({{22, DIGEST_1}});
    // Byte copy of the file, to show the refusal wrote nothing.
    const std::string before = r.key_text();
    EXPECT_EQ(handle_ports(c.body, *r.ctx), json_reply(c.reply_body));
    EXPECT_EQ(r.state().ports.get(), std::vector<std::uint16_t>{22});
    EXPECT_EQ(r.state().access.get(), (PortDigests{{22, DIGEST_1}}));
    EXPECT_TRUE(r.state().targets.get().empty());
    EXPECT_EQ(r.key_text(), before);
    EXPECT_EQ(r.reloads(), 0);
  }
}

// A key file the user made read-only stays as it is: the change holds for this run,
// and each writer says why it could not save.
TEST(PortsRoute, AReadOnlyKeyFileIsLeftAsItIs) {
  // Port 80 mapped in state before the file is made read-only.
  Routes r;
  r.state().ports.set({80});
  const std::string before = r.key_text();
  const auto read_only = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                         std::filesystem::perms::others_read;
  // Read-only for everyone, so the writers' saves fail.
  std::filesystem::permissions(r.key_path(), read_only);

  // The writers report on stderr, which is captured to compare their lines.
  testing::internal::CaptureStderr();
  EXPECT_EQ(handle_ports(R"({"ports":[{"port":81}]})", *r.ctx),
            json_reply(R"({"ok":true,"note":"已生效"})"));
  const std::string err = testing::internal::GetCapturedStderr();
  // The mode is read before owner write is added back, so the check sees what the route left.
  const auto mode = std::filesystem::status(r.key_path()).permissions();
  std::filesystem::permissions(r.key_path(), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);

#ifdef _WIN32
  const std::error_code denied(5, std::system_category());  // ERROR_ACCESS_DENIED
#else
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
#endif
  // The text every writer is expected to append to its message.
  const std::string reason = IoError::from(denied).display();
  // Three lines, one per writer, in the order ports, targets, access, each ending with the same
  // reason.
  EXPECT_EQ(err, "client: 保存端口映射失败: " + reason + "\nclient: 保存目标地址失败: " + reason +
                     "\nclient: 保存访问密码失败: " + reason + "\n");
  // The file keeps its bytes and mode, and no temporary file is left in the folder.
  EXPECT_EQ(r.key_text(), before);
  EXPECT_EQ(mode, read_only);
  EXPECT_EQ(test::temp_files_in(r.dir.path()), std::vector<std::string>{});
  // The new mapping still holds in state and a reload goes out, although nothing was saved.
  EXPECT_EQ(r.state().ports.get(), std::vector<std::uint16_t>{81});
  EXPECT_EQ(r.reloads(), 1);
}
// 128 ASCII characters is the longest accepted password; passwords keep their blanks; an empty one
// removes the port's digest; and only the first port key in the body counts.
TEST(AccessRoute, SetsReplacesAndClearsOneDigest) {
  const std::string ascii_128(128, 'p');
  struct Case {
    const char* name;
    std::string body;
    std::string reply_body;
    PortDigests expected;  // starting from {8080: DIGEST_1} with 8080 and 22 mapped
  } cases[] = {
      {"128 ASCII characters accepted",
       "{\"port\":22,\"password\":\"" + ascii_128 + "\"}",
       R"({"ok":true,"note":"访问密码已更新"})",
       {{22, hash_access_password(ascii_128)}, {8080, DIGEST_1}}},
      {"older digest replaced, password not trimmed",
       R"({"port":8080,"password":" pw "})",
       R"({"ok":true,"note":"访问密码已更新"})",
       {{8080, hash_access_password(" pw ")}}},
      {"empty password clears",
       R"({"port":8080,"password":""})",
       R"({"ok":true,"note":"访问密码已更新"})",
       {}},
      {"clearing a port without digest",
       R"({"port":22,"password":""})",
       R"({"ok":true,"note":"访问密码已更新"})",
       {{8080, DIGEST_1}}},
      {"first port counts",
       R"({"port":22,"password":"x","other":{"port":8080}})",
       R"({"ok":true,"note":"访问密码已更新"})",
       {{22, hash_access_password("x")}, {8080, DIGEST_1}}},
  };
  // A fresh fixture per case, so no case sees another's changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes r;
    r.state().ports.set({8080, 22});
    r.state().access.set({{8080, DIGEST_1}});
    EXPECT_EQ(handle_access(c.body, *r.ctx), json_reply(c.reply_body));
    EXPECT_EQ(r.state().access.get(), c.expected);
    // The expected access line follows c.expected's order; "access=" is 7 characters, so a comma
    // goes before every entry but the first: {22: a, 8080: b} gives access=22=a,8080=b, and an
    // empty map gives access= alone.
    std::string line = "access=";
    for (const auto& [port, digest] : c.expected) {
      if (line.size() > 7) line += ',';
      line += std::to_string(port) + "=" + digest;
    }
    EXPECT_EQ(lines_with(r.key_path(), "access="), std::vector<std::string>{line});
    EXPECT_EQ(r.reloads(), 1);
  }
}

// Each refusal keeps the digest for 8080, the file bytes and the reload count. The missing
// password is reported before the missing port, and an out-of-range port is answered as a missing
// one.
TEST(AccessRoute, Refusals) {
  std::string chinese_129;
  // 43 characters of 3 bytes make 129 bytes, one over the limit, although there are only 43
  // characters: the 128 limit is counted in bytes.
  for (int i = 0; i < 43; ++i) chinese_129 += "密";  // 43 three-byte characters
  struct Case {
    const char* name;
    std::string body;
    std::string reply_body;
  } cases[] = {
      {"unmapped port", R"({"port":9,"password":"x"})",
       R"({"ok":false,"error":"该端口尚未添加映射"})"},
      {"129 bytes", "{\"port\":8080,\"password\":\"" + chinese_129 + "\"}",
       R"({"ok":false,"error":"访问密码最长 128 个字符"})"},
      {"password key missing comes first", R"({"nothing":1})",
       R"({"ok":false,"error":"没有收到 password"})"},
      {"password key missing with a port", R"({"port":8080})",
       R"({"ok":false,"error":"没有收到 password"})"},
      {"password with a backslash", R"({"port":8080,"password":"a\\b"})",
       R"({"ok":false,"error":"值包含无效字符"})"},
      {"no port", R"({"password":"x"})", R"({"ok":false,"error":"缺少有效端口"})"},
      {"port out of range", R"({"port":70000,"password":"x"})",
       R"({"ok":false,"error":"缺少有效端口"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes r;
    r.state().ports.set({8080});
    r.state().access.set({{8080, DIGEST_1}});
    const std::string before = r.key_text();
    EXPECT_EQ(handle_access(c.body, *r.ctx), json_reply(c.reply_body));
    EXPECT_EQ(r.state().access.get(), (PortDigests{{8080, DIGEST_1}}));
    EXPECT_EQ(r.key_text(), before);
    EXPECT_EQ(r.reloads(), 0);
  }
}

// Password and mapping changes from several connections at once, served by several
// threads: each is acknowledged with exactly one reload, and the key file's access line
// ends up holding exactly the digests SharedState holds, because the access lock covers
// the file write.
TEST(AccessRoute, ConcurrentChangesLeaveTheFileAndTheStateAlike) {
  // SharedState is built here with ports 81 to 84 mapped and a key file holding only the token
  // line, then served by a running console.
  test::TempDir dir;
  auto shared = std::make_shared<SharedState>();
  shared->key_path = dir.path() / "id.ini";
  test::write_file(shared->key_path, std::string(TOKEN_LINE) + "\n");
  const std::vector<std::uint16_t> ports = {81, 82, 83, 84};
  shared->ports.set(ports);
  test::LiveConsole console(shared, 4);
  // Maps the same four ports, so the access changes always find their port mapped.
  const std::string mappings =
      R"({"ports":[{"port":81},{"port":82,"host":"nas.lan"},{"port":83},{"port":84}]})";
  // 4 clients with 15 requests each: 60 requests, every one of which must be acknowledged.
  constexpr int CLIENTS = 4;
  constexpr int PER_CLIENT = 15;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < PER_CLIENT; ++i) {
        std::string path = "/api/access";
        std::string body;
        std::string note = "访问密码已更新";
        // i = 4, 9 and 14 send the mapping body: 3 per client, 12 in all; the other 48 set or
        // clear a password.
        if (i % 5 == 4) {
          path = "/api/ports";
          body = mappings;
          note = "已生效";
        } else {
          // Every third request (i = 0, 3, 6...) clears with an empty password; the others use a
          // password unique to client and round, e.g. client 2 round 7 sends pw-207.
          const std::string password = i % 3 == 0 ? "" : "pw-" + std::to_string(c * 100 + i);
          // The port turns with (c + i) % 4, so clients work on different ports in the same round
          // and on the same port in others.
          body = "{\"port\":" + std::to_string(ports[(c + i) % ports.size()]) + ",\"password\":\"" +
                 password + "\"}";
        }
        // Host and Origin both carry the console's own address and port.
        const std::string host = "127.0.0.1:" + std::to_string(console.port);
        const std::string reply = console.exchange(
            "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // Only an exact success reply counts; any other answer leaves the count short.
        if (reply == json_reply(R"({"ok":true,"note":")" + note + "\"}")) ++acknowledged;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(acknowledged.load(), CLIENTS * PER_CLIENT);
  // Exactly one reload per request, 60 in all.
  EXPECT_EQ(console.take_reloads(), CLIENTS * PER_CLIENT);
  // Rebuilt from the final state in its iteration order; the file's access line must equal it.
  std::string line = "access=";
  for (const auto& [port, digest] : shared->access.get()) {
    if (line.size() > 7) line += ',';
    line += std::to_string(port) + "=" + digest;
  }
  EXPECT_EQ(lines_with(shared->key_path, "access="), std::vector<std::string>{line});
  // Mappings and the token line come through all the concurrent rewrites unchanged.
  EXPECT_EQ(shared->ports.get(), ports);
  EXPECT_EQ(lines_with(shared->key_path, "token="), std::vector<std::string>{TOKEN_LINE});
}

TEST(InviteRoute, StoresTheCode) {
  Routes r;
  // The surrounding blanks are trimmed before the code is stored.
  EXPECT_EQ(handle_invite(R"({"invite":" ABC-123 "})", *r.ctx),
            json_reply(R"({"ok":true,"note":"接入码已保存，正在连接"})"));
  EXPECT_EQ(r.state().invite.get(), "ABC-123");
  // The code is appended as the last line of the file.
  EXPECT_EQ(file_lines(r.key_path()).back(), "invite=ABC-123");
  EXPECT_EQ(r.reloads(), 1);
}

// Each refusal keeps the old code in state, the file's exact bytes and the reload count; a key
// file without a token line is refused even for a valid code.
TEST(InviteRoute, RefusalsKeepTheOldCode) {
  struct Case {
    const char* name;
    std::string key_text;
    std::string body;
    std::string reply_body;
  } cases[] = {
      {"key file without a token line", "sub=kite\n", R"({"invite":"NEW"})",
       R"({"ok":false,"error":"保存接入码失败: 设备凭据尚未初始化"})"},
      {"empty code", std::string(TOKEN_LINE) + "\n", R"({"invite":" "})",
       R"({"ok":false,"error":"请输入接入码"})"},
      {"inner blank", std::string(TOKEN_LINE) + "\n", R"({"invite":"A B"})",
       R"({"ok":false,"error":"接入码格式错误，请重新复制完整接入码"})"},
      {"no key", std::string(TOKEN_LINE) + "\n", R"({})",
       R"({"ok":false,"error":"没有收到 invite"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old code is set in state only; the file is the case's own text.
    Routes r(c.key_text);
    r.state().invite.set("OLD");
    EXPECT_EQ(handle_invite(c.body, *r.ctx), json_reply(c.reply_body));
    EXPECT_EQ(r.state().invite.get(), "OLD");
    EXPECT_EQ(r.key_text(), c.key_text);
    EXPECT_EQ(r.reloads(), 0);
  }
}

TEST(ReconnectRoute, SendsOneReloadWhateverTheBody) {
  Routes r;
  const std::string before = r.key_text();
  // Takes no body, sends one reload and leaves the file as it was.
  EXPECT_EQ(handle_reconnect(*r.ctx), json_reply(R"({"ok":true,"note":"正在刷新套餐与连接状态"})"));
  EXPECT_EQ(r.reloads(), 1);
  EXPECT_EQ(r.key_text(), before);
}

TEST(SubdomainRoute, NewNameTakesEffectAtOnce) {
  Routes r;
  r.state().connection_error.set("这个名字已被其他设备占用");
  // The name is lowered before it is saved and echoed.
  EXPECT_EQ(handle_subdomain(R"({"sub":"Kite2"})", *r.ctx),
            json_reply(R"({"ok":true,"sub":"kite2","note":"正在切换到新域名"})"));
  EXPECT_EQ(r.state().sub.get(), "kite2");
  // The connection error is cleared once the new name is saved.
  EXPECT_EQ(r.state().connection_error.get(), "");
  EXPECT_EQ(lines_with(r.key_path(), "sub="), std::vector<std::string>{"sub=kite2"});
  EXPECT_EQ(lines_with(r.key_path(), "token="), std::vector<std::string>{TOKEN_LINE});
  EXPECT_EQ(r.reloads(), 1);
}

// The current name in another case under the subdomain key is answered as unchanged; it, like the
// refusals, changes no state, no file and sends no reload.
TEST(SubdomainRoute, SameNameOrRefusalChangesNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply_body;
  } cases[] = {
      {"the current name", R"({"subdomain":"KITE"})", R"({"ok":true,"note":"域名未变化"})"},
      {"reserved", R"({"sub":"admin"})",
       R"({"ok":false,"error":"这个名字已被系统保留，请换一个"})"},
      {"name-port form", R"({"sub":"kite-8080"})",
       R"({"ok":false,"error":"请不要用「名字-端口」这种形式，端口会由系统自动派生"})"},
      {"empty", R"({"sub":""})", R"({"ok":false,"error":"请输入想要的二级域名"})"},
  };
  // connection_error is set to a marker so the check can show it is not cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes r;
    r.state().connection_error.set("kept");
    const std::string before = r.key_text();
    EXPECT_EQ(handle_subdomain(c.body, *r.ctx), json_reply(c.reply_body));
    EXPECT_EQ(r.state().sub.get(), "kite");
    EXPECT_EQ(r.state().connection_error.get(), "kept");
    EXPECT_EQ(r.key_text(), before);
    EXPECT_EQ(r.reloads(), 0);
  }
}

TEST(TrustResetRoute, ForgetsThePin) {
  // A pin line sits between other settings, which must survive its removal.
  Routes r(std::string(TOKEN_LINE) + "\nsub=kite\ngw_pin=" + std::string(64, 'e') + "\nports=80\n");
  r.state().connection_error.set("网关证书已变化");
  EXPECT_EQ(handle_trust_reset(*r.ctx),
            json_reply(R"({"ok":true,"note":"网关证书信任已更新，正在重新连接"})"));
  // The pin line is gone while the token and ports lines stay.
  EXPECT_TRUE(lines_with(r.key_path(), "gw_pin").empty());
  EXPECT_EQ(lines_with(r.key_path(), "token="), std::vector<std::string>{TOKEN_LINE});
  EXPECT_EQ(lines_with(r.key_path(), "ports="), std::vector<std::string>{"ports=80"});
  // Clearing the stored connection error goes with the reset.
  EXPECT_EQ(r.state().connection_error.get(), "");
  EXPECT_EQ(r.reloads(), 1);
}

TEST(TrustResetRoute, RewritesAFileWithoutPinAllTheSame) {
  Routes r(std::string(TOKEN_LINE) + "\nsub=kite\n");
  // Succeeds with nothing to forget and still sends one reload.
  EXPECT_EQ(handle_trust_reset(*r.ctx),
            json_reply(R"({"ok":true,"note":"网关证书信任已更新，正在重新连接"})"));
  // The credential writer puts its header line first.
  EXPECT_EQ(file_lines(r.key_path()).front(),
            "# Quillmar 设备凭据。删掉本文件 = 换一台新设备（原域名将不再归你）。");
  EXPECT_EQ(r.reloads(), 1);
}

// A key file the device-name and certificate routes may not write (a real refusal: on
// Linux they run as a user other than root, for whom the file is read-only) refuses
// both with the file error's text: the page shows it, the state keeps the saved name
// and the certificate notice, no reload goes out, and the file keeps its bytes.
TEST(SubdomainAndTrustResetRoutes, AKeyFileThatMayNotBeWrittenRefusesWithTheFilesError) {
  // The notice the certificate route would normally clear; it must stay after the refusals.
  const std::string pin_notice = "网关证书已更新，请在 Quillmar 页面确认更新后重新连接。";
  // The file holds a pin line, so the certificate reset would have something to remove.
  Routes r(std::string(TOKEN_LINE) + "\nsub=kite\ngw_pin=" + std::string(64, 'e') + "\n");
  r.state().connection_error.set(pin_notice);
  const std::string before = r.key_text();
#ifdef _WIN32
  const std::string reason = IoError::from(std::error_code(5, std::system_category())).display();
#else
  const std::string reason =
      IoError::from(std::make_error_code(std::errc::permission_denied)).display();
#endif
  // Collects failed checks as text instead of using EXPECT, so the same checks can run in a forked
  // child and report through its stderr and exit code.
  auto refused = [&]() -> std::string {
    std::string problems;
    // Appends a description of each failed check; an empty result means all held.
    auto note = [&problems](bool ok, const std::string& what) {
      if (!ok) problems += what + "; ";
    };
    // The rename is refused with the file's error text after its own prefix.
    std::string reply = handle_subdomain(R"({"sub":"kite2"})", *r.ctx);
    note(reply == json_reply(R"({"ok":false,"error":"保存域名失败: )" + reason + "\"}"),
         "rename: " + reply);
    // The certificate reset is refused the same way, with its own prefix.
    reply = handle_trust_reset(*r.ctx);
    note(reply == json_reply(R"({"ok":false,"error":"更新网关证书失败: )" + reason + "\"}"),
         "certificate: " + reply);
    note(r.state().sub.get() == "kite", "the saved name stays");
    note(r.state().connection_error.get() == pin_notice, "the notice stays");
    note(r.reloads() == 0, "no reload");
    return problems;
  };
  const auto read_only = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                         std::filesystem::perms::others_read;
#ifdef _WIN32
  // On Windows the read-only permission alone makes the writes fail, so the checks run in this
  // process.
  std::filesystem::permissions(r.key_path(), read_only);
  EXPECT_EQ(refused(), "");
  std::filesystem::permissions(r.key_path(), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
#else
  // Root's own file, which the user that root gives way to may read but not write.
  std::filesystem::permissions(r.key_path(), test::running_as_root()
                                                 ? read_only | std::filesystem::perms::owner_write
                                                 : read_only);
  // Lets other users enter and list the folder, so the unprivileged child can reach the key file
  // inside it.
  std::filesystem::permissions(
      r.dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);
  // Runs the checks in a child as an unprivileged user; it exits 0 only when the collected text is
  // empty, and prints that text otherwise.
  test::ForkedProcess writer(test::ForkedProcess::User::UNPRIVILEGED, [&] {
    const std::string problems = refused();
    std::fprintf(stderr, "%s", problems.c_str());
    return problems.empty() ? 0 : 1;
  });
  // Waits at most 20 seconds for the child's exit code.
  EXPECT_EQ(writer.wait_exit(std::chrono::seconds(20)), 0);
#endif
  // Whatever the platform, the file keeps its bytes and no temporary file is left behind.
  EXPECT_EQ(r.key_text(), before);
  EXPECT_EQ(test::temp_files_in(r.dir.path()), std::vector<std::string>{});
}

#ifndef _WIN32
// Another process holds the key file's lock and never lets go (stopped in a debugger, on
// a hung disk): each save fails after the bound, answered as any failed save, and all
// of them after about one wait; meanwhile the console answers what touches no file.
TEST(ConsoleRoutes, ALockHeldElsewhereFailsTheSavesWhileTheStateStillAnswers) {
  // The saved name and invite code are set in state and in the file, to show later that neither
  // changes.
  test::TempDir dir;
  auto shared = std::make_shared<SharedState>();
  shared->key_path = dir.path() / "id.ini";
  shared->sub.set("kite");
  shared->invite.set("OLD");
  const std::string key_text = std::string(TOKEN_LINE) + "\nsub=kite\ninvite=OLD\n";
  test::write_file(shared->key_path, key_text);
  // The child writes this file once it holds the lock; the parent waits for it before starting the
  // console.
  const auto held_marker = dir.path() / "held";
  // Made before this process runs any thread of its own.
  test::ForkedProcess holder(test::ForkedProcess::User::SAME, [&] {
    // Takes the key file's lock in the child; exit code 1 if it could not.
    KeyFileLock lock(shared->key_path);
    if (!lock.held()) return 1;
    test::write_file(held_marker, "");
    ::pause();
    return 0;
  });
  // Polls every 5 ms for at most 20 seconds.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(held_marker) && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(held_marker)) << "the other process did not get the lock";

  // Given to LiveConsole; the checks below expect each save to wait at least this long and all
  // four together less than three times it.
  constexpr auto WAIT = std::chrono::milliseconds(1500);
  test::LiveConsole console(shared, 2, WAIT);
  const std::string host = "127.0.0.1:" + std::to_string(console.port);
  // Builds a request with Host and Content-Length only.
  auto request = [&host](std::string_view method, std::string_view path, std::string_view body) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  // The refusal text every save must end with.
  const std::string busy = "key 文件正被其他程序锁定，等待超时";
  // reply is filled in by the thread that sends this save.
  struct Save {
    const char* path;
    const char* body;
    std::string refusal;
    std::string reply;
  } saves[] = {
      {"/api/subdomain", R"({"sub":"kite2"})", "保存域名失败: " + busy, {}},
      {"/api/trust/reset", "", "更新网关证书失败: " + busy, {}},
      {"/api/invite", R"({"invite":"NEW"})", "保存接入码失败: " + busy, {}},
      {"/api/subdomain", R"({"sub":"kite3"})", "保存域名失败: " + busy, {}},
  };
  // Saves not yet answered; while it is still 4, every save is waiting on the lock.
  std::atomic<int> outstanding{static_cast<int>(std::size(saves))};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (auto& save : saves) {
    // Each save on its own thread, capturing its own Save by reference so each thread writes only
    // its own reply.
    clients.emplace_back([&, &save = save] {
      save.reply = console.exchange(request("POST", save.path, save.body));
      --outstanding;
    });
  }
  // What touches no file is answered while every save still waits.
  int answered_meanwhile = 0;
  // Keeps asking for the state while no save has been answered.
  while (outstanding == static_cast<int>(std::size(saves))) {
    const std::string state = console.exchange(request("GET", "/api/state", ""));
    // Counted only when no save had been answered even after the state reply came back, so the
    // answer arrived while all four still waited.
    if (state.starts_with("HTTP/1.1 200 OK") && outstanding == static_cast<int>(std::size(saves)))
      ++answered_meanwhile;
  }
  for (auto& client : clients) client.join();
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(answered_meanwhile, 1);
  // With a wait of 1500 ms the saves must take between 1.5 and 4.5 seconds; four waits one after
  // another would take about 6.
  EXPECT_GE(took, WAIT);
  EXPECT_LT(took, WAIT * 3) << "the saves waited one after the other";
  for (const auto& save : saves) {
    SCOPED_TRACE(save.path);
    EXPECT_EQ(save.reply, json_reply(R"({"ok":false,"error":")" + save.refusal + "\"}"));
  }
  // No refused save changed state, sent a reload or touched the file.
  EXPECT_EQ(shared->sub.get(), "kite");
  EXPECT_EQ(shared->invite.get(), "OLD");
  EXPECT_EQ(console.take_reloads(), 0);
  EXPECT_EQ(test::read_file(shared->key_path), key_text);
}
#endif

TEST(PunchRoute, AnswersNotFoundWhileTheApiIsOff) {
  Routes r;
  // A fresh fixture has the API off, which this test relies on.
  ASSERT_TRUE(r.state().punch_api_off);
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const std::string before = r.key_text();
    // Both methods get the plain not-found reply even with a valid body, and nothing is stored or
    // sent.
    EXPECT_EQ(handle_punch(method, R"({"visit":"kite","allow":["a"]})", *r.ctx), test::NOT_FOUND);
    EXPECT_EQ(r.state().punch_visit.get(), "");
    EXPECT_TRUE(r.state().punch_allow.get().empty());
    EXPECT_EQ(r.key_text(), before);
    EXPECT_TRUE(r.controls().empty());
    EXPECT_EQ(r.reloads(), 0);
  }
}

TEST(PunchRoute, ListsWhenTheApiIsOn) {
  Routes r;
  // Turned on by hand for this test.
  r.state().punch_api_off = false;
  EXPECT_EQ(handle_punch("GET", "", *r.ctx),
            json_reply(R"({"allow":[],"requests":[],"visit":"","connected":false})"));
  r.state().punch_allow.set({"a", "b"});
  r.state().punch_visit.set("peer");
  // Any non-zero value in connected is shown as true.
  store(r.state().connected, 1);
  EXPECT_EQ(handle_punch("GET", "", *r.ctx),
            json_reply(R"({"allow":["a","b"],"requests":[],"visit":"peer","connected":true})"));
}

TEST(PunchRoute, ChangesInPlaceWhenTheApiIsOn) {
  Routes r;
  r.state().punch_api_off = false;
  // Names are trimmed and lowered (B becomes b), the visit target is lowered, and the invalid name
  // is left out and named in the note.
  EXPECT_EQ(
      handle_punch("POST", R"({"visit":"Peer","allow":["a","B ","bad name"]})", *r.ctx),
      json_reply(
          R"({"ok":true,"allow":["a","b"],"visit":"peer",)"
          R"("note":"有 1 条不是合法设备名（只许小写字母、数字、-、_），已忽略：bad name"})"));
  EXPECT_EQ(r.state().punch_visit.get(), "peer");
  EXPECT_EQ(r.state().punch_allow.get(), (AllowList{"a", "b"}));
  EXPECT_EQ(lines_with(r.key_path(), "punch="), std::vector<std::string>{"punch=a,b"});
  EXPECT_EQ(lines_with(r.key_path(), "visit="), std::vector<std::string>{"visit=peer"});
  // Two control messages, visit first, then the allow list; changes applied this way send no
  // reload.
  auto controls = r.controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].tag, SessionControl::Tag::CONTROL_VISIT);
  EXPECT_EQ(controls[0].visit, "peer");
  EXPECT_EQ(controls[1].tag, SessionControl::Tag::CONTROL_ALLOW_LIST);
  EXPECT_EQ(controls[1].allow, (AllowList{"a", "b"}));
  EXPECT_EQ(r.reloads(), 0);
}

// Each case checks only the note, the reply's last field, and that no reload goes out.
TEST(PunchRoute, Notes) {
  struct Case {
    const char* name;
    std::string body;
    bool session_gone;
    std::string note;
  } cases[] = {
      {"nothing to change", R"({"x":1})", false, "没收到要改的内容（allow 或 visit）"},
      {"applied", R"({"visit":""})", false, "已生效（不用重连，网关当场重算配对）"},
      {"session gone", R"({"allow":["a"]})", true, "已保存，连上网关后自动生效"},
      {"two refused names", R"({"allow":["x y","z z"]})", false,
       "有 2 条不是合法设备名（只许小写字母、数字、-、_），已忽略：x y、z z"},
      {"refused visit target", R"({"visit":"no way"})", false,
       "有 1 条不是合法设备名（只许小写字母、数字、-、_），已忽略：no way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes r;
    r.state().punch_api_off = false;
    // Dropping the receiver leaves the control queue with no receiving end, which brings the
    // saved-for-later note.
    if (c.session_gone) r.control_rx.reset();
    const std::string reply = handle_punch("POST", c.body, *r.ctx);
    // The note must close the reply, so it is searched for with the closing brace.
    EXPECT_NE(reply.find(",\"note\":\"" + c.note + "\"}"), std::string::npos) << reply;
    EXPECT_EQ(r.reloads(), 0);
  }
}

}  // namespace
}  // namespace quillmar
