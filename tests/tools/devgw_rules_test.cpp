// The stand-in's pure parts as tables: the hello, the registration rules and their
// texts, the account line, the public host names, the admin escapes and the command line.
#include <gtest/gtest.h>

#include "devgw/devgw_admin.hpp"
#include "devgw/devgw_cli.hpp"
#include "devgw/devgw_host.hpp"
#include "devgw/devgw_rules.hpp"
#include "proto/frame.hpp"
#include "proto/text.hpp"

namespace quillmar::devgw {
namespace {

// Each hello is three newline-separated lines: name, comma-separated ports, token. An empty second
// line gives an empty port list. Port 0 and repeated ports are kept in the order given. The
// hello's port reader accepts a leading '+' ("+8080" becomes 8080), unlike the public host split
// further down.
TEST(DevgwParseHello, ReadsNamePortsAndToken) {
  struct Case {
    std::string_view payload;
    std::string name;
    std::vector<std::uint16_t> ports;
    std::string token;
  } cases[] = {
      {"kite\n80,22\n0123456789abcdef0123456789abcdef",
       "kite",
       {80, 22},
       "0123456789abcdef0123456789abcdef"},
      {"kite\n\nt", "kite", {}, "t"},
      {"a_b-c\n0,80,80\nt", "a_b-c", {0, 80, 80}, "t"},
      {"kite\n+8080\nt", "kite", {8080}, "t"},
  };
  for (const auto& c : cases) {
    auto hello = parse_hello(as_bytes(c.payload));
    // The ASSERT stops at the first payload that fails and prints both the payload and the
    // parser's message, so the failing row is named.
    ASSERT_TRUE(hello.ok()) << c.payload << ": " << hello.error().message;
    EXPECT_EQ(hello.value().name, c.name);
    EXPECT_EQ(hello.value().ports, c.ports);
    EXPECT_EQ(hello.value().token, c.token);
  }
}

// Every refusal has kind InvalidData and an exact message. A trailing newline opens a fourth,
// empty line, so "kite\n80\nt\n" counts 4 lines. Spaces around a port are not trimmed here ("80,
// 22" fails on " 22"), while parse_port_list below trims them. A 0xff byte in the token is
// reported as not UTF-8.
TEST(DevgwParseHello, RefusesWhatCannotBeRegistered) {
  struct Case {
    std::string_view payload;
    std::string_view message;
  } cases[] = {
      {"kite\n80", "bad hello: expected three lines (name, ports, token), got 2"},
      {"kite\n80\nt\n", "bad hello: expected three lines (name, ports, token), got 4"},
      {"\n80\nt", "bad hello: device name \"\" is not valid"},
      {"-kite\n80\nt", "bad hello: device name \"-kite\" is not valid"},
      {"ki te\n80\nt", "bad hello: device name \"ki te\" is not valid"},
      {"kite\n80,,22\nt", "bad hello: port \"\" is not a number from 0 to 65535"},
      {"kite\n65536\nt", "bad hello: port \"65536\" is not a number from 0 to 65535"},
      {"kite\n80, 22\nt", "bad hello: port \" 22\" is not a number from 0 to 65535"},
      {"kite\n80\n", "bad hello: the token is empty"},
      {"kite\n80\nt\x01", "bad hello: the token holds control characters"},
      {"kite\n80\n\xff", "bad hello: the text is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto hello = parse_hello(as_bytes(c.payload));
    ASSERT_FALSE(hello.ok()) << c.payload;
    EXPECT_EQ(hello.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(hello.error().message, c.message);
  }
  // The token may be at most 256 bytes: 256 't' characters pass and 257 are refused.
  EXPECT_FALSE(parse_hello(as_bytes("kite\n80\n" + std::string(257, 't'))).ok());
  EXPECT_TRUE(parse_hello(as_bytes("kite\n80\n" + std::string(256, 't'))).ok());
}

// Names allowed here use lowercase letters, digits, '_' and '-', and are 1 to 40 characters long;
// the good 40-digit name passes and the 41-digit one fails. A '-' may not start or end a name, but
// '_' may ("_" and "a_" pass). Capitals, dots and spaces are refused.
TEST(DevgwDeviceName, FollowsTheClientsAlphabet) {
  for (std::string_view good :
       {"kite", "a", "_", "my-pc", "a_", "0123456789012345678901234567890123456789"}) {
    EXPECT_TRUE(is_device_name(good)) << good;
  }
  for (std::string_view bad :
       {"", "-a", "a-", "Kite", "a.b", "a b", "01234567890123456789012345678901234567890"}) {
    EXPECT_FALSE(is_device_name(bad)) << bad;
  }
}

// A Policy is built as {invite, max mappings, blocked ports, daily quota}, and an empty or zero
// field enforces nothing. The rows fix two orders: the invite is checked before ownership, and
// blocked ports before the mapping limit. A name owned by the asker's own token passes; a name
// owned by another token is refused as slug-taken.
TEST(DevgwRegistration, AppliesTheRulesInOrder) {
  Hello hello{"kite", {80, 22, 445}, "token-a"};
  const std::optional<std::string> no_invite;
  const std::optional<std::string> right_invite = "sesame";
  struct Case {
    const char* name;
    Policy policy;
    // A reference to one of the two optionals declared above, which live for the whole test, so
    // the rows never hold a dangling invite.
    const std::optional<std::string>& invite;
    // The token that already holds the name, or nullopt when the name is free.
    std::optional<std::string_view> owner;
    // Bytes already used today. The quota refuses once used reaches the quota: 1000 of 1000 is
    // refused and 999 of 1000 passes.
    std::uint64_t used;
    std::optional<std::string> refusal;
  } cases[] = {
      {"nothing enforced", {}, no_invite, std::nullopt, 0, std::nullopt},
      {"owner is the asker", {}, no_invite, "token-a", 0, std::nullopt},
      {"owner is another", {}, no_invite, "token-b", 0, "slug-taken: kite"},
      {"invite before ownership",
       {"sesame", 0, {}, 0},
       no_invite,
       "token-b",
       0,
       "需要接入码（invite code required）"},
      {"right invite, then ownership",
       {"sesame", 0, {}, 0},
       right_invite,
       "token-b",
       0,
       "slug-taken: kite"},
      {"blocked before the mapping limit",
       {"", 1, {445, 22}, 0},
       no_invite,
       std::nullopt,
       0,
       "blocked ports: 22, 445"},
      {"mapping limit",
       {"", 2, {}, 0},
       no_invite,
       std::nullopt,
       0,
       "quota: 映射数量超出套餐上限（本次 3 个，套餐最多 2 个）"},
      {"quota reached",
       {"", 0, {}, 1000},
       no_invite,
       std::nullopt,
       1000,
       "quota: 今日流量已用完（1000 / 1000 字节），UTC 0 点重置"},
      {"quota not yet reached", {"", 0, {}, 1000}, no_invite, std::nullopt, 999, std::nullopt},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the row name to any failure, because every row fails at the same EXPECT
    // line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registration_refusal(Applicant{hello, c.invite, c.owner, c.used}, c.policy),
              c.refusal);
  }
}

TEST(DevgwRegistration, QuotaTextsReadTheWayTheClientSortsThem) {
  // The client takes "quota:" with 映射 or 隧道 for the mapping limit, any other for the day's
  // quota.
  auto mapping = mapping_limit_text(5, 3);
  EXPECT_TRUE(mapping.starts_with("quota:"));
  EXPECT_NE(mapping.find("映射"), std::string::npos);
  auto daily = quota_text(10, 5);
  EXPECT_TRUE(daily.starts_with("quota:"));
  EXPECT_EQ(daily.find("映射"), std::string::npos);
  EXPECT_EQ(daily.find("隧道"), std::string::npos);
  // Both invite refusal texts must contain the same marker word as the missing-invite refusal in
  // the rules test.
  EXPECT_NE(std::string(INVITE_MISSING_TEXT).find("接入码"), std::string::npos);
  EXPECT_NE(std::string(INVITE_WRONG_TEXT).find("接入码"), std::string::npos);
}

// The line is "v1" followed by six '|'-separated fields, all in plain decimal. The second row
// shows that UINT64_MAX and UINT32_MAX print in full, without truncation.
TEST(DevgwAccount, FormatsTheSevenFieldLine) {
  EXPECT_EQ(account_line({"free", 12, 1073741824, 1700006400, 3, 0}),
            "v1|free|12|1073741824|1700006400|3|0");
  EXPECT_EQ(account_line({"vip", UINT64_MAX, 0, 0, UINT32_MAX, 1}),
            "v1|vip|18446744073709551615|0|0|4294967295|1");
  // The welcome text is two "|key=value" pairs, with no leading separator before the first bar.
  EXPECT_EQ(welcome_text(80, 443), "|pubport=80|pubtls=443");
  // next_utc_midnight rounds up to the next multiple of 86400, strictly after the input. So 0 and
  // 86399 both give 86400, and 86400 itself moves on to 172800.
  EXPECT_EQ(next_utc_midnight(0), 86400u);
  EXPECT_EQ(next_utc_midnight(86399), 86400u);
  EXPECT_EQ(next_utc_midnight(86400), 172800u);
}

// This is the list reader for options. It trims spaces around each entry, turns an empty string
// into an empty list, and refuses empty entries, names and port 0, although a hello may carry port
// 0. join_ports keeps the order it is given.
TEST(DevgwPortList, ReadsCommaSeparatedPorts) {
  EXPECT_EQ(parse_port_list("22,445"), (std::vector<std::uint16_t>{22, 445}));
  EXPECT_EQ(parse_port_list(" 22 , 445 "), (std::vector<std::uint16_t>{22, 445}));
  EXPECT_EQ(parse_port_list(""), std::vector<std::uint16_t>{});
  EXPECT_EQ(parse_port_list("22,,445"), std::nullopt);
  EXPECT_EQ(parse_port_list("0"), std::nullopt);
  EXPECT_EQ(parse_port_list("ssh"), std::nullopt);
  EXPECT_EQ(join_ports({80, 22}, ", "), "80, 22");
}

TEST(DevgwRequestHead, FindsItsEndAndItsHost) {
  // The result is the offset just past the blank line, where the body begins. For the CRLF request
  // that is 14 + 2 + 7 + 2 + 2 = 27, and for LF-only lines it is 14 + 1 + 7 + 1 + 1 = 24. A head
  // with no blank line gives nullopt.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"), 27u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost: a\n\nbody"), 24u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: a\r\n"), std::nullopt);

  // request_host matches the header name in any case and trims spaces and tabs around the value.
  // It lowercases the value and keeps any ":port". It fails when there is no Host, more than one
  // Host, or an empty one, and when the first line is not "METHOD target HTTP/..." with an
  // uppercase method.
  struct Case {
    std::string_view head;
    std::optional<std::string> host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Kite-80.LocalHost:7080\r\n\r\n", "kite-80.localhost:7080"},
      {"POST /x HTTP/1.0\r\nhost:\tkite.localhost \r\nAccept: */*\r\n\r\n", "kite.localhost"},
      {"GET / HTTP/1.1\nX: y\nHOST: kite.localhost\n\n", "kite.localhost"},
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
      {"hello there\r\n\r\n", std::nullopt},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = request_host(c.head);
    EXPECT_EQ(host.ok(), c.host.has_value()) << c.head;
    if (host.ok() && c.host) {
      EXPECT_EQ(host.value(), *c.host);
    }
  }
}

// parse_public_host strips ":port" and a trailing dot. It needs exactly one label in front of the
// domain and compares the domain in any case. The label is split at its last '-' into a name and a
// port only when the tail is plain digits from 1 to 65535 and the head is a valid device name.
// Otherwise the label is still returned, but with_port is nullopt, as with "kite-0", "kite-+80"
// and "-80".
TEST(DevgwPublicHost, SplitsTheLabelIntoNameAndPort) {
  using Split = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Case {
    std::string_view host;
    std::optional<std::string> label;
    Split with_port;
  } cases[] = {
      {"kite-80.localhost", "kite-80", Split({"kite", 80})},
      {"kite-80.localhost:7080", "kite-80", Split({"kite", 80})},
      {"kite.localhost.", "kite", std::nullopt},
      {"my-pc-3000.localhost", "my-pc-3000", Split({"my-pc", 3000})},
      {"my-pc.localhost", "my-pc", std::nullopt},
      {"kite-0.localhost", "kite-0", std::nullopt},
      {"kite-65536.localhost", "kite-65536", std::nullopt},
      {"kite-+80.localhost", "kite-+80", std::nullopt},
      {"-80.localhost", "-80", std::nullopt},
      {"localhost", std::nullopt, std::nullopt},
      {".localhost", std::nullopt, std::nullopt},
      {"a.kite.localhost", std::nullopt, std::nullopt},
      {"kite.example.com", std::nullopt, std::nullopt},
      {"kitelocalhost", std::nullopt, std::nullopt},
      {"[::1]:7080", std::nullopt, std::nullopt},
      {"kite.localhost:http", std::nullopt, std::nullopt},
  };
  // The ASSERT on presence stops at the first mismatch. continue skips the field checks for hosts
  // that are rightly refused.
  for (const auto& c : cases) {
    auto name = parse_public_host(c.host, "localhost");
    ASSERT_EQ(name.has_value(), c.label.has_value()) << c.host;
    if (!name) continue;
    EXPECT_EQ(name->label, *c.label) << c.host;
    EXPECT_EQ(name->with_port, c.with_port) << c.host;
  }
  // A mixed-case host with a multi-label domain still matches, so the domain comparison ignores
  // case.
  EXPECT_TRUE(parse_public_host("nas-22.Tunnel.Example", "tunnel.example").has_value());
}

TEST(DevgwHttpReply, IsACompleteClosingReply) {
  // The reply uses a fixed plain-text UTF-8 content type. Content-Length counts the body's bytes
  // (5 for "nope\n"), and Connection: close marks the end of the body.
  EXPECT_EQ(
      http_reply(404, "Not Found", "nope\n"),
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\nnope\n");
}

// unescape accepts \n, \r, \t, \\, \0 and \xHH with exactly two hex digits in either case, and
// passes UTF-8 text through unchanged. Unknown escapes, a trailing backslash, a short \x and
// non-hex digits all fail. The escaped backslash row yields the two characters '\' and 'n'.
TEST(DevgwAdminText, UnescapesTheListedSequences) {
  struct Case {
    std::string_view input;
    std::optional<std::string> output;
  } cases[] = {
      {"plain", "plain"},      {"a\\nb\\r\\tc", "a\nb\r\tc"},
      {"\\\\n", "\\n"},        {"\\0\\x41\\xfF", std::string("\0A\xff", 3)},
      {"中文\\n", "中文\n"},   {"\\q", std::nullopt},
      {"end\\", std::nullopt}, {"\\x4", std::nullopt},
      {"\\xzz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = unescape(c.input);
    EXPECT_EQ(text.ok(), c.output.has_value()) << c.input;
    if (text.ok() && c.output) {
      EXPECT_EQ(text.value(), *c.output) << c.input;
    }
  }
}

TEST(DevgwAdminText, TakesWordsTargetsAndKinds) {
  // take_word and take_target skip leading spaces and advance the view past what they take. The
  // spaces inside the rest and at its end are kept.
  std::string_view rest = "  notice   @kite  hello  world ";
  EXPECT_EQ(take_word(rest), "notice");
  EXPECT_EQ(take_target(rest), "kite");
  EXPECT_EQ(rest, "hello  world ");
  std::string_view no_target = "hello";
  // Without a leading '@' nothing is taken and the view is left unchanged.
  EXPECT_EQ(take_target(no_target), std::nullopt);
  EXPECT_EQ(no_target, "hello");

  // Kind names match in any case, with an optional "KIND_" prefix, and '-' stands for '_'. Decimal
  // numbers from 0 to 255 are taken as raw kinds; 256 and unknown words give nullopt.
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> kind;
  } kinds[] = {
      {"data", KIND_DATA},
      {"KIND_DATA", KIND_DATA},
      {"half-close", KIND_HALF_CLOSE},
      {"Punch_Status", KIND_PUNCH_STATUS},
      {"48", KIND_ERROR},
      {"0", 0},
      {"255", 255},
      {"256", std::nullopt},
      {"gossip", std::nullopt},
  };
  for (const auto& c : kinds) EXPECT_EQ(parse_frame_kind(c.text), c.kind) << c.text;

  // K, M and G are binary multipliers in either case, so 512K gives 524288 and 10m gives 10485760.
  // A bare suffix and a fraction are refused. 17179869184G is 2^34 × 2^30 = 2^64, which overflows
  // 64 bits and is refused.
  EXPECT_EQ(parse_byte_count("1048576"), 1048576u);
  EXPECT_EQ(parse_byte_count("512K"), 524288u);
  EXPECT_EQ(parse_byte_count("10m"), 10485760u);
  EXPECT_EQ(parse_byte_count("2G"), 2147483648u);
  EXPECT_EQ(parse_byte_count("M"), std::nullopt);
  EXPECT_EQ(parse_byte_count("1.5G"), std::nullopt);
  EXPECT_EQ(parse_byte_count("17179869184G"), std::nullopt);
}

TEST(DevgwCommandLine, ReadsEveryOption) {
  // Values may follow as the next argument or after '='. Each --raw or --raw-on-core adds a route
  // in order, and only --raw-on-core sets on_core.
  auto cli = parse_command_line({"--control-port",
                                 "0",
                                 "--public-http-port=off",
                                 "--public-https-port",
                                 "0",
                                 "--front-ca-out",
                                 "front-ca.pem",
                                 "--admin-port",
                                 "9001",
                                 "--raw",
                                 "9000=kite:5201",
                                 "--raw=9002=nas:22",
                                 "--raw-on-core",
                                 "9003=kite:80",
                                 "--domain",
                                 "Dev.Example",
                                 "--tls",
                                 "--swap-cert-after",
                                 "30",
                                 "--pubport",
                                 "auto",
                                 "--pubtls",
                                 "8443",
                                 "--plan",
                                 "pro",
                                 "--plan-ends-at",
                                 "1700000000",
                                 "--account-interval",
                                 "250",
                                 "--invite",
                                 "sesame",
                                 "--max-mappings",
                                 "3",
                                 "--block-ports",
                                 "22,445",
                                 "--daily-quota",
                                 "10M",
                                 "--half-close",
                                 "--handshake-timeout",
                                 "5",
                                 "-v"});
  ASSERT_TRUE(cli.ok()) << cli.error().message;
  const auto& o = cli.value().options;
  EXPECT_FALSE(cli.value().help);
  EXPECT_EQ(o.control_port, 0);
  EXPECT_EQ(o.public_http_port, std::nullopt);
  EXPECT_EQ(o.public_https_port, 0);
  EXPECT_EQ(o.front_ca_file, std::filesystem::path("front-ca.pem"));
  EXPECT_EQ(o.admin_port, 9001);
  ASSERT_EQ(o.raw_routes.size(), 3u);
  EXPECT_EQ(o.raw_routes[0].listen_port, 9000);
  EXPECT_EQ(o.raw_routes[0].device, "kite");
  EXPECT_EQ(o.raw_routes[0].port, 5201);
  EXPECT_FALSE(o.raw_routes[0].on_core);
  EXPECT_EQ(o.raw_routes[1].device, "nas");
  EXPECT_EQ(o.raw_routes[2].listen_port, 9003);
  EXPECT_EQ(o.raw_routes[2].port, 80);
  EXPECT_TRUE(o.raw_routes[2].on_core);
  // The domain is stored lowercased.
  EXPECT_EQ(o.domain, "dev.example");
  EXPECT_EQ(o.tls, TlsSetup::generated);
  EXPECT_EQ(o.swap_cert_after, std::chrono::seconds(30));
  // "auto" for --pubport raises a flag instead of storing a number. The second parse shows the
  // mirror case: --pubtls auto sets its own flag, and a numeric --pubport leaves the pubport flag
  // false.
  EXPECT_TRUE(o.pubport_is_public_http);
  EXPECT_EQ(o.pubtls, 8443u);
  EXPECT_FALSE(o.pubtls_is_public_https);
  auto automatic = parse_command_line({"--pubtls", "auto", "--pubport", "80"});
  ASSERT_TRUE(automatic.ok());
  EXPECT_TRUE(automatic.value().options.pubtls_is_public_https);
  EXPECT_FALSE(automatic.value().options.pubport_is_public_http);
  EXPECT_EQ(automatic.value().options.pubport, 80u);
  EXPECT_EQ(o.plan, "pro");
  EXPECT_EQ(o.plan_ends_at, 1700000000u);
  // --account-interval is read in milliseconds, while --swap-cert-after and --handshake-timeout
  // are read in seconds.
  EXPECT_EQ(o.account_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(o.invite_code, "sesame");
  EXPECT_EQ(o.max_mappings, 3u);
  EXPECT_EQ(o.blocked_ports, (std::vector<std::uint16_t>{22, 445}));
  EXPECT_EQ(o.daily_quota, 10u * 1024 * 1024);
  EXPECT_TRUE(o.half_close);
  EXPECT_EQ(o.handshake_timeout, std::chrono::seconds(5));
  EXPECT_TRUE(o.verbose);
}

// With no arguments, the public HTTPS port is off (nullopt), the domain is "localhost" and TLS is
// off. Giving --cert and --key together selects TlsSetup::files.
TEST(DevgwCommandLine, HasDefaultsForAHuman) {
  auto cli = parse_command_line({});
  ASSERT_TRUE(cli.ok());
  const auto& o = cli.value().options;
  EXPECT_EQ(o.control_port, DEFAULT_CONTROL_PORT);
  EXPECT_EQ(o.public_http_port, DEFAULT_PUBLIC_HTTP_PORT);
  EXPECT_EQ(o.admin_port, DEFAULT_ADMIN_PORT);
  EXPECT_EQ(o.public_https_port, std::nullopt);
  EXPECT_EQ(o.domain, "localhost");
  EXPECT_EQ(o.tls, TlsSetup::off);
  auto files = parse_command_line({"--cert", "a.pem", "--key", "a.key"});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value().options.tls, TlsSetup::files);
  EXPECT_TRUE(parse_command_line({"-h"}).value().help);
}

// Every error has kind InvalidInput, names the option and quotes the value. --control-port does
// not accept "off", while --admin-port and --public-https-port do. "9000=Kite:80" has the right
// shape but fails on its capitalized name, so it gets the longer message.
TEST(DevgwCommandLine, NamesTheOptionThatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\" (see --help)"},
      {{"--control-port"}, "--control-port needs a value"},
      {{"--control-port", "off"}, "--control-port \"off\": expected a port 0 to 65535"},
      {{"--admin-port", "70000"}, "--admin-port \"70000\": expected a port 0 to 65535 or off"},
      {{"--public-https-port", "x"},
       "--public-https-port \"x\": expected a port 0 to 65535 or off"},
      {{"--pubtls", "-1"}, "--pubtls \"-1\": expected a number or auto"},
      {{"--raw", "9000=kite"},
       "--raw \"9000=kite\": expected LISTEN=NAME:PORT, e.g. 9000=kite:5201"},
      {{"--raw", "9000=Kite:80"},
       "--raw \"9000=Kite:80\": expected LISTEN=NAME:PORT with a device name and ports, e.g. "
       "9000=kite:5201"},
      {{"--raw-on-core", "9000:kite"},
       "--raw-on-core \"9000:kite\": expected LISTEN=NAME:PORT, e.g. 9000=kite:5201"},
      {{"--plan", "a plan"}, "--plan \"a plan\": expected 1 to 24 letters, digits, '_' or '-'"},
      {{"--daily-quota", "lots"},
       "--daily-quota \"lots\": expected bytes, with an optional K, M or G"},
      {{"--block-ports", ""}, "--block-ports \"\": expected ports such as 22,445"},
      {{"--cert", "a.pem"}, "--cert and --key go together"},
      {{"--swap-cert-after", "5"}, "--swap-cert-after needs --tls or --cert and --key"},
  };
  for (const auto& c : cases) {
    auto cli = parse_command_line(c.args);
    // The expected message is printed on failure, since the argument vector itself is not printed.
    ASSERT_FALSE(cli.ok()) << c.message;
    EXPECT_EQ(cli.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(cli.error().message, c.message);
  }
}

// The check is a substring search, so "--raw" would also be satisfied by "--raw-on-core", and
// "--plan" by "--plan-ends-at". Only each word's presence somewhere in the help text is checked.
TEST(DevgwCommandLine, HelpExplainsEveryOptionAndCommand) {
  const std::string help = help_text();
  for (std::string_view word : {"--control-port",
                                "--public-http-port",
                                "--public-https-port",
                                "--front-ca-out",
                                "--admin-port",
                                "--raw",
                                "--domain",
                                "--tls",
                                "--cert",
                                "--key",
                                "--swap-cert-after",
                                "--pubport",
                                "--pubtls",
                                "--plan",
                                "--plan-ends-at",
                                "--account-interval",
                                "--invite",
                                "--max-mappings",
                                "--block-ports",
                                "--daily-quota",
                                "--half-close",
                                "--handshake-timeout",
                                "--verbose",
                                "--help",
                                "notice",
                                "punch",
                                "offers",
                                "results",
                                "account",
                                "frame",
                                "drop",
                                "mute",
                                "unmute",
                                "release",
                                "usage",
                                "refuse-next",
                                "stall-next",
                                "swap-cert",
                                "set",
                                "shutdown",
                                "quit",
                                "status",
                                "devices",
                                "fingerprint"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace quillmar::devgw
