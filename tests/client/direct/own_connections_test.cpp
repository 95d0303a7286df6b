// How a direct listener knows its own connections to 127.0.0.1: the source recorded
// before the connection is made and for as long as it is open (or, when it closed
// undecided, until its end is met), and a bounded look at the backlog without waiting.
// A listener of the test on 127.0.0.1 stands in for the direct listener.
#include "direct/own_connections.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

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
  EXPECT_TRUE(own.claim(accepted.remote_endpoint()));
  EXPECT_FALSE(own.claim({LOOPBACK, port}));

  std::optional<LocalConnection> moved = std::move(local);  // a relay takes it over
  local.reset();
  EXPECT_TRUE(own.claim(source));  // an open one stays recorded
  moved.reset();
  EXPECT_FALSE(own.claim(source));

  listener.close();
  auto refused = run_async(io, connect_local_service(io.get_executor(), port, own));
  EXPECT_FALSE(refused.has_value());
}

// The system may queue a connection a moment after its connect returned: looks again
// while nothing else has been decided.
LocalJoin find_own_end_soon(tcp::acceptor& listener, std::deque<tcp::socket>& waiting,
                            const tcp::endpoint& source, std::size_t expected_waiting,
                            asio::io_context& io) {
  LocalJoin join = LocalJoin::SERVICE;
  for (int i = 0; i < 500; ++i) {
    join = find_own_end(listener, waiting, source, io.get_executor());
    if (join != LocalJoin::SERVICE || waiting.size() >= expected_waiting) return join;
    std::this_thread::sleep_for(10ms);
  }
  return join;
}

std::vector<tcp::endpoint> remotes(const std::deque<tcp::socket>& waiting) {
  std::vector<tcp::endpoint> taken;
  for (const auto& socket : waiting) taken.push_back(socket.remote_endpoint());
  return taken;
}

// Clients of the listener, connected in order.
struct Clients {
  Clients(asio::io_context& io, const tcp::endpoint& at, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      sockets.emplace_back(io).connect(at);
      sources.push_back(sockets.back().local_endpoint());
    }
  }
  std::vector<tcp::socket> sockets;
  std::vector<tcp::endpoint> sources;
};

TEST(OwnConnections, TheLookForTheOwnEndStopsThereAndClosesIt) {
  asio::io_context io;
  tcp::acceptor listener(io, {LOOPBACK, 0});
  const tcp::endpoint at = listener.local_endpoint();
  std::deque<tcp::socket> waiting;
  // Nothing waits: the connection went elsewhere.
  EXPECT_EQ(find_own_end(listener, waiting, {LOOPBACK, 1}, io.get_executor()), LocalJoin::SERVICE);
  EXPECT_TRUE(waiting.empty());

  Clients clients(io, at, 3);
  EXPECT_EQ(find_own_end_soon(listener, waiting, clients.sources[1], 1, io), LocalJoin::ITSELF);
  // The one before it waits for its turn; the one after it was not looked at.
  EXPECT_EQ(remotes(waiting), std::vector<tcp::endpoint>{clients.sources[0]});
  std::array<char, 8> chunk{};
  std::error_code ec;
  clients.sockets[1].read_some(asio::buffer(chunk), ec);  // the own end is closed
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  EXPECT_EQ(find_own_end_soon(listener, waiting, {LOOPBACK, 1}, 2, io), LocalJoin::SERVICE);
  EXPECT_EQ(remotes(waiting), (std::vector<tcp::endpoint>{clients.sources[0], clients.sources[2]}));
}

TEST(OwnConnections, TheLookTakesABoundedNumberOfConnections) {
  asio::io_context io;
  tcp::acceptor listener(io, {LOOPBACK, 0});
  Clients clients(io, listener.local_endpoint(), MAX_TAKEN_AHEAD + 2);
  const tcp::endpoint last = clients.sources.back();
  std::deque<tcp::socket> waiting;

  EXPECT_EQ(find_own_end_soon(listener, waiting, last, MAX_TAKEN_AHEAD, io), LocalJoin::UNDECIDED);
  ASSERT_EQ(waiting.size(), MAX_TAKEN_AHEAD);
  const std::vector<tcp::endpoint> first(clients.sources.begin(),
                                         clients.sources.begin() + MAX_TAKEN_AHEAD);
  EXPECT_EQ(remotes(waiting), first);
  // Full: nothing more is taken until one has had its turn.
  EXPECT_EQ(find_own_end(listener, waiting, last, io.get_executor()), LocalJoin::UNDECIDED);
  EXPECT_EQ(waiting.size(), MAX_TAKEN_AHEAD);
  waiting.pop_front();
  EXPECT_EQ(find_own_end(listener, waiting, last, io.get_executor()), LocalJoin::UNDECIDED);
  EXPECT_EQ(waiting.back().remote_endpoint(), clients.sources[MAX_TAKEN_AHEAD]);
  waiting.pop_front();
  EXPECT_EQ(find_own_end(listener, waiting, last, io.get_executor()), LocalJoin::ITSELF);
  EXPECT_EQ(waiting.size(), MAX_TAKEN_AHEAD - 1);
}

// A join whose own end was not found closes; its source is recognised once, when the
// listener meets that end later, and then forgotten.
TEST(OwnConnections, AClosedConnectionsSourceIsKeptUntilItsEndIsMet) {
  asio::io_context io;
  tcp::acceptor listener(io, {LOOPBACK, 0});
  const std::uint16_t port = listener.local_endpoint().port();
  OwnConnections own;

  auto local = run_async(io, connect_local_service(io.get_executor(), port, own));
  ASSERT_TRUE(local.has_value());
  const tcp::endpoint source = local->record.source();
  own.keep_until_met(std::move(local->record));
  local.reset();
  tcp::socket end = listener.accept();
  EXPECT_TRUE(own.claim(end.remote_endpoint()));
  EXPECT_FALSE(own.claim(source));

  // Only so many are kept: the oldest goes first.
  std::vector<tcp::endpoint> kept;
  for (std::uint16_t i = 1; i <= MAX_UNMET_SOURCES + 1; ++i) {
    kept.push_back({LOOPBACK, i});
    own.keep_until_met(own.record(kept.back()));
  }
  EXPECT_FALSE(own.claim(kept.front()));
  EXPECT_TRUE(own.claim(kept[1]));
  EXPECT_TRUE(own.claim(kept.back()));
}

}  // namespace
}  // namespace quillmar::test
