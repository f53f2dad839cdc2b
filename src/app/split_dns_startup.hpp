#pragma once
// Start-up of split DNS: the default state when there is no [dns] section; otherwise the resolver,
// the optional host-route pins, the pool, the sockets and the server, started as a detached task.

#include <asio/awaitable.hpp>
#include <memory>
#include <tl/expected.hpp>

#include "app/fatal_error.hpp"
#include "config/validation.hpp"
#include "platform/route_tools.hpp"
#include "routing/rule_set.hpp"
#include "session/own_listeners.hpp"
#include "split_dns/dns_server.hpp"

namespace zelp::app {

// The state every later consumer maps fake addresses back through.
asio::awaitable<tl::expected<std::shared_ptr<const split_dns::SplitDnsState>, FatalError>> start_split_dns(
    const config::ValidatedConfig& cfg, std::shared_ptr<const routing::RuleSet> rules,
    platform::RouteTools routes, split_dns::DnsServerTimings timings = {},
    std::shared_ptr<session::OwnListeners> own_listeners = nullptr);

}  // namespace zelp::app
