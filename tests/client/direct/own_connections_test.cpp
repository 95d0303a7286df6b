// How a direct listener knows its own connections to 127.0.0.1: the source recorded
// before the connection is made and for as long as it is open, and the backlog taken
// without waiting. A listener of the test on 127.0.0.1 stands in for the direct
// listener.
#include "direct/own_connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "direct_test_support.hpp"

namespace quillmar::test {
namespace {

const auto LOOPBACK = asio::ip::address_v4::loopback();

TEST(OwnConnections, AConnectionIsItsListenersOwnWhileItIsOpen) {
  asio::io_context io;
  tcp::acceptor listener(io, {LOOPBACK, 0});
  const std::uint16_t port = listener.local_endpoint().port();
  OwnConnections own;

  auto local = run_async(io, connect_local_service(io.get_executor(), port, own));
  ASSERT_TRUE(local.has_value());
  const tcp::endpoint source = local->record.source();
  EXPECT_EQ(source, local->socket.local_endpoint());
  EXPECT_EQ(source.address(), LOOPBACK);
  tcp::socket accepted = listener.accept();
  EXPECT_EQ(accepted.remote_endpoint(), source);
  EXPECT_TRUE(own.contains(accepted.remote_endpoint()));
  EXPECT_FALSE(own.contains({LOOPBACK, port}));

  std::optional<LocalConnection> moved = std::move(local);  // a relay takes it over
  local.reset();
  EXPECT_TRUE(own.contains(source));
  moved.reset();
  EXPECT_FALSE(own.contains(source));

  listener.close();
  auto refused = run_async(io, connect_local_service(io.get_executor(), port, own));
  EXPECT_FALSE(refused.has_value());
}

TEST(OwnConnections, TheBacklogIsTakenWithoutWaitingAndTheOwnEndClosed) {
  asio::io_context io;
  tcp::acceptor listener(io, {LOOPBACK, 0});
  const tcp::endpoint at = listener.local_endpoint();
  std::deque<tcp::socket> waiting;
  take_backlog(listener, waiting, io.get_executor());  // nothing waits: back at once
  EXPECT_TRUE(waiting.empty());

  std::vector<tcp::socket> clients;
  std::vector<tcp::endpoint> sources;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(io).connect(at);
    sources.push_back(clients.back().local_endpoint());
  }
  // The system may queue a connection a moment after its connect returned.
  for (int i = 0; i < 500 && waiting.size() < 3; ++i) {
    take_backlog(listener, waiting, io.get_executor());
    if (waiting.size() < 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(waiting.size(), 3u);
  std::vector<tcp::endpoint> taken;
  for (const auto& socket : waiting) taken.push_back(socket.remote_endpoint());
  EXPECT_TRUE(std::is_permutation(taken.begin(), taken.end(), sources.begin(), sources.end()));

  EXPECT_FALSE(close_own_end(waiting, {LOOPBACK, at.port()}));
  EXPECT_TRUE(close_own_end(waiting, sources[1]));
  ASSERT_EQ(waiting.size(), 2u);
  for (const auto& socket : waiting) EXPECT_NE(socket.remote_endpoint(), sources[1]);
  // The own end is closed: its connection ends.
  std::array<char, 8> chunk{};
  std::error_code ec;
  clients[1].read_some(asio::buffer(chunk), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace quillmar::test
