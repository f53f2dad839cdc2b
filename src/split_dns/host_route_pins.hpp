#pragma once
// Host routes for the real addresses of direct names, through the physical gateway, so connections to
// them leave by the physical network while TUN mode holds the default routes. They stay until the last
// holder lets go, then are removed in the order they were added.

#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/ip_addr.hpp"
#include "platform/route_tools.hpp"

namespace zelp::split_dns {

class HostRoutePins {
  public:
    HostRoutePins(platform::RouteTools tools, base::IpAddr gateway)
        : tools_(std::move(tools)), gateway_(gateway) {}
    ~HostRoutePins();
    HostRoutePins(const HostRoutePins&) = delete;
    HostRoutePins& operator=(const HostRoutePins&) = delete;

    // Pins each address in order (again when it was pinned before); a failure prints its line and the
    // next address is tried. Blocks while the route commands run: call it on the blocking pool.
    void pin(std::span<const base::IpAddr> addresses);

    const base::IpAddr& gateway() const { return gateway_; }
    std::size_t pinned_count() const;

  private:
    platform::RouteTools tools_;
    base::IpAddr gateway_;
    mutable std::mutex mutex_;                       // held while one answer's route commands run
    std::vector<platform::PinnedHostRoute> pinned_;  // in the order added
    std::unordered_set<std::string> recorded_;       // "<cidr> via <gateway>" of each entry in pinned_
};

}  // namespace zelp::split_dns
