// Start-up as a user sees it: command lines and key files in, exit codes, printed
// lines and the key file out. Every case runs the real program against the gateway
// stand-in.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#ifdef _WIN32
#include <windows.h>
#endif

#include "app/version.hpp"
#include "base/temp_files.hpp"
#include "e2e_support.hpp"
#include "proto/io_error.hpp"
#include "proto/text.hpp"

namespace quillmar::test {
namespace {

enum class Ends {
  ready,    // connects and prints the ready banner; then it is interrupted
  refused,  // keeps running after the gateway's refusal (the err text); then interrupted
  exits,    // ends by itself with the exit code
};

// One start-up row. Every list left empty adds no check, so a row names only what it cares about.
struct StartupCase {
  const char* name;
  std::string key_file_before{};  // empty: no key file
  std::vector<std::string> args{};
  // Decides how the parameterized test waits and whether it stops the child itself; see the switch
  // in RunsAsSpecified.
  Ends ends = Ends::ready;
  // Compared only for Ends::exits rows; a row that is terminated ends by a signal, so its code is
  // not checked.
  int exit_code = 0;
  std::vector<std::string> out_has{};  // "{key}" is the key file's path, "{ui}" the console port
  std::vector<std::string> out_lacks{};
  std::vector<std::string> err_has{};
  std::vector<std::string> err_lacks{};
  std::vector<std::string> key_has{};    // whole lines
  std::vector<std::string> key_lacks{};  // line beginnings
  // When set, the test asserts the key file does not exist and skips key_has and key_lacks
  // entirely.
  bool no_key_file = false;
  std::string gateway_invite{};  // the stand-in asks for this invite code
  // Called last, after the child has ended and every list check has run, so it sees the complete
  // output.
  std::function<void(const ChildProcess&, const ClientSetup&)> more{};
  // Appended to the child's set_env after client_options has filled in its own entries.
  std::vector<std::pair<std::string, std::string>> env{};  // set for the client
};

// Builds key file text: KEY_HEADER, then the token line, then the given lines as they are. The
// caller ends each of its lines with "\n"; with_token("sub=x\n") gives the header,
// "token=<TEST_TOKEN>\n" and "sub=x\n".
std::string with_token(std::string_view lines) {
  return std::string(KEY_HEADER) + "token=" + std::string(TEST_TOKEN) + "\n" + std::string(lines);
}

// Takes text by value and replaces every occurrence of the three placeholders with this run's key
// file path, console port and key folder.
std::string fill(std::string text, const ClientSetup& setup) {
  auto replace = [&](std::string_view from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement that itself contains the
    // pattern is not scanned again and cannot loop. For "{ui}/{ui}" with port 4000: first hit at 0
    // gives "4000/{ui}", the search resumes at 4 and finds the second.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace("{key}", path_to_utf8(setup.key_file()));
  replace("{ui}", std::to_string(setup.ui));
  replace("{dir}", path_to_utf8(setup.keys.path()));
  return text;
}

// The "Error: " line of a start-up error made by the program itself.
std::string error_line(ErrorKind kind, std::string message) {
  // The expected line goes through IoError::make(...).structured() instead of a written-out
  // string, so the test follows that formatting; the trailing "\n" makes it match a whole printed
  // line.
  return "Error: " + IoError::make(kind, std::move(message)).structured() + "\n";
}

// The start of the --tls rejection message; each row appends the received value in double quotes,
// e.g. "\"AUTO\"".
const std::string TLS_USAGE = "--tls 只收 off / auto / required，收到 ";

// Each row becomes one test instance named by its name field, so names stay unique and usable as
// test names.
std::vector<StartupCase> startup_cases() {
  return {
      {.name = "first_start_makes_token_and_saves_random_name",
       .out_has = {std::string(NO_MAPPINGS_LINE), "client: 管理界面 http://127.0.0.1:{ui}\n",
                   std::string(NO_MAPPINGS_BANNER_LINE)},
       .more =
           [](const ChildProcess& client, const ClientSetup& setup) {
             // The child has already been terminated here, so out() holds everything it printed.
             std::string out = client.out();
             std::string name = banner_name(out);
             EXPECT_TRUE(is_random_name(name)) << name;
             // The random name from the banner must also be what was saved as sub.
             EXPECT_EQ(key_value(setup.key_file(), "sub"), name);
             auto token = key_value(setup.key_file(), "token");
             ASSERT_TRUE(token.has_value());
             // The generated token is exactly 32 lowercase hex characters.
             EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{32}"))) << *token;
             // key_lines drops line ends, so "\n" is added back to compare the first line with
             // KEY_HEADER.
             EXPECT_EQ(key_lines(setup.key_file()).front() + "\n", KEY_HEADER);
             // The lines come in the order of the start-up steps.
             EXPECT_LT(out.find(NO_MAPPINGS_LINE), out.find("client: 管理界面"));
             EXPECT_LT(out.find("client: 管理界面"), out.find("已就绪"));
           }},
      {.name = "sub_option_is_saved_when_the_file_has_no_name",
       .key_file_before = with_token(""),
       .args = {"--sub", "My-PC"},
       .out_has = {banner_line("my-pc")},
       .key_has = {"sub=my-pc", "token=" + std::string(TEST_TOKEN)}},
      {.name = "sub_option_holds_for_this_run_only_when_a_name_is_saved",
       .key_file_before = with_token("sub=saved-name\n"),
       .args = {"--sub", "My-PC"},
       .out_has = {banner_line("my-pc")},
       .key_has = {"sub=saved-name"},
       .key_lacks = {"sub=my-pc"}},
      {.name = "saved_name_is_used_without_sub_option",
       .key_file_before = with_token("sub=saved-name\n"),
       .out_has = {banner_line("saved-name")},
       .key_has = {"sub=saved-name"}},
      {.name = "invite_option_is_saved_with_its_line_and_reaches_the_gateway",
       .key_file_before = with_token("sub=invited\n"),
       .args = {"--invite", "code-42"},
       .out_has = {invite_saved_line("{key}"), banner_line("invited")},
       .key_has = {"invite=code-42", "sub=invited"},
       .gateway_invite = "code-42"},
      {.name = "invite_equal_to_the_saved_code_writes_nothing",
       .key_file_before = with_token("sub=invited\ninvite=code-42\n"),
       .args = {"--invite", "code-42"},
       .out_has = {banner_line("invited")},
       .out_lacks = {"接入码已保存"},
       .key_has = {"invite=code-42"},
       .gateway_invite = "code-42"},
      {.name = "saved_invite_reaches_the_gateway_without_the_option",
       .key_file_before = with_token("sub=invited\ninvite=code-42\n"),
       .out_has = {banner_line("invited")},
       .gateway_invite = "code-42"},
      {.name = "missing_invite_is_refused_with_the_hint",
       .key_file_before = with_token("sub=uninvited\n"),
       .ends = Ends::refused,
       .out_lacks = {"已就绪"},
       .err_has = {"client: 网关拒绝 —— 需要接入码（invite code required）\n",
                   "client: 加 --invite <码> 再启动一次（会存进 id.ini，以后不用再给）\n"},
       .key_lacks = {"invite="},
       .gateway_invite = "code-42"},
      {.name = "an_empty_name_line_draws_a_random_name_each_start_and_stays_empty",
       .key_file_before = with_token("sub=\n"),
       .key_has = {"sub="},
       .more =
           [](const ChildProcess& client, const ClientSetup& setup) {
             EXPECT_TRUE(is_random_name(banner_name(client.out()))) << client.out();
             EXPECT_EQ(key_value(setup.key_file(), "sub"), "");
           }},
      {.name = "lines_come_in_the_order_of_the_steps",
       .key_file_before = with_token("sub=ordered\n"),
       .args = {"--invite", "code-7"},
       .out_has = {invite_saved_line("{key}"), std::string(NO_MAPPINGS_LINE)},
       .err_has = {"client: 凭据文件 {key}\n"},
       .gateway_invite = "code-7",
       .more =
           [](const ChildProcess& client, const ClientSetup& setup) {
             // A missing line gives npos, the largest size_t, so any EXPECT_LT below fails for it
             // instead of passing by accident.
             std::string out = client.out();
             auto invite = out.find(invite_saved_line(setup.key_file()));
             auto no_mappings = out.find(NO_MAPPINGS_LINE);
             auto console = out.find(console_line(setup.ui));
             auto ready = out.find("已就绪");
             EXPECT_LT(invite, no_mappings) << out;
             EXPECT_LT(no_mappings, console) << out;
             EXPECT_LT(console, ready) << out;
             // The credentials line must be the very first thing written to stderr, not only
             // present somewhere.
             EXPECT_TRUE(client.err().starts_with("client: 凭据文件 ")) << client.err();
           },
       .env = {{"TUNNEL_DEBUG", ""}}},
      {.name = "http_option_replaces_the_saved_ports",
       .key_file_before = with_token("sub=porter\nports=80,81\n"),
       .args = {"--http", "8080"},
       .out_has = {banner_port_line("porter", 8080)},
       .out_lacks = {std::string(NO_MAPPINGS_LINE), banner_port_line("porter", 80),
                     banner_port_line("porter", 81)},
       .key_has = {"ports=8080"},
       .key_lacks = {"ports=80,"}},
      {.name = "saved_ports_skip_bad_zero_and_repeated_items",
       .key_file_before = with_token("sub=porter\nports= 80 ,80,0,abc,81\n"),
       .out_has = {banner_port_line("porter", 80), banner_port_line("porter", 81)},
       .out_lacks = {std::string(NO_MAPPINGS_LINE), banner_port_line("porter", 0)}},
      {.name = "bad_tls_value_is_an_invalid_input_error",
       .args = {"--tls", "AUTO"},
       .ends = Ends::exits,
       .exit_code = 1,
       .err_has = {error_line(ErrorKind::InvalidInput, TLS_USAGE + "\"AUTO\"")},
       .no_key_file = true},
      {.name = "empty_tls_value_ends_with_two_quotes",
       .args = {"--tls", ""},
       .ends = Ends::exits,
       .exit_code = 1,
       .err_has = {error_line(ErrorKind::InvalidInput, TLS_USAGE + "\"\"")},
       .no_key_file = true},
      {.name = "unreadable_front_ca_is_an_error_naming_the_path",
       .args = {"--front-ca", "{dir}/missing.pem"},
       .ends = Ends::exits,
       .exit_code = 1,
       .no_key_file = true,
       .more =
           [](const ChildProcess& client, const ClientSetup& setup) {
             // Rebuilt the same way the "{dir}/missing.pem" argument is filled, with "/" joined
             // onto the UTF-8 folder path.
             std::string path = path_to_utf8(setup.keys.path()) + "/missing.pem";
             std::string message = quoted_form("--front-ca " + quoted_form(path) + " 读不了: ");
             message.pop_back();  // the message goes on with the system's text
             std::string err = client.err();
             // The system's error text varies by platform and language, so only the fixed start,
             // the "(os error " part and the closing "\" }\n" are checked.
             EXPECT_TRUE(err.starts_with("Error: Custom { kind: Other, error: " + message)) << err;
             EXPECT_NE(err.find("(os error "), std::string::npos) << err;
             EXPECT_TRUE(err.ends_with("\" }\n")) << err;
             // Counting "\n" proves the whole error, system text included, is printed as one line.
             EXPECT_EQ(count_of(err, "\n"), 1u) << err;
           }},
      {.name = "front_ca_without_a_certificate_is_invalid_data",
       .args = {"--front-ca", "{dir}/not-a-certificate.pem"},
       .ends = Ends::exits,
       .exit_code = 1,
       .err_has = {error_line(ErrorKind::InvalidData, "--front-ca 的 PEM 里没有证书")},
       .no_key_file = true},
      {.name = "version_prints_its_line_and_ends",
       .args = {"--version"},
       .ends = Ends::exits,
       .exit_code = 0,
       .out_has = {std::string(VERSION_LINE)},
       .no_key_file = true,
       .more = [](const ChildProcess& client,
                  const ClientSetup&) { EXPECT_EQ(client.out(), VERSION_LINE); }},
  };
}

// GoogleTest calls this to print a parameter, so failures show the row's name instead of a byte
// dump of the struct.
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class StartupTable : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupTable, RunsAsSpecified) {
  const StartupCase& c = GetParam();
  devgw::DevGatewayOptions gateway_options;
  gateway_options.invite_code = c.gateway_invite;
  Gateway gateway(std::move(gateway_options));
  ClientSetup setup;
  // An empty key_file_before leaves no key file, which is how the first-start row runs with none.
  if (!c.key_file_before.empty()) write_file(setup.key_file(), c.key_file_before);
  // Written for every row although only the front-ca row names it; its text holds no PEM
  // certificate.
  write_file(setup.keys.path() / "not-a-certificate.pem", "hello\n");

  std::vector<std::string> args = gateway.client_args();
  // Only the first --tls counts, so the case's own comes instead of the plain default.
  if (std::find(c.args.begin(), c.args.end(), "--tls") == c.args.end())
    args.insert(args.end(), {"--tls", "off"});
  // Row arguments go after the gateway's and the default --tls, so placeholders like "{dir}" are
  // filled here.
  for (const auto& arg : c.args) args.push_back(fill(arg, setup));
  ChildOptions options = client_options(setup, args);
  for (const auto& [name, value] : c.env) options.set_env.emplace_back(name, value);
  ChildProcess client(options);

  // ready waits for the ready banner and then each out_has text; refused waits only for the
  // err_has lines, since no banner comes; exits waits for nothing because the program ends on its
  // own.
  switch (c.ends) {
    case Ends::ready:
      ASSERT_TRUE(client.wait_for_out("已就绪", WAIT)) << client.describe() << gateway.log();
      for (const auto& text : c.out_has) {
        EXPECT_TRUE(client.wait_for_out(fill(text, setup), WAIT)) << fill(text, setup);
      }
      break;
    case Ends::refused:
      for (const auto& text : c.err_has)
        ASSERT_TRUE(client.wait_for_err(fill(text, setup), WAIT)) << client.describe();
      break;
    case Ends::exits:
      break;
  }
  // The running cases are stopped here; how the program ends on a signal is tested
  // below (and only on Linux, where a signal can be sent).
  if (c.ends != Ends::exits) client.terminate();
  // Output is read only after exit so both streams are complete for the checks below.
  auto code = client.wait_exit(WAIT);
  ASSERT_TRUE(code.has_value()) << client.describe();
  // Terminated runs are not compared, as their code comes from the signal.
  if (c.ends == Ends::exits) {
    EXPECT_EQ(*code, c.exit_code) << client.describe();
  }

  std::string out = client.out();
  std::string err = client.err();
  for (const auto& text : c.out_has) {
    // Out and err checks run for every kind of row, including those already waited for in the
    // switch.
    EXPECT_NE(out.find(fill(text, setup)), std::string::npos) << fill(text, setup) << "\n"
                                                              << client.describe();
  }
  for (const auto& text : c.out_lacks) {
    EXPECT_EQ(out.find(fill(text, setup)), std::string::npos) << fill(text, setup) << "\n"
                                                              << client.describe();
  }
  for (const auto& text : c.err_has) {
    EXPECT_NE(err.find(fill(text, setup)), std::string::npos) << fill(text, setup) << "\n"
                                                              << client.describe();
  }
  for (const auto& text : c.err_lacks) {
    EXPECT_EQ(err.find(fill(text, setup)), std::string::npos) << fill(text, setup) << "\n"
                                                              << client.describe();
  }
  // A start that fails with code 1 prints nothing on stdout, only the error line on stderr.
  if (c.ends == Ends::exits && c.exit_code == 1) {
    EXPECT_EQ(out, "") << client.describe();
  }

  // A start that ends early must not have created the key file; on failure the file's text is
  // printed.
  if (c.no_key_file) {
    EXPECT_FALSE(std::filesystem::exists(setup.key_file())) << read_file(setup.key_file());
  } else {
    auto lines = key_lines(setup.key_file());
    for (const auto& line : c.key_has) {
      // key_has items must each equal a whole line of the file.
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << line << "\n"
          << read_file(setup.key_file());
    }
    for (const auto& start : c.key_lacks) {
      for (const auto& line : lines) {
        // key_lacks items are prefixes, so "invite=" rules out any invite line whatever its value.
        EXPECT_FALSE(line.starts_with(start)) << line;
      }
    }
  }
  // Row-specific checks come last, with the stopped child and this run's setup.
  if (c.more) c.more(client, setup);
}

// The name generator uses each row's name, which must be a valid GoogleTest name.
INSTANTIATE_TEST_SUITE_P(E2e, StartupTable, ::testing::ValuesIn(startup_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the console port as the single-instance lock -------------------------------------

TEST(ConsolePort, TakenByAnotherProgramIsAddrInUse) {
  ClientSetup setup;
  asio::io_context io;
  // A plain listener that never answers: the probe waits for its read timeout.
  tcp::acceptor foreign(io);
  // The listener only accepts into its backlog and never reads or answers.
  foreign.open(tcp::v4());
  foreign.bind({asio::ip::address_v4::loopback(), setup.ui});
  foreign.listen();

  // The arguments are just enough for a start; the port check must end the run with code 1 and the
  // address-in-use message.
  ChildProcess client(
      client_options(setup, {"--gw", "127.0.0.1:9", "--domain", std::string(TEST_DOMAIN)}));
  auto code = client.wait_exit(WAIT);
  ASSERT_TRUE(code.has_value()) << client.describe();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(client.err(),
            error_line(ErrorKind::AddrInUse, "管理界面端口 " + std::to_string(setup.ui) +
                                                 " 被其他程序占用，用 --ui <端口> 换一个"));
  EXPECT_EQ(client.out(), "");
  // The port check comes before the key file is created, so none exists.
  EXPECT_FALSE(std::filesystem::exists(setup.key_file()));
}

TEST(ConsolePort, TakenByARunningInstanceHandsOverWithoutLookingAtOtherOptions) {
  Gateway gateway;
  ClientSetup first;
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--tls", "off", "--sub", "first"});
  ChildProcess running(client_options(first, args));
  // The first instance must be fully up before the second probes its console port.
  ASSERT_TRUE(running.wait_for_out(banner_line("first"), WAIT)) << running.describe();

  // Same console port, a key folder of its own and options that would each end a start.
  TempDir second_keys;
  // Same ui port as the first, but a fresh, empty key folder; each of the three options would end
  // a normal start with an error, so a clean hand-over shows they are never checked.
  ChildProcess second(
      client_options(second_keys.path(), first.ui,
                     {"--tls", "AUTO", "--front-ca", "/no/such/file.pem", "--gw", "no-port"}));
  auto code = second.wait_exit(WAIT);
  ASSERT_TRUE(code.has_value()) << second.describe();
  // Hand-over is a success: code 0, only HAND_OVER_LINE on stdout and nothing on stderr.
  EXPECT_EQ(*code, 0) << second.describe();
  EXPECT_EQ(second.out(), HAND_OVER_LINE);
  EXPECT_EQ(second.err(), "");
  EXPECT_TRUE(std::filesystem::is_empty(second_keys.path()))
      << "the key file is not read, so not created";

  // Handing over must not stop the instance that owns the port.
  EXPECT_TRUE(running.running()) << running.describe();
}

// One console exchange read to its end. The console closes its side first, so that side
// of the connection waits out TIME-WAIT on the console port after the program is gone.
std::string console_state(std::uint16_t ui) {
  asio::io_context io;
  tcp::socket socket(io);
  // Connects to the console port over loopback; a failed connect throws, failing the calling test.
  socket.connect({asio::ip::address_v4::loopback(), ui});
  std::string request =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui) + "\r\n\r\n";
  // HTTP/1.1 with a Host header; the reply is read until the console closes the connection.
  asio::write(socket, asio::buffer(request));
  std::string reply;
  std::error_code ec;
  // With an error_code, the read ends at end of file instead of throwing; the error is not looked
  // at, so a failed read yields whatever was read so far.
  asio::read(socket, asio::dynamic_buffer(reply), ec);  // until the console closes
  return reply;
}

// Three console exchanges leave connections in TIME-WAIT on the console port; a restart must still
// bind it and start with an empty stderr.
TEST(ConsolePort, IsFreeForARestartRightAfterTheConsoleWasUsed) {
  Gateway gateway;
  ClientSetup setup;
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--tls", "off", "--sub", "again"});
  {
    ChildProcess first(client_options(setup, args));
    ASSERT_TRUE(first.wait_for_out(banner_line("again"), WAIT)) << first.describe();
    for (int request = 0; request < 3; ++request) {
      EXPECT_NE(console_state(setup.ui).find("\"device_id\""), std::string::npos);
    }
    first.terminate();
    ASSERT_TRUE(first.wait_exit(WAIT).has_value()) << first.describe();
  }
  ChildProcess second(client_options(setup, args));
  ASSERT_TRUE(second.wait_for_out(banner_line("again"), WAIT)) << second.describe();
  EXPECT_EQ(second.err(), "") << second.describe();
  EXPECT_NE(console_state(setup.ui).find("\"device_id\""), std::string::npos);
}

// A write cut off by a kill leaves a full copy of the credential beside the key file (or
// beside its backup); the next start removes it and keeps the key file itself. A copy
// that a running instance sharing the folder is writing stays.
TEST(KeyFileAtStart, LeftOverTemporaryCopiesAreRemoved) {
  Gateway gateway;
  ClientSetup setup;
  const std::string key_text = with_token("sub=tidy\n");
  write_file(setup.key_file(), key_text);
  // Runs and ends a child only to obtain a process id that surely no longer belongs to a running
  // process.
  ChildProcess ended({quillmar_program(), {"--version"}, {}, {}, {}});
  ASSERT_EQ(ended.wait_exit(WAIT), 0) << ended.describe();
  const auto backup = setup.keys.path() / "id.ini.bak";
  // The fixed ".tmp" names and the copies tagged with the ended process's id are stale and must
  // go.
  const std::filesystem::path left_over[] = {setup.keys.path() / "id.ini.tmp",
                                             setup.keys.path() / "id.ini.bak.tmp",
                                             temp_path_of(setup.key_file(), ended.process_id(), 1),
                                             temp_path_of(backup, ended.process_id(), 2)};
  // This test program plays the running instance.
  const std::filesystem::path in_use[] = {temp_path_of(setup.key_file(), current_process_id(), 1),
                                          temp_path_of(backup, current_process_id(), 2)};
  for (const auto& temp : left_over) write_file(temp, key_text);
  for (const auto& temp : in_use) write_file(temp, key_text);
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--tls", "off"});
  ChildProcess client(client_options(setup, args));
  ASSERT_TRUE(client.wait_for_out(banner_line("tidy"), WAIT)) << client.describe();
  for (const auto& temp : left_over) EXPECT_FALSE(std::filesystem::exists(temp)) << temp;
  for (const auto& temp : in_use) EXPECT_TRUE(std::filesystem::exists(temp)) << temp;
  // The key file itself must be byte for byte what was written before.
  EXPECT_EQ(read_file(setup.key_file()), key_text);
}

// The same for the shell settings: the next start removes what writers that are gone
// left beside shell.ini, and the name that earlier versions shared; a running
// instance's copy stays.
TEST(ShellSettingsAtStart, LeftOverTemporaryCopiesAreRemoved) {
  Gateway gateway;
  ClientSetup setup;
  TempDir settings;
  // The settings file lives under a "Quillmar" folder inside the folder given as APPDATA.
  const auto shell_ini = settings.path() / "Quillmar" / "shell.ini";
  std::filesystem::create_directories(shell_ini.parent_path());
  write_file(shell_ini, "offer_done=1\n");
  ChildProcess ended({quillmar_program(), {"--version"}, {}, {}, {}});
  ASSERT_EQ(ended.wait_exit(WAIT), 0) << ended.describe();
  const std::filesystem::path left_over[] = {shell_ini.parent_path() / "shell.ini.tmp",
                                             temp_path_of(shell_ini, ended.process_id(), 1)};
  const auto in_use = temp_path_of(shell_ini, current_process_id(), 1);
  for (const auto& temp : left_over) write_file(temp, "offer_done=1\n");
  write_file(in_use, "offer_done=1\n");
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--tls", "off", "--sub", "tidy"});
  ChildOptions options = client_options(setup, args);
  // Any APPDATA that client_options set is removed first, so the child sees only this temporary
  // folder.
  std::erase_if(options.set_env, [](const auto& entry) { return entry.first == "APPDATA"; });
  options.set_env.emplace_back("APPDATA", path_to_utf8(settings.path()));
  ChildProcess client(std::move(options));
  ASSERT_TRUE(client.wait_for_out(banner_line("tidy"), WAIT)) << client.describe();
  for (const auto& temp : left_over) EXPECT_FALSE(std::filesystem::exists(temp)) << temp;
  EXPECT_TRUE(std::filesystem::exists(in_use));
  // The settings file itself stays untouched by the clean-up.
  EXPECT_EQ(read_file(shell_ini), "offer_done=1\n");
}

// --- ending on request ------------------------------------------------------------------

#ifdef _WIN32
// The program's hidden window: the one of its class that the child process made.
HWND program_window(const ChildProcess& client) {
  // Shared with the callback through LPARAM: the child's process id in, the matching window out.
  struct Search {
    DWORD process;
    HWND found = nullptr;
  } search{client.process_id()};
  // The window may not exist yet right after start, so the search is repeated every 20 ms until
  // WAIT runs out.
  auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (search.found == nullptr && std::chrono::steady_clock::now() < deadline) {
    EnumWindows(
        [](HWND window, LPARAM raw) -> BOOL {
          auto* s = reinterpret_cast<Search*>(raw);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          // 64 wide characters is enough for the class name compared below; a longer name would be
          // cut and not match.
          wchar_t name[64] = {};
          GetClassNameW(window, name, 64);
          if (owner != s->process || std::wstring_view(name) != L"QuillmarNativeWindow")
            return TRUE;
          s->found = window;
          // Returning FALSE stops EnumWindows at the first match.
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) std::this_thread::sleep_for(20ms);
  }
  // nullptr when no window of that class and process appeared before the deadline.
  return search.found;
}

// The tray menu the program opened, once it shows.
HWND open_menu_of(const ChildProcess& client) {
  auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    // "#32768" is the system class of pop-up menus; every such window is walked and only a visible
    // one of the child process counts.
    for (HWND menu = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); menu != nullptr;
         menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(menu, &owner);
      if (owner == client.process_id() && IsWindowVisible(menu)) return menu;
    }
    std::this_thread::sleep_for(20ms);
  }
  // nullptr if the menu never showed within WAIT.
  return nullptr;
}

// "退出 Quillmar" as a user picks it: releasing the right button over the tray icon
// opens the menu, whose last item is reached with the up key and chosen with Enter.
void exit_from_the_tray_menu(ChildProcess& client) {
  HWND window = program_window(client);
  ASSERT_NE(window, nullptr) << client.describe();
  // Posted, not sent, so the test is not blocked while the child runs its menu.
  PostMessageW(window, WM_APP + 1, 1, WM_RBUTTONUP);
  HWND menu = open_menu_of(client);
  ASSERT_NE(menu, nullptr) << client.describe();
  // The keys go to the menu window, which has to exist first; hence the wait in open_menu_of.
  for (WPARAM key : {VK_UP, VK_RETURN}) PostMessageW(menu, WM_KEYDOWN, key, 0);
}

// The window's own exit command, as a caller that sends it window messages gives it.
void exit_by_window_command(ChildProcess& client) {
  HWND window = program_window(client);
  ASSERT_NE(window, nullptr) << client.describe();
  // Posted so the call returns at once; the command id is what the program's window handles as
  // exit.
  PostMessageW(window, WM_COMMAND, 202, 0);
}
#endif

// One way of ending a running instance, tested with and without TLS.
struct EndCase {
  const char* name;
  // Called with the running child; must make it end by itself with code 0.
  std::function<void(ChildProcess&)> end;
  bool tls = false;  // over TLS, after one visit through the tunnel
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndsOnRequest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndsOnRequest, PrintsTheExitLineAndLeavesTheKeyFileAlone) {
  const EndCase& c = GetParam();
  // TLS rows use a TLS gateway and keep the client's default --tls; the others add "--tls off".
  Gateway gateway(c.tls ? tls_gateway() : plain_gateway());
  LocalService service([](const std::string&) { return http_ok("served"); });
  ClientSetup setup;
  // The ports line maps the local test service, so a public visit can reach it through the tunnel.
  write_file(setup.key_file(),
             with_token("sub=stopper\nports=" + std::to_string(service.port()) + "\n"));
  std::vector<std::string> args = gateway.client_args();
  if (!c.tls) args.insert(args.end(), {"--tls", "off"});
  ChildProcess client(client_options(setup, args));
  ASSERT_TRUE(client.wait_for_out(banner_line("stopper"), WAIT)) << client.describe();
  if (c.tls) {
    // The heartbeat and the stream task still share the connection when the end comes.
    auto reply = visit(gateway.public_port(), get_request(public_host("stopper", service.port())));
    EXPECT_EQ(reply.body(), "served") << reply.raw << client.describe();
  }
  // Read after start-up has written the file, so the comparison below covers only the ending.
  std::string key_before = read_file(setup.key_file());

  c.end(client);
  auto code = client.wait_exit(WAIT);
  ASSERT_TRUE(code.has_value()) << client.describe();
  EXPECT_EQ(*code, 0) << client.describe();
  // The exit line is the last thing printed.
  EXPECT_TRUE(client.out().ends_with(EXIT_LINE)) << client.describe();
  // Ending must not rewrite the key file.
  EXPECT_EQ(read_file(setup.key_file()), key_before);
}

#ifdef _WIN32
// No Ctrl-C reaches a program without a console: it ends from its tray.
INSTANTIATE_TEST_SUITE_P(E2e, EndsOnRequest,
                         ::testing::Values(EndCase{"tray_menu_exit", exit_from_the_tray_menu},
                                           EndCase{"window_exit_over_tls_after_a_visit",
                                                   exit_by_window_command, true}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
// Member function pointers convert to std::function<void(ChildProcess&)>, so interrupt and
// terminate serve directly as end actions.
INSTANTIATE_TEST_SUITE_P(
    E2e, EndsOnRequest,
    ::testing::Values(EndCase{"ctrl_c", &ChildProcess::interrupt},
                      EndCase{"sigterm", &ChildProcess::terminate},
                      EndCase{"ctrl_c_over_tls_after_a_visit", &ChildProcess::interrupt, true},
                      EndCase{"sigterm_over_tls_after_a_visit", &ChildProcess::terminate, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the browser ------------------------------------------------------------------------

// An xdg-open of the test's own on the PATH, which writes down what it was asked to
// open; a display name that no program connects to.
class FakeBrowser {
 public:
  // The script appends its arguments, joined by spaces, as one line to opened.txt on each call, so
  // its content shows both what was opened and how often.
  FakeBrowser() {
    std::filesystem::create_directories(folder_.path() / "bin");
    auto script = folder_.path() / "bin" / "xdg-open";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + path_to_utf8(log()) + "'\n");
    // owner_all makes the script executable for the test user.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // Prepends the script's folder so it is found before any system xdg-open; an unset PATH falls
  // back to "/usr/bin:/bin".
  void add_to(ChildOptions& options, bool display) const {
    const char* path = std::getenv("PATH");
    options.set_env.emplace_back("PATH", path_to_utf8(folder_.path() / "bin") + ":" +
                                             std::string(path ? path : "/usr/bin:/bin"));
    // Without display, DISPLAY is not set here, which the no-display row relies on.
    if (display) options.set_env.emplace_back("DISPLAY", ":quillmar-test");
  }

  std::filesystem::path log() const { return folder_.path() / "opened.txt"; }
  std::string opened() const {
    // A missing log reads as empty, meaning nothing was opened yet.
    return std::filesystem::exists(log()) ? read_file(log()) : std::string();
  }
  // Polls every 20 ms; returns true once the log holds anything.
  bool wait_opened(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (opened().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return !opened().empty();
  }

 private:
  // Holds the script and its log; the temporary folder goes away with the object.
  TempDir folder_;
};

// How long an opener that was going to run has had to do so.
constexpr auto OPENER_GRACE = 500ms;

// The exact line the fake xdg-open writes for one opening of the console, trailing newline
// included.
std::string console_address(std::uint16_t ui) {
  return "http://127.0.0.1:" + std::to_string(ui) + "/\n";
}

// One browser-at-start row: whether a display is given, whether TUNNEL_NO_BROWSER is set (empty),
// and whether an opening is expected.
struct StartBrowserCase {
  const char* name;
  bool display;
  bool no_browser_set;
  bool opened;
};

class BrowserAtStart : public ::testing::TestWithParam<StartBrowserCase> {};

// Every start opens the console once it answers, when there is a display to show it
// on; TUNNEL_NO_BROWSER is only for the hand-over.
TEST_P(BrowserAtStart, OpensTheConsoleOnlyWithADisplay) {
  const StartBrowserCase& c = GetParam();
  Gateway gateway;
  ClientSetup setup;
  FakeBrowser browser;
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--tls", "off", "--sub", "viewer"});
  ChildOptions options = client_options(setup, args);
  // Any TUNNEL_NO_BROWSER that client_options set is dropped, the row may set it again empty, and
  // it is listed in unset_env, so the row alone decides what the child sees.
  std::erase_if(options.set_env, [](const auto& e) { return e.first == "TUNNEL_NO_BROWSER"; });
  if (c.no_browser_set) options.set_env.emplace_back("TUNNEL_NO_BROWSER", "");
  options.unset_env.push_back("TUNNEL_NO_BROWSER");
  browser.add_to(options, c.display);
  ChildProcess client(options);
  ASSERT_TRUE(client.wait_for_out(banner_line("viewer"), WAIT)) << client.describe();

  if (c.opened) {
    // An expected opening is waited for, as it may follow the banner.
    ASSERT_TRUE(browser.wait_opened(WAIT)) << client.describe();
  }
  // Waits further so that a late opening, or a second one, would still show in the log before the
  // exact comparison below.
  std::this_thread::sleep_for(OPENER_GRACE);
  // Exact equality means one opening of this run's console address, or none.
  EXPECT_EQ(browser.opened(), c.opened ? console_address(setup.ui) : "");
  client.interrupt();
  EXPECT_EQ(client.wait_exit(WAIT), 0) << client.describe();
}

INSTANTIATE_TEST_SUITE_P(
    E2e, BrowserAtStart,
    ::testing::Values(StartBrowserCase{"with_a_display", true, false, true},
                      StartBrowserCase{"without_a_display", false, false, false},
                      StartBrowserCase{"with_tunnel_no_browser", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --ui 0: the system picks the console's port, and the printed line, the browser and
// the console's own checks all use the port it picked.
TEST(ConsolePort, ZeroIsAPortTheSystemPicksAndEverythingUsesIt) {
  Gateway gateway;
  TempDir keys;
  FakeBrowser browser;
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--tls", "off", "--sub", "anyport"});
  // Port 0 is passed as the console port, so the system chooses it.
  ChildOptions options = client_options(keys.path(), 0, args);
  browser.add_to(options, true);
  ChildProcess client(options);
  ASSERT_TRUE(client.wait_for_out(banner_line("anyport"), WAIT)) << client.describe();

  const std::string out = client.out();
  std::smatch line;
  ASSERT_TRUE(
      std::regex_search(out, line, std::regex("client: 管理界面 http://127\\.0\\.0\\.1:(\\d+)\n")))
      << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(line[1].str()));
  // A printed 0 would mean the picked port was never put into the line.
  ASSERT_NE(port, 0) << out;
  EXPECT_NE(console_state(port).find("\"device_id\""), std::string::npos);
  ASSERT_TRUE(browser.wait_opened(WAIT)) << client.describe();
  // The browser got the picked port too, not 0.
  EXPECT_EQ(browser.opened(), console_address(port));
  client.interrupt();
  EXPECT_EQ(client.wait_exit(WAIT), 0) << client.describe();
}

struct HandOverBrowserCase {
  const char* name;
  bool no_browser_set;
  bool opened;
};

class BrowserAtHandOver : public ::testing::TestWithParam<HandOverBrowserCase> {};

TEST_P(BrowserAtHandOver, OpensTheRunningConsoleUnlessTunnelNoBrowserIsSet) {
  const HandOverBrowserCase& c = GetParam();
  Gateway gateway;
  ClientSetup first;
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--tls", "off", "--sub", "first"});
  // Without a display the first instance opens no browser, so the log only shows what the
  // hand-over does.
  ChildProcess running(client_options(first, args));  // no display: opens nothing
  ASSERT_TRUE(running.wait_for_out(banner_line("first"), WAIT)) << running.describe();

  FakeBrowser browser;
  TempDir second_keys;
  // No arguments at all: the second start goes straight to hand-over on the first's port.
  ChildOptions options = client_options(second_keys.path(), first.ui, {});
  std::erase_if(options.set_env, [](const auto& e) { return e.first == "TUNNEL_NO_BROWSER"; });
  if (c.no_browser_set) options.set_env.emplace_back("TUNNEL_NO_BROWSER", "");
  options.unset_env.push_back("TUNNEL_NO_BROWSER");
  browser.add_to(options, true);
  ChildProcess second(options);
  EXPECT_EQ(second.wait_exit(WAIT), 0) << second.describe();
  // The hand-over prints only its line and exits 0 whether or not it opens a browser.
  EXPECT_EQ(second.out(), HAND_OVER_LINE);

  if (c.opened) {
    ASSERT_TRUE(browser.wait_opened(WAIT)) << second.describe();
  }
  std::this_thread::sleep_for(OPENER_GRACE);
  // Expected is the first instance's console address, since that is the console that answered.
  EXPECT_EQ(browser.opened(), c.opened ? console_address(first.ui) : "");
}

INSTANTIATE_TEST_SUITE_P(E2e, BrowserAtHandOver,
                         ::testing::Values(HandOverBrowserCase{"opened", false, true},
                                           HandOverBrowserCase{"tunnel_no_browser_empty", true,
                                                               false}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace quillmar::test
