/*
 * Turns the gateway's direct-connection traffic into updates of SharedState's punch fields (state,
 * note, direct_active, generation). register_punch sends the visitor and owner offers after the
 * welcome. handle_punch_status maps each status frame to a state; on "ready" it either searches
 * the owner's candidates and spawns the visitor entry, or spawns the owner listener.
 * apply_punch_control applies allow-list or visit-target changes, saves them to the key file and
 * offers again. The waiting, fallback and control paths bump punch_generation, which running
 * direct sessions watch in order to cut themselves off.
 */
#include "direct/status_handling.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "base/output.hpp"
#include "direct/addresses.hpp"
#include "direct/candidate_search.hpp"
#include "direct/offers.hpp"
#include "direct/owner_listener.hpp"
#include "direct/records.hpp"
#include "direct/visitor_entry.hpp"
#include "proto/text.hpp"
#include "settings/device_id.hpp"
#include "settings/key_file_writers.hpp"

namespace quillmar {
namespace {

// An empty port list gives 0; visitor_entry_port then falls back to the status port.
std::uint16_t first_port(const std::vector<std::uint16_t>& ports) {
  return ports.empty() ? 0 : ports.front();
}

// Watchers only compare the value with the one they captured and re-read it every interval, so
// relaxed ordering is enough for them to see the change.
void advance_generation(SharedState& shared) {
  shared.punch_generation.fetch_add(1, std::memory_order_relaxed);
}

void control_line(std::string_view change) {
  print_out("client: " + std::string(change) + "（隧道不重连，立刻生效）\n");
}

// This is awaited by the status handler, so no further status is handled until the candidate
// search ends. The gateway's own addresses and the first mapped port are passed to the search
// along with the candidates.
asio::awaitable<void> ready_as_visitor(PunchContext& context, PunchStatus status) {
  SharedState& shared = *context.shared;
  print_out("client: 直连候选 " + quoted_candidates(status.candidates) + "\n");
  auto found = co_await find_reachable_candidate(status.candidates, context.punch.gateway_addrs,
                                                 first_port(context.ports), context.setup.timings);
  // With no reachable candidate, the pairing falls back to the relay. The generation is not bumped
  // here.
  if (!found) {
    store(shared.punch_state, PUNCH_RELAY);
    store(shared.direct_active, 0);
    shared.punch_note.set(status.peer + " 在同网段但连不上（走中继）");
    print_out("client: 候选 " + quoted_candidates(status.candidates) + " 都连不通 —— 继续走中继\n");
    co_return;
  }
  print_out("client: 已直连 " + escape_controls(status.peer) + "（" +
            socket_address_text(found->endpoint) + "，" + found->path +
            "），这条流量的带宽不过网关\n");
  // This is set before the entry is spawned, because serve_entry only goes direct while it reads
  // 1.
  store(shared.direct_active, 1);
  store(shared.punch_state, PUNCH_DIRECT);
  shared.punch_note.set("与 " + status.peer + " 直连成功（" + found->path + "）");
  // For example, with no entry port configured, status port 8080 and mapped ports {3000}, the
  // entry listens on 8080.
  const std::uint16_t entry =
      visitor_entry_port(context.punch.entry_port, status.port, context.ports);
  asio::co_spawn(
      asio::make_strand(context.pool),
      run_direct_entry(context.gateway, status.peer + "." + context.domain, std::move(*found),
                       context.writer, context.shared, entry, context.pool, context.setup.timings),
      asio::detached);
}

// The listener task is detached on its own strand and not awaited, so the status handler returns
// at once. OwnerPairing copies the ports and the gateway addresses because the task outlives this
// call.
void ready_as_owner(PunchContext& context, PunchStatus status) {
  SharedState& shared = *context.shared;
  print_out("client: " + escape_controls(status.peer) +
            " 要直连过来，本机 :" + std::to_string(status.port) + " 之后的连接直转本地服务\n");
  store(shared.punch_state, PUNCH_DIRECT);
  shared.punch_note.set(status.peer + " 可直连本机关口");
  OwnerPairing pairing{std::move(status.candidates), context.ports, context.punch.gateway_addrs,
                       status.port};
  asio::co_spawn(asio::make_strand(context.pool),
                 run_direct_listener(std::move(pairing), context.writer, context.shared,
                                     context.pool, context.setup),
                 asio::detached);
}

}  // namespace

// A device can be both visitor and owner, so both offers may be sent. punch_state becomes PENDING
// only after a send succeeds; a failed send leaves it as it was. Only when neither a visit target
// nor an allow list is set is the state switched off and the note cleared.
asio::awaitable<void> register_punch(PunchContext& context) {
  SharedState& shared = *context.shared;
  bool registered = false;

  const std::string visit = shared.punch_visit.get();
  if (!visit.empty()) {
    registered = true;
    auto sent = co_await send_visitor_offer(*context.writer, shared, context.setup.probe_targets);
    if (sent) {
      store(shared.punch_state, PUNCH_PENDING);
      shared.punch_note.set("等待 " + visit + " 的直连配对");
      print_out("client: 已向网关登记直连候选（目标 " + visit + "，候选 " + sent.value() + "）\n");
    }
  }

  const AllowList allow = shared.punch_allow.get();
  if (!allow.empty()) {
    registered = true;
    auto sent = co_await send_owner_offer(*context.writer, shared, context.ports,
                                          context.setup.probe_targets);
    if (sent) {
      store(shared.punch_state, PUNCH_PENDING);
      shared.punch_note.set("已允许 " + join_names(allow, "、") + " 直连（本机首个端口）");
      print_out("client: 已声明可被 " + join_names(allow, ",") + " 直连，候选 " + sent.value() +
                "\n");
    }
  }

  if (!registered) {
    store(shared.punch_state, PUNCH_OFF);
    shared.punch_note.set("");
  }
}

asio::awaitable<void> handle_punch_status(PunchContext& context, const Frame& frame) {
  // Frames with a nonzero id are ignored.
  if (frame.id != 0) co_return;
  // An unparsable payload becomes status "unknown", which falls through to the relay branch at the
  // end.
  PunchStatus status =
      parse_punch_status(frame.payload).value_or(PunchStatus{"unknown", "?", 0, {}});
  SharedState& shared = *context.shared;

  if (status.status == "request") {
    record_punch_request(shared, status.peer);
    print_out("client: " + escape_controls(status.peer) +
              " 想直连本机 —— 在管理页「允许谁直连」里点允许即可（现在它走中继）\n");
    co_return;
  }
  if (status.status == "waiting") {
    store(shared.direct_active, 0);
    advance_generation(shared);
    store(shared.punch_state, PUNCH_PENDING);
    shared.punch_note.set("等 " + status.peer + " 上线");
    co_return;
  }
  if (status.status == "ready") {
    const std::string visit = shared.punch_visit.get();
    // The peer is treated as a visitor only when a visit target is set, the status names that
    // target, and the target is not this device's own sub. For example, with visit="b" and
    // sub="a", peer "b" means visitor and peer "c" means owner.
    const bool visitor = !visit.empty() && status.peer == visit && shared.sub.get() != visit;
    if (visitor) {
      co_await ready_as_visitor(context, std::move(status));
    } else {
      ready_as_owner(context, std::move(status));
    }
    co_return;
  }
  // Any status other than request, waiting or ready, including "unknown", ends up here.
  store(shared.punch_state, PUNCH_RELAY);
  store(shared.direct_active, 0);
  advance_generation(shared);
  shared.punch_note.set(status.peer + " 无可用直连地址（走中继）");
  print_out("client: " + escape_controls(status.peer) + " 没有可用的同网段地址 —— 继续走中继\n");
}

// The allow list is saved before the offer is sent, so it persists even if the send fails. In that
// case punch_state and the note are left as they were.
asio::awaitable<Status> apply_punch_control(PunchContext& context, SessionControl message) {
  SharedState& shared = *context.shared;
  if (message.tag == SessionControl::Tag::CONTROL_ALLOW_LIST) {
    // The generation is bumped and direct_active cleared before the new list goes out, so sessions
    // admitted under the old list are cut.
    advance_generation(shared);
    shared.punch_allow.set(message.allow);
    store(shared.direct_active, 0);
    save_punch_settings(shared.key_path, message.allow, shared.punch_visit.get());
    auto sent = co_await send_owner_offer(*context.writer, shared, context.ports,
                                          context.setup.probe_targets);
    if (!sent) co_return sent.error();
    const bool any = !message.allow.empty();
    store(shared.punch_state, any ? PUNCH_PENDING : PUNCH_OFF);
    shared.punch_note.set(any ? "已允许 " + join_names(message.allow, "、") + " 直连"
                              : std::string("直连已关闭（名单为空）"));
    control_line("「允许谁直连」:= " + quoted_list(message.allow));
    co_return Status{};
  }

  // Any tag other than CONTROL_ALLOW_LIST is handled as a change of visit target.
  store(shared.direct_active, 0);
  advance_generation(shared);
  shared.punch_visit.set(message.visit);
  save_punch_settings(shared.key_path, shared.punch_allow.get(), message.visit);
  const bool any = !message.visit.empty();
  Status sent;
  if (any) {
    auto offered =
        co_await send_visitor_offer(*context.writer, shared, context.setup.probe_targets);
    if (!offered) sent = offered.error();
  } else {
    // An empty target is cleared at the gateway with a visitor offer whose fields are empty,
    // instead of a real offer.
    std::string clearing = offer_payload("visitor", "", "");
    sent = co_await send_offer_frame(*context.writer, std::move(clearing));
  }
  // On a send failure, the visit target and the key file already hold the new value, but
  // punch_state and the note do not.
  if (!sent) co_return sent;
  store(shared.punch_state, any ? PUNCH_PENDING : PUNCH_OFF);
  shared.punch_note.set(any ? "等待 " + message.visit + " 的直连配对"
                            : std::string("不再直连任何设备（走中继）"));
  control_line("「我要直连谁」:= " + quoted_form(message.visit));
  co_return Status{};
}

// A repeated name is removed first and then reinserted at the front with the current time.
// keep_recent_requests then trims the list.
void record_punch_request(SharedState& shared, std::string_view name) {
  shared.punch_requests.with([&](std::vector<PunchRequest>& requests) {
    const std::uint64_t now = unix_now_secs();
    forget_requests_from(requests, name);
    requests.insert(requests.begin(), PunchRequest{std::string(name), now});
    keep_recent_requests(requests);
  });
}

std::uint16_t visitor_entry_port(std::uint16_t on_port, std::uint16_t status_port,
                                 const std::vector<std::uint16_t>& ports) {
  // An explicitly configured entry port always wins, e.g. on_port 9000 gives 9000 whatever the
  // status says.
  if (on_port != 0) return on_port;
  return std::max(status_port, first_port(ports));
}

}  // namespace quillmar
