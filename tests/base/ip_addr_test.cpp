/*
 * Table tests for parse_ip, parse_socket_addr and parse_cidr, plus loopback and equality checks on
 * the parsed values.
 */
#include "base/ip_addr.hpp"

#include <gtest/gtest.h>

namespace zelp::base {
namespace {

// A null display marks text that must be refused. Accepted text must print back in canonical form.
TEST(IpParse, Table) {
    struct Case {
        const char* text;
        const char* display;  // nullptr when the text must be refused
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"256.0.0.1", nullptr},
        {"01.2.3.4", nullptr},  // leading zero
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1..2.3", nullptr},
        {" 1.2.3.4", nullptr},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // longest zero run wins
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0"},  // a single zero group is not compressed
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // tie: the first run
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"1::2::3", nullptr},
        {":1::", nullptr},
        {"1:::2", nullptr},
        {"12345::", nullptr},
        {"::1.2.3.4.5", nullptr},
        {"ff:1:3.0.0.0::f2:3", nullptr},  // a dotted part only at the very end
        {"[::1]", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto ip = parse_ip(c.text);
        if (c.display == nullptr) {
            EXPECT_FALSE(ip.has_value()) << c.text;
        } else {
            ASSERT_TRUE(ip.has_value()) << c.text;
            EXPECT_EQ(ip->to_string(), c.display) << c.text;
        }
    }
}

// A port may have leading zeros but no sign, and must fit 0 to 65535. IPv6 needs brackets and IPv4
// must not have them. A zone index such as %3 is kept, and host names are refused.
TEST(SocketAddrParse, Table) {
    struct Case {
        const char* text;
        const char* display;
    };
    const Case cases[] = {
        {"127.0.0.1:1080", "127.0.0.1:1080"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"127.0.0.1:00053", "127.0.0.1:53"},
        {"[::1]:53", "[::1]:53"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:+53", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"::1:53", nullptr},
        {"[::1]53", nullptr},
        {"[::1]:", nullptr},
        {"[127.0.0.1]:53", nullptr},
        {"localhost:53", nullptr},
    };
    for (const Case& c : cases) {
        auto a = parse_socket_addr(c.text);
        if (c.display == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.text;
        } else {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(a->to_string(), c.display) << c.text;
        }
    }
}

// Any 127.x.x.x address is IPv4 loopback, but for IPv6 only ::1 is.
TEST(IpAddr, Loopback) {
    EXPECT_TRUE(parse_ip("127.0.0.1")->is_loopback());
    EXPECT_TRUE(parse_ip("127.255.0.9")->is_loopback());
    EXPECT_TRUE(parse_ip("::1")->is_loopback());
    EXPECT_FALSE(parse_ip("128.0.0.1")->is_loopback());
    EXPECT_FALSE(parse_ip("::ffff:127.0.0.1")->is_loopback());  // only exactly ::1 for IPv6
    EXPECT_FALSE(parse_ip("::2")->is_loopback());
}

// Different families never compare equal, even with the same low bits. Two spellings of one IPv6
// address do compare equal.
TEST(IpAddr, FamiliesCompareApart) {
    EXPECT_NE(*parse_ip("0.0.0.1"), *parse_ip("::1"));
    EXPECT_EQ(*parse_ip("::0:1"), *parse_ip("::1"));
}

TEST(IpAddr, Cidr) {
    struct Case {
        const char* text;
        const char* network;  // nullptr: refused
        unsigned prefix;
    };
    const Case cases[] = {
        {"10.1.2.3/8", "10.0.0.0", 8},
        {"192.168.77.200/27", "192.168.77.192", 27},
        {"1.2.3.4/32", "1.2.3.4", 32},
        {"1.2.3.4/0", "0.0.0.0", 0},
        {"1.2.3.4/+24", "1.2.3.0", 24},
        {"1.2.3.4/024", "1.2.3.0", 24},
        {"2001:db8:abcd:1234::1/36", "2001:db8:a000::", 36},
        {"::1/128", "::1", 128},
        {"ffff::/1", "8000::", 1},
        {"10.0.0.0", nullptr, 0},
        {"10.0.0.0/33", nullptr, 0},
        {"::/129", nullptr, 0},
        {"10.0.0.0/+", nullptr, 0},
        {"10.0.0.0/", nullptr, 0},
        {"10.0.0.0/8x", nullptr, 0},
        {"10.0.0/8", nullptr, 0},
    };
    for (const Case& c : cases) {
        auto net = parse_cidr(c.text);
        if (c.network == nullptr) {
            EXPECT_FALSE(net.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(net.has_value()) << c.text;
        EXPECT_EQ(net->first.to_string(), c.network) << c.text;
        EXPECT_EQ(net->second, c.prefix) << c.text;
    }
}

}  // namespace
}  // namespace zelp::base
