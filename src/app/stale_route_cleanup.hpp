#pragma once
// Start-up repair of an earlier run that ended without undoing its routes: half-default routes still
// bound to the TUN address would steer all traffic into an adapter nobody reads.

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "base/ip_addr.hpp"
#include "config/client_config.hpp"
#include "platform/route_tools.hpp"

namespace zelp::app {

// The IPv4 address before "/" in `[tun].address` (the whole text when it has no "/").
std::optional<base::IpAddr> tun_cleanup_address(std::string_view address);

// Removes the stale routes on the blocking-work pool and returns when that is done, or prints the
// warning that the address cannot be read and leaves every route alone.
asio::awaitable<void> clean_stale_tun_routes(const config::TunConfig& tun, platform::RouteTools routes);

}  // namespace zelp::app
