#pragma once
// The status document: what the client runs as, its upstreams with their pools and health, the
// counters and the GameBoost warning. Reading it never waits behind a busy pool or health lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/transport_counters.hpp"
#include "control/control_context.hpp"
#include "upstream/health.hpp"

namespace zelp::control {

inline constexpr std::string_view kGameBoostWarning =
    "GameBoost UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.";

struct UpstreamStatus {
    std::string id;                         // as configured
    std::string server;                     // as configured
    std::uint32_t warm_connections = 0;     // pooled connections; 0 while the pool is busy
    std::optional<std::string> last_error;  // breaker open, the connect estimate, or nothing
    std::string tls_mode;                   // "reality" or "standard"
};

struct StatusReport {
    bool active = true;                             // the inbound switch
    std::string mode;                               // "tun" or "proxy", fixed for the process
    std::string default_action;                     // the rule set's, in display form
    std::vector<UpstreamStatus> upstreams;          // in configuration order
    std::optional<std::string> active_upstream_id;  // the default upstream's credential digest
    std::array<std::uint64_t, base::kCounterCount> counters{};
    std::optional<std::string> gameboost_warning;
};

// The breaker and estimate of one health record as the report states them; nothing when the lock is
// busy or there is nothing to say. Closes a breaker whose time has passed.
std::optional<std::string> last_error_of(upstream::HealthRecord& health, upstream::Clock::time_point now);

// The first 8 bytes of SHA-256 over the default upstream's `uuid` text as configured, in hex; nothing
// when no upstream has the default id.
std::optional<std::string> active_upstream_id(const config::ValidatedConfig& cfg);

StatusReport read_status(const ControlContext& ctx, upstream::Clock::time_point now);

}  // namespace zelp::control
