/*
 * Opens the control connection to the gateway. open_transport chooses by tls_mode: off goes
 * straight to plain TCP. Otherwise try_tls connects and handshakes under a timeout, and
 * check_gateway_pin compares the certificate fingerprint with the one in the key file, storing it
 * on first use. A failed handshake falls back to plain text only outside required mode and only
 * when no pin was ever saved, so a gateway once seen over TLS is never downgraded.
 */
#include "session/gateway_connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/environment.hpp"
#include "base/output.hpp"
#include "proto/connect.hpp"
#include "proto/text.hpp"
#include "proto/tls_config.hpp"
#include "proto/tls_stream.hpp"
#include "settings/key_file.hpp"

namespace quillmar {
namespace {

using asio::ip::tcp;

// The first n characters (not bytes) of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Advances one code point at a time, e.g. ("héllo", 2) gives "hé" (three bytes). If n exceeds
  // the length, the whole text is returned.
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) next_code_point(text, pos);
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::string host_part(std::string_view address) {
  // The last colon separates the port, e.g. "host:7000" gives "host"; text without a colon is
  // returned whole.
  auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

// The TLS attempt: steps up to the handshake; the pin check comes after it.
asio::awaitable<Result<TlsConnection>> try_tls(const std::string& address,
                                               const SessionTimings& timings) {
  auto connected = co_await connect_gateway(address, timings.gateway_connect_timeout);
  if (!connected) co_return connected.error();
  tcp::socket socket = std::move(connected).value();
  std::error_code ignored;  // a missing TCP_NODELAY only costs latency
  socket.set_option(tcp::no_delay(true), ignored);

  auto name = server_name_for_host(host_part(address));
  if (!name) co_return name.error();

  using namespace asio::experimental::awaitable_operators;
  // The handshake races a timer; index 1 means the timer won and the handshake was cancelled.
  auto outcome = co_await (tls_handshake(std::move(socket), gateway_tls_config(), name.value()) ||
                           sleep_for(timings.tls_handshake_timeout));
  if (outcome.index() == 1) {
    co_return IoError::make(ErrorKind::TimedOut, "TLS 握手超时（网关可能不支持 TLS）");
  }
  auto& handshake = std::get<0>(outcome);
  if (!handshake)
    co_return IoError::make(ErrorKind::Other, "TLS 握手失败: " + handshake.error().display());
  co_return std::move(handshake).value();
}

asio::awaitable<Result<Transport>> plain_transport(const std::string& address,
                                                   const SessionTimings& timings) {
  auto connected = co_await connect_gateway(address, timings.gateway_connect_timeout);
  if (!connected) {
    print_err("client: " + connected.error().display() + "\n");
    co_return connected.error();
  }
  co_return Transport{split_tcp(std::move(connected).value()), false};
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_gateway(std::string_view address,
                                                     std::chrono::milliseconds deadline) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    co_return IoError::make(ErrorKind::Other, "网关地址应为 host:port");
  auto port = parse_u16(address.substr(colon + 1));
  if (!port) co_return IoError::make(ErrorKind::Other, "网关端口不是数字");
  auto connected = co_await connect_host(std::string(address.substr(0, colon)), *port, deadline);
  // Any connect failure is reported as the timeout error, whatever its cause.
  if (!connected) co_return IoError::make(ErrorKind::TimedOut, "连接网关超时");
  co_return std::move(*connected);
}

asio::awaitable<Result<Transport>> open_transport(std::string address, SharedStatePtr shared,
                                                  SessionTimings timings, KeyFileWork key_files) {
  if (shared->tls_mode == TlsMode::TLS_OFF) co_return co_await plain_transport(address, timings);

  auto tls = co_await try_tls(address, timings);
  // Checked after the TLS attempt, so a cancelled session returns Interrupted without printing any
  // of the failure lines below.
  bool dropped = co_await session_dropped();
  if (dropped) co_return IoError::make(ErrorKind::Interrupted, "session dropped");
  if (tls) {
    // A refused gateway is dropped, not taken leave of: released, the connection sends
    // no close notice.
    const bool accepted =
        co_await check_gateway_pin(tls.value().peer_fingerprint, *shared, key_files);
    if (!accepted)
      co_return IoError::make(ErrorKind::PermissionDenied, "gateway certificate changed");
    co_return Transport{std::move(tls.value().halves), true};
  }

  const std::string reason = tls.error().display();
  if (shared->tls_mode == TlsMode::TLS_REQUIRED) {
    print_err("client: --tls required 但握手失败: " + reason + "\n");
    co_return tls.error();
  }
  // A saved pin is the sign that this gateway used TLS before.
  const Creds saved =
      co_await run_key_file_work(key_files, [&shared] { return load_creds(shared->key_path); });
  if (!saved.gw_pin.empty()) {
    print_err("client: TLS 握手失败（" + reason + "）—— 这台网关之前是加密的，不退回明文\n");
    co_return tls.error();
  }
  print_err("client: TLS 握手没成（" + reason + "）—— 老网关则正常，这条退回明文\n");
  co_return co_await plain_transport(address, timings);
}

asio::awaitable<bool> session_dropped() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> check_gateway_pin(const std::string& fingerprint, SharedState& shared,
                                        const KeyFileWork& key_files) {
  std::string pinned;
  // Reading the old pin and writing the first one happen in the same update_creds callback;
  // returning false leaves the file unchanged.
  co_await run_key_file_work(key_files, [&] {
    return update_creds(shared.key_path, [&](Creds& creds) {
      pinned = creds.gw_pin;
      if (!pinned.empty()) return false;
      creds.gw_pin = fingerprint;
      return true;
    });
  });
  // An empty old value means the fingerprint has just been stored.
  if (pinned.empty()) {
    print_out("client: 已记住网关证书指纹（" + first_chars(fingerprint, PIN_PREFIX_LEN) +
              "…）—— 以后它变了会拒绝连接\n");
    co_return true;
  }
  if (pinned == fingerprint) co_return true;

  print_err("client: 网关证书变了，拒绝连接（指纹 " + first_chars(pinned, PIN_PREFIX_LEN) + "… → " +
            first_chars(fingerprint, PIN_PREFIX_LEN) + "…）。\n");
  print_err("client: 确认是运维换了证书之后，删掉 " + path_to_utf8(shared.key_path) +
            " 里的 gw_pin= 那一行再启动。\n");
  // Besides the two terminal lines, the refusal is recorded in connection_error.
  shared.connection_error.set("网关证书已更新，请在 Quillmar 页面确认更新后重新连接。");
  co_return false;
}

}  // namespace quillmar
