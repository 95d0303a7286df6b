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
// after the connection is made, the listener takes what waits in its backlog; when its
// own connection is there, the join reached the listener itself and counts as "no local
// service". On loopback the system queues that connection before the connect completes
// (in practice; no interface promises it): should it come a moment later, the peer is
// joined and reported once, but the record has the own end closed at its accept, never
// joined, so that relay ends at once and nothing repeats.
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

// The sources of a listener's open connections to the local service. The listener
// records and looks up; the relays that hold the connections end their records, on
// their own strands.
class OwnConnections {
  struct Sources {
    std::mutex mutex;
    std::vector<asio::ip::tcp::endpoint> endpoints;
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
  bool contains(const asio::ip::tcp::endpoint& remote) const;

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

// Accepts, without waiting, every connection that waits at the listener, each with a
// strand of the pool, and appends them to `waiting` in their order. An error other than
// "nothing waits" only ends the taking: the listener's next accept meets it again.
void take_backlog(asio::ip::tcp::acceptor& listener, std::deque<asio::ip::tcp::socket>& waiting,
                  const asio::any_io_executor& pool);

// True when a connection from the source is among `waiting`, which means the connection
// made from it reached the listener itself; that accepted end is closed at once.
bool close_own_end(std::deque<asio::ip::tcp::socket>& waiting,
                   const asio::ip::tcp::endpoint& source);

}  // namespace quillmar
