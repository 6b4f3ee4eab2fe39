// Readiness check of a child (its TCP port on the loopback interface), the
// check that a port is still free before a child is started, and the
// stoppable sleep and duration text that the supervisor's other waits share.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace orvane::service {

struct ReadinessTimings {
  std::chrono::milliseconds limit{30'000};     // overall deadline
  std::chrono::milliseconds attempt{1'000};    // one connection attempt
  std::chrono::milliseconds pause{500};        // between attempts
};

// Succeeds once a TCP connection to 127.0.0.1:`port` is established (and closed
// again at once). Fails with "Timeout waiting for port {} after {:?}" once more
// than the limit has passed. A stop request abandons the wait with the text
// "abandoned".
Status wait_for_port(std::uint16_t port, const ReadinessTimings& timings, std::stop_token stop = {});

// Whether something accepts a TCP connection on 127.0.0.1:`port` within
// `limit` (the connection is closed again at once). False on a stop request.
bool port_answers(std::uint16_t port, std::chrono::milliseconds limit, std::stop_token stop = {});

// Debug form of a duration: "30s", "500ms", "1.5s".
std::string debug_duration(std::chrono::nanoseconds duration);

// Sleeps for `duration` unless `stop` is requested first; false when stopped.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace orvane::service
