#pragma once
// The sessions of one upstream and the pool that hands them out: searched from the front, a session handed
// out moves to the back; dead, rotated and idle sessions are pruned on each pass.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "mux/mux_connection.hpp"
#include "upstream/caps.hpp"
#include "upstream/health.hpp"

namespace zelp::upstream {

struct UpstreamSession {
    std::shared_ptr<mux::MuxConnection> mux;           // the multiplexed connection
    NegotiatedCaps caps;                               // agreed in the capability exchange
    Clock::time_point created_at;                      // when the session was completed
    Clock::time_point last_used;                       // last hand-out (pool lock)
    std::optional<std::chrono::seconds> rotation_age;  // retire after this age; none without rotation
};

struct PoolLimits {
    std::size_t max_size = 4;                // no new connect while the queue holds this many
    std::uint32_t max_streams_per_conn = 8;  // hand out only below this stream count
    std::chrono::seconds idle_timeout{90};   // retire sessions not handed out for longer
};

// The pool of one upstream: sessions in hand-out order (front = oldest position).
class SessionPool {
  public:
    enum class Miss { Full, Room };  // no session to hand out: wait, or connect one
    // One pass of the hand-out rule under the lock: prune (dead, rotated, idle; exactly the idle
    // timeout stays), then the first usable session from the front, moved to the back.
    std::variant<std::shared_ptr<UpstreamSession>, Miss> take(const PoolLimits& limits,
                                                              Clock::time_point now);
    // Whether a pass now would hand out a session, without changing the queue: lets an open that will be
    // served at once skip the preparations for a slow one.
    bool has_free_slot(const PoolLimits& limits, Clock::time_point now);

    std::size_t size();                     // waits for the lock
    std::optional<std::size_t> try_size();  // never waits
    void push_back(std::shared_ptr<UpstreamSession> session);
    // The lock, held as a busy hand-out holds it: lets a test show that readers never wait.
    std::unique_lock<std::mutex> hold_lock() { return std::unique_lock(mutex_); }

  private:
    std::mutex mutex_;                                    // held for prune, search and append only
    std::deque<std::shared_ptr<UpstreamSession>> queue_;  // hand-out order
};

}  // namespace zelp::upstream
