/*
 * Tests the TQRDX stream-open codec. The message is a version byte (00), a command byte, an
 * address as in datagrams, a 2-byte port and a flags byte. When flag bit 0 is set, everything
 * after the flags is initial data, with no length field. Bit 1 is accepted, and bits 4 and 8 are
 * rejected as reserved. Encoding checks flags first, then initial-data size, then the domain.
 * Decoding rejects bad version, command, address type, flags and size, and accepts up to 61,440
 * bytes of initial data.
 */
#include "tqrdx/stream_open.hpp"

#include <gtest/gtest.h>

#include "tqrdx/tqrdx_test_support.hpp"

namespace zelp::tqrdx {
namespace {

using namespace testing_support;
using K = TqrdxError::Kind;

// Builds a TCP-connect open to the given target with default flags and no initial data.
StreamOpen tcp_to(TargetAddr target) {
    StreamOpen o;
    o.command = kCommandTcpConnect;
    o.target = std::move(target);
    return o;
}

TEST(StreamOpen, EncodesTheClientsValues) {
    struct Case {
        StreamOpen open;
        std::string wire;
    };
    StreamOpen with_data = tcp_to(TargetAddr::from_domain("example.com", 443));
    with_data.set_initial_data({0x16, 0x03, 0x01});
    StreamOpen udp_any;
    udp_any.command = kCommandUdpAssociate;
    udp_any.target = TargetAddr::from_ip(*base::parse_ip("0.0.0.0"), 0);
    StreamOpen v6 = tcp_to(TargetAddr::from_ip(*base::parse_ip("::1"), 8080));
    v6.flags = 2;  // defined bit, accepted
    // with_data ends with flags 01 and the three data bytes straight after, because initial data
    // runs to the end of the message.
    const Case cases[] = {
        {with_data, "00 01 03 0b 6578616d706c652e636f6d 01bb 01 160301"},
        {udp_any, "00 02 01 00000000 0000 00"},
        {v6, "00 01 04 00000000000000000000000000000001 1f90 02"},
    };
    for (const Case& c : cases) {
        auto bytes = encode_stream_open(c.open);
        ASSERT_TRUE(bytes) << bytes.error().display();
        EXPECT_EQ(*bytes, hex(c.wire));
        auto back = decode_stream_open(*bytes);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, c.open);
    }
}

TEST(StreamOpen, InitialDataFollowsFlagBitZero) {
    StreamOpen o = tcp_to(TargetAddr::from_ip(*base::parse_ip("10.0.0.1"), 80));
    // Encoding looks at the flag, not at the vector, so the three bytes are dropped and the flags
    // byte is 00.
    o.initial_data = {1, 2, 3};  // present but flag clear: not sent
    EXPECT_EQ(*encode_stream_open(o), hex("00 01 01 0a000001 0050 00"));
    o.set_initial_data({9});
    EXPECT_EQ(o.flags, 1);
    // Setting empty data clears both the flag and the vector, so flag and data stay in step either
    // way.
    o.set_initial_data({});
    EXPECT_EQ(o.flags, 0);
    EXPECT_TRUE(o.initial_data.empty());
}

TEST(StreamOpen, EncodeErrorsInOrder) {
    // An empty domain would fail too, but the ReservedFlags result shows flags are checked before
    // the target.
    StreamOpen o = tcp_to(TargetAddr::from_domain("", 1));  // also a bad domain: flags are checked first
    o.flags = 4;
    EXPECT_EQ(encode_stream_open(o).error(), TqrdxError(K::ReservedFlags, 4));
    EXPECT_EQ(encode_stream_open(o).error().display(), "reserved TQRDX flags set: 0x04");
    o.flags = 0;
    o.initial_data = repeat(61441, 0);  // checked whatever the flags
    EXPECT_EQ(encode_stream_open(o).error(), TqrdxError(K::InitialDataTooLarge, 61441));
    EXPECT_EQ(encode_stream_open(o).error().display(), "TQRDX initial_data too large: 61441");
    o.initial_data = repeat(61440, 0);
    // With flags and size valid, the empty domain from tcp_to now fails; 256 characters also
    // fails, and 255 is the largest accepted.
    EXPECT_EQ(encode_stream_open(o).error(), TqrdxError(K::InvalidDomainLength));
    o.target.domain = std::string(256, 'a');
    EXPECT_EQ(encode_stream_open(o).error(), TqrdxError(K::InvalidDomainLength));
    o.target.domain = std::string(255, 'a');
    EXPECT_TRUE(encode_stream_open(o));
    o.target.domain = "caf\xc3\xa9";
    EXPECT_EQ(encode_stream_open(o).error(), TqrdxError(K::InvalidDomain));
    o.target.domain = "with space\x01!";  // no other character check
    EXPECT_TRUE(encode_stream_open(o));
}

TEST(StreamOpen, DecodeErrors) {
    struct Case {
        base::Bytes wire;
        TqrdxError error;
    };
    const Case cases[] = {
        {{}, {K::Empty}},
        {hex("01 01 01 7f000001 0050 00"), {K::UnsupportedVersion, 1}},
        {hex("00"), {K::Truncated}},
        {hex("00 03 01 7f000001 0050 00"), {K::UnknownCommand, 3}},
        {hex("00 01 05 7f000001 0050 00"), {K::UnknownAddressType, 5}},
        {hex("00 01 01 7f000001 0050"), {K::Truncated}},
        {hex("00 01 01 7f000001 0050 08"), {K::ReservedFlags, 8}},
        {hex("00 01 01 7f000001 0050 00 ff"), {K::TrailingBytes}},
        {concat(hex("00 01 01 7f000001 0050 01"), repeat(61441, 0)), {K::InitialDataTooLarge, 61441}},
    };
    for (const Case& c : cases) {
        auto r = decode_stream_open(c.wire);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << r.error().display();
    }
    // 61,440 bytes after flag 01 is the largest accepted initial data; one more fails as in the
    // table.
    auto largest = decode_stream_open(concat(hex("00 01 01 7f000001 0050 01"), repeat(61440, 7)));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->initial_data.size(), 61440u);
}

}  // namespace
}  // namespace zelp::tqrdx
