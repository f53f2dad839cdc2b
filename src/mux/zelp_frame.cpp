#include "mux/zelp_frame.hpp"

namespace zelp::mux {

tl::expected<void, MuxError> encode_frame(std::uint32_t stream_id, std::uint8_t flags, base::ByteView payload,
                                          base::Bytes& out) {
    if (payload.size() > kMaxFramePayload) return tl::unexpected(MuxError::payload_too_large(payload.size()));
    base::ByteWriter w(out);
    w.u32(stream_id);
    w.u8(flags);
    w.u32(static_cast<std::uint32_t>(payload.size()));
    w.bytes(payload);
    return {};
}

tl::expected<ZelpFrame, MuxError> decode_frame(base::ByteView bytes) {
    if (bytes.size() < kFrameHeaderSize) return tl::unexpected(MuxError::short_frame());
    base::ByteReader in(bytes);
    ZelpFrame f;
    f.stream_id = *in.u32();
    f.flags = *in.u8();
    std::uint64_t length = *in.u32();
    if (length + kFrameHeaderSize != bytes.size()) return tl::unexpected(MuxError::length_mismatch());
    base::ByteView payload = in.rest();
    f.payload.assign(payload.begin(), payload.end());
    return f;
}

}  // namespace zelp::mux
