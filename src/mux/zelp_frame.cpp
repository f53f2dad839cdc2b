/*
 * Converts between the 9-byte frame header and its bytes, and builds or splits whole frames.
 * decode_frame treats the received record as exactly one frame and checks the declared length
 * against its size, while encode_frame appends to a caller's buffer so that several frames can
 * share one output.
 */
#include "mux/zelp_frame.hpp"

namespace zelp::mux {

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(const FrameHeader& header) {
    std::array<std::uint8_t, kFrameHeaderSize> out;
    base::write_u32(out.data(), header.stream_id);
    out[4] = header.flags;
    base::write_u32(out.data() + 5, header.length);
    return out;
}

tl::expected<FrameHeader, MuxError> decode_frame_header(base::ByteView head, std::size_t frame_length) {
    if (frame_length < kFrameHeaderSize || head.size() < kFrameHeaderSize) {
        return tl::unexpected(MuxError::short_frame());
    }
    FrameHeader h{base::read_u32(head.data()), head[4], base::read_u32(head.data() + 5)};
    // The sum is taken in 64 bits, so a declared length near 2^32 cannot wrap; for example, length
    // 10 in a 19-byte frame passes, and a 20-byte frame gives LengthMismatch.
    if (std::uint64_t{h.length} + kFrameHeaderSize != frame_length)
        return tl::unexpected(MuxError::length_mismatch());
    return h;
}

tl::expected<void, MuxError> encode_frame(std::uint32_t stream_id, std::uint8_t flags, base::ByteView payload,
                                          base::Bytes& out) {
    if (payload.size() > kMaxFramePayload) return tl::unexpected(MuxError::payload_too_large(payload.size()));
    auto header = encode_frame_header({stream_id, flags, static_cast<std::uint32_t>(payload.size())});
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

tl::expected<ZelpFrame, MuxError> decode_frame(base::ByteView bytes) {
    // Passing at most 9 bytes as the head keeps first() in range on a short input, and
    // decode_frame_header then reports ShortFrame.
    auto header = decode_frame_header(bytes.first(std::min(bytes.size(), kFrameHeaderSize)), bytes.size());
    if (!header) return tl::unexpected(header.error());
    base::ByteView payload = bytes.subspan(kFrameHeaderSize);
    return ZelpFrame{header->stream_id, header->flags, base::Bytes(payload.begin(), payload.end())};
}

}  // namespace zelp::mux
