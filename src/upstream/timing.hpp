#pragma once
// Every time constant of upstream sessions, in one place. Production uses the defaults; tests may pass
// shorter values so that they do not sleep for minutes.

#include <chrono>

namespace zelp::upstream {

using namespace std::chrono_literals;

struct UpstreamTimings {
    std::chrono::steady_clock::duration connect_deadline = 12s;  // per address: TCP, TLS, auth record
    std::chrono::steady_clock::duration caps_deadline = 12s;     // for the server's first control message
    std::chrono::steady_clock::duration pool_full_wait = 20ms;   // hand-out pass when the pool is full
    // How long a hand-out waits for a stream slot while the pool is full: one application holding every
    // stream must not freeze every other connection through the upstream.
    std::chrono::steady_clock::duration pool_full_deadline = 5s;
    std::chrono::steady_clock::duration heartbeat_interval = 10s;  // ping period, first at once
    std::chrono::steady_clock::duration heartbeat_deadline = 20s;  // wait for the matching pong
    std::chrono::steady_clock::duration breaker_open_time =
        30s;  // circuit breaker after each failure from 3 on
    std::chrono::steady_clock::duration connect_retry_step =
        750ms;  // × attempt number after a failed connect
    std::chrono::steady_clock::duration stream_retry_step =
        15ms;  // × attempt number after a retryable open failure
    // An open still waiting for its session after this long is raced by the fallback upstream, when one
    // is set: a server whose packets are dropped would otherwise hold the application for the whole
    // connect deadline, then the retry. A healthy connect (TCP, TLS, authentication and Caps: about three
    // round trips) is done well before, even over a slow path that lost its first SYN (resent after
    // 1 s); with the fallback's own connect the failover stays within about 5 s. The connect keeps its
    // deadline, so a slow but healthy server is not cut off. Zero: no race.
    std::chrono::steady_clock::duration fallback_race_delay = 3s;
    std::chrono::steady_clock::duration warmup_limit = 8s;  // start-up warm-up per upstream
};

}  // namespace zelp::upstream
