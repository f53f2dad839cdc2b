#pragma once
// The objects start-up creates once and every long-running task shares: each is built in its start-up
// step and never replaced afterwards (the split-DNS state is set once, before any consumer starts).
// Components take views of it holding the same objects; nothing here is copied per task.

#include <atomic>
#include <memory>

#include "base/transport_counters.hpp"
#include "config/validation.hpp"
#include "control/control_context.hpp"
#include "gameboost/udp_notices.hpp"
#include "inbound/inbound_context.hpp"
#include "inbound/prefix_backoff.hpp"
#include "routing/rule_set.hpp"
#include "split_dns/split_dns_state.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::app {

struct SharedContext {
    std::shared_ptr<const config::ValidatedConfig> config;
    std::shared_ptr<base::TransportCounters> counters = std::make_shared<base::TransportCounters>();
    std::shared_ptr<gameboost::UdpNotices> udp_notices = std::make_shared<gameboost::UdpNotices>();
    std::shared_ptr<const routing::RuleSet> rules;
    std::shared_ptr<const upstream::UpstreamClientMap> clients;
    std::shared_ptr<inbound::PrefixBackoffTable> backoff;
    std::shared_ptr<std::atomic<bool>> inbound_active;  // read by inbound connections, switched by control
    std::shared_ptr<const split_dns::SplitDnsState> split_dns;
    std::shared_ptr<session::OwnListeners> own_listeners = std::make_shared<session::OwnListeners>();
    std::shared_ptr<inbound::ConnectionLimits> inbound_limits;  // set before the mixed inbound accepts
};

// What the mixed inbound's connections see of it.
std::shared_ptr<const inbound::InboundContext> inbound_view(const SharedContext& shared);
// What the control endpoint sees of it.
std::shared_ptr<const control::ControlContext> control_view(const SharedContext& shared);

}  // namespace zelp::app
