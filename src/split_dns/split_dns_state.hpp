#pragma once
// What the split-DNS server answers with, shared read-only by its tasks (the pool and the pins have
// their own locks), and the fake-IP pool every other consumer maps addresses back through.

#include <memory>

#include "dns/direct_resolver.hpp"
#include "routing/rule_set.hpp"
#include "split_dns/fake_ip_pool.hpp"
#include "split_dns/host_route_pins.hpp"

namespace zelp::split_dns {

struct SplitDnsState {
    std::shared_ptr<const dns::DirectResolver> resolver;  // names resolved for real
    std::shared_ptr<const routing::RuleSet> rules;        // decides every question by its name
    std::shared_ptr<FakeIpPool> pool;                     // fake answers and their reverse lookups
    std::shared_ptr<HostRoutePins> pins;                  // only with split_direct_real_dns and a gateway
    bool fake_direct = false;                             // fake answers for direct names too
    bool split_direct_real_dns = false;                   // real answers for direct names, pinned

    // The state without a [dns] section: an empty pool with the default capacity and TTL, nothing else.
    static std::shared_ptr<const SplitDnsState> without_server(std::shared_ptr<const routing::RuleSet> rules);
};

}  // namespace zelp::split_dns
