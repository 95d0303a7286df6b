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
  sources_->endpoints.push_back(source_);
}

OwnConnections::Record::~Record() {
  if (!sources_) return;
  std::lock_guard lock(sources_->mutex);
  auto& endpoints = sources_->endpoints;
  endpoints.erase(std::find(endpoints.begin(), endpoints.end(), source_));
}

OwnConnections::Record OwnConnections::record(const tcp::endpoint& source) {
  return Record(sources_, source);
}

bool OwnConnections::contains(const tcp::endpoint& remote) const {
  std::lock_guard lock(sources_->mutex);
  const auto& endpoints = sources_->endpoints;
  return std::find(endpoints.begin(), endpoints.end(), remote) != endpoints.end();
}

asio::awaitable<std::optional<LocalConnection>> connect_local_service(
    asio::any_io_executor executor, std::uint16_t port, OwnConnections& own) {
  const auto loopback = asio::ip::address_v4::loopback();
  tcp::socket socket(executor);
  std::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind({loopback, 0}, ec);
  const tcp::endpoint source = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  LocalConnection local{std::move(socket), own.record(source)};
  auto [connect_ec] = co_await local.socket.async_connect(
      {loopback, port}, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::nullopt;
  co_return std::move(local);
}

void take_backlog(tcp::acceptor& listener, std::deque<tcp::socket>& waiting,
                  const asio::any_io_executor& pool) {
  std::error_code ec;
  listener.non_blocking(true, ec);  // the listener's own accepts wait by themselves anyway
  while (!ec) {
    const asio::any_io_executor strand = asio::make_strand(pool);
    tcp::socket socket = listener.accept(strand, ec);
    if (!ec) waiting.push_back(std::move(socket));
  }
}

bool close_own_end(std::deque<tcp::socket>& waiting, const tcp::endpoint& source) {
  auto own = std::find_if(waiting.begin(), waiting.end(), [&](const tcp::socket& socket) {
    std::error_code ec;
    return socket.remote_endpoint(ec) == source && !ec;
  });
  if (own == waiting.end()) return false;
  waiting.erase(own);
  return true;
}

}  // namespace quillmar
