/*
 * Tests the TQRDX datagram codec. The layout is a 4-byte association id, an address-type byte (01
 * IPv4, 04 IPv6, 03 length-prefixed domain), a 2-byte port, a 2-byte payload length and the
 * payload. Valid datagrams must round-trip to the exact hex bytes; the payload may hold up to
 * 65,507 bytes; and malformed input fails with a specific error kind, checked field by field.
 */
#include "tqrdx/datagram.hpp"

#include <gtest/gtest.h>

#include "tqrdx/tqrdx_test_support.hpp"

namespace zelp::tqrdx {
namespace {

using namespace testing_support;
using K = TqrdxError::Kind;

TEST(Datagram, RoundTripsEachAddressForm) {
    struct Case {
        Datagram d;
        std::string wire;
    };
    // Ports and lengths are big-endian: 53 is 0035, 443 is 01bb, 27015 is 6987, and the domain's
    // length byte 0b is its 11 characters.
    const Case cases[] = {
        {{7, TargetAddr::from_ip(*base::parse_ip("192.0.2.1"), 53), {0xab}},
         "00000007 01 c0000201 0035 0001 ab"},
        {{1, TargetAddr::from_ip(*base::parse_ip("2001:db8::1"), 443), {}},
         "00000001 04 20010db8000000000000000000000001 01bb 0000"},
        {{0xffffffff, TargetAddr::from_domain("example.com", 27015), {1, 2, 3}},
         "ffffffff 03 0b 6578616d706c652e636f6d 6987 0003 010203"},
    };
    for (const Case& c : cases) {
        auto bytes = encode_datagram(c.d);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, hex(c.wire));
        auto back = decode_datagram(*bytes);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, c.d);
    }
}

TEST(Datagram, PayloadLimit) {
    // 65,507 bytes is the largest payload that encodes.
    Datagram d{1, TargetAddr::from_ip(*base::parse_ip("127.0.0.1"), 9), repeat(65507, 0x5a)};
    auto largest = encode_datagram(d);
    ASSERT_TRUE(largest);
    EXPECT_EQ(decode_datagram(*largest)->payload.size(), 65507u);
    d.payload.push_back(0);
    EXPECT_EQ(encode_datagram(d).error(), TqrdxError(K::DatagramPayloadTooLarge, 65508));
    // The length field is checked before the bytes are counted.
    auto claimed = concat(hex("00000001 01 7f000001 0009 ffe4"), repeat(65508, 0));
    EXPECT_EQ(decode_datagram(claimed).error(), TqrdxError(K::DatagramPayloadTooLarge, 65508));
    EXPECT_EQ(decode_datagram(claimed).error().display(), "TQRDX datagram payload too large: 65508");
}

TEST(Datagram, DecodeErrors) {
    struct Case {
        std::string wire;
        TqrdxError error;
    };
    // Each row stops or goes wrong at a different field: short id, short address, missing port,
    // unknown type 2, an empty domain, a domain shorter than its length byte, domain bytes
    // rejected on content, a short port or length field, a payload shorter than its length, and
    // one byte too many.
    const Case cases[] = {
        {"", {K::Empty}},
        {"00", {K::Truncated}},
        {"000000", {K::Truncated}},
        {"00000001", {K::Truncated}},
        {"00000001 01 7f0000", {K::Truncated}},
        {"00000001 04 00000000000000000000000000000000", {K::Truncated}},  // no port
        {"00000001 02 7f000001 0009 0000", {K::UnknownAddressType, 2}},
        {"00000001 03", {K::Truncated}},
        {"00000001 03 00 0009 0000", {K::InvalidDomainLength}},
        {"00000001 03 05 6162", {K::Truncated}},
        {"00000001 03 02 61c3 0009 0000", {K::InvalidDomain}},
        {"00000001 01 7f000001 00", {K::Truncated}},
        {"00000001 01 7f000001 0009 00", {K::Truncated}},
        {"00000001 01 7f000001 0009 0002 01", {K::Truncated}},
        {"00000001 01 7f000001 0009 0001 0102", {K::TrailingBytes}},
    };
    for (const Case& c : cases) {
        auto r = decode_datagram(hex(c.wire));
        ASSERT_FALSE(r) << c.wire;
        EXPECT_EQ(r.error(), c.error) << c.wire << ": " << r.error().display();
    }
    EXPECT_EQ(TqrdxError(K::UnknownAddressType, 2).display(), "unknown TQRDX address type 0x02");
}

}  // namespace
}  // namespace zelp::tqrdx
