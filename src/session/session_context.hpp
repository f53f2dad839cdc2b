#pragma once
// What every front (the mixed inbound, TUN, the UDP flows) needs of the objects start-up creates
// once. Each front's own context extends it; each connection task holds references, nothing is
// copied per connection.

#include <memory>

#include "base/transport_counters.hpp"
#include "config/validation.hpp"
#include "dns/direct_resolver.hpp"
#include "routing/route_connection.hpp"
#include "routing/rule_set.hpp"
#include "session/own_listeners.hpp"
#include "split_dns/split_dns_state.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::session {

struct SessionContext {
    std::shared_ptr<const config::ValidatedConfig> config;
    std::shared_ptr<const upstream::UpstreamClientMap> clients;
    std::shared_ptr<const routing::RuleSet> rules;
    std::shared_ptr<const split_dns::SplitDnsState>
        split_dns;                                      // fake addresses back to names; none: no names
    std::shared_ptr<base::TransportCounters> counters;  // the process's one set
    std::shared_ptr<const OwnListeners> own_listeners;  // never reached by a direct connection; may be null

    // The resolver of direct connections: the split-DNS server's direct resolver when [dns] is
    // configured, else none (the system's resolver).
    const dns::DirectResolver* direct_resolver() const;
};

// The breaker test route_connection takes, over the upstream clients' health records.
routing::BreakerCheck breaker_check(std::shared_ptr<const upstream::UpstreamClientMap> clients);

}  // namespace zelp::session
