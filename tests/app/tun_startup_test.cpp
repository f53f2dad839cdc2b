// The routes TUN mode keeps off the tunnel: every pinned upstream address once, in configuration order.

#include "app/tun_startup.hpp"

#include <gtest/gtest.h>

namespace zelp::app {
namespace {

config::UpstreamConfig upstream(std::vector<const char*> addrs) {
    config::UpstreamConfig u;
    for (const char* a : addrs) u.pinned_addrs.push_back(*base::parse_socket_addr(a));
    return u;
}

TEST(TunStartup, BypassHostsAreThePinnedAddressesOnceInOrder) {
    auto ips = bypass_host_ips({
        upstream({"192.0.2.10:443", "[2001:db8::1]:443", "192.0.2.11:443"}),
        upstream({}),  // no address pinned: looked up on demand, no route
        upstream({"192.0.2.11:8443", "192.0.2.9:443", "192.0.2.10:443"}),
    });
    std::vector<std::string> texts;
    for (const auto& ip : ips) texts.push_back(ip.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.10", "2001:db8::1", "192.0.2.11", "192.0.2.9"}));
}

}  // namespace
}  // namespace zelp::app
