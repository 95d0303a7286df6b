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

// Clients of a listener, connected in order.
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

std::vector<tcp::endpoint> remotes(const std::deque<tcp::socket>& waiting) {
  std::vector<tcp::endpoint> taken;
  for (const auto& socket : waiting) taken.push_back(socket.remote_endpoint());
  return taken;
}

// A listener of the test, the record of its own connections and the connections it took
// ahead of their turn.
class OwnConnectionsTest : public ::testing::Test {
 protected:
  std::optional<LocalConnection> connect_local() {
    return run_async(io_, connect_local_service(io_.get_executor(), port_, own_));
  }

  LocalJoin find(const tcp::endpoint& source) {
    return find_own_end(listener_, waiting_, source, io_.get_executor());
  }
  // The system may queue a connection a moment after its connect returned: looks again
  // while nothing has been decided and fewer than `expected` wait.
  LocalJoin find_soon(const tcp::endpoint& source, std::size_t expected) {
    LocalJoin join = find(source);
    for (int i = 0; i < 500 && join == LocalJoin::SERVICE && waiting_.size() < expected; ++i) {
      std::this_thread::sleep_for(10ms);
      join = find(source);
    }
    return join;
  }

  asio::io_context io_;
  tcp::acceptor listener_{io_, {LOOPBACK, 0}};
  std::uint16_t port_ = listener_.local_endpoint().port();
  OwnConnections own_;
  std::deque<tcp::socket> waiting_;
};

TEST_F(OwnConnectionsTest, AConnectionIsItsListenersOwnWhileItIsOpen) {
  auto local = connect_local();
  ASSERT_TRUE(local.has_value());
  const tcp::endpoint source = local->record.source();
  EXPECT_EQ(source, local->socket.local_endpoint());
  EXPECT_EQ(source.address(), LOOPBACK);
  tcp::socket accepted = listener_.accept();
  EXPECT_EQ(accepted.remote_endpoint(), source);
  EXPECT_TRUE(own_.claim(accepted.remote_endpoint()));
  EXPECT_FALSE(own_.claim({LOOPBACK, port_}));

  std::optional<LocalConnection> moved = std::move(local);  // a relay takes it over
  local.reset();
  EXPECT_TRUE(own_.claim(source));  // an open one stays recorded
  moved.reset();
  EXPECT_FALSE(own_.claim(source));

  listener_.close();
  EXPECT_FALSE(connect_local().has_value());
}

TEST_F(OwnConnectionsTest, TheLookForTheOwnEndStopsThereAndClosesIt) {
  // Nothing waits: the connection went elsewhere.
  EXPECT_EQ(find({LOOPBACK, 1}), LocalJoin::SERVICE);
  EXPECT_TRUE(waiting_.empty());

  Clients clients(io_, listener_.local_endpoint(), 3);
  EXPECT_EQ(find_soon(clients.sources[1], 1), LocalJoin::ITSELF);
  // The one before it waits for its turn; the one after it was not looked at.
  EXPECT_EQ(remotes(waiting_), std::vector<tcp::endpoint>{clients.sources[0]});
  std::array<char, 8> chunk{};
  std::error_code ec;
  clients.sockets[1].read_some(asio::buffer(chunk), ec);  // the own end is closed
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  EXPECT_EQ(find_soon({LOOPBACK, 1}, 2), LocalJoin::SERVICE);
  EXPECT_EQ(remotes(waiting_),
            (std::vector<tcp::endpoint>{clients.sources[0], clients.sources[2]}));
}

TEST_F(OwnConnectionsTest, TheLookTakesABoundedNumberOfConnections) {
  Clients clients(io_, listener_.local_endpoint(), MAX_TAKEN_AHEAD + 2);
  const tcp::endpoint last = clients.sources.back();

  EXPECT_EQ(find_soon(last, MAX_TAKEN_AHEAD), LocalJoin::UNDECIDED);
  ASSERT_EQ(waiting_.size(), MAX_TAKEN_AHEAD);
  const std::vector<tcp::endpoint> first(clients.sources.begin(),
                                         clients.sources.begin() + MAX_TAKEN_AHEAD);
  EXPECT_EQ(remotes(waiting_), first);
  // Full: nothing more is taken until one has had its turn.
  EXPECT_EQ(find(last), LocalJoin::UNDECIDED);
  EXPECT_EQ(waiting_.size(), MAX_TAKEN_AHEAD);
  waiting_.pop_front();
  EXPECT_EQ(find(last), LocalJoin::UNDECIDED);
  EXPECT_EQ(waiting_.back().remote_endpoint(), clients.sources[MAX_TAKEN_AHEAD]);
  waiting_.pop_front();
  EXPECT_EQ(find(last), LocalJoin::ITSELF);
  EXPECT_EQ(waiting_.size(), MAX_TAKEN_AHEAD - 1);
}

// A join whose own end was not found closes; its source is recognised once, when the
// listener meets that end later, and then forgotten.
TEST_F(OwnConnectionsTest, AClosedConnectionsSourceIsKeptUntilItsEndIsMet) {
  auto local = connect_local();
  ASSERT_TRUE(local.has_value());
  const tcp::endpoint source = local->record.source();
  own_.keep_until_met(std::move(local->record));
  local.reset();
  tcp::socket end = listener_.accept();
  EXPECT_TRUE(own_.claim(end.remote_endpoint()));
  EXPECT_FALSE(own_.claim(source));

  // Only so many are kept: the oldest goes first.
  std::vector<tcp::endpoint> kept;
  for (std::uint16_t i = 1; i <= MAX_UNMET_SOURCES + 1; ++i) {
    kept.push_back({LOOPBACK, i});
    own_.keep_until_met(own_.record(kept.back()));
  }
  EXPECT_FALSE(own_.claim(kept.front()));
  EXPECT_TRUE(own_.claim(kept[1]));
  EXPECT_TRUE(own_.claim(kept.back()));
}

}  // namespace
}  // namespace quillmar::test
