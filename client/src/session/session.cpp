#include "session/session.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "base/output.hpp"
#include "proto/access.hpp"
#include "proto/connect.hpp"
#include "proto/local_wait.hpp"
#include "proto/relay.hpp"
#include "proto/text.hpp"
#include "session/gateway_connection.hpp"
#include "session/stream_table.hpp"
#include "session/stream_task.hpp"

namespace quillmar {
namespace {

using FrameRead = Result<std::optional<Frame>>;

// Sends a heartbeat every interval after the previous one went out. Spawned detached
// once per accepted session and owned by nobody. It keeps the connection alive only
// for as long as someone else holds the writer: the frame loop while it runs (a
// dropped session's while its streams run), and each stream task the session started.
// Once they have all let go, the writer and with it the connection go, and the
// heartbeat ends at its next beat without writing; it ends too at its first failed
// write.
asio::awaitable<void> heartbeat(std::weak_ptr<SharedWriter> writer,
                                std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [waited] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    SharedWriterPtr alive = writer.lock();
    if (waited || !alive) co_return;
    Frame beat{{}, 0, KIND_HEARTBEAT};
    auto sent = co_await alive->send(std::move(beat));
    if (!sent) co_return;
  }
}

// Where the frame reader leaves each frame for the loop, one at a time, and how each
// side wakes the other. Shared by the two, so that whichever ends first leaves the
// other nothing dangling; both run on the session's thread.
struct FrameHandoff {
  std::optional<FrameRead> frame;  // read, not yet taken by the loop
  bool reader_done = false;
  bool control_waiting = true;  // a control message may have come since the loop looked
  LocalWait loop_wake;          // a frame or a control message is there for the loop
  LocalWait reader_wake;        // the loop has handled the frame
};

// Reads the next frame only once the loop has handled the last one, so one frame is
// handled completely before the next is read; a frame being read survives while the
// loop takes a control message. Ends after handing over the connection's end or a read
// error, or when it is stopped, releasing the read half.
//
// Between two frames the thread's other tasks run first. One read of the gateway can
// hold a frame for each of dozens of streams; handled in one go, the answers the first
// ones set off would wait in their sockets until the last was written to its service,
// and the gateway, with nothing to do meanwhile, would send the next requests all
// together too. A bulk payload is the exception: its writer gathers the payloads that
// came with it into one write, so those are handed over without a pause.
asio::awaitable<void> read_frames(std::unique_ptr<ReadHalf> half,
                                  std::shared_ptr<FrameHandoff> handoff) {
  auto executor = co_await asio::this_coro::executor;
  FrameReader reader(std::move(half));
  for (;;) {
    FrameRead read = co_await reader.next();
    bool last = !read || !read.value();
    bool bulk = !last && is_bulk_payload(*read.value());
    handoff->frame = std::move(read);
    handoff->loop_wake.wake();
    if (last) break;
    while (handoff->frame) {
      bool woken = handoff->reader_wake.take_wake();
      if (!woken) woken = co_await handoff->reader_wake.suspend();
      if (!woken) break;
    }
    if (handoff->frame) break;  // stopped before the loop handled it
    if (bulk) continue;
    co_await asio::post(executor, asio::use_awaitable);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) break;
  }
  handoff->reader_done = true;
  handoff->loop_wake.wake();
}

// The frame reader task, owned by the frame loop: stopped when the loop ends, which
// releases the read half.
class FrameReaderTask {
 public:
  FrameReaderTask(asio::any_io_executor executor, std::unique_ptr<ReadHalf> half,
                  std::shared_ptr<FrameHandoff> handoff)
      : signal_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(
        executor, read_frames(std::move(half), std::move(handoff)),
        asio::bind_cancellation_slot(signal_->slot(), [signal = signal_](std::exception_ptr) {}));
  }
  FrameReaderTask(const FrameReaderTask&) = delete;
  FrameReaderTask& operator=(const FrameReaderTask&) = delete;
  // On the reader's own thread: it is suspended now, and the stop reaches it at once.
  ~FrameReaderTask() { signal_->emit(asio::cancellation_type::terminal); }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Gives up a connection on which a session that is no longer the running one cannot
// write: once a write has waited through STALLED_WRITE_INTERVALS heartbeat intervals
// without the connection taking a byte, the writer is abandoned, which cuts the streams
// and closes the connection; a peer that stopped reading would otherwise hold them for
// ever. Spawned detached when the session stops being the running one; holds the
// writer only weakly and ends with it, or once it is broken.
asio::awaitable<void> watch_stalled_writes(std::weak_ptr<SharedWriter> writer,
                                           std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool was_writing = false;
  std::uint64_t progress = 0;
  if (SharedWriterPtr alive = writer.lock()) {
    was_writing = alive->writing();
    progress = alive->progress();
  }
  int stalled = 0;
  for (;;) {
    timer.expires_after(interval);
    auto [waited] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    SharedWriterPtr alive = writer.lock();
    if (waited || !alive || alive->broken()) co_return;
    const bool writing = alive->writing();
    const std::uint64_t now = alive->progress();
    stalled = writing && was_writing && now == progress ? stalled + 1 : 0;
    if (stalled >= STALLED_WRITE_INTERVALS) {
      alive->abandon();
      co_return;
    }
    was_writing = writing;
    progress = now;
  }
}

bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1) != 0;
}

// Wakes the frame loop on its own thread, later: the caller may be in the middle of
// work the loop's next steps would change.
void wake_later(const asio::any_io_executor& executor, std::weak_ptr<FrameHandoff> handoff) {
  asio::post(executor, [handoff = std::move(handoff)] {
    if (auto alive = handoff.lock()) alive->loop_wake.wake();
  });
}

// The session after its welcome: the frame loop, the dispatch of each frame, the
// stream table and the end of the session. It runs as a task of its own on the
// session's thread, owned by that task (and by run_session while it waits for its
// end), with the stream tasks and the heartbeat it starts, which hold their own
// references to the writer and the table.
//
// A session that the supervisor drops is no longer the running one, but its loop goes
// on while any of its streams runs and its connection lives: the gateway's frames for
// those streams are routed as before, an open request is refused, and the account,
// notices and direct-connection status on that connection are left alone (the running
// session owns what the user sees). It ends with its last stream, or with the
// connection, which cuts the streams still running; ending, it stops reading, and the
// connection closes once nothing holds its writer.
class FrameLoop {
 public:
  FrameLoop(std::size_t registered_ports, SharedStatePtr shared, ControlReceiver& control_rx,
            SessionEnvironment environment, SharedWriterPtr writer,
            std::unique_ptr<ReadHalf> reader, asio::any_io_executor executor, PunchContext punch)
      : registered_ports_(registered_ports),
        shared_(std::move(shared)),
        control_rx_(control_rx),
        punch_(std::move(punch)),
        env_(std::move(environment)),
        writer_(std::move(writer)),
        executor_(std::move(executor)),
        reader_(executor_, std::move(reader), handoff_) {
    // A control message, sent from another thread, wakes the loop on its own thread;
    // the hook holds nothing that could outlive the loop.
    control_rx_.on_arrival([executor = executor_, handoff = std::weak_ptr(handoff_)] {
      asio::post(executor, [handoff] {
        if (auto alive = handoff.lock()) {
          alive->control_waiting = true;
          alive->loop_wake.wake();
        }
      });
    });
    // Once nothing more can be sent on the connection, the streams still in the table
    // (of this session, current or not) cannot reach the gateway any more: their local
    // connections end. The hook holds nothing that could outlive the streams.
    writer_->on_broken([table = std::weak_ptr(table_)] {
      if (auto alive = table.lock()) alive->cut_all();
    });
  }
  FrameLoop(const FrameLoop&) = delete;
  FrameLoop& operator=(const FrameLoop&) = delete;

  asio::awaitable<SessionOutcome> run() {
    for (;;) {
      if (!current_ && !table_->streams_running()) co_return SessionOutcome::OUTCOME_RETRY;
      std::optional<FrameRead> read;
      if (frame_without_control()) {
        read = take_frame();
      } else {
        read = co_await next_frame();
      }
      if (!read) co_return SessionOutcome::OUTCOME_RETRY;  // dropped, its streams over
      if (!*read || !read->value()) {
        // A read error or the end of the connection ends the session without a message.
        SessionOutcome ended = co_await end_session(true);
        co_return ended;
      }
      Frame& frame = *read->value();
      std::optional<StreamSender> full;
      if (route_stream_frame(frame, full)) {
        if (full) {
          // A stream whose task has ended refuses the frame; it is dropped.
          bool queued = co_await StreamTable::put(*full, std::move(frame));
          (void)queued;
        }
        read_next();
        continue;
      }
      bool ends_session = co_await dispatch_frame(std::move(frame));
      if (ends_session) {
        SessionOutcome ended = co_await end_session(false);
        co_return ended;
      }
      read_next();
    }
  }

  // The session is no longer the running one: dropped by the supervisor while the loop
  // runs, or over. From now on the loop takes no control message and changes nothing
  // the user sees, a dropped one ends as soon as its streams are over, and its writes
  // are watched for a connection that takes nothing.
  void stop_being_current() {
    current_ = false;
    control_rx_.on_arrival(nullptr);
    control_closed_ = true;
    held_control_.reset();
    table_->on_streams_over([executor = executor_, handoff = std::weak_ptr(handoff_)] {
      wake_later(executor, handoff);
    });
    wake_later(executor_, handoff_);  // a session without streams ends at once
    asio::co_spawn(executor_,
                   watch_stalled_writes(std::weak_ptr(writer_), env_.timings.heartbeat_interval),
                   asio::detached);
  }

 private:
  // The next frame (or the reader's error), taking the control messages that come
  // before it; nullopt once a dropped session's streams are over. When a frame and a
  // control message are both at hand, which goes first is chosen at random.
  asio::awaitable<std::optional<FrameRead>> next_frame() {
    for (;;) {
      if (!held_control_ && !control_closed_ && handoff_->control_waiting) {
        held_control_ = control_rx_.try_receive(&control_closed_);
        handoff_->control_waiting = held_control_.has_value();  // one taken: more may wait
      }
      const bool frame_ready = handoff_->frame.has_value();
      if (held_control_ && (!frame_ready || coin_flip())) {
        Status applied =
            co_await apply_punch_control(punch_, *std::exchange(held_control_, std::nullopt));
        // An offer that cannot be written ends the session as a read error does.
        if (!applied) co_return FrameRead(applied.error());
        continue;
      }
      if (frame_ready) co_return take_frame();
      if (!current_ && !table_->streams_running()) co_return std::nullopt;
      // The reader leaves its last word before it ends, and only the loop's end stops it.
      if (handoff_->reader_done) co_return FrameRead(std::optional<Frame>());
      bool woken = handoff_->loop_wake.take_wake();
      if (!woken) woken = co_await handoff_->loop_wake.suspend();
      if (!woken) co_return FrameRead(std::optional<Frame>());
    }
  }

  // A stream's frame goes to its stream's queue, whole, at once while the queue has
  // room; a full queue is left in `full` for the loop to wait on. False for frames that
  // are not a stream's.
  bool route_stream_frame(Frame& frame, std::optional<StreamSender>& full) {
    bool remove = false;
    switch (frame.kind) {
      case KIND_DATA:
      case KIND_HALF_CLOSE:
        break;
      case KIND_ERROR:
        if (frame.id == 0) return false;  // a notice to the device
        remove = true;
        break;
      case KIND_CLOSE:
        remove = true;
        break;
      default:
        return false;
    }
    std::optional<StreamSender> sender =
        remove ? table_->take_out(frame.id) : table_->look_up(frame.id);
    if (!sender) return true;  // no such stream: dropped, nothing goes back
    if (sender->would_wait(frame)) {
      full = std::move(sender);
    } else {
      (void)sender->try_send(std::move(frame));  // refused by a stream whose task has ended
    }
    return true;
  }

  // The common case, taken without a coroutine: a frame at hand and no control message
  // that could come before it.
  bool frame_without_control() const {
    return handoff_->frame && !held_control_ && (control_closed_ || !handoff_->control_waiting);
  }

  std::optional<FrameRead> take_frame() { return std::exchange(handoff_->frame, std::nullopt); }

  // The frame taken last has been handled: the reader goes on to the next one.
  void read_next() { handoff_->reader_wake.wake(); }

  // True when the frame ends the session. Stream frames have been routed before. A
  // session that is no longer the running one takes no new stream, and the rest is not
  // its to act on.
  asio::awaitable<bool> dispatch_frame(Frame frame) {
    if (!current_) {
      if (frame.kind == KIND_OPEN) co_await refuse_stream(frame.id);
      co_return false;
    }
    switch (frame.kind) {
      case KIND_ACCOUNT:
        co_return frame.id == 0 && account_status(frame);
      case KIND_OPEN:
        co_await open_stream(std::move(frame));
        co_return false;
      case KIND_ERROR:
        co_return notice(frame);
      case KIND_PUNCH_STATUS:
        co_await handle_punch_status(punch_, frame);
        co_return false;
      default:
        // The handshake kinds, heartbeats and unknown kinds.
        co_return false;
    }
  }

  asio::awaitable<void> open_stream(Frame frame) {
    auto& payload = frame.payload;
    auto newline = std::find(payload.begin(), payload.end(), std::uint8_t{'\n'});
    std::uint16_t port = stream_port(decode_utf8_lossy(
        std::span<const std::uint8_t>(payload.data(), newline - payload.begin())));
    // The first bytes keep the payload's buffer: the port line is cut off its front.
    payload.erase(payload.begin(), newline == payload.end() ? newline : newline + 1);
    std::string host = target_host_for(*shared_, port);

    if (table_->count() >= MAX_STREAMS) {
      co_await refuse_stream(frame.id);
      co_return;
    }
    auto [queue_tx, queue_rx] = stream_queue();
    auto cut = std::make_shared<LocalCut>();
    StreamTicket ticket = table_->insert(frame.id, std::move(queue_tx), cut);
    // On the session's own thread, beside the frame loop that feeds it.
    asio::co_spawn(
        executor_,
        serve_stream(StreamTaskInputs{frame.id, port, std::move(host), std::move(payload), ticket,
                                      std::move(cut)},
                     std::move(queue_rx), writer_, table_, env_.timings.local_connect_timeout),
        asio::detached);
  }

  // The answer to an open request that cannot be taken. Every open request is decided
  // before the next frame is read, this one too.
  asio::awaitable<void> refuse_stream(std::uint32_t id) {
    Status refused =
        co_await writer_->send(new_frame(KIND_ERROR, id, as_bytes("too many streams")));
    (void)refused;  // a gateway that cannot be written to is noticed by the frame loop
  }

  // True when the session must end to re-register more ports.
  bool account_status(const Frame& frame) {
    auto status = parse_account_status(decode_utf8_lossy(frame.payload));
    if (!status) return false;
    SharedState& s = *shared_;
    s.plan.set(status->plan);
    store(s.usage_used, status->usage_used);
    store(s.usage_limit, status->usage_limit);
    store(s.usage_reset_at, status->usage_reset_at);
    store(s.max_mappings, status->max_mappings);
    store(s.plan_ends_at, status->plan_ends_at);

    std::size_t configured = s.ports.with([](const auto& ports) { return ports.size(); });
    if (configured > registered_ports_ && registered_ports_ < status->max_mappings) {
      store(s.hello_port_limit, 0);
      return true;
    }
    return false;
  }

  // True when the notice ends the session (the daily quota is used up).
  bool notice(const Frame& frame) {
    std::string text = decode_utf8_lossy(frame.payload);
    print_err("client: 网关说 —— " + escape_controls(text) + "\n");
    if (!text.starts_with("quota:")) return false;
    quota_notice_ = true;
    return true;
  }

  // The end of the connection cuts every stream still running: what the gateway had
  // still to send them will never come, and their local services must not take that
  // for an end. When the gateway ends the session itself, every stream still in the
  // table gets KIND_CLOSE behind the frames already queued for it, and its queue closes;
  // those streams run on until their local sides end.
  asio::awaitable<SessionOutcome> end_session(bool connection_ended) {
    if (current_) store(shared_->connected, 0);
    if (connection_ended) {
      table_->cut_all();
    } else {
      auto entries = table_->take_all();
      for (auto& [id, sender] : entries) {
        Frame close{{}, id, KIND_CLOSE};
        bool queued = co_await StreamTable::put(sender, std::move(close));
        (void)queued;  // a stream whose task has ended needs no close
        StreamSender released = std::move(sender);
      }
    }
    if (!quota_notice_) co_return SessionOutcome::OUTCOME_RETRY;
    store(shared_->quota_used, 1);
    co_return SessionOutcome::OUTCOME_QUOTA;
  }

  const std::size_t registered_ports_;  // the ports the hello carried
  SharedStatePtr shared_;
  ControlReceiver& control_rx_;  // only while the session is the running one
  PunchContext punch_;
  SessionEnvironment env_;
  SharedWriterPtr writer_;
  asio::any_io_executor executor_;
  std::shared_ptr<FrameHandoff> handoff_ = std::make_shared<FrameHandoff>();
  FrameReaderTask reader_;
  StreamTablePtr table_ = std::make_shared<StreamTable>();
  std::optional<SessionControl> held_control_;
  bool control_closed_ = false;
  bool quota_notice_ = false;
  bool current_ = true;
};

// Where the frame loop leaves its end for the session that waits for it.
struct LoopEnd {
  std::optional<SessionOutcome> outcome;
  std::exception_ptr failure;
  LocalWait done;
};

// The loop's task: a session dropped while a frame is being handled never cuts that
// handling short, and the loop goes on as a session no longer running. Owned by nobody;
// its end and its one way of failing go to `end`.
asio::awaitable<void> run_loop(std::shared_ptr<FrameLoop> loop, std::shared_ptr<LoopEnd> end) {
  end->outcome = co_await loop->run();
}

}  // namespace

std::uint16_t stream_port(std::string_view port_text) {
  return parse_u16(trim(port_text)).value_or(DEFAULT_STREAM_PORT);
}

// Everything of the session runs on the thread that runs the session itself: the
// connection's sockets, the frame reader, the frame loop, the heartbeat and every stream
// task, so that a frame's way from the connection to its local service never crosses a
// thread.
asio::awaitable<SessionOutcome> run_session(SessionInputs inputs, SharedStatePtr shared,
                                            const PunchOptions& punch, ControlReceiver& control_rx,
                                            SessionEnvironment environment) {
  auto executor = co_await asio::this_coro::executor;
  Result<Transport> transport =
      co_await open_transport(inputs.gateway, shared, environment.timings, environment.key_files);
  if (!transport) co_return SessionOutcome::OUTCOME_RETRY;
  store(shared->tls_active, transport.value().tls ? 1 : 0);
  auto writer = std::make_shared<SharedWriter>(executor, std::move(transport.value().halves.write));
  auto reader = std::move(transport.value().halves.read);

  if (auto refused = co_await send_handshake(*writer, inputs, *shared)) co_return *refused;
  PunchContext punch_context{writer,
                             shared,
                             punch,
                             inputs.ports,
                             inputs.gateway,
                             inputs.domain,
                             environment.pool,
                             environment.timings.direct};
  if (auto refused = co_await handle_handshake_reply(*reader, inputs, *shared, punch_context))
    co_return *refused;

  asio::co_spawn(executor, heartbeat(std::weak_ptr(writer), environment.timings.heartbeat_interval),
                 asio::detached);
  const std::size_t registered_ports = inputs.ports.size();
  auto loop = std::make_shared<FrameLoop>(registered_ports, shared, control_rx, environment,
                                          std::move(writer), std::move(reader), executor,
                                          std::move(punch_context));
  auto end = std::make_shared<LoopEnd>();
  asio::co_spawn(executor, run_loop(loop, end), [executor, end](std::exception_ptr failure) {
    end->failure = failure;
    // Not in place: the loop's task is still winding down.
    asio::post(executor, [end] { end->done.wake(); });
  });
  // A drop cancels the wait; one that came before it is seen here, since the wait
  // would not learn of it.
  bool ended = false;
  const bool dropped = co_await session_dropped();
  if (!dropped) ended = co_await end->done.wait();
  loop->stop_being_current();
  if (!ended) co_return SessionOutcome::OUTCOME_RETRY;  // dropped: nobody takes the outcome
  if (end->failure) std::rethrow_exception(end->failure);
  co_return *end->outcome;
}

}  // namespace quillmar
