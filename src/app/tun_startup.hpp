#pragma once
// Start-up of TUN mode, as a task of its own that the client's start-up does not wait for: the
// physical gateway, the TUN device, the routes around and into it, and the long-running packet tasks.
// A device that cannot be brought up ends TUN mode only; the rest of the client keeps serving.

#include <asio/awaitable.hpp>
#include <vector>

#include "app/shared_context.hpp"
#include "base/ip_addr.hpp"
#include "config/client_config.hpp"
#include "platform/route_tools.hpp"

namespace zelp::app {

// The upstream server addresses pinned at start-up, IPv4 and IPv6, each once, in configuration order:
// the routes that keep the upstream connections off the tunnel.
std::vector<base::IpAddr> bypass_host_ips(const std::vector<config::UpstreamConfig>& upstreams);

// Brings TUN mode up and returns once its tasks run, after printing the "active" line; or prints why
// the device could not be opened and returns with nothing started and no route touched.
asio::awaitable<void> start_tun_mode(config::TunConfig tun, SharedContext shared,
                                     platform::RouteTools routes);

}  // namespace zelp::app
