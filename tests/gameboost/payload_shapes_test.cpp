/*
 * Table-driven checks of three payload classifiers and two address-range predicates. Each table
 * pairs an input with the expected verdict, and each failure message carries a label, the bytes or
 * the address so the failing case is named. The cases sit just inside and just outside each limit,
 * so together they pin down where every rule starts and stops.
 */
#include "gameboost/payload_shapes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelp::gameboost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A STUN header with the given type byte, length and cookie, followed by `body` bytes.
Bytes stun(std::uint8_t type0, std::uint16_t length, std::size_t body, std::uint32_t cookie = 0x2112A442) {
    // Writes eight header bytes: the type byte, a fixed 0x01, the length as a 16-bit big-endian
    // value and the cookie as a 32-bit big-endian value.
    Bytes b = {type0,
               0x01,
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(cookie >> 24),
               static_cast<std::uint8_t>(cookie >> 16),
               static_cast<std::uint8_t>(cookie >> 8),
               static_cast<std::uint8_t>(cookie)};
    // Zero-fills up to a 20-byte header plus `body` bytes; for example, stun(0x00, 8, 8) is 28
    // bytes and its length field covers exactly the 8 body bytes.
    b.resize(20 + body, 0);
    return b;
}

// The expectations require at least 20 bytes, the exact default cookie, a length that is a
// multiple of 4 and fits within the payload (trailing bytes are allowed), and a type byte of at
// most 63.
TEST(PayloadShapes, StunMessage) {
    struct Case {
        const char* what;
        Bytes payload;
        bool stun;
    };
    const Case cases[] = {
        {"binding request, no attributes", stun(0x00, 0, 0), true},
        {"length exactly fills the payload", stun(0x00, 8, 8), true},
        {"trailing bytes after the message", stun(0x01, 4, 12), true},
        {"type byte 63", stun(63, 0, 0), true},
        {"type byte 64 (top bits set)", stun(64, 0, 0), false},
        {"length not a multiple of 4", stun(0x00, 6, 8), false},
        {"length past the payload", stun(0x00, 12, 8), false},
        {"wrong magic cookie", stun(0x00, 0, 0, 0x2112A443), false},
        {"19 bytes",
         [] {
             // Starts from a valid header and drops one byte, so being one short of 20 is the only
             // fault.
             Bytes b = stun(0x00, 0, 0);
             b.pop_back();
             return b;
         }(),
         false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_stun_message(c.payload), c.stun) << c.what;
}

// Accepted records have a first byte from 20 to 23, then 0xFE, then 0xFD or 0xFF; anything shorter
// than three bytes is rejected.
TEST(PayloadShapes, DtlsRecord) {
    struct Case {
        Bytes payload;
        bool dtls;
    };
    const Case cases[] = {
        {{22, 0xFE, 0xFD}, true},  {{20, 0xFE, 0xFF}, true},  {{23, 0xFE, 0xFD, 1, 2}, true},
        {{19, 0xFE, 0xFD}, false}, {{24, 0xFE, 0xFD}, false}, {{22, 0xFD, 0xFD}, false},
        {{22, 0xFE, 0xFE}, false}, {{22, 0xFE}, false},       {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_dtls_record(c.payload), c.dtls) << testing::PrintToString(c.payload);
}

TEST(PayloadShapes, LocalIpv4Boundaries) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"0.0.0.0", true},          {"0.0.0.1", false},
        {"9.255.255.255", false},   {"10.0.0.0", true},
        {"10.255.255.255", true},   {"11.0.0.0", false},
        {"100.63.255.255", false},  {"100.64.0.0", true},
        {"100.127.255.255", true},  {"100.128.0.0", false},
        {"126.255.255.255", false}, {"127.0.0.0", true},
        {"127.255.255.255", true},  {"128.0.0.0", false},
        {"169.253.255.255", false}, {"169.254.0.0", true},
        {"169.254.255.255", true},  {"169.255.0.0", false},
        {"172.15.255.255", false},  {"172.16.0.0", true},
        {"172.31.255.255", true},   {"172.32.0.0", false},
        {"192.167.255.255", false}, {"192.168.0.0", true},
        {"192.168.255.255", true},  {"192.169.0.0", false},
        {"223.255.255.255", false}, {"224.0.0.0", true},
        {"239.255.255.255", true},  {"240.0.0.0", false},
        {"255.255.255.254", false}, {"255.255.255.255", true},
        {"8.8.8.8", false},         {"::1", false},
        {"fe80::1", false},
    };
    // Calls value() on the parse result, so every literal in the table must parse.
    for (const Case& c : cases)
        EXPECT_EQ(is_local_ipv4(base::parse_ip(c.address).value()), c.local) << c.address;

    for (auto [address, fake] : {std::pair{"198.17.255.255", false},
                                 {"198.18.0.0", true},
                                 {"198.19.255.255", true},
                                 {"198.20.0.0", false}}) {
        EXPECT_EQ(is_fake_ip_range(base::parse_ip(address).value()), fake) << address;
    }
}

}  // namespace
}  // namespace zelp::gameboost
