// A direct listener's own connections to the local service. The listener binds all
// interfaces at its port and joins each admitted connection with 127.0.0.1 at that
// same port. Where nothing else listens on 127.0.0.1 there (on Linux nothing can, beside
// a listener on all interfaces; on Windows only a service bound to 127.0.0.1 itself
// would win), that connection reaches the listener itself, which would accept it, join
// it with 127.0.0.1 again, and so on until it runs out of descriptors.
//
// So every connection to the local service is bound to its loopback source before it
// connects, and that source stays recorded for as long as the connection is open: a
// connection the listener accepts from a recorded source is one of its own. Right
// after the connection is made, the listener looks at what waits in its backlog, up to
// a small bound, and stops at its own connection: when that is there, the join reached
// the listener itself and counts as "no local service". When the bound is reached or an
// accept fails first (a burst of connections, descriptors running short), nobody can
// tell where the join went, and it counts as "no local service" too; its source then
// stays recorded after the connection closed, until the listener meets its accepted end
// and closes that silently.
//
// On loopback the system queues the listener's own connection before the connect
// completes (in practice; no interface promises it): should it come a moment later, the
// peer is joined and reported once, but the record has the own end closed at its accept,
// never joined, so that relay ends at once and nothing repeats.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmar {

// The most connections a listener holds accepted ahead of their turn, each with a
// descriptor, while it looks for its own connection.
inline constexpr std::size_t MAX_TAKEN_AHEAD = 16;
// The most sources kept for own connections that closed before the listener met their
// accepted ends; the oldest is forgotten first. Only an end the system dropped from the
// backlog would never come.
inline constexpr std::size_t MAX_UNMET_SOURCES = 1024;

// The sources of a listener's own connections to the local service. The listener
// records and looks up; the relays that hold the connections end their records, on
// their own strands.
class OwnConnections {
  struct Sources {
    std::mutex mutex;
    std::vector<asio::ip::tcp::endpoint> open;  // connections still open
    std::deque<asio::ip::tcp::endpoint> unmet;  // closed, their accepted ends not met yet
  };

 public:
  // A source recorded until this goes (with the connection it belongs to).
  class Record {
   public:
    Record(Record&& other) noexcept = default;
    Record& operator=(Record&&) = delete;
    ~Record();

    const asio::ip::tcp::endpoint& source() const { return source_; }

   private:
    friend class OwnConnections;
    Record(std::shared_ptr<Sources> sources, asio::ip::tcp::endpoint source);

    std::shared_ptr<Sources> sources_;  // none once moved from
    asio::ip::tcp::endpoint source_;
  };

  Record record(const asio::ip::tcp::endpoint& source);
  // Keeps the source recorded after its connection closes, until claim() meets it.
  void keep_until_met(Record record);
  // True when the remote is the source of one of the listener's own connections. A kept
  // source is forgotten then: its accepted end comes only once.
  bool claim(const asio::ip::tcp::endpoint& remote);

 private:
  std::shared_ptr<Sources> sources_ = std::make_shared<Sources>();
};

// A connection to the local service, marked as the listener's own while it is open.
struct LocalConnection {
  asio::ip::tcp::socket socket;
  OwnConnections::Record record;
};

// Connects to 127.0.0.1 at the port from a loopback source recorded before the
// connection is attempted; none when it cannot be made. No time limit.
asio::awaitable<std::optional<LocalConnection>> connect_local_service(
    asio::any_io_executor executor, std::uint16_t port, OwnConnections& own);

// Where a connection to 127.0.0.1 at the listener's port went.
enum class LocalJoin {
  SERVICE,    // nothing waited at the listener without it: another listener took it
  ITSELF,     // it reached the listener itself; its accepted end is closed
  UNDECIDED,  // the bound was reached, or an accept failed, before it was seen
};

// Accepts, without waiting and in their order, the connections that wait at the
// listener, each with a strand of the pool, until the one from the source comes, which
// is closed at once; the others join `waiting`, which never holds more than
// MAX_TAKEN_AHEAD. An error other than "nothing waits" only ends the looking: the
// listener's next accept meets it again.
LocalJoin find_own_end(asio::ip::tcp::acceptor& listener,
                       std::deque<asio::ip::tcp::socket>& waiting,
                       const asio::ip::tcp::endpoint& source, const asio::any_io_executor& pool);

}  // namespace quillmar
