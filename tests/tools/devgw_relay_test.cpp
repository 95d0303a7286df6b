// The stand-in's public side over real loopback sockets: routing by Host, the relay
// in both directions with its ends, traffic counting, account lines and the quota.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <set>

#include "devgw_test_support.hpp"

namespace quillmar::devgw::test {
namespace {

// Each case runs with the visitors' connections on the core's strand, and as the program
// runs: on two visitor threads of their own, with the core on one thread without a strand.
class DevgwRelay : public GatewayFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The parameter, 0 or 2 from the instantiation at the end, goes to the fixture as the visitor
  // thread count, and whether it is above zero goes as its second argument.
  DevgwRelay() : GatewayFixture(GetParam(), GetParam() > 0) {}

  // Registers the device, using "token-" followed by the name when no token is given. It throws
  // rather than expecting, so that a device that was not welcomed stops the case before any later
  // step runs against it.
  asio::awaitable<TestDevice> online(std::uint16_t control, std::string name, std::string ports,
                                     std::string token = "") {
    auto device = co_await TestDevice::connect(control);
    if (token.empty()) token = "token-" + name;
    co_await device.register_as(name, ports, token);
    auto welcome = co_await device.next_other();
    if (welcome.kind != KIND_WELCOME)
      throw std::runtime_error(name + " was not welcomed: " + text_of(welcome));
    co_return device;
  }
};

// Answers the next stream with the reply, an end of data and a close; gives the OPEN payload.
// The end of an earlier stream's visitor may still arrive first, as its data end or close.
asio::awaitable<std::string> answer_one(TestDevice& device, std::string reply) {
  // Frames from an earlier stream's end are skipped until the OPEN arrives. Without that, the loop
  // over routing cases would answer a stale stream id.
  auto open = co_await device.next_other();
  while (open.kind == KIND_DATA || open.kind == KIND_CLOSE) open = co_await device.next_other();
  EXPECT_EQ(open.kind, KIND_OPEN);
  EXPECT_NE(open.id, 0u);
  co_await device.send(KIND_DATA, open.id, reply);
  // An empty DATA frame means the end of data, and the CLOSE then ends the stream. read_to_end on
  // the visitor's side returns only after that.
  co_await device.send(KIND_DATA, open.id, "");
  co_await device.send(KIND_CLOSE, open.id, "");
  // The OPEN payload is the port, a newline, and the visitor's bytes as sent.
  co_return text_of(open);
}

// This returns once the gateway closes the visitor's connection, so it needs the device to close
// the stream.
asio::awaitable<std::string> visit(std::uint16_t port, std::string request) {
  auto visitor = co_await TestVisitor::connect(port);
  co_await visitor.write(request);
  co_return co_await visitor.read_to_end();
}

TEST_P(DevgwRelay, RelaysAGetThroughTheDeviceNamedByTheHost) {
  auto ports = start();
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "80");
    const std::string request =
        get_request("kite-80.localhost:" + std::to_string(*ports.public_http), "/index.html");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // The && operator runs both coroutines at once and waits for both. The device answers only
    // after the visitor's request reaches it, and the visitor waits on the device, so running them
    // in sequence would deadlock.
    auto [open, response] =
        co_await (answer_one(device, reply) && visit(*ports.public_http, request));
    EXPECT_EQ(open, "80\n" + request);
    EXPECT_EQ(response, reply);
  }());
}

TEST_P(DevgwRelay, RoutesByNameAndPortOrAnswersItself) {
  auto ports = start();
  const std::string http = std::to_string(*ports.public_http);
  // The cases show the routing rules. The port comes after the last hyphen, so "my-pc-3000" is
  // my-pc on port 3000. A name with no port opens the first port the device registered: kite
  // registered "8000,80", so it gets 8000. Case and a trailing dot do not matter. The 404 text
  // lists the ports in the order they were registered.
  struct Case {
    std::string host;
    int device;  // 0 kite, 1 my-pc, -1 none
    std::string open_port;
    std::string status;
    std::string body;
  } cases[] = {
      {"kite-80.localhost:" + http, 0, "80", "HTTP/1.1 204", ""},
      {"kite.localhost:" + http, 0, "8000", "HTTP/1.1 204", ""},
      {"KITE-8000.LocalHost", 0, "8000", "HTTP/1.1 204", ""},
      {"kite-80.localhost.", 0, "80", "HTTP/1.1 204", ""},
      {"my-pc-3000.localhost", 1, "3000", "HTTP/1.1 204", ""},
      {"my-pc.localhost", 1, "3000", "HTTP/1.1 204", ""},
      {"kite-81.localhost", -1, "", "HTTP/1.1 404 Not Found",
       "devgw: kite does not map port 81 (it maps 8000, 80)"},
      {"nas-80.localhost", -1, "", "HTTP/1.1 404 Not Found",
       "devgw: no device named \"nas\" is online"},
      {"nas.localhost", -1, "", "HTTP/1.1 404 Not Found",
       "devgw: no device named \"nas\" is online"},
      {"kite-80.example.com", -1, "", "HTTP/1.1 404 Not Found", "is no device address here"},
      {"127.0.0.1:" + http, -1, "", "HTTP/1.1 404 Not Found", "is no device address here"},
      {"a.kite-80.localhost", -1, "", "HTTP/1.1 404 Not Found", "is no device address here"},
  };
  run([&]() -> asio::awaitable<void> {
    auto kite = co_await online(ports.control, "kite", "8000,80");
    auto my_pc = co_await online(ports.control, "my-pc", "3000");
    // These are indexed by Case::device.
    TestDevice* devices[] = {&kite, &my_pc};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      const std::string request = get_request(c.host);
      std::string response;
      if (c.device >= 0) {
        auto [open, answer] =
            co_await (answer_one(*devices[c.device], "HTTP/1.1 204 No Content\r\n\r\n") &&
                      visit(*ports.public_http, request));
        EXPECT_EQ(open, c.open_port + "\n" + request);
        response = answer;
      } else {
        // With no device to route to, the gateway answers the visitor itself.
        response = co_await visit(*ports.public_http, request);
      }
      EXPECT_TRUE(response.starts_with(c.status)) << response;
      // find("") always succeeds, so the cases with an empty body check only the status line.
      EXPECT_NE(response.find(c.body), std::string::npos) << response;
    }
    // A request without a Host header, and bytes that are no HTTP at all.
    auto no_host = co_await visit(*ports.public_http, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(no_host.starts_with("HTTP/1.1 400 Bad Request")) << no_host;
    EXPECT_NE(no_host.find("no Host header"), std::string::npos);
    // Bytes that do not parse as HTTP get a 400 as well.
    auto garbage = co_await visit(*ports.public_http, "\x16\x03\x01 hello\r\n\r\n");
    EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400 Bad Request")) << garbage;
  }());
  // The refusal of an unknown device is logged with the host it asked for and the status.
  EXPECT_TRUE(logged("asked for \"nas-80.localhost\": 404")) << log_text();
}

TEST_P(DevgwRelay, AVisitorsEndOfInputReachesTheDeviceAsAnEmptyData) {
  // The empty DATA arrives in both settings, and only with half_close set is it followed by a
  // KIND_HALF_CLOSE for the same stream.
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "with half-close" : "without half-close");
    auto options = quick_options();
    options.half_close = half_close;
    auto ports = start(options);
    run([&]() -> asio::awaitable<void> {
      auto device = co_await online(ports.control, "kite", "80");
      auto visitor = co_await TestVisitor::connect(*ports.public_http);
      co_await visitor.write(get_request("kite-80.localhost"));
      // Shutting down only the sending side ends the visitor's input but leaves the connection
      // open, so the visitor can still read the answer below.
      visitor.socket.shutdown(tcp::socket::shutdown_send);

      auto open = co_await device.next_other();
      auto end = co_await device.next_other();
      EXPECT_EQ(end.kind, KIND_DATA);
      EXPECT_EQ(end.id, open.id);
      EXPECT_TRUE(end.payload.empty());
      if (half_close) {
        auto half = co_await device.next_other();
        EXPECT_EQ(half.kind, KIND_HALF_CLOSE);
        EXPECT_EQ(half.id, open.id);
      }
      // The answer still reaches the visitor, then the close ends its connection.
      co_await device.send(KIND_DATA, open.id, "late answer");
      co_await device.send(KIND_CLOSE, open.id, "");
      EXPECT_EQ(co_await visitor.read_to_end(), "late answer");
    }());
  }
}

TEST_P(DevgwRelay, AnEmptyDataFromTheDeviceEndsOnlyTheVisitorsInput) {
  auto ports = start();
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "80");
    auto visitor = co_await TestVisitor::connect(*ports.public_http);
    co_await visitor.write(get_request("kite-80.localhost"));
    auto open = co_await device.next_other();
    co_await device.send(KIND_DATA, open.id, "part");
    co_await device.send(KIND_DATA, open.id, "");
    // The empty DATA ends only what the visitor reads. The next steps show that its writes still
    // reach the device on the same stream.
    EXPECT_EQ(co_await visitor.read_to_end(), "part");

    co_await visitor.write("more");
    auto more = co_await device.next_other();
    EXPECT_EQ(more.kind, KIND_DATA);
    EXPECT_EQ(more.id, open.id);
    EXPECT_EQ(text_of(more), "more");
    co_await device.send(KIND_CLOSE, open.id, "");
  }());
}

// The four 60000-byte chunks make 240000 bytes queued ahead of the CLOSE, and all of them must
// reach the visitor before its connection ends.
TEST_P(DevgwRelay, ACloseRightAfterLargeDataStillDeliversAllOfIt) {
  auto ports = start();
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "80");
    auto visitor = co_await TestVisitor::connect(*ports.public_http);
    co_await visitor.write(get_request("kite-80.localhost"));
    auto open = co_await device.next_other();
    std::string expected;
    for (char fill : {'a', 'b', 'c', 'd'}) {
      std::string chunk(60000, fill);
      expected += chunk;
      co_await device.send(KIND_DATA, open.id, chunk);
    }
    co_await device.send(KIND_CLOSE, open.id, "");
    auto received = co_await visitor.read_to_end();
    EXPECT_EQ(received.size(), expected.size());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two 240000-byte strings.
    EXPECT_TRUE(received == expected);
  }());
}

TEST_P(DevgwRelay, RelaysLargeTransfersIntactBothWaysPlainAndOverTls) {
  asio::ssl::context client_context(asio::ssl::context::tls_client);
  // 3 MiB plus 17 bytes, so the upload does not end on a 64 KiB boundary. The position-based fill
  // makes any reordered or lost chunk show. The download is a 2 MiB slice starting at offset 1000.
  std::string up(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 31 + i / 4096);
  const std::string down = up.substr(1000, 2 * 1024 * 1024);
  for (bool tls : {false, true}) {
    auto options = quick_options();
    // One raw route to kite's port 5201. The gateway's listening port for it comes back as
    // ports.raw[0].
    options.raw_routes = {{0, "kite", 5201}};
    if (tls) options.tls = TlsSetup::generated;
    auto ports = start(options);
    run([&]() -> asio::awaitable<void> {
      // The connection is made plain or over TLS, and everything after it uses the one reference.
      std::optional<TestDevice> connected;
      if (tls) {
        auto over_tls = co_await TestDevice::connect_tls(ports.control, client_context, nullptr);
        connected.emplace(std::move(over_tls));
      } else {
        auto plain = co_await TestDevice::connect(ports.control);
        connected.emplace(std::move(plain));
      }
      TestDevice& device = *connected;
      co_await device.register_as("kite", "5201", "token-a");
      EXPECT_EQ((co_await device.must_next()).kind, KIND_WELCOME);
      auto visitor = co_await TestVisitor::connect(ports.raw[0]);

      // Upload: the visitor's bytes arrive in order, in frames of at most 64 KiB.
      std::string received;
      // The stream id is taken from the OPEN that arrives during the upload, and the download
      // frames below are sent on it.
      std::uint32_t id = 0;
      auto collect = [&]() -> asio::awaitable<void> {
        // The loop counts bytes, not frames, because how the visitor's bytes are split into frames
        // is not fixed.
        while (received.size() < up.size()) {
          auto frame = co_await device.next_other();
          if (frame.kind == KIND_OPEN) id = frame.id;
          if (frame.kind != KIND_DATA) continue;
          EXPECT_LE(frame.payload.size(), 64u * 1024u);
          received += text_of(frame);
        }
      };
      // Writing and collecting run together. Otherwise the 3 MiB write could stall on full socket
      // buffers while nothing reads the device's frames.
      co_await (visitor.write(up) && collect());
      EXPECT_TRUE(received == up) << "tls " << tls;

      // Download: frames of every size up to the largest come out as one byte stream.
      auto send_down = [&]() -> asio::awaitable<void> {
        std::size_t at = 0;
        // Frames of 1 byte, MAX_FRAME_LEN bytes, 9 bytes and 70000 bytes (above 64 KiB), then
        // whatever of the slice is left. The visitor must get them as one byte stream.
        for (std::size_t size :
             {std::size_t{1}, MAX_FRAME_LEN, std::size_t{9}, std::size_t{70000}}) {
          co_await device.send(KIND_DATA, id, std::string_view(down).substr(at, size));
          at += size;
        }
        co_await device.send(KIND_DATA, id, std::string_view(down).substr(at));
      };
      auto got = co_await (send_down() && visitor.read_exactly(down.size()));
      EXPECT_TRUE(got == down) << "tls " << tls;
    }());
  }
}

// Wine's sockets now and then tell a waiting read that a reset connection has ended
// instead of that it was reset (Wine's server takes the socket's error first); Linux
// and Windows itself always report the reset.
bool wine_reported_an_end(const Frame& frame) {
#ifdef _WIN32
  // In Windows builds, an empty DATA frame here is read as Wine having reported the reset as an
  // orderly end.
  return frame.kind == KIND_DATA && frame.payload.empty();
#else
  (void)frame;
  return false;
#endif
}

TEST_P(DevgwRelay, AVisitorThatResetsBecomesACloseForTheDevice) {
  auto ports = start();
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "80");
    {
      auto visitor = co_await TestVisitor::connect(*ports.public_http);
      co_await visitor.write(get_request("kite-80.localhost"));
      auto open = co_await device.next_other();
      // Linger on with a zero timeout makes close send a reset instead of an orderly end of input.
      visitor.socket.set_option(asio::socket_base::linger(true, 0));
      visitor.socket.close();  // a reset, not an end of input
      auto end = co_await device.next_other();
      EXPECT_EQ(end.id, open.id);
      if (wine_reported_an_end(end)) {
        // When the gateway saw an end instead of a reset, the device ends the stream itself with a
        // CLOSE, as it would for any ended stream.
        co_await device.send(KIND_CLOSE, open.id, "");  // the device closes an ended stream
      } else {
        EXPECT_EQ(end.kind, KIND_CLOSE);
      }
      // Late frames for the gone stream are dropped quietly.
      co_await device.send(KIND_DATA, open.id, "too late");
    }
    // A fresh visitor still gets served, which shows that the dropped late frame did not break the
    // device's connection.
    auto [open, response] = co_await (answer_one(device, "fine") &&
                                      visit(*ports.public_http, get_request("kite-80.localhost")));
    EXPECT_EQ(response, "fine");
  }());
}

TEST_P(DevgwRelay, AStreamTheDeviceRefusesOrLosesGetsABadGatewayReply) {
  auto ports = start();
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "80");
    auto visitor = co_await TestVisitor::connect(*ports.public_http);
    co_await visitor.write(get_request("kite-80.localhost"));
    auto open = co_await device.next_other();
    // An ERROR frame on the stream's id refuses that stream. The visitor gets a 502 that carries
    // the error's text.
    co_await device.send(KIND_ERROR, open.id, "too many streams");
    auto refused = co_await visitor.read_to_end();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 502 Bad Gateway")) << refused;
    EXPECT_NE(refused.find("devgw: kite refused the stream: too many streams"), std::string::npos)
        << refused;

    // This visitor connects before nas registers. The inner scope then drops nas's connection
    // after its OPEN has arrived, so the stream is still pending when the device goes offline.
    auto waiting = co_await TestVisitor::connect(*ports.public_http);
    {
      auto leaving = co_await online(ports.control, "nas", "80");
      co_await waiting.write(get_request("nas-80.localhost"));
      (void)co_await leaving.next_other();  // the stream's KIND_OPEN; then the device goes
    }
    auto lost = co_await waiting.read_to_end();
    EXPECT_TRUE(lost.starts_with("HTTP/1.1 502 Bad Gateway")) << lost;
    EXPECT_NE(lost.find("devgw: nas went offline"), std::string::npos) << lost;
  }());
}

TEST_P(DevgwRelay, ServesManyVisitorsAtOnceOnSeparateStreams) {
  auto ports = start();
  // Twenty visitors are spawned detached on this executor. Each one puts its index in the request
  // path, so every answer can be matched to the visitor that asked.
  constexpr int VISITORS = 20;
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "80");
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> responses(VISITORS);
    int done = 0;
    for (int i = 0; i < VISITORS; ++i) {
      // The output slots are taken as parameters rather than captures, because parameters are
      // copied into the coroutine frame, while a capturing lambda object is destroyed at the end
      // of each loop turn as its coroutine still runs.
      auto one = [](std::uint16_t port, int index, std::string& out,
                    int& count) -> asio::awaitable<void> {
        out = co_await visit(port, get_request("kite-80.localhost", "/" + std::to_string(index)));
        ++count;
      };
      asio::co_spawn(executor, one(*ports.public_http, i, responses[i], done), asio::detached);
    }
    std::set<std::uint32_t> ids;
    for (int i = 0; i < VISITORS; ++i) {
      auto open = co_await device.next_other();
      // This throws instead of expecting, because any frame other than an OPEN would leave the
      // following reads out of step.
      if (open.kind != KIND_OPEN)
        throw std::runtime_error("expected KIND_OPEN, got kind " + std::to_string(open.kind));
      ids.insert(open.id);
      std::string text = text_of(open);
      // The path is the text after "GET /" up to the next space: "GET /7 HTTP/1.1" gives "7".
      auto path = text.substr(text.find("GET /") + 5);
      path = path.substr(0, path.find(' '));
      co_await device.send(KIND_DATA, open.id, "answer " + path);
      co_await device.send(KIND_CLOSE, open.id, "");
    }
    // Twenty distinct ids show that each visitor got a stream of its own.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(VISITORS));
    asio::steady_timer timer(executor);
    // The detached visitors are not awaited, so this polls for up to 500 turns of 10 ms, about 5
    // s, until all of them have counted themselves done.
    for (int waited = 0; done < VISITORS && waited < 500; ++waited) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < VISITORS; ++i) EXPECT_EQ(responses[i], "answer " + std::to_string(i));
  }());
}

TEST_P(DevgwRelay, RawRouteSendsUnreadBytesAndCountsTrafficInAccountLines) {
  auto options = quick_options();
  options.raw_routes = {{0, "kite", 5201}};
  // A fixed clock makes the account lines the same on every run.
  options.clock = [] { return std::uint64_t{1'000'000}; };
  auto ports = start(options);
  ASSERT_EQ(ports.raw.size(), 1u);
  run([&]() -> asio::awaitable<void> {
    auto device = co_await TestDevice::connect(ports.control);
    co_await device.register_as("kite", "5201", "token-a");
    EXPECT_EQ((co_await device.must_next()).kind, KIND_WELCOME);
    // The frame after the welcome is an account line with no traffic counted yet.
    EXPECT_EQ(text_of(co_await device.must_next()), "v1|dev|0|0|1036800|0|0");

    auto visitor = co_await TestVisitor::connect(ports.raw[0]);
    co_await visitor.write(std::string(100, 'x'));
    auto open = co_await device.next_other();
    EXPECT_EQ(open.kind, KIND_OPEN);
    // A raw route's OPEN carries only the port and a newline. All 100 of the visitor's bytes
    // follow as DATA.
    EXPECT_EQ(text_of(open), "5201\n");
    std::string upload;
    while (upload.size() < 100) upload += text_of(co_await device.next_other());
    EXPECT_EQ(upload, std::string(100, 'x'));
    co_await device.send(KIND_DATA, open.id, std::string(50, 'y'));
    EXPECT_EQ(co_await visitor.read_exactly(50), std::string(50, 'y'));

    // Both directions count: 100 up, 50 down.
    for (;;) {
      auto frame = co_await device.must_next();
      if (frame.kind == KIND_ACCOUNT && text_of(frame) == "v1|dev|150|0|1036800|0|0") break;
    }
  }());
}

// A raw route whose connections run on the thread of the device connections, whether
// or not the stand-in has visitor threads: bytes go both ways and the visitor's end
// reaches the device.
TEST_P(DevgwRelay, RawRouteOnTheDeviceThreadRelaysBothWays) {
  auto options = quick_options();
  // The fourth field, true, puts this route's connections on the device connections' thread.
  options.raw_routes = {{0, "kite", 5201, true}};
  auto ports = start(options);
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "5201");
    auto visitor = co_await TestVisitor::connect(ports.raw[0]);
    co_await visitor.write(std::string(100, 'x'));
    auto open = co_await device.next_other();
    EXPECT_EQ(open.kind, KIND_OPEN);
    std::string upload;
    while (upload.size() < 100) upload += text_of(co_await device.next_other());
    EXPECT_EQ(upload, std::string(100, 'x'));
    co_await device.send(KIND_DATA, open.id, std::string(300000, 'y'));
    EXPECT_EQ(co_await visitor.read_exactly(300000), std::string(300000, 'y'));
    // The visitor's end of sending reaches the device as an empty DATA frame.
    visitor.socket.shutdown(tcp::socket::shutdown_send);
    auto end = co_await device.next_other();
    EXPECT_EQ(end.kind, KIND_DATA);
    EXPECT_TRUE(end.payload.empty());
  }());
}

TEST_P(DevgwRelay, RawRouteToAnOfflineDeviceClosesTheVisitor) {
  auto options = quick_options();
  options.raw_routes = {{0, "kite", 5201}};
  auto ports = start(options);
  run([&]() -> asio::awaitable<void> {
    auto visitor = co_await TestVisitor::connect(ports.raw[0]);
    // An empty result means the gateway closed the visitor's connection without sending anything.
    EXPECT_EQ(co_await visitor.read_to_end(), "");
  }());
  EXPECT_TRUE(logged("kite is not online; closed")) << log_text();
}

TEST_P(DevgwRelay, CrossingTheDailyQuotaEndsTheSessionAndRefusesTheNextOne) {
  auto options = quick_options();
  options.raw_routes = {{0, "kite", 5201}};
  // A 100-byte daily quota, which the 150-byte write below crosses.
  options.daily_quota = 100;
  auto ports = start(options);
  run([&]() -> asio::awaitable<void> {
    auto device = co_await online(ports.control, "kite", "5201", "token-a");
    auto visitor = co_await TestVisitor::connect(ports.raw[0]);
    co_await visitor.write(std::string(150, 'x'));

    std::optional<Frame> notice;
    for (;;) {
      auto frame = co_await device.must_next();
      if (frame.kind == KIND_ACCOUNT) device.accounts.push_back(text_of(frame));
      // An ERROR on stream 0 is the notice for the whole session. The account lines that come
      // before it are kept.
      if (frame.kind == KIND_ERROR && frame.id == 0) {
        notice = std::move(frame);
        break;
      }
    }
    EXPECT_EQ(text_of(*notice), "quota: 今日流量已用完（150 / 100 字节），UTC 0 点重置");
    if (device.accounts.empty())
      throw std::runtime_error("no account line before the quota notice");
    // The last account line before the notice shows the 150 bytes used against the quota of 100.
    EXPECT_NE(device.accounts.back().find("|150|100|"), std::string::npos)
        << device.accounts.back();
    // The session is ended right after the notice.
    EXPECT_TRUE(co_await device.ends());
    EXPECT_EQ(co_await visitor.read_to_end(), "") << "the device's visitors go with it";

    // The same device and token registering again are refused with a quota message instead of a
    // welcome.
    auto again = co_await TestDevice::connect(ports.control);
    co_await again.register_as("kite", "5201", "token-a");
    auto refusal = text_of(co_await again.must_next());
    EXPECT_TRUE(refusal.starts_with("quota:")) << refusal;
    EXPECT_EQ(refusal.find("映射"), std::string::npos)
        << "a mapping word would read as the mapping limit";

    // The quota is the device's own: another device still gets in.
    co_await online(ports.control, "nas", "80", "token-n");
  }());
}

// Both the strand setup (0) and two visitor threads (2) run every case, named "OnTheStrand" and
// "2Threads".
INSTANTIATE_TEST_SUITE_P(VisitorThreads, DevgwRelay, ::testing::Values(0, 2), [](const auto& info) {
  return info.param == 0 ? std::string("OnTheStrand") : std::to_string(info.param) + "Threads";
});

}  // namespace
}  // namespace quillmar::devgw::test
