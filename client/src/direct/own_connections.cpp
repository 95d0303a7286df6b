/*
 * Keeps the sources of a listener's own loopback connections in one mutex-guarded record shared by
 * the listener and every Record, and checks a listener's backlog for its own join. A Record adds
 * its source to open when made and removes one equal entry when destroyed; keep_until_met moves it
 * to the bounded unmet queue instead. claim looks in open first, then consumes a matching unmet
 * entry.
 */
#include "direct/own_connections.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmar {

using asio::ip::tcp;

OwnConnections::Record::Record(std::shared_ptr<Sources> sources, tcp::endpoint source)
    : sources_(std::move(sources)), source_(source) {
  std::lock_guard lock(sources_->mutex);
  sources_->open.push_back(source_);
}

OwnConnections::Record::~Record() {
  // A moved-from Record has no sources and leaves the lists alone; keep_until_met relies on this.
  if (!sources_) return;
  std::lock_guard lock(sources_->mutex);
  auto& open = sources_->open;
  // Only the first equal entry is erased, so two records with one source each remove their own.
  open.erase(std::find(open.begin(), open.end(), source_));
}

OwnConnections::Record OwnConnections::record(const tcp::endpoint& source) {
  return Record(sources_, source);
}

void OwnConnections::keep_until_met(Record record) {
  std::lock_guard lock(sources_->mutex);
  auto& open = sources_->open;
  open.erase(std::find(open.begin(), open.end(), record.source_));
  // Reset before the record is destroyed at return, so its destructor does not erase again.
  record.sources_.reset();  // its source moves over, the record itself has nothing left
  auto& unmet = sources_->unmet;
  unmet.push_back(record.source_);
  // With 1024 kept, the next source pushes out the oldest.
  if (unmet.size() > MAX_UNMET_SOURCES) unmet.pop_front();
}

bool OwnConnections::claim(const tcp::endpoint& remote) {
  std::lock_guard lock(sources_->mutex);
  const auto& open = sources_->open;
  // A match in open stays there: the Record still owns that entry.
  if (std::find(open.begin(), open.end(), remote) != open.end()) return true;
  auto& unmet = sources_->unmet;
  auto kept = std::find(unmet.begin(), unmet.end(), remote);
  if (kept == unmet.end()) return false;
  unmet.erase(kept);
  return true;
}

asio::awaitable<std::optional<LocalConnection>> connect_local_service(
    asio::any_io_executor executor, std::uint16_t port, OwnConnections& own) {
  const auto loopback = asio::ip::address_v4::loopback();
  tcp::socket socket(executor);
  std::error_code ec;
  socket.open(tcp::v4(), ec);
  // Port 0 lets the system pick a loopback source port, so the source is known before connecting.
  if (!ec) socket.bind({loopback, 0}, ec);
  const tcp::endpoint source = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  // Recorded before connecting, so an accept racing the connect already finds it; on a failed
  // connect, local is destroyed and its record removed.
  LocalConnection local{std::move(socket), own.record(source)};
  auto [connect_ec] = co_await local.socket.async_connect(
      {loopback, port}, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::nullopt;
  co_return std::move(local);
}

LocalJoin find_own_end(tcp::acceptor& listener, std::deque<tcp::socket>& waiting,
                       const tcp::endpoint& source, const asio::any_io_executor& pool) {
  std::error_code ec;
  // Accept then returns would_block instead of waiting; asynchronous accepts are not affected.
  listener.non_blocking(true, ec);  // the listener's own accepts wait by themselves anyway
  while (!ec && waiting.size() < MAX_TAKEN_AHEAD) {
    tcp::socket socket = listener.accept(asio::make_strand(pool), ec);
    if (ec) break;
    std::error_code remote_ec;
    // The matching socket goes out of scope at return, which closes it.
    if (socket.remote_endpoint(remote_ec) == source && !remote_ec) return LocalJoin::ITSELF;
    waiting.push_back(std::move(socket));
  }
  // would_block means the backlog emptied without the own end. A bound reached leaves ec clear and
  // gives UNDECIDED, as when 16 sockets already waited on entry and nothing was accepted.
  return ec == asio::error::would_block ? LocalJoin::SERVICE : LocalJoin::UNDECIDED;
}

}  // namespace quillmar
