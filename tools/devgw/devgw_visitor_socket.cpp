/*
 * Relays one visitor's TCP connection between the executor that owns its socket and the core's
 * strand, which reads and writes through awaitables. The two sides pass work only as CoreEvent or
 * Command objects pushed into VisitorHandoffs' mailboxes, and each object holds a reference that
 * keeps the connection alive until it is handled. Reads run ahead into chunks_. Writes, ends of
 * output and flush markers pass through commands_ in order, and adjacent writes merge into one
 * async_write. Atomic byte counts and paused flags decide which side resumes the other.
 */
#include "devgw/devgw_visitor_socket.hpp"

#include <asio/bind_executor.hpp>
#include <asio/write.hpp>

namespace quillmar::devgw {
namespace {

// Sums the payload bytes, the unit unwritten_ counts in; write() and run_next() both use it, so
// additions and subtractions match.
std::size_t payload_bytes(const std::vector<Frame>& frames) {
  std::size_t n = 0;
  for (const Frame& frame : frames) n += frame.payload.size();
  return n;
}

}  // namespace

VisitorHandoffs::VisitorHandoffs(const Strand& core,
                                 const std::vector<asio::any_io_executor>& visitors)
    : to_core_(std::make_shared<Mailbox<VisitorSocket::CoreEvent>>(core)) {
  // With no visitor executors, one command mailbox targets the core's strand, so next_executor()
  // and to() still find a mailbox.
  if (visitors.empty()) {
    to_visitors_.push_back(std::make_shared<Mailbox<VisitorSocket::Command>>(core));
    return;
  }
  for (const auto& executor : visitors)
    to_visitors_.push_back(std::make_shared<Mailbox<VisitorSocket::Command>>(executor));
}

// Advances before reading: with three executors the calls return indexes 1, 2, 0, 1 and so on, and
// with one it is always 0.
asio::any_io_executor VisitorHandoffs::next_executor() {
  next_ = (next_ + 1) % to_visitors_.size();
  return to_visitors_[next_]->target();
}

std::shared_ptr<Mailbox<VisitorSocket::Command>> VisitorHandoffs::to(
    const asio::any_io_executor& executor) const {
  for (const auto& box : to_visitors_) {
    if (box->target() == executor) return box;
  }
  // A connection accepted elsewhere: a mailbox of its own still keeps its order.
  return std::make_shared<Mailbox<VisitorSocket::Command>>(executor);
}

std::shared_ptr<VisitorSocket> VisitorSocket::start(
    tcp::socket socket, const std::shared_ptr<VisitorHandoffs>& handoffs) {
  auto to_visitor = handoffs->to(socket.get_executor());
  auto self = std::make_shared<VisitorSocket>(std::move(socket), handoffs->to_core(),
                                              std::move(to_visitor));
  // The command's reference also keeps the connection alive until its first read holds one of its
  // own.
  self->to_visitor(Command::What::read_more);
  return self;
}

VisitorSocket::VisitorSocket(tcp::socket socket, std::shared_ptr<Mailbox<CoreEvent>> to_core,
                             std::shared_ptr<Mailbox<Command>> to_visitor)
    : to_core_(std::move(to_core)),
      to_visitor_(std::move(to_visitor)),
      socket_(std::move(socket)) {}

// --- visitor side ------------------------------------------------------------------------

void VisitorSocket::Command::operator()() && {
  VisitorSocket& self = *socket;
  switch (what) {
    case What::read_more:
      self.read_more();
      return;
    // close bypasses commands_, so it cuts across writes that are queued or under way.
    case What::close: {
      std::error_code ignored;  // closing a socket the visitor has reset still frees it
      self.socket_.close(ignored);
      return;
    }
    default: {
      // The queued command holds no reference: a queue left over at shutdown frees it.
      auto keep = std::move(socket);
      // keep holds the connection through queue(), which may start an async_write that captures
      // its own reference.
      self.queue(Command{what, nullptr, std::move(frames)});
    }
  }
}

void VisitorSocket::to_core(CoreEvent::What what, std::error_code ec,
                            std::vector<std::uint8_t> bytes) {
  to_core_->push(CoreEvent{what, shared_from_this(), ec, std::move(bytes)});
}

void VisitorSocket::read_more() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(VISITOR_READ_BUFFER);
  socket_.async_read_some(
      asio::buffer(buffer_.get(), VISITOR_READ_BUFFER),
      [self = shared_from_this()](std::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void VisitorSocket::on_read(std::error_code ec, std::size_t n) {
  // No further read is started, so input_end is this reader's last event.
  if (ec) {
    to_core(CoreEvent::What::input_end, ec);
    return;
  }
  // Counted before the bytes are pushed, so take() never subtracts bytes that were not yet added.
  const std::size_t held = unread_.fetch_add(n) + n;
  to_core(CoreEvent::What::bytes, {}, std::vector<std::uint8_t>(buffer_.get(), buffer_.get() + n));
  if (held >= VISITOR_READ_AHEAD) {
    // Example with the 256 KiB limit: held is 260 KiB. If take() then brings unread_ to 200 KiB,
    // either it took the flag and posts read_more while this handler returns, or it ran before the
    // store and the exchange here reclaims the flag so reading goes on.
    reader_paused_.store(true);
    // Still too much, or the core has taken the flag and resumes the reading itself.
    if (unread_.load() >= VISITOR_READ_AHEAD || !reader_paused_.exchange(false)) return;
  }
  read_more();
}

void VisitorSocket::queue(Command command) {
  commands_.push_back(std::move(command));
  // Commands that arrive while a write is under way wait until on_written() resumes the queue.
  if (!running_) run_next();
}

void VisitorSocket::run_next() {
  running_ = false;
  while (!commands_.empty()) {
    Command command = std::move(commands_.front());
    commands_.pop_front();
    // shutdown_send and flushed run only after every earlier write has finished, which gives them
    // their order.
    switch (command.what) {
      case Command::What::shutdown_send: {
        std::error_code ignored;  // a visitor that left already needs no end of data
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        continue;
      }
      case Command::What::flushed:
        to_core(CoreEvent::What::flushed);
        continue;
      default:
        break;
    }
    writing_ = std::move(command.frames);
    // The frame limit is checked before each merge, so a batch can exceed VISITOR_WRITE_FRAMES by
    // one command's frames.
    while (!commands_.empty() && commands_.front().what == Command::What::write &&
           writing_.size() < VISITOR_WRITE_FRAMES) {
      for (Frame& frame : commands_.front().frames) writing_.push_back(std::move(frame));
      commands_.pop_front();
    }
    const std::size_t n = payload_bytes(writing_);
    // Frames are dropped after a failure but still subtracted, so unwritten_ keeps falling.
    if (write_failed_) {
      unwritten_.fetch_sub(n);
      writing_.clear();
      continue;
    }
    // The buffers point into writing_, which stays untouched until on_written() clears it.
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writing_.size());
    for (const Frame& frame : writing_) buffers.push_back(asio::buffer(frame.payload));
    running_ = true;
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), n](std::error_code ec, std::size_t) {
                        self->on_written(ec, n);
                      });
    return;
  }
}

void VisitorSocket::on_written(std::error_code ec, std::size_t n) {
  writing_.clear();
  const std::size_t left = unwritten_.fetch_sub(n) - n;
  // Only the first failure is reported; its event wakes the writer just as writable would.
  if (ec && !write_failed_) {
    write_failed_ = true;
    to_core(CoreEvent::What::write_failed, ec);
  } else if (left < VISITOR_WRITE_AHEAD && writer_paused_.exchange(false)) {
    to_core(CoreEvent::What::writable);
  }
  run_next();
}

// --- core side ---------------------------------------------------------------------------

void VisitorSocket::CoreEvent::operator()() && {
  VisitorSocket& self = *socket;
  self.arrived(std::move(*this));
}

// Each event only updates state and wakes a waiter, which rechecks its own condition.
void VisitorSocket::arrived(CoreEvent event) {
  switch (event.what) {
    case CoreEvent::What::bytes:
      chunks_.push_back(std::move(event.bytes));
      read_wake_.wake();
      return;
    case CoreEvent::What::input_end:
      input_end_ = event.ec;
      read_wake_.wake();
      return;
    case CoreEvent::What::flushed:
      ++flushes_done_;
      flush_wake_.wake();
      return;
    case CoreEvent::What::write_failed:
      write_error_ = event.ec;
      write_wake_.wake();
      return;
    case CoreEvent::What::writable:
      write_wake_.wake();
      return;
  }
}

void VisitorSocket::to_visitor(Command::What what, std::vector<Frame> frames) {
  to_visitor_->push(Command{what, shared_from_this(), std::move(frames)});
}

void VisitorSocket::take(std::size_t n) {
  // Mirrors on_read(): whichever side clears reader_paused_ restarts the reading.
  const std::size_t left = unread_.fetch_sub(n) - n;
  if (left < VISITOR_READ_AHEAD && reader_paused_.exchange(false)) {
    to_visitor(Command::What::read_more);
  }
}

asio::awaitable<VisitorRead> VisitorSocket::read() {
  while (chunks_.empty() && !input_end_) {
    co_await read_wake_.wait();  // nothing cancels it: woken by arrived()
  }
  // Chunks already received come before the end; after them, every read returns input_end_.
  if (chunks_.empty()) co_return VisitorRead{*input_end_, {}};
  VisitorRead read{{}, std::move(chunks_.front())};
  chunks_.pop_front();
  // Bytes count as taken only here, so chunks still queued on the core count toward the read-ahead
  // limit.
  take(read.bytes.size());
  co_return read;
}

asio::awaitable<std::error_code> VisitorSocket::write(std::vector<Frame> frames) {
  if (write_error_) co_return *write_error_;
  // Added before the command is pushed, so on_written() subtracts only counted bytes.
  unwritten_.fetch_add(payload_bytes(frames));
  to_visitor(Command::What::write, std::move(frames));
  while (!write_error_ && unwritten_.load() >= VISITOR_WRITE_AHEAD) {
    writer_paused_.store(true);
    // Below the limit already, unless the visitor side has taken the flag and wakes us.
    if (unwritten_.load() < VISITOR_WRITE_AHEAD && writer_paused_.exchange(false)) break;
    co_await write_wake_.wait();  // nothing cancels it: woken by on_written()
  }
  // Success means only that the frames were handed over; a later failure appears on the next
  // write().
  co_return write_error_.value_or(std::error_code());
}

asio::awaitable<void> VisitorSocket::flush() {
  // The flushed command queues behind every earlier write, and done counts rise in the same order,
  // so reaching asked means all of them are settled.
  const std::uint64_t asked = ++flushes_asked_;
  to_visitor(Command::What::flushed);
  while (flushes_done_ < asked) {
    co_await flush_wake_.wait();  // nothing cancels it: woken by the flushed command
  }
}

void VisitorSocket::shutdown_send() { to_visitor(Command::What::shutdown_send); }

void VisitorSocket::close() { to_visitor(Command::What::close); }

}  // namespace quillmar::devgw
