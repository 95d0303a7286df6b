// The session's and supervisor's time limits and delays. Production uses the defaults;
// tests inject scaled-down values, never through a user-visible option.
#pragma once

#include <chrono>

#include "direct/direct_setup.hpp"
#include "proto/local_relay.hpp"

namespace quillmar {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds GATEWAY_CONNECT_TIMEOUT = 10s;  // resolve and connect
inline constexpr std::chrono::milliseconds TLS_HANDSHAKE_TIMEOUT = 4s;     // from its start
inline constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL = 25s;       // between beats
// A session that is no longer the running one, whose writes make no progress for this
// many heartbeat intervals, is given up: its streams are cut and its connection closes.
inline constexpr int STALLED_WRITE_INTERVALS = 2;

struct SessionTimings {
  std::chrono::milliseconds gateway_connect_timeout = GATEWAY_CONNECT_TIMEOUT;
  std::chrono::milliseconds tls_handshake_timeout = TLS_HANDSHAKE_TIMEOUT;
  std::chrono::milliseconds heartbeat_interval = HEARTBEAT_INTERVAL;
  std::chrono::milliseconds local_connect_timeout = LOCAL_CONNECT_TIMEOUT;
  DirectSetup direct;  // the direct connections' limits, and the addresses they use
};

// The supervisor's reconnection delays.
inline constexpr std::chrono::nanoseconds INITIAL_BACKOFF = 1s;
inline constexpr std::chrono::nanoseconds BACKOFF_DOUBLING_LIMIT = 30s;  // doubled while below
inline constexpr std::chrono::nanoseconds INITIAL_QUOTA_BACKOFF = 60s;   // and after a reload
inline constexpr std::chrono::nanoseconds QUOTA_DOUBLING_LIMIT = 3600s;  // doubled while below
inline constexpr std::chrono::nanoseconds NAME_TAKEN_DELAY = 30s;        // without --auto-rename
inline constexpr std::chrono::nanoseconds SHORT_RETRY_DELAY = 150ms;     // after a rename or reload

struct SupervisorTimings {
  std::chrono::nanoseconds initial_backoff = INITIAL_BACKOFF;
  std::chrono::nanoseconds backoff_doubling_limit = BACKOFF_DOUBLING_LIMIT;
  std::chrono::nanoseconds initial_quota_backoff = INITIAL_QUOTA_BACKOFF;
  std::chrono::nanoseconds quota_doubling_limit = QUOTA_DOUBLING_LIMIT;
  std::chrono::nanoseconds name_taken_delay = NAME_TAKEN_DELAY;
  std::chrono::nanoseconds short_retry_delay = SHORT_RETRY_DELAY;
};

}  // namespace quillmar
