/*
 * Tests the TQRDX control-frame codec, which maps each ControlFrame variant to bytes: one opcode
 * byte followed by fixed-width big-endian fields or, for Stats, a raw body. Each case is encoded,
 * compared with its hex form, decoded back to an equal frame and printed with debug_string.
 * Decoding rejects empty, short, overlong and unknown-op input with specific error kinds and
 * texts. A frame may be at most 4,096 bytes including the opcode, and the error reports the full
 * frame length.
 */
#include "tqrdx/control_frame.hpp"

#include <gtest/gtest.h>

#include "tqrdx/tqrdx_test_support.hpp"

namespace zelp::tqrdx {
namespace {

using namespace testing_support;
using K = TqrdxError::Kind;

TEST(ControlFrame, RoundTripsEveryVariant) {
    struct Case {
        ControlFrame frame;
        std::string wire;
        std::string debug;
    };
    // Field widths can be read from the rows: AssocClose is a 4-byte id then a reason byte
    // (0x01020304 shows as 16909060), and Caps is 4 + 4 + 2 + 4 bytes plus a hop-count byte, with
    // max_streams 32 encoded as 0020.
    const Case cases[] = {
        {HeartbeatPing{{0, 0, 0, 7}}, "10 00000007", "HeartbeatPing { value: [0, 0, 0, 7] }"},
        {HeartbeatPong{{0xde, 0xad, 0xbe, 0xef}}, "11 deadbeef",
         "HeartbeatPong { value: [222, 173, 190, 239] }"},
        {AssocClose{0x01020304, 9}, "30 01020304 09", "AssocClose { assoc_id: 16909060, reason: 9 }"},
        {Stats{}, "40", "Stats { body: [] }"},
        {Stats{{1, 2}}, "40 0102", "Stats { body: [1, 2] }"},
        {Caps{1, 3, 32, 0x01000000, 2}, "50 00000001 00000003 0020 01000000 02",
         "Caps { version: 1, flags: 3, max_streams: 32, max_inflight_bytes: 16777216, hop_count: 2 }"},
        {UdpAssocReady{77}, "51 0000004d", "UdpAssocReady { assoc_id: 77 }"},
    };
    for (const Case& c : cases) {
        auto bytes = encode_control(c.frame);
        ASSERT_TRUE(bytes) << c.debug;
        EXPECT_EQ(*bytes, hex(c.wire)) << c.debug;
        auto back = decode_control(*bytes);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, c.frame);
        EXPECT_EQ(debug_string(c.frame), c.debug);
    }
}

TEST(ControlFrame, DecodeErrors) {
    struct Case {
        base::Bytes wire;
        TqrdxError error;
        std::string text;
    };
    // The lengths matter: "10 000000" is 3 of 4 value bytes, "10 0000000000" is one byte too many,
    // and a 14-byte Caps falls one byte short of the 15-byte form without hop count, while 17
    // bytes exceeds the 16-byte form with it.
    const Case cases[] = {
        {{}, {K::Empty}, "empty TQRDX payload"},
        {hex("10 000000"), {K::Truncated}, "truncated TQRDX payload"},
        {hex("10 0000000000"), {K::TrailingBytes}, "unexpected trailing TQRDX bytes"},
        {hex("11 00"), {K::Truncated}, "truncated TQRDX payload"},
        {hex("30 0000000100 ff"), {K::TrailingBytes}, "unexpected trailing TQRDX bytes"},
        {hex("30 00000001"), {K::Truncated}, "truncated TQRDX payload"},
        {hex("50 00000000 00000000 0000 000000"), {K::Truncated}, "truncated TQRDX payload"},  // 14 bytes
        {hex("50 00000000 00000000 0000 00000000 01 02"),
         {K::TrailingBytes},
         "unexpected trailing TQRDX bytes"},
        {hex("51 000001"), {K::Truncated}, "truncated TQRDX payload"},
        {hex("52 00000001"), {K::UnknownControlOp, 0x52}, "unknown TQRDX control op 0x52"},
        {hex("00"), {K::UnknownControlOp, 0}, "unknown TQRDX control op 0x00"},
        {concat(hex("40"), repeat(4096, 0)),
         {K::ControlFrameTooLarge, 4097},
         "TQRDX control frame too large: 4097"},
        {concat(hex("10"), repeat(4096, 0)),
         {K::ControlFrameTooLarge, 4097},
         "TQRDX control frame too large: 4097"},
    };
    for (const Case& c : cases) {
        auto r = decode_control(c.wire);
        ASSERT_FALSE(r) << base::to_hex(c.wire);
        EXPECT_EQ(r.error(), c.error) << base::to_hex(c.wire);
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(ControlFrame, CapsWithoutHopCountMeansOneHop) {
    // 15 bytes: no hop-count byte, and the decoder fills in 1; 0010 is 16 streams.
    auto r = decode_control(hex("50 00000000 00000001 0010 00100000"));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Caps>(*r), (Caps{0, 1, 16, 0x00100000, 1}));
}

TEST(ControlFrame, StatsSizeLimits) {
    // 1 opcode byte + 4,095 body bytes = 4,096, exactly the limit, so it decodes.
    auto largest = decode_control(concat(hex("40"), repeat(4095, 0xaa)));
    ASSERT_TRUE(largest);
    EXPECT_EQ(std::get<Stats>(*largest).body.size(), 4095u);
    EXPECT_EQ(encode_control(Stats{repeat(4095, 1)})->size(), 4096u);
    // A 4,096-byte body makes a 4,097-byte frame; the error carries the frame length, not the body
    // length (70,000 gives 70,001).
    EXPECT_EQ(encode_control(Stats{repeat(4096, 1)}).error(), TqrdxError(K::ControlFrameTooLarge, 4097));
    EXPECT_EQ(encode_control(Stats{repeat(70000, 1)}).error(), TqrdxError(K::ControlFrameTooLarge, 70001));
}

TEST(TqrdxError, DebugNames) {
    // debug_name gives the kind's identifier; display gives the message text, with codes as 0x
    // plus at least two hex digits.
    EXPECT_EQ(TqrdxError(K::Empty).debug_name(), "Empty");
    EXPECT_EQ(TqrdxError(K::ReservedFlags, 4).debug_name(), "ReservedFlags");
    EXPECT_EQ(TqrdxError(K::TrailingBytes).debug_name(), "TrailingBytes");
    EXPECT_EQ(TqrdxError(K::UnsupportedVersion, 3).display(), "unsupported TQRDX version 3");
    EXPECT_EQ(TqrdxError(K::UnknownCommand, 0xa).display(), "unknown TQRDX command 0x0a");
}

}  // namespace
}  // namespace zelp::tqrdx
