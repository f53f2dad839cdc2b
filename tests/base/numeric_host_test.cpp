#include "base/numeric_host.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string_view>

namespace zelp::base {
namespace {

// What glibc's getaddrinfo reads as an address without asking a DNS server (checked against it in
// SystemResolverAgrees below), and what it treats as a name.
struct Case {
    const char* name;
    const char* address;  // nullptr: a name
};
const Case kCases[] = {
    {"127.0.0.3", "127.0.0.3"},
    {"2130706435", "127.0.0.3"},
    {"0x7f000003", "127.0.0.3"},
    {"0X7F000003", "127.0.0.3"},
    {"0177.0.0.3", "127.0.0.3"},
    {"127.3", "127.0.0.3"},
    {"127.0.3", "127.0.0.3"},
    {"0x7f.1", "127.0.0.1"},
    {"0", "0.0.0.0"},
    {"4294967295", "255.255.255.255"},
    {"::1", "::1"},
    {"::ffff:127.0.0.3", "::ffff:127.0.0.3"},
    {"4294967296", nullptr},
    {"256.0.0.1", nullptr},
    {"127.0.0.0.3", nullptr},
    {"127..0.3", nullptr},
    {"08.0.0.1", nullptr},
    {"0x1g", nullptr},
    {"0x", nullptr},
    {"-1", nullptr},
    {"+1", nullptr},
    {" 127.0.0.3", nullptr},
    {"127.0.0.3 ", nullptr},
    {"", nullptr},
    {"example.com", nullptr},
    {"1e3", nullptr},
    {"127.0.0.3.", "127.0.0.3"},  // one trailing dot: the same host
    {"127.0.0.3..", nullptr},
};

TEST(NumericHost, InetAtonFormsAndIpv6TextAreAddresses) {
    for (const Case& c : kCases) {
        auto got = numeric_host_address(c.name);
        if (c.address == nullptr) {
            EXPECT_FALSE(got) << c.name << " -> " << got->to_string();
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, *parse_ip(c.address)) << c.name;
        }
    }
}

// The system resolver is the judge: with AI_NUMERICHOST it parses addresses only, without asking any
// server, so whatever it takes as an address must come out as the same address here. A trailing dot
// is ours alone (the resolver would ask DNS for such a name).
TEST(NumericHost, SystemResolverAgrees) {
    for (const Case& c : kCases) {
        if (std::string_view(c.name).ends_with('.')) continue;
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_family = AF_UNSPEC;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(c.name, nullptr, &hints, &res);
        EXPECT_EQ(rc == 0, c.address != nullptr) << c.name;
        if (res) ::freeaddrinfo(res);
    }
}

}  // namespace
}  // namespace zelp::base
