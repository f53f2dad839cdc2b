/*
 * Clears half-default routes bound to the TUN address before the network is used. The route call
 * runs off the event loop. An address that cannot be parsed only prints a warning, and start-up
 * continues.
 */
#include "app/stale_route_cleanup.hpp"

#include <fmt/format.h>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "platform/tun_route_setup.hpp"

namespace zelp::app {

// Only the address part of the parsed TUN text is kept; any parse failure gives nullopt.
std::optional<base::IpAddr> tun_cleanup_address(std::string_view address) {
    auto tun = platform::parse_tun_address(address);
    if (!tun) return std::nullopt;
    return tun->address;
}

asio::awaitable<void> clean_stale_tun_routes(const config::TunConfig& tun, platform::RouteTools routes) {
    auto address = tun_cleanup_address(tun.address);
    if (!address) {
        base::diag::line(
            fmt::format("warn: [tun].address `{}` could not be parsed for stale-route cleanup; leaving "
                        "existing half-default routes untouched",
                        tun.address));
        co_return;
    }
    // A named job: GCC 12 destroys a temporary built inside a co_await expression twice.
    auto job = [routes = std::move(routes), address = *address, alias = tun.interface_name] {
        routes.cleanup_stale_half_default_routes(address, alias);
    };
    co_await base::run_blocking(std::move(job));
}

}  // namespace zelp::app
