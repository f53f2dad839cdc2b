#pragma once
// One configured upstream at run time: its settings (with the addresses pinned at start-up), the shared
// configuration, its session pool and its health record. Created once at start-up, never replaced.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/transport_counters.hpp"
#include "config/validation.hpp"
#include "dns/direct_resolver.hpp"
#include "mux/mux_connection.hpp"
#include "upstream/caps.hpp"
#include "upstream/health.hpp"
#include "upstream/timing.hpp"

namespace zelp::upstream {

struct UpstreamSession {
    std::shared_ptr<mux::MuxConnection> mux;          // the multiplexed connection
    NegotiatedCaps caps;                              // agreed in the capability exchange
    Clock::time_point created_at;                     // when the session was completed
    Clock::time_point last_used;                      // last hand-out (pool lock)
    std::optional<std::chrono::seconds> rotation_age; // retire after this age; none without rotation
};

class UpstreamClient;

struct PoolLimits {
    std::size_t max_size = 4;                  // no new connect while the queue holds this many
    std::uint32_t max_streams_per_conn = 8;    // hand out only below this stream count
    std::chrono::seconds idle_timeout{90};     // retire sessions not handed out for longer
};

// The pool of one upstream: sessions in hand-out order (front = oldest position).
class SessionPool {
public:
    enum class Miss { Full, Room };  // no session to hand out: wait, or connect one
    // One pass of the hand-out rule under the lock: prune (dead, rotated, idle; exactly the idle
    // timeout stays), then the first usable session from the front, moved to the back.
    std::variant<std::shared_ptr<UpstreamSession>, Miss> take(const PoolLimits& limits, Clock::time_point now);

    std::size_t size();                     // waits for the lock
    std::optional<std::size_t> try_size();  // never waits
    void push_back(std::shared_ptr<UpstreamSession> session);

private:
    std::mutex mutex_;                                     // held for prune, search and append only
    std::deque<std::shared_ptr<UpstreamSession>> queue_;   // hand-out order
};

class UpstreamClient {
public:
    UpstreamClient(config::UpstreamConfig settings, std::shared_ptr<const config::ValidatedConfig> config,
                   base::TransportCounters& counters, UpstreamTimings timings = {});

    const std::string& id() const { return settings_.id; }
    const config::UpstreamConfig& settings() const { return settings_; }
    const config::ValidatedConfig& config() const { return *config_; }
    base::TransportCounters& counters() const { return counters_; }
    const UpstreamTimings& timings() const { return timings_; }
    const dns::DirectResolver& resolver() const { return resolver_; }
    SessionPool& pool() { return pool_; }
    PoolLimits pool_limits() const;
    HealthRecord& health() { return health_; }

private:
    config::UpstreamConfig settings_;                         // own copy, pinned addresses included
    std::shared_ptr<const config::ValidatedConfig> config_;   // shared, read-only
    base::TransportCounters& counters_;                       // process-wide
    UpstreamTimings timings_;                                 // the time constants
    dns::DirectResolver resolver_;                            // for fresh lookups of `server`
    SessionPool pool_;
    HealthRecord health_;
};

using UpstreamClientMap = std::map<std::string, std::shared_ptr<UpstreamClient>, std::less<>>;

// One authenticated, multiplexed connection with negotiated capabilities, and its heartbeat started.
asio::awaitable<tl::expected<std::shared_ptr<UpstreamSession>, std::string>> connect_session(UpstreamClient& client);

// The hand-out rule of the pool: passes of take(), waiting while full, connecting outside the lock when
// there is room. Connect errors are returned as they are.
asio::awaitable<tl::expected<std::shared_ptr<UpstreamSession>, std::string>> acquire_session(UpstreamClient& client);

}  // namespace zelp::upstream
