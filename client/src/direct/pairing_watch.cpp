/*
 * Runs a relay between two split streams only for as long as the pairing generation it started
 * under stays current. relay_while_paired races pipe_streams against a watcher that re-reads
 * punch_generation every interval. Whichever side finishes first ends the race and the other is
 * cancelled, so a generation change cuts the relay after the cut line is printed.
 */
#include "direct/pairing_watch.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "base/output.hpp"
#include "proto/connect.hpp"
#include "proto/relay.hpp"

namespace quillmar {
namespace {

// The line comes before the relay is abandoned, so it is out when the streams close.
asio::awaitable<void> watch_then_report(SharedStatePtr shared, std::uint64_t generation,
                                        std::chrono::milliseconds interval, std::string line) {
  co_await watch_pairing(std::move(shared), generation, interval);
  print_out(line);
}

}  // namespace

// The generation is polled, not waited on, so a cut is noticed up to one interval late; if the
// generation has already moved, the loop returns at once.
asio::awaitable<void> watch_pairing(SharedStatePtr shared, std::uint64_t generation,
                                    std::chrono::milliseconds interval) {
  while (load(shared->punch_generation) == generation) co_await sleep_for(interval);
}

asio::awaitable<void> relay_while_paired(SplitStream a, SplitStream b, SharedStatePtr shared,
                                         std::uint64_t generation,
                                         std::chrono::milliseconds interval, std::string cut_line) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pipe_streams(std::move(a), std::move(b)) ||
            watch_then_report(std::move(shared), generation, interval, std::move(cut_line)));
}

}  // namespace quillmar
