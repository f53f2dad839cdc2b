#pragma once
// The inbound's view of the objects start-up creates once: each connection task holds references to
// them, nothing is copied per connection.

#include <atomic>
#include <memory>
#include <optional>

#include "base/transport_counters.hpp"
#include "config/validation.hpp"
#include "gameboost/udp_notices.hpp"
#include "base/line_limiter.hpp"
#include "inbound/connection_limits.hpp"
#include "inbound/own_listeners.hpp"
#include "inbound/prefix_backoff.hpp"
#include "routing/route_connection.hpp"
#include "routing/rule_set.hpp"
#include "split_dns/split_dns_state.hpp"
#include "tqrdx/target_addr.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::inbound {

// Handler failure lines printed per window at most; what is held back is counted in one line later.
inline constexpr std::uint32_t kFailureLinesPerWindow = 20;

struct InboundContext {
    std::shared_ptr<const config::ValidatedConfig> config;
    std::shared_ptr<const upstream::UpstreamClientMap> clients;
    std::shared_ptr<const routing::RuleSet> rules;
    std::shared_ptr<const split_dns::SplitDnsState> split_dns;  // its pool maps fake addresses back to names
    std::shared_ptr<PrefixBackoffTable> backoff;
    std::shared_ptr<std::atomic<bool>> inbound_active;          // switched by the control endpoint
    std::shared_ptr<base::TransportCounters> counters;          // the process's one set
    std::shared_ptr<gameboost::UdpNotices> udp_notices;         // GameBoost refusals and their count
    std::shared_ptr<const OwnListeners> own_listeners;          // never reached by a direct connection; may be null
    std::shared_ptr<ConnectionLimits> limits;                   // open connections at most; null: no limit
    std::shared_ptr<base::LineLimiter> failure_lines;           // budget of handler failure lines; null: none

    // The resolver of direct connections: the split-DNS server's direct resolver when [dns] is
    // configured, else none (the system's resolver).
    const dns::DirectResolver* direct_resolver() const;
    // The route of a connection from a proxy client (no process name, nothing pinned).
    routing::RouteTarget route(const tqrdx::TargetAddr& target) const;
};

// A target in the fake-IP range replaced by the name it stands for (same port); nothing when the
// address maps to no name. Other targets are returned as they are.
std::optional<tqrdx::TargetAddr> unfake_target(const InboundContext& ctx, const tqrdx::TargetAddr& target);
// The same through a split-DNS state alone (none: no fake address maps to a name).
std::optional<tqrdx::TargetAddr> unfake_target(const split_dns::SplitDnsState* split_dns,
                                               const tqrdx::TargetAddr& target);

// The breaker test route_connection takes, over the upstream clients' health records.
routing::BreakerCheck breaker_check(std::shared_ptr<const upstream::UpstreamClientMap> clients);

}  // namespace zelp::inbound
