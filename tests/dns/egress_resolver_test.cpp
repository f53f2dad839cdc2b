// The egress resolver in the test's own namespaces (support/netns_lab.hpp): a TUN device's half-default
// routes swallow everything, so an answer from dnsmasq behind the gateway can only come through the
// pinned host route. Then each failure, and the order in which servers are asked.

#include "dns/egress_resolver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "support/netns_lab.hpp"

namespace zelp::dns {
namespace {

using namespace std::chrono_literals;
using testing_support::NetnsLab;

base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}
base::SocketAddr server(const char* address, std::uint16_t port) {
    return base::SocketAddr(ip(address), port);
}

platform::RouteTools tools() {
    return platform::RouteTools(platform::run_command, platform::RouteTools::AdapterDns::Unmanaged);
}

class EgressResolverNetns : public testing::Test {
  protected:
    void SetUp() override {
        NetnsLab::add_tun("zt0", "198.51.100.2/28");
        NetnsLab::host({"ip", "route", "add", "0.0.0.0/1", "dev", "zt0"});
        NetnsLab::host({"ip", "route", "add", "128.0.0.0/1", "dev", "zt0"});
        e2e::SpawnOptions opts;
        opts.argv = {"nsenter",
                     "--net=" + lab.gateway_netns(),
                     "dnsmasq",
                     "--no-daemon",
                     "--conf-file=/dev/null",
                     "--no-resolv",
                     "--no-hosts",
                     "--address=/example.test/198.51.100.7",
                     std::string("--listen-address=") + NetnsLab::kServerAddress,
                     "--bind-interfaces",
                     "--port=53",
                     "--user=root",
                     "--group=root",
                     "--pid-file="};
        dnsmasq = std::make_unique<e2e::ChildProcess>(std::move(opts));
        ASSERT_TRUE(dnsmasq->wait_for_line(
            [](std::string_view l) { return l.starts_with("dnsmasq: started"); }, 10s));
        routes_before = NetnsLab::routes();
    }
    // Whatever happened, no host route is left behind.
    void TearDown() override { EXPECT_EQ(NetnsLab::routes(), routes_before); }

    NetnsLab lab;
    std::unique_ptr<e2e::ChildProcess> dnsmasq;
    nlohmann::json routes_before;
    const base::IpAddr gateway = ip(NetnsLab::kGatewayAddress);
};

TEST_F(EgressResolverNetns, AnswersThroughThePinnedRoute) {
    ASSERT_EQ(NetnsLab::route_dev(NetnsLab::kServerAddress), "zt0");
    auto resolver = EgressResolver::with_servers(tools(), {server(NetnsLab::kServerAddress, 53)}, 1000ms);
    auto answer = resolver.lookup("example.test.", gateway);  // one trailing dot is dropped
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, std::vector<base::IpAddr>{ip("198.51.100.7")});
}

TEST_F(EgressResolverNetns, FailuresAndTheNextServer) {
    const int silent = lab.gateway_udp_socket(NetnsLab::kServerAddress, 5454);
    const auto silent_server = server(NetnsLab::kServerAddress, 5454);
    const auto refusing_server = server(NetnsLab::kServerAddress, 5353);
    const auto dnsmasq_server = server(NetnsLab::kServerAddress, 53);
    struct Case {
        std::vector<base::SocketAddr> servers;
        const char* name;
        base::IpAddr gateway;
        const char* error;  // nullptr: answered
        bool pins_fail = false;
    };
    // The kernel accepts any gateway it can reach, even through the TUN device; a refusal is scripted.
    auto refuse = [](const std::vector<std::string>&) -> tl::expected<platform::CommandOutput, std::string> {
        return platform::CommandOutput{2, "", "Error: Nexthop has invalid gateway.\n"};
    };
    platform::RouteTools refusing(refuse, platform::RouteTools::AdapterDns::Unmanaged);
    const Case cases[] = {
        {{silent_server}, "example.test", gateway, "Connection timed out (os error 110)"},
        {{refusing_server}, "example.test", gateway, "Connection refused (os error 111)"},
        {{dnsmasq_server}, "other.test", gateway, "empty DNS answer"},
        {{dnsmasq_server, dnsmasq_server}, "example..test", gateway, "invalid DNS label"},
        {{dnsmasq_server}, "", gateway, "invalid DNS label"},
        {{dnsmasq_server},
         "example.test",
         gateway,
         "DNS host route install failed: command failed (exit 2): ip route replace 198.51.100.53/32 via "
         "192.0.2.1",
         /*pins_fail=*/true},
        {{}, "example.test", gateway, "no DNS answer"},
        // The last error is the one reported; a good server after bad ones answers.
        {{dnsmasq_server, silent_server}, "other.test", gateway, "Connection timed out (os error 110)"},
        {{silent_server, refusing_server, dnsmasq_server}, "example.test", gateway, nullptr},
    };
    for (const Case& c : cases) {
        auto resolver = EgressResolver::with_servers(c.pins_fail ? refusing : tools(), c.servers, 200ms);
        auto answer = resolver.lookup(c.name, c.gateway);
        if (c.error == nullptr) {
            ASSERT_TRUE(answer) << answer.error().display();
            EXPECT_EQ(*answer, std::vector<base::IpAddr>{ip("198.51.100.7")});
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().display(), c.error) << c.name;
        }
    }
    ::close(silent);
}

TEST(EgressResolver, BuiltInServers) {
    // Shown, never asked: no test sends to them.
    EXPECT_EQ(EgressResolver(tools()).servers(),
              (std::vector<base::SocketAddr>{server("8.8.8.8", 53), server("1.1.1.1", 53)}));
}

}  // namespace
}  // namespace zelp::dns
