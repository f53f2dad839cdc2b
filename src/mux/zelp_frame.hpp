#pragma once
// ZELP frames, the unit of the stream multiplexer (one per cloak record):
//
//   +-----------+-------+-----------+-------------+
//   | stream id | flags | length L  | payload [L] |
//   |  u32 BE   |  u8   |  u32 BE   |             |
//   +-----------+-------+-----------+-------------+
//
// Flags: 0x01 DATA, 0x02 OPEN, 0x04 FIN, 0x08 RST. Stream 0 carries control messages.

#include <array>
#include <cstdint>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "mux/mux_error.hpp"

namespace zelp::mux {

inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::size_t kMaxFramePayload = 65535;
inline constexpr std::uint8_t kFlagData = 0x01;
inline constexpr std::uint8_t kFlagOpen = 0x02;
inline constexpr std::uint8_t kFlagFin = 0x04;
inline constexpr std::uint8_t kFlagRst = 0x08;

struct ZelpFrame {
    std::uint32_t stream_id = 0;  // 0 is the control stream
    std::uint8_t flags = 0;       // DATA, OPEN, FIN, RST
    base::Bytes payload;          // stream data, a StreamOpen, a control message, or nothing

    friend bool operator==(const ZelpFrame&, const ZelpFrame&) = default;
};

struct FrameHeader {
    std::uint32_t stream_id = 0;  // 0 is the control stream
    std::uint8_t flags = 0;       // DATA, OPEN, FIN, RST
    std::uint32_t length = 0;     // payload bytes
};

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(const FrameHeader& header);
// The header of a received frame of `frame_length` bytes whose first bytes are `head` (all of them, or
// the first 9): ShortFrame under 9 bytes, LengthMismatch when the declared length disagrees.
tl::expected<FrameHeader, MuxError> decode_frame_header(base::ByteView head, std::size_t frame_length);

// Appends the frame to `out`; payloads above 65,535 bytes are refused and nothing is written.
tl::expected<void, MuxError> encode_frame(std::uint32_t stream_id, std::uint8_t flags, base::ByteView payload,
                                          base::Bytes& out);
// One whole frame, as a cloak record delivers it.
tl::expected<ZelpFrame, MuxError> decode_frame(base::ByteView bytes);

}  // namespace zelp::mux
