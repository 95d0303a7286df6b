// How a test tells a connection cut off with a reset from one that ended in order.
#pragma once

#include <asio/error.hpp>
#include <system_error>

namespace quillmar::test {

// True when a read's error tells of a reset rather than of the end of input. Linux and
// Windows report the reset itself. The Windows test programs run under Wine, whose
// server shuts a socket down in order before it closes it, a zero linger or not: the
// reset follows an end of input there, and the reader sees that end first, so every
// end of the connection counts.
inline bool ended_by_reset(const std::error_code& end) {
#ifdef _WIN32
  return static_cast<bool>(end);
#else
  return end && end != asio::error::eof;
#endif
}

}  // namespace quillmar::test
