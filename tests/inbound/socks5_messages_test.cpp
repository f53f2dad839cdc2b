#include "inbound/socks5_messages.hpp"

#include <gtest/gtest.h>

namespace zelp::inbound::socks5 {
namespace {

using Bytes = base::Bytes;

TEST(Socks5Messages, Replies) {
    EXPECT_EQ(failure_reply(Reply::GeneralFailure), (FixedReply{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(failure_reply(Reply::AddressTypeNotSupported), (FixedReply{5, 8, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(udp_associate_success(base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), 0x1389)),
              (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x13, 0x89}));
    Bytes v6 = udp_associate_success(base::SocketAddr(base::parse_ip("::1").value(), 80));
    ASSERT_EQ(v6.size(), 22u);
    EXPECT_EQ(v6[3], kAtypIpv6);
    EXPECT_EQ(v6[19], 1);
    EXPECT_EQ(v6[21], 80);
}

TEST(Socks5Messages, UdpRequestHeaders) {
    struct Case {
        const char* what;
        Bytes datagram;
        std::optional<std::string> target;  // text form; none: dropped
        std::size_t payload = 0;
    };
    const Case cases[] = {
        {"IPv4", {0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'x', 'y'}, "1.2.3.4:53", 2},
        {"IPv4, no payload", {0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, "1.2.3.4:53", 0},
        {"RSV is not looked at", {9, 9, 0, 1, 1, 2, 3, 4, 0, 53}, "1.2.3.4:53", 0},
        {"IPv4 cut short", {0, 0, 0, 1, 1, 2, 3, 4, 0}, std::nullopt},
        {"FRAG 1", {0, 0, 1, 1, 1, 2, 3, 4, 0, 53}, std::nullopt},
        {"three bytes", {0, 0, 0}, std::nullopt},
        {"ATYP 5", {0, 0, 0, 5, 1, 2, 3, 4, 0, 53}, std::nullopt},
        {"name", {0, 0, 0, 3, 3, 'a', '.', 'b', 0x01, 0xBB, 'q'}, "a.b:443", 1},
        {"name of length 0", {0, 0, 0, 3, 0, 0, 80}, std::nullopt},
        {"name cut short", {0, 0, 0, 3, 3, 'a', '.', 'b', 0x01}, std::nullopt},
        {"name not UTF-8", {0, 0, 0, 3, 1, 0xFF, 0, 80}, std::nullopt},
        {"IPv6", [] {
             Bytes b = {0, 0, 0, 4};
             b.resize(20, 0);
             b[19] = 1;
             b.push_back(0);
             b.push_back(53);
             return b;
         }(),
         "[::1]:53", 0},
        {"IPv6 cut short", Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_udp_request(c.datagram);
        if (!c.target) {
            EXPECT_FALSE(parsed) << c.what;
            continue;
        }
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->target.to_string(), *c.target) << c.what;
        EXPECT_EQ(parsed->payload.size(), c.payload) << c.what;
    }
}

TEST(Socks5Messages, UdpReplies) {
    Bytes payload = {'h', 'i'};
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_ip(base::IpAddr::v4({8, 8, 4, 4}), 53), payload).value(),
              (Bytes{0, 0, 0, 1, 8, 8, 4, 4, 0, 53, 'h', 'i'}));
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_domain("a.b", 443), payload).value(),
              (Bytes{0, 0, 0, 3, 3, 'a', '.', 'b', 0x01, 0xBB, 'h', 'i'}));
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_domain(std::string(255, 'a'), 1), payload).value().size(), 5u + 255 + 2 + 2);
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_domain(std::string(256, 'a'), 1), payload).error(),
              "domain too long for SOCKS5");
}

}  // namespace
}  // namespace zelp::inbound::socks5
