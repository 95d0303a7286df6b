/*
 * Runs the session's opening exchange with the gateway. send_handshake writes the hello (sub,
 * comma-joined ports and token on three lines), then an optional invite, then the access list.
 * handle_handshake_reply reads one frame, which must be a welcome or an error. An error becomes a
 * SessionOutcome and may adjust the quota, port-limit and blocked-port state. A welcome records
 * the front-door ports, registers the direct-connection offers, and only then marks the session
 * connected and prints the banner. From either step, nullopt means the session goes on.
 */
#include "session/handshake.hpp"

#include "base/environment.hpp"
#include "base/output.hpp"
#include "proto/access.hpp"
#include "proto/frame.hpp"
#include "proto/text.hpp"
#include "session/gateway_connection.hpp"

namespace quillmar {
namespace {

// For example, {80, 3000} gives "80,3000", and an empty list gives "".
std::string join_ports(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ports[i]);
  }
  return out;
}

Frame text_frame(std::uint8_t kind, std::string_view text) {
  return new_frame(kind, 0, as_bytes(text));
}

std::string access_payload(const SessionInputs& inputs, SharedState& shared) {
  // Only ports that are both mapped and present in the access map are sent, in the order of
  // inputs.ports.
  std::vector<AccessEntry> entries = shared.access.with([&](const PortDigests& access) {
    std::vector<AccessEntry> out;
    for (auto port : inputs.ports) {
      if (auto it = access.find(port); it != access.end()) out.push_back({port, it->second});
    }
    return out;
  });
  return format_access_list(entries);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What the welcome itself sets; the direct-connection offers follow it.
void take_welcome(const std::string& text, SharedState& shared) {
  // A key missing from the welcome is stored as 0.
  store(shared.front_http_port, welcome_number(text, "pubport"));
  store(shared.front_https_port, welcome_number(text, "pubtls"));
  if (debug_enabled()) {
    print_out("client: 正门端口 http=" + std::to_string(load(shared.front_http_port)) +
              " / https=" + std::to_string(load(shared.front_https_port)) +
              "（0 = 没配，被撤销后无法回落）\n");
  }
  // A welcome clears any blocked-port list left by an earlier refusal.
  shared.blocked_ports.set({});
}

// The session is accepted: its flags, then the ready banner.
void mark_connected(const SessionInputs& inputs, SharedState& shared) {
  store(shared.quota_used, 0);
  store(shared.ownership, OWNERSHIP_MINE);
  store(shared.connected, 1);
  shared.connection_error.set("");
  print_ready_banner(inputs, shared);
}

SessionOutcome handle_refusal(const std::string& text, SharedState& shared) {
  print_err("client: 网关拒绝 —— " + escape_controls(text) + "\n");
  if (text.find("接入码") != std::string::npos) {
    print_err("client: 加 --invite <码> 再启动一次（会存进 id.ini，以后不用再给）\n");
  }
  // Checks run in order: name taken, then quota. A quota text naming the mapping limit retries
  // with hello_port_limit set to max_mappings, or 1 when that is 0; any other quota text gives
  // OUTCOME_QUOTA. Every other refusal retries, remembering the blocked ports if any are listed.
  if (starts_with(text, "slug-taken: ")) return SessionOutcome::OUTCOME_NAME_TAKEN;
  if (starts_with(text, "quota:")) {
    if (auto notice = mapping_limit_notice(text)) {
      store(shared.quota_used, 0);
      std::uint64_t max = load(shared.max_mappings);
      store(shared.hello_port_limit, max == 0 ? 1 : max);
      shared.connection_error.set(*notice);
      return SessionOutcome::OUTCOME_RETRY;
    }
    store(shared.quota_used, 1);
    return SessionOutcome::OUTCOME_QUOTA;
  }
  if (auto blocked = parse_blocked_ports(text)) shared.blocked_ports.set(std::move(*blocked));
  return SessionOutcome::OUTCOME_RETRY;
}

}  // namespace

asio::awaitable<std::optional<SessionOutcome>> send_handshake(SharedWriter& writer,
                                                              const SessionInputs& inputs,
                                                              SharedState& shared) {
  std::string hello = inputs.sub + "\n" + join_ports(inputs.ports) + "\n" + inputs.token;
  Status hello_sent = co_await writer.send(text_frame(KIND_HELLO, hello));
  if (!hello_sent) {
    bool dropped = co_await session_dropped();
    // A failure caused by cancellation is not reported.
    if (!dropped) print_err("client: 发送握手失败 " + hello_sent.error().display() + "\n");
    co_return SessionOutcome::OUTCOME_RETRY;
  }
  if (!inputs.invite.empty()) {
    auto sent = co_await writer.send(text_frame(KIND_INVITE, inputs.invite));
    // Invite and access-list send failures retry without printing.
    if (!sent) co_return SessionOutcome::OUTCOME_RETRY;
  }
  auto sent = co_await writer.send(text_frame(KIND_ACCESS, access_payload(inputs, shared)));
  if (!sent) co_return SessionOutcome::OUTCOME_RETRY;
  co_return std::nullopt;
}

asio::awaitable<std::optional<SessionOutcome>> handle_handshake_reply(ReadHalf& reader,
                                                                      const SessionInputs& inputs,
                                                                      SharedState& shared,
                                                                      PunchContext& punch) {
  auto read = co_await read_frame(reader);
  if (!read) {
    bool dropped = co_await session_dropped();
    if (!dropped) print_err("client: 握手读失败 " + read.error().display() + "\n");
    co_return SessionOutcome::OUTCOME_RETRY;
  }
  auto& frame = read.value();
  // A missing frame or any kind other than welcome or error aborts the handshake.
  if (!frame || (frame->kind != KIND_WELCOME && frame->kind != KIND_ERROR)) {
    print_err("client: 握手中收到意外帧\n");
    co_return SessionOutcome::OUTCOME_RETRY;
  }
  std::string text = decode_utf8_lossy(frame->payload);
  if (frame->kind == KIND_ERROR) co_return handle_refusal(text, shared);
  take_welcome(text, shared);
  // Offers are registered before connected is set, so the punch state is already updated when
  // connected reads 1.
  co_await register_punch(punch);
  mark_connected(inputs, shared);
  co_return std::nullopt;
}

std::uint64_t welcome_number(std::string_view text, std::string_view key) {
  // For example, "ok|pubport=8080|pubtls=8443" with key "pubport" yields 8080. A key at the very
  // start with no leading '|', or a non-numeric value, yields 0.
  std::string needle = "|" + std::string(key) + "=";
  auto at = text.find(needle);
  if (at == std::string_view::npos) return 0;
  auto value = text.substr(at + needle.size());
  value = value.substr(0, value.find('|'));
  return parse_decimal(trim(value), UINT64_MAX).value_or(0);
}

std::optional<std::string> mapping_limit_notice(std::string_view text) {
  if (!starts_with(text, "quota:")) return std::nullopt;
  if (text.find("映射") == std::string_view::npos && text.find("隧道") == std::string_view::npos)
    return std::nullopt;
  // The first six characters are exactly "quota:". Only quota texts that mention either of the two
  // words count as the mapping limit.
  return std::string(trim(text.substr(6)));
}

// For example, "blocked ports: 22, 25, 70000" gives {22, 25}: 70000 fails parse_u16 and is
// skipped. Reading stops at a second marker, and a text with no valid number gives nullopt.
std::optional<std::vector<std::uint16_t>> parse_blocked_ports(std::string_view text) {
  constexpr std::string_view MARKER = "blocked ports:";
  auto at = text.find(MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  auto part = text.substr(at + MARKER.size());
  part = part.substr(0, part.find(MARKER));

  std::vector<std::uint16_t> ports;
  std::size_t pos = 0;
  while (pos < part.size()) {
    if (part[pos] < '0' || part[pos] > '9') {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < part.size() && part[end] >= '0' && part[end] <= '9') ++end;
    if (auto port = parse_u16(part.substr(pos, end - pos))) ports.push_back(*port);
    pos = end;
  }
  if (ports.empty()) return std::nullopt;
  return ports;
}

std::string target_host_for(SharedState& shared, std::uint16_t port) {
  return shared.targets.with([port](const PortHosts& targets) {
    auto it = targets.find(port);
    // A port with no configured target host maps to 127.0.0.1.
    return it == targets.end() ? std::string("127.0.0.1") : it->second;
  });
}

void print_ready_banner(const SessionInputs& inputs, SharedState& shared) {
  print_out("\n  ✔ 已就绪  https://" + inputs.sub + "." + inputs.domain + "\n");
  for (auto port : inputs.ports) {
    std::string p = std::to_string(port);
    print_out("    https://" + inputs.sub + "-" + p + "." + inputs.domain + "  ->  http://" +
              target_host_for(shared, port) + ":" + p + "\n");
  }
  // With no mapped ports, the loop above prints nothing, so a hint line is printed instead.
  if (inputs.ports.empty()) print_out("    （还没有映射，去管理页面添加）\n");
  print_out("\n");
}

}  // namespace quillmar
