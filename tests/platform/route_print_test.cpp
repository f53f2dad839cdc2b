// route PRINT output as Windows writes it (CRLF lines, aligned columns, section headings), read for the
// default gateway and for stale half-default routes.

#include "platform/windows/route_print.hpp"

#include <gtest/gtest.h>

namespace zelp::platform::windows {
namespace {

base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}

// Active and persistent sections of `route PRINT`, with `active` as the active IPv4 routes.
std::string route_print(const std::string& active) {
    return "===========================================================================\r\n"
           "Interface List\r\n"
           " 12...00 15 5d 01 02 03 ......Microsoft Hyper-V Network Adapter\r\n"
           "  1...........................Software Loopback Interface 1\r\n"
           "===========================================================================\r\n\r\n"
           "IPv4 Route Table\r\n"
           "===========================================================================\r\n"
           "Active Routes:\r\n"
           "Network Destination        Netmask          Gateway       Interface  Metric\r\n" +
           active +
           "===========================================================================\r\n"
           "Persistent Routes:\r\n"
           "  None\r\n";
}

TEST(RoutePrint, DefaultGateway) {
    struct Case {
        std::string active;
        std::optional<base::IpAddr> gateway;
    };
    const Case cases[] = {
        {"          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\r\n", ip("192.168.1.1")},
        // Loopback, the unspecified address and On-link are never the gateway; a later line can be.
        {"          0.0.0.0          0.0.0.0        127.0.0.1    192.168.1.23     25\r\n", std::nullopt},
        {"          0.0.0.0          0.0.0.0          0.0.0.0    192.168.1.23     25\r\n", std::nullopt},
        {"          0.0.0.0          0.0.0.0          On-link    192.168.1.23     25\r\n", std::nullopt},
        {"          0.0.0.0          0.0.0.0     127.8.9.10      192.168.1.23     25\r\n"
         "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.23     50\r\n",
         ip("10.0.0.1")},
        // Half-default and other routes are not default routes.
        {"          0.0.0.0        128.0.0.0         10.7.0.1        10.7.0.2      1\r\n"
         "        10.0.0.0          0.0.0.0         10.0.0.1       10.0.0.23     50\r\n",
         std::nullopt},
        // Three columns are enough; columns are split at any Unicode white space.
        {"0.0.0.0\t0.0.0.0\u00A010.0.0.1\n", ip("10.0.0.1")},
        {"0.0.0.0\u30000.0.0.0\u3000"
         "10.0.0.1\n",
         ip("10.0.0.1")},
        // Not IPv4 in the strict form, or glued to invalid UTF-8: no gateway.
        {"          0.0.0.0          0.0.0.0         010.0.0.1    192.168.1.23     25\r\n", std::nullopt},
        {"          0.0.0.0          0.0.0.0      10.0.0.1\xFF    192.168.1.23     25\r\n", std::nullopt},
        {"\xC0\x80 0.0.0.0 0.0.0.0 10.0.0.9\r\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_default_gateway(route_print(c.active)), c.gateway) << c.active;
    EXPECT_EQ(parse_default_gateway(""), std::nullopt);
}

TEST(RoutePrint, StaleHalfDefaultRoutes) {
    const std::string active =
        "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\r\n"
        "          0.0.0.0        128.0.0.0         On-link         10.7.0.2      1\r\n"
        "        128.0.0.0        128.0.0.0         ON-LINK         10.7.0.2      1\r\n"
        "        128.0.0.0        128.0.0.0         on-link         10.7.0.2      1\r\n"  // a duplicate
        "          0.0.0.0        128.0.0.0         10.7.0.1        10.7.0.2      1\r\n"  // on the adapter
        "        128.0.0.0        128.0.0.0         10.7.0.2    192.168.1.23      1\r\n"  // to the adapter
        "          0.0.0.0        128.0.0.0         On-link         10.8.0.2      1\r\n"  // another adapter
        "        128.0.0.0        128.0.0.0      192.168.1.1    192.168.1.23      1\r\n"  // not ours
        "         10.7.0.0    255.255.255.0         On-link         10.7.0.2    281\r\n"  // not a half
        "          0.0.0.0        255.0.0.0         On-link         10.7.0.2      1\r\n"  // other netmask
        "          1.0.0.0        128.0.0.0         On-link         10.7.0.2      1\r\n"  // other destination
        "          0.0.0.0        128.0.0.0         Onlink          10.7.0.2      1\r\n"  // not the word
        "          0.0.0.0        128.0.0.0         On-link\r\n";                         // three columns
    const std::vector<StaleHalfDefaultRoute> expected = {
        {"0.0.0.0/1", "0.0.0.0"},
        {"128.0.0.0/1", "0.0.0.0"},
        {"0.0.0.0/1", "10.7.0.1"},
        {"128.0.0.0/1", "10.7.0.2"},
    };
    EXPECT_EQ(parse_stale_half_default_routes(route_print(active), ip("10.7.0.2")), expected);
    EXPECT_TRUE(parse_stale_half_default_routes(route_print(active), ip("10.9.0.2")).empty());
}

}  // namespace
}  // namespace zelp::platform::windows
