// Visitor streams through the gateway stand-in and the client over loopback, all in
// this process: bulk throughput in both directions, round-trip latency of small
// request/replies on one stream, and the cost of opening a stream.
//
//   relay_bench [--mib N] [--round-trips N] [--streams N] [--workers N]
//
// Road of every byte: visitor socket -> stand-in (raw route) -> control connection ->
// client session -> stream task -> local service, and back. Everything is 127.0.0.1.
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devgw/dev_gateway.hpp"
#include "session/session.hpp"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Errors come back as the first tuple element instead of being thrown, so every coroutine below
// can check ec and end quietly when a peer goes away.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Defaults match the usage text in main. workers is half the hardware threads but at least 2: 16
// threads give 8, and a hardware_concurrency of 0 gives 2.
struct Settings {
  std::uint64_t mib = 256;
  int round_trips = 10000;
  int streams = 500;
  unsigned workers = std::max(2u, std::thread::hardware_concurrency() / 2);
};

// Every option takes a value. Help, an unknown option, a trailing option with no value, or a value
// of 0 or less (atoll turns non-numeric text into 0) gives nullopt, which main turns into the
// usage message. A repeated option overrides the earlier one.
std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return std::nullopt;
    // The value is taken before the name is checked, so "--mib 5 --streams" fails on the missing
    // value for --streams.
    if (i + 1 >= argc) return std::nullopt;
    long long value = std::atoll(argv[++i]);
    if (value <= 0) return std::nullopt;
    if (arg == "--mib") {
      s.mib = static_cast<std::uint64_t>(value);
    } else if (arg == "--round-trips") {
      s.round_trips = static_cast<int>(value);
    } else if (arg == "--streams") {
      s.streams = static_cast<int>(value);
    } else if (arg == "--workers") {
      s.workers = static_cast<unsigned>(value);
    } else {
      return std::nullopt;
    }
  }
  return s;
}

// --- local services, on a thread of their own ------------------------------------------

enum class Service { source, sink, echo };

// source: writes `bytes` bytes to every connection, then ends its side.
// sink: reads to the end of input, then answers with the count as 8 bytes.
// echo: sends back whatever arrives.
class LocalServices {
 public:
  explicit LocalServices(std::uint64_t source_bytes) : source_bytes_(source_bytes) {
    acceptors_.reserve(3);  // the accept loops hold references into the vector
    for (Service service : {Service::source, Service::sink, Service::echo}) {
      // Port 0 lets the system choose a free loopback port, which port() reads back. The emplace
      // order matches the enum values, so port() can index the vector by the cast service.
      auto& acceptor =
          acceptors_.emplace_back(io_, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
      asio::co_spawn(io_, accept_loop(acceptor, service), asio::detached);
    }
    // The pending accept loops keep io_ busy, so run() only returns after the destructor calls
    // stop().
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServices() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port(Service service) const {
    return acceptors_[static_cast<std::size_t>(service)].local_endpoint().port();
  }

 private:
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Service service) {
    for (;;) {
      // Any accept error ends that service's loop. TCP_NODELAY stops Nagle from holding back the
      // small echo replies that the latency figures measure.
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket), service), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, Service service) {
    // Each connection gets its own 256 KiB buffer; the source sends its 'q' bytes as they stand.
    std::vector<char> buffer(256 * 1024, 'q');
    if (service == Service::source) {
      std::uint64_t left = source_bytes_;
      while (left > 0) {
        // Chunks are at most the buffer size: 300 KiB goes out as 256 KiB and then 44 KiB.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(buffer.data(), n), as_tuple_awaitable);
        if (ec) co_return;
        left -= n;
      }
      std::error_code ignored;  // the visitor's end: nothing more to send either way
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      char byte;
      // Keeps the connection open until one read completes, which is either end of input from the
      // visitor or an error, before the socket is destroyed.
      co_await socket.async_read_some(asio::buffer(&byte, 1), as_tuple_awaitable);
      co_return;
    }
    std::uint64_t total = 0;
    for (;;) {
      // Any error ends the loop, including end of input after the visitor's shutdown has been
      // relayed. Echo writes back exactly the n bytes it just read before it reads again.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
      if (ec) break;
      total += n;
      if (service == Service::echo) {
        auto [write_ec, written] =
            co_await asio::async_write(socket, asio::buffer(buffer.data(), n), as_tuple_awaitable);
        if (write_ec) co_return;
      }
    }
    if (service == Service::sink) {
      // The count is sent as 8 raw bytes in host order; upload reads it in the same process, so
      // the byte orders agree.
      co_await asio::async_write(socket, asio::buffer(&total, sizeof total), as_tuple_awaitable);
    }
    std::error_code ignored;  // the answer is out, or the visitor has gone
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint64_t source_bytes_;
  asio::io_context io_;
  std::vector<tcp::acceptor> acceptors_;
  std::thread thread_;
};

// --- the visitor's side, measured ------------------------------------------------------

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  // Blocking connect; a failure throws and aborts the benchmark.
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  return socket;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report_throughput(const char* what, std::uint64_t bytes, double seconds) {
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-34s %8.1f MiB in %6.2f s = %8.1f MiB/s\n", what, mib, seconds, mib / seconds);
}

// Takes the vector by value so it can sort its own copy. at(q) picks the index q × size, capped at
// the last element: with 10000 samples p99 is index 9900, and with 1 sample every quantile is
// index 0. parse rejects counts of 0 or less, so the vector is never empty here.
void report_latency(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  std::printf("%-34s n=%zu  mean %7.1f us  p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", what,
              micros.size(), sum / static_cast<double>(micros.size()), at(0.50), at(0.99),
              micros.back());
}

// Reads until any error, usually end of input once the source's shutdown has been relayed, and
// counts the bytes of every read. It succeeds only when exactly the expected number of bytes
// arrived.
bool download(asio::io_context& io, std::uint16_t port, std::uint64_t expected) {
  tcp::socket socket = connect_to(io, port);
  std::vector<char> buffer(256 * 1024);
  std::uint64_t got = 0;
  auto start = Clock::now();
  for (;;) {
    std::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    got += n;
    if (ec) break;
  }
  report_throughput("download (local service -> visitor)", got, seconds_since(start));
  return got == expected;
}

// The shutdown reaches the sink as end of input, and only then does the sink send its count. The
// time therefore covers the whole relay plus the 8-byte reply, and success needs the count to
// match the bytes sent.
bool upload(asio::io_context& io, std::uint16_t port, std::uint64_t bytes) {
  tcp::socket socket = connect_to(io, port);
  std::vector<char> buffer(256 * 1024, 'u');
  auto start = Clock::now();
  std::uint64_t left = bytes;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    asio::write(socket, asio::buffer(buffer.data(), n));
    left -= n;
  }
  socket.shutdown(tcp::socket::shutdown_send);
  std::uint64_t counted = 0;
  std::error_code ec;
  asio::read(socket, asio::buffer(&counted, sizeof counted), ec);
  report_throughput("upload (visitor -> local service)", bytes, seconds_since(start));
  return !ec && counted == bytes;
}

// Uses one connection throughout. Each sample runs from the write until all 64 reply bytes are in,
// since asio::read waits for the full buffer even if the reply arrives in pieces. Any error or
// changed reply stops with false and reports nothing.
bool round_trips(asio::io_context& io, std::uint16_t port, int count) {
  tcp::socket socket = connect_to(io, port);
  std::string request(64, 'r');
  std::string reply(64, '\0');
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    asio::write(socket, asio::buffer(request));
    std::error_code ec;
    asio::read(socket, asio::buffer(reply), ec);
    if (ec || reply != request) return false;
    micros.push_back(seconds_since(start) * 1e6);
  }
  report_latency("64-byte request/reply, one stream", std::move(micros));
  return true;
}

// Opens a new echo connection for each sample, so a sample covers the connect, the new stream
// through the session and the first 4-byte echo. The socket closes at the end of each iteration.
// The rate divides count by the time of the whole loop.
bool stream_setups(asio::io_context& io, std::uint16_t port, int count) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  std::string request = "ping";
  std::string reply(4, '\0');
  auto all = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    tcp::socket socket = connect_to(io, port);
    asio::write(socket, asio::buffer(request));
    std::error_code ec;
    asio::read(socket, asio::buffer(reply), ec);
    if (ec || reply != request) return false;
    micros.push_back(seconds_since(start) * 1e6);
  }
  double seconds = seconds_since(all);
  report_latency("new stream + first reply", std::move(micros));
  std::printf("%-34s %8.0f streams/s (one after the other)\n", "", count / seconds);
  return true;
}

// One pass over the whole road with the control connection in plain TCP or in TLS.
bool run_mode(const Settings& settings, bool tls) {
  using namespace quillmar;
  // With the default 256, bytes = 268435456; both download and upload move this amount.
  const std::uint64_t bytes = settings.mib * 1024 * 1024;
  LocalServices services(bytes);

  // The stand-in, quiet, on a thread of its own; one raw listener per local service.
  asio::io_context gateway_io;
  devgw::DevGatewayOptions options;
  // No public HTTP listener and no log output; only the raw routes are needed.
  options.public_http_port.reset();
  options.log = [](std::string_view) {};
  if (tls) options.tls = devgw::TlsSetup::generated;
  for (Service service : {Service::source, Service::sink, Service::echo})
    options.raw_routes.push_back({0, "bench", services.port(service)});
  devgw::DevGateway gateway(options);
  auto ports = gateway.start(gateway_io);
  if (!ports) {
    std::fprintf(stderr, "relay_bench: the stand-in did not start: %s\n",
                 ports.error().display().c_str());
    return false;
  }
  std::thread gateway_thread([&] { gateway_io.run(); });

  // The key file the TLS pin goes to, in a folder of its own.
  auto key_dir = std::filesystem::temp_directory_path() /
                 ("quillmar-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(key_dir);

  // The client: the session on a context of its own thread, its tasks on the workers'.
  asio::io_context pool;
  // Without the guard, an idle pool would make the workers' run() return before the session posts
  // any work.
  auto pool_guard = asio::make_work_guard(pool);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < settings.workers; ++i) workers.emplace_back([&] { pool.run(); });
  asio::io_context session_io;
  auto shared = std::make_shared<SharedState>();
  shared->tls_mode = tls ? TlsMode::TLS_REQUIRED : TlsMode::TLS_OFF;
  shared->key_path = key_dir / "id.ini";
  auto [control_tx, control_rx] = make_queue<SessionControl>(0);
  PunchOptions punch;
  SessionInputs inputs{
      "127.0.0.1:" + std::to_string(ports.value().control),
      "localhost",
      "bench",
      "0123456789abcdef0123456789abcdef",
      {services.port(Service::source), services.port(Service::sink), services.port(Service::echo)},
      ""};
  asio::cancellation_signal stop_session;
  // Flushes the buffered output so it appears before the progress lines the session starts
  // writing.
  std::fflush(stdout);
  // co_spawn only queues the session, because session_io runs only once its thread starts.
  // use_future provides outcome for the shutdown to wait on, and the bound slot lets stop_session
  // cancel the session.
  auto outcome =
      asio::co_spawn(session_io,
                     run_session(std::move(inputs), shared, punch, control_rx,
                                 SessionEnvironment{pool.get_executor(), SessionTimings{},
                                                    KeyFileWork{pool.get_executor()}}),
                     asio::bind_cancellation_slot(stop_session.slot(), asio::use_future));
  auto session_guard = asio::make_work_guard(session_io);
  std::thread session_thread([&] { session_io.run(); });
  // Polls about 5 s in all (500 × 10 ms) for the session to register.
  for (int i = 0; i < 500 && load(shared->connected) == 0; ++i) std::this_thread::sleep_for(10ms);

  bool ok = load(shared->connected) == 1;
  if (ok) {
    std::printf("\n== control connection in %s; %u client workers; stand-in on one thread\n",
                tls ? "TLS (TCP_NODELAY on)" : "plain TCP (system default: Nagle on)",
                settings.workers);
    asio::io_context visitor_io;
    const auto& raw = ports.value().raw;
    // The && chain stops at the first phase that fails, so later phases do not run on a broken
    // relay.
    ok = download(visitor_io, raw[0], bytes) && upload(visitor_io, raw[1], bytes) &&
         round_trips(visitor_io, raw[2], settings.round_trips) &&
         stream_setups(visitor_io, raw[2], settings.streams);
    if (!ok) std::fprintf(stderr, "relay_bench: a transfer came back incomplete or changed\n");
  } else {
    std::fprintf(stderr, "relay_bench: the client did not register with the stand-in\n");
  }

  // The emit is posted onto session_io so that it runs on the session's own thread, since asio
  // cancellation signals are not thread-safe. outcome.wait() then blocks until the session has
  // ended.
  asio::post(session_io, [&] { stop_session.emit(asio::cancellation_type::terminal); });
  outcome.wait();
  session_guard.reset();
  session_io.stop();
  session_thread.join();
  gateway.stop();
  gateway_io.stop();
  gateway_thread.join();
  pool_guard.reset();
  pool.stop();
  for (auto& w : workers) w.join();
  std::error_code ignored;  // a folder left behind in the temporary folder is harmless
  std::filesystem::remove_all(key_dir, ignored);
  return ok;
}

}  // namespace

// Exit code 2 means bad arguments and 1 means a failed run. The TLS pass runs only if the plain
// TCP pass succeeded.
int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr,
                 "usage: relay_bench [--mib N] [--round-trips N] [--streams N] [--workers N]\n"
                 "Relays N MiB each way, N small request/replies and N new streams through\n"
                 "the gateway stand-in and the client over loopback, with the control\n"
                 "connection in plain TCP and then in TLS. Defaults: 256, 10000, 500.\n");
    return 2;
  }
  // The session's progress lines go to standard output too: the figures follow them.
  bool ok = run_mode(*settings, false) && run_mode(*settings, true);
  return ok ? 0 : 1;
}
