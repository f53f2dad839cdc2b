/*
 * Round-trips frames through encode_frame and decode_frame, checking the exact wire bytes, the
 * payload size limit and the decoder's two errors. On the wire a frame is a 4-byte big-endian id,
 * one flag byte and a 4-byte big-endian payload length, then the payload, so every frame carries a
 * 9-byte header. The hex helper ignores spaces, as the first case's payload shows.
 */
#include "mux/zelp_frame.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "support/hex_fixture.hpp"

namespace zelp::mux {
namespace {

using testing_support::hex;

TEST(ZelpFrame, FramesTheClientSends) {
    struct Case {
        std::uint32_t id;
        std::uint8_t flags;
        base::Bytes payload;
        std::string wire;
    };
    // Worked case: id 1 gives 00000001, kFlagOpen gives 02, and the ten payload bytes give the
    // length 0000000a. Id 0xffffffff shows the id is carried unsigned and in full.
    const Case cases[] = {
        {1, kFlagOpen, hex("0001017f0000010050 00"), "00000001 02 0000000a 0001017f000001005000"},
        {1, kFlagData, {'h', 'i'}, "00000001 01 00000002 6869"},
        {3, kFlagFin, {}, "00000003 04 00000000"},
        {5, kFlagRst, {}, "00000005 08 00000000"},
        {0, kFlagData, hex("1000000001"), "00000000 01 00000005 1000000001"},  // a heartbeat ping
        {0, kFlagData, {}, "00000000 01 00000000"},                            // keep-alive
        {0xffffffff, kFlagData, {7}, "ffffffff 01 00000001 07"},
    };
    // Each encoded frame must decode back to the same id, flags and payload, so the encoder and
    // decoder agree on the layout.
    for (const Case& c : cases) {
        base::Bytes out;
        ASSERT_TRUE(encode_frame(c.id, c.flags, c.payload, out));
        EXPECT_EQ(out, hex(c.wire));
        auto back = decode_frame(out);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, (ZelpFrame{c.id, c.flags, c.payload}));
    }
}

TEST(ZelpFrame, Limits) {
    base::Bytes out;
    ASSERT_TRUE(encode_frame(1, kFlagData, base::Bytes(65535, 1), out));
    // 65535 payload bytes plus the 9-byte header make 65544, so 65535 is the largest payload
    // accepted.
    EXPECT_EQ(out.size(), 65544u);
    base::Bytes none;
    // One byte over the limit fails and leaves the output buffer empty.
    auto too_big = encode_frame(1, kFlagData, base::Bytes(65536, 1), none);
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(too_big.error().display(), "mux encode/decode: mux payload too large: 65536 bytes");

    // Eight bytes are one short of the 9-byte header; empty input is short as well.
    EXPECT_EQ(decode_frame(hex("0000000101000000")).error().display(), "short mux frame");
    EXPECT_EQ(decode_frame({}).error().display(), "short mux frame");
    // A length of 2 with 1 byte, 0 with 1 byte, and 0xffffffff with no bytes all mismatch, so the
    // length must equal exactly the bytes that follow the header.
    EXPECT_EQ(decode_frame(hex("00000001 01 00000002 68")).error().display(), "frame length mismatch");
    EXPECT_EQ(decode_frame(hex("00000001 01 00000000 68")).error().display(), "frame length mismatch");
    EXPECT_EQ(decode_frame(hex("00000001 01 ffffffff")).error().display(), "frame length mismatch");
}

TEST(MuxError, Texts) {
    EXPECT_EQ(MuxError::closed().display(), "dispatcher closed");
    EXPECT_EQ(MuxError::too_many_streams().display(), "per-connection stream limit reached");
    EXPECT_EQ(MuxError::codec_io("broken").display(), "mux encode/decode: mux I/O: broken");
    EXPECT_EQ(MuxError::transport(cloak::TransportError::io("eof")).display(),
              "transport: transport I/O: eof");
    // payload_too_large shares the debug name Mux with codec_io.
    EXPECT_EQ(MuxError::payload_too_large(9).debug_name(), "Mux");
}

}  // namespace
}  // namespace zelp::mux
