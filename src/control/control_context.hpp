#pragma once
// The control endpoint's view of the objects start-up creates once.

#include <atomic>
#include <memory>

#include "base/transport_counters.hpp"
#include "config/validation.hpp"
#include "gameboost/udp_notices.hpp"
#include "routing/rule_set.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::control {

struct ControlContext {
    std::shared_ptr<const config::ValidatedConfig> config;
    std::shared_ptr<const routing::RuleSet> rules;
    std::shared_ptr<const upstream::UpstreamClientMap> clients;
    std::shared_ptr<std::atomic<bool>> inbound_active;  // switched here, read by the inbound
    std::shared_ptr<const base::TransportCounters> counters;
    std::shared_ptr<const gameboost::UdpNotices> udp_notices;  // the GameBoost refusal count
};

}  // namespace zelp::control
