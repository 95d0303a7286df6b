// Random bytes and random header soups through the request framing, the checks, the
// routes and the body readers. Bounded and seeded: whatever arrives, the console must
// answer with a well-formed reply, keep its JSON parseable, and never crash or hang.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <random>
#include <set>

#include "console/body_readers.hpp"
#include "console/reply.hpp"
#include "console/server.hpp"
#include "console/state_document.hpp"
#include "console_reply_check.hpp"
#include "console_test_support.hpp"
#include "proto/text.hpp"
#include "settings/validators.hpp"

namespace quillmar {
namespace {

// Every reply: a known status, the fixed head, a length that is the body's, and JSON
// bodies that parse and are UTF-8.
void expect_well_formed(const std::string& reply, const std::string& request) {
  // console_reply_problem returns an empty string for a reply that passes every check, so any
  // other text is the problem found; the quoted request is added to the failure so the input can
  // be seen even when it holds control bytes.
  EXPECT_EQ(test::console_reply_problem(reply), "") << "for " << quoted_form(request);
}

// Seeded generator of test inputs: a fixed seed gives the same sequence of bytes and requests on
// every run, so a failing input comes back when the test is run again.
class Soup {
 public:
  explicit Soup(unsigned seed) : random_(seed) {}

  // Uniform value in 0 to n-1; callers pass an n of at least 1.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  // The array is taken by reference so its length N is deduced, and each element is equally
  // likely.
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // The length is drawn from 0 to max inclusive, hence max + 1; every byte value from 0 to 255,
  // NUL included, can occur.
  std::string random_bytes(std::size_t max) {
    std::string out(below(max + 1), '\0');
    for (auto& c : out) c = static_cast<char>(below(256));
    return out;
  }

  // Joins the given number of tokens picked at random, so the result is seldom valid JSON. The
  // tokens mix structure characters, the keys the body readers look for, numbers below, at and
  // above the port range edges, and raw non-ASCII bytes.
  std::string json_soup(std::size_t pieces) {
    static const char* tokens[] = {"{",
                                   "}",
                                   "[",
                                   "]",
                                   ":",
                                   ",",
                                   "\"",
                                   "\\",
                                   "\\\"",
                                   " ",
                                   "\n",
                                   "\t",
                                   "\"port\"",
                                   "\"ports\"",
                                   "\"host\"",
                                   "\"password\"",
                                   "\"invite\"",
                                   "\"sub\"",
                                   "\"subdomain\"",
                                   "\"visit\"",
                                   "\"allow\"",
                                   "allow",
                                   "null",
                                   "true",
                                   "0",
                                   "80",
                                   "8080",
                                   "65535",
                                   "65536",
                                   "70000",
                                   "4294967296",
                                   "-1",
                                   "00022",
                                   "\"a\"",
                                   "\"Kite\"",
                                   "\"bad name\"",
                                   "\"0.0.0.0\"",
                                   "\"NAS.lan\"",
                                   "\"admin\"",
                                   "\"kite-80\"",
                                   "中",
                                   "é",
                                   "\xE3\x80\x80",
                                   "\xC2\x85",
                                   "\x01",
                                   "\x7f",
                                   "\xff",
                                   "\xC3",
                                   ";",
                                   "}",
                                   "\"\"",
                                   "x"};
    std::string out;
    // Zero pieces give an empty string.
    for (std::size_t i = 0; i < pieces; ++i) out += pick(tokens);
    return out;
  }

  // Builds a request line from a method, a path and a version, then 0 to 6 header lines each
  // preceded by a random line ending, then a blank line and a JSON soup body. The port is put into
  // some Host and Origin headers, so part of the requests name the console's own address.
  std::string request(std::uint16_t port) {
    // POST appears three times, so it is drawn three times in eight; lower-case, unknown and empty
    // methods are drawn too.
    static const char* methods[] = {"GET", "POST", "POST", "POST", "HEAD", "get", "PUT", ""};
    static const char* paths[] = {"/",
                                  "/index.html",
                                  "/favicon.png",
                                  "/favicon.ico",
                                  "/api/state",
                                  "/api/punch",
                                  "/api/ports",
                                  "/api/access",
                                  "/api/invite",
                                  "/api/reconnect",
                                  "/api/subdomain",
                                  "/api/trust/reset",
                                  "/api/state?x=1",
                                  "",
                                  "/\xff"};
    // The version may be missing or followed by an extra word.
    static const char* versions[] = {" HTTP/1.1", " HTTP/1.0", "", " HTTP/1.1 extra"};
    // Bare LF and bare CR are mixed with CRLF, so the line breaks inside one request can disagree.
    static const char* ends[] = {"\r\n", "\n", "\r"};
    const std::string p = std::to_string(port);
    // Rebuilt on every call, so the random Content-Length and the JSON soup header differ from one
    // request to the next. The lengths include values that are not numbers, negative or signed,
    // one past 64 bits, and the 8193 value.
    const std::string headers[] = {"Host: localhost:" + p,
                                   "Host: 127.0.0.1",
                                   "host: [::1]:" + p,
                                   "Host: attacker.test:" + p,
                                   "Host: ",
                                   "Host localhost",
                                   "Origin: http://localhost:" + p,
                                   "Origin: null",
                                   "Origin: http://evil.test",
                                   "Content-Length: " + std::to_string(below(9000)),
                                   "Content-Length: 8193",
                                   "Content-Length: abc",
                                   "Content-Length: 18446744073709551616",
                                   "Content-Length: -5",
                                   "content-length: +10",
                                   "X-Junk: \xff\xfe",
                                   ":",
                                   "",
                                   "Transfer-Encoding: chunked",
                                   json_soup(3)};
    // An empty method or path leaves only the spaces around it.
    std::string out = std::string(pick(methods)) + " " + pick(paths) + pick(versions);
    // count is 0 to 6; with 0 the request line is followed directly by the blank line.
    const std::size_t count = below(7);
    // The line ending goes before each header, so the first ending is also the one that closes the
    // request line.
    for (std::size_t i = 0; i < count; ++i) out += std::string(pick(ends)) + pick(headers);
    // One request in four ends its head with LF LF instead of CRLF CRLF.
    out += below(4) == 0 ? "\n\n" : "\r\n\r\n";
    // The body is 0 to 39 tokens long whatever Content-Length says, so the declared and the real
    // length usually disagree.
    out += json_soup(below(40));
    return out;
  }

 private:
  std::mt19937 random_;
};

// RouteContext over a key file in a temporary folder, for tests that call the handlers without a
// socket. The receivers are kept as members so each queue keeps its receiving end for as long as
// the fixture lives.
struct FuzzRoutes {
  FuzzRoutes() {
    auto [reload_tx, reload_receiver] = make_queue<Signal>(0);
    auto [control_tx, control_receiver] = make_queue<SessionControl>(0);
    reload_rx.emplace(std::move(reload_receiver));
    control_rx.emplace(std::move(control_receiver));
    // SharedState gets a key path inside the temporary folder, a device id and the saved name
    // kite, matching the file written next, so the saving routes have a real file to rewrite.
    auto shared = std::make_shared<SharedState>();
    shared->key_path = dir.path() / "id.ini";
    shared->device_id = "0123456789abcdef0123456789abcdef";
    shared->sub.set("kite");
    test::write_file(shared->key_path, "token=0123456789abcdef0123456789abcdef\nsub=kite\n");
    // The handlers are called directly: they run on the test's thread.
    ctx.emplace(RouteContext{"example.test", "gw.example.test:443", shared, std::move(reload_tx),
                             std::move(control_tx), KeyFileWork{}});
  }
  // Declared first, so it is destroyed last, after the context and the receivers that refer to its
  // file.
  test::TempDir dir;
  std::optional<ReloadReceiver> reload_rx;
  std::optional<ControlReceiver> control_rx;
  std::optional<RouteContext> ctx;
};

// 1500 requests through answer_console_request with no socket: every reply must pass the reply
// checks, and every fiftieth round the state document must still render as well-formed JSON.
TEST(ConsoleFuzz, RandomBytesAndHeaderSoupsGetWellFormedReplies) {
  // Fixed seed: the same 1500 inputs on every run.
  Soup soup(20240601);
  FuzzRoutes routes;
  constexpr std::uint16_t PORT = 7788;
  for (int i = 0; i < 1500; ++i) {
    // Half the runs with the direct-connection route open, to reach its code too.
    routes.ctx->shared->punch_api_off = (i % 2) == 0;
    // Every third input is raw bytes of up to 300, the others are generated requests.
    std::string request = (i % 3 == 0) ? soup.random_bytes(300) : soup.request(PORT);
    SCOPED_TRACE(quoted_form(request));
    // The port given here is the one the generated Host and Origin headers carry.
    const std::string reply = answer_console_request(request, *routes.ctx, PORT);
    expect_well_formed(reply, request);
    // Stops at the first failing input so one fault does not repeat through all 1500 rounds.
    if (testing::Test::HasFailure()) return;
    // Whatever the routes stored, the state document still parses.
    if (i % 50 == 0)
      expect_well_formed(json_response(render_state_json(*routes.ctx->shared, "d", "g")), request);
  }
}

// Checks what each body reader promises for 3000 soup bodies, whenever it accepts the body;
// refusals are not checked here.
TEST(ConsoleFuzz, BodyReadersKeepTheirPromises) {
  Soup soup(7);
  for (int i = 0; i < 3000; ++i) {
    // Each soup goes through decode_utf8_lossy before any reader sees it.
    const std::string body = decode_utf8_lossy(soup.json_soup(soup.below(30)));
    SCOPED_TRACE(quoted_form(body));
    // An accepted port list holds no zero and no port twice.
    auto ports = collect_ports(body);
    if (ports.ok()) {
      std::set<std::uint16_t> seen;
      for (auto port : ports.value()) {
        EXPECT_NE(port, 0);
        EXPECT_TRUE(seen.insert(port).second);
      }
      // parse_targets is given the accepted ports; when it accepts, it returns one entry per
      // distinct port, each for a listed port, with a valid, lower-case host.
      auto targets = parse_targets(body, ports.value());
      if (targets.ok()) {
        EXPECT_EQ(targets.value().size(), seen.size());
        for (const auto& [port, host] : targets.value()) {
          EXPECT_TRUE(seen.count(port));
          EXPECT_TRUE(is_valid_host(host)) << host;
          EXPECT_EQ(ascii_lower(host), host);
        }
      }
    }
    // Whatever json_string_field returns for these keys holds no quote and no backslash.
    for (const char* key : {"password", "host", "sub"}) {
      auto field = json_string_field(body, key);
      if (field.ok()) {
        EXPECT_EQ(field.value().find_first_of("\"\\"), std::string::npos);
      }
    }
    // An accepted invite code is non-empty, at most MAX_INVITE_LEN bytes and has no surrounding
    // blanks.
    if (auto invite = parse_invite_field(body); invite.ok()) {
      EXPECT_FALSE(invite.value().empty());
      EXPECT_LE(invite.value().size(), MAX_INVITE_LEN);
      EXPECT_EQ(trim(invite.value()), invite.value());
    }
    // An accepted name is one check_device_name leaves unchanged and at least MIN_WANTED_NAME_LEN
    // long.
    if (auto sub = parse_subdomain_field(body); sub.ok()) {
      EXPECT_EQ(check_device_name(sub.value()), sub.value());
      EXPECT_GE(sub.value().size(), MIN_WANTED_NAME_LEN);
    }
    // Collects refused names from both readers below; its contents are not checked.
    std::vector<std::string> invalid;
    // A visit target may be absent or empty; only a non-empty one must be a valid device name.
    if (auto visit = parse_visit_field(body, invalid); visit && !visit->empty()) {
      EXPECT_EQ(check_device_name(*visit), *visit);
    }
    // At most 32 names come back, each a valid device name, whatever the body holds.
    auto allow = parse_allow_body(body, invalid);
    EXPECT_LE(allow.size(), 32u);
    for (const auto& name : allow) EXPECT_EQ(check_device_name(name), name);
    if (testing::Test::HasFailure()) return;
  }
}

// Sends the pieces one by one, letting the reader run between them; ends the sending
// direction afterwards when told to.
asio::awaitable<void> send_pieces(asio::ip::tcp::socket& socket, std::string bytes,
                                  std::vector<std::size_t> pieces, bool end_input) {
  using asio::experimental::as_tuple;
  // Offset of the next piece in bytes; the pieces' sizes add up to bytes.size().
  std::size_t at = 0;
  for (std::size_t size : pieces) {
    // as_tuple returns the error instead of throwing it, so a reader that closes early ends the
    // sender quietly.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, size),
                                              as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the reader has finished and closed
    at += n;
    // Yields to the executor after each piece so read_request runs before the next one arrives and
    // sees the pieces one at a time.
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
  }
  std::error_code ignored;
  // Ends the sending direction only when asked; the error is ignored because the reader may
  // already have closed its side.
  if (end_input) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Runs the sender and read_request together on one executor and returns what read_request read.
asio::awaitable<std::string> read_one_request(asio::ip::tcp::socket& client,
                                              asio::ip::tcp::socket& server, std::string bytes,
                                              std::vector<std::size_t> pieces, bool end_input) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator waits for both coroutines; as send_pieces returns nothing, the result is
  // read_request's string alone.
  std::string request = co_await (
      send_pieces(client, std::move(bytes), std::move(pieces), end_input) && read_request(server));
  co_return request;
}

// read_request over requests cut at random places (the blank line and the declared body
// split too, some requests longer than the buffer). It returns exactly bytes that were
// sent; it stops before the end of input only at a complete request or a full buffer;
// and it does stop there: a request that is complete within the buffer is sent without
// ending the input, so a reader that missed the moment would hang and fail the test.
TEST(ConsoleFuzz, ReadRequestStopsExactlyWhereItMayWhateverThePieces) {
  // Fixed seed, one io_context reused for all 300 rounds.
  Soup soup(5150);
  FuzzRoutes routes;
  constexpr std::uint16_t PORT = 7788;
  asio::io_context io;
  for (int i = 0; i < 300; ++i) {
    // Every fourth input is raw bytes of up to 400, the others are generated requests.
    std::string bytes = (i % 4 == 0) ? soup.random_bytes(400) : soup.request(PORT);
    // Rounds where i % 10 == 1 get a full buffer's worth of z appended; these i are odd, so the i
    // % 4 == 0 branch never applies and the input is always a generated request made longer than
    // the buffer.
    if (i % 10 == 1) bytes += std::string(REQUEST_BUFFER_SIZE, 'z');
    std::vector<std::size_t> pieces;
    // Cuts the input into pieces: one piece in eight is 1 to 4096 bytes, the rest 1 to 6, each
    // capped at what is left. With 10 bytes left and a draw of 6, the piece is 6 and 4 remain.
    for (std::size_t left = bytes.size(); left > 0;) {
      std::size_t size =
          std::min(left, soup.below(8) == 0 ? 1 + soup.below(4096) : 1 + soup.below(6));
      pieces.push_back(size);
      left -= size;
    }
    // Only the first REQUEST_BUFFER_SIZE bytes can ever be read, so the expectations are judged on
    // this prefix.
    const std::string first_buffer = bytes.substr(0, REQUEST_BUFFER_SIZE);
    // When the prefix is already a complete request or fills the buffer, the reader must stop by
    // itself and the input is left open; otherwise the input is ended so the reader can return at
    // end of input.
    const bool stops_by_itself =
        request_complete(first_buffer) || first_buffer.size() == REQUEST_BUFFER_SIZE;
    SCOPED_TRACE(quoted_form(bytes));
    // A fresh connected pair for each round.
    auto [client, server] = test::tcp_pair(io);
    // Bounded at 10 seconds: a reader that keeps waiting after a complete request or a full buffer
    // never returns, since the input is left open then.
    const std::string got =
        test::run_async(io,
                        read_one_request(client, server, bytes, std::move(pieces),
                                         /*end_input=*/!stops_by_itself),
                        std::chrono::seconds(10));
    // Never more than the buffer holds.
    ASSERT_LE(got.size(), REQUEST_BUFFER_SIZE);
    // What was read is exactly the start of what was sent, with nothing changed or reordered.
    ASSERT_EQ(got, bytes.substr(0, got.size()));
    // Stopping before the buffer is full is allowed only at a complete request.
    if (got.size() < first_buffer.size()) {
      EXPECT_TRUE(request_complete(got)) << "stopped early after " << got.size() << " bytes";
    }
    // Whatever was read, the console's answer to it must pass the reply checks.
    expect_well_formed(answer_console_request(got, *routes.ctx, PORT), got);
    if (testing::Test::HasFailure()) return;
  }
}

// 60 connections to a running console, half raw bytes of up to 3000, half generated requests, each
// half-closed after sending; every reply must pass the checks.
TEST(ConsoleFuzz, LiveServerSurvivesGarbageConnections) {
  Soup soup(99);
  test::LiveConsole console;
  for (int i = 0; i < 60; ++i) {
    std::string request = (i % 2 == 0) ? soup.random_bytes(3000) : soup.request(console.port);
    SCOPED_TRACE(quoted_form(request));
    const std::string reply = console.exchange(request, test::AfterSend::half_close);
    expect_well_formed(reply, request);
    if (testing::Test::HasFailure()) return;
  }
  // After all the garbage, the same server still answers an ordinary request with the not-found
  // reply.
  EXPECT_EQ(console.exchange("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"), test::NOT_FOUND);
}

}  // namespace
}  // namespace quillmar
