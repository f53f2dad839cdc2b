#include "split_dns/host_route_pins.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"

namespace zelp::split_dns {

HostRoutePins::~HostRoutePins() {
    for (const platform::PinnedHostRoute& route : pinned_) tools_.unpin_host_route(route);
}

void HostRoutePins::pin(std::span<const base::IpAddr> addresses) {
    std::lock_guard lock(mutex_);
    for (const base::IpAddr& address : addresses) {
        auto pinned = tools_.pin_host_route(address, gateway_);
        if (pinned) {
            // The command runs again for every answer; the list keeps one handle per route, so it
            // does not grow with every answer for a popular name.
            if (recorded_.insert(pinned->cidr + " via " + pinned->gateway).second)
                pinned_.push_back(std::move(*pinned));
        } else {
            base::diag::line(fmt::format("zelp-dns: /32 bypass route {}/32 via {} failed: {}",
                                         address.to_string(), gateway_.to_string(),
                                         pinned.error().display()));
        }
    }
}

std::size_t HostRoutePins::pinned_count() const {
    std::lock_guard lock(mutex_);
    return pinned_.size();
}

}  // namespace zelp::split_dns
