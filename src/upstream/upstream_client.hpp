#pragma once
// One configured upstream at run time: its settings (with the addresses pinned at start-up), the shared
// configuration, its session pool and its health record. Created once at start-up, never replaced.

#include <asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "base/conn_error.hpp"
#include "base/transport_counters.hpp"
#include "config/validation.hpp"
#include "dns/direct_resolver.hpp"
#include "mux/mux_connection.hpp"
#include "upstream/caps.hpp"
#include "upstream/health.hpp"
#include "upstream/session_pool.hpp"
#include "upstream/timing.hpp"

namespace zelp::upstream {

class UpstreamClient {
  public:
    UpstreamClient(config::UpstreamConfig settings, std::shared_ptr<const config::ValidatedConfig> config,
                   std::shared_ptr<base::TransportCounters> counters, UpstreamTimings timings = {});

    const std::string& id() const { return settings_.id; }
    const config::UpstreamConfig& settings() const { return settings_; }
    const config::ValidatedConfig& config() const { return *config_; }
    base::TransportCounters& counters() const { return *counters_; }
    const UpstreamTimings& timings() const { return timings_; }
    const dns::DirectResolver& resolver() const { return resolver_; }
    SessionPool& pool() { return pool_; }
    PoolLimits pool_limits() const;
    HealthRecord& health() { return health_; }

  private:
    config::UpstreamConfig settings_;                        // own copy, pinned addresses included
    std::shared_ptr<const config::ValidatedConfig> config_;  // shared, read-only
    std::shared_ptr<base::TransportCounters> counters_;      // the process's one set
    UpstreamTimings timings_;                                // the time constants
    dns::DirectResolver resolver_;                           // for fresh lookups of `server`
    SessionPool pool_;
    HealthRecord health_;
};

using UpstreamClientMap = std::map<std::string, std::shared_ptr<UpstreamClient>, std::less<>>;

// One authenticated, multiplexed connection with negotiated capabilities, and its heartbeat started.
asio::awaitable<tl::expected<std::shared_ptr<UpstreamSession>, base::ConnError>> connect_session(
    UpstreamClient& client);

// What a hand-out ends with when the pool stayed full for the whole pool_full_deadline: the start of
// its error text. Not a failure of the upstream, and not worth a second try at once.
inline constexpr std::string_view kPoolExhausted = "pool exhausted";
bool is_pool_exhausted(const base::ConnError& error);

// The hand-out rule of the pool: passes of take(), waiting while full (at most pool_full_deadline, then
// a kPoolExhausted error), connecting outside the lock when there is room. Connect errors are returned as
// they are. With `record_health`, a new connect is timed and its outcome recorded on the health record (a
// success before the session enters the pool). A caller that gives up gets a Cancelled error and nothing is
// recorded.
asio::awaitable<tl::expected<std::shared_ptr<UpstreamSession>, base::ConnError>> acquire_session(
    UpstreamClient& client, bool record_health = false);

}  // namespace zelp::upstream
