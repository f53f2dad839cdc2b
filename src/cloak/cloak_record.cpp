/*
 * Encodes and parses the four-byte cloak record header; encoding never emits padding, while
 * parsing accepts any padding that fits the body limit.
 */
#include "cloak/cloak_record.hpp"

namespace zelp::cloak {

tl::expected<void, RecordError> encode_cloak_record(base::ByteView head, base::ByteView body,
                                                    base::Bytes& out) {
    std::size_t size = head.size() + body.size();
    if (size > kMaxCloakRecordBody)
        return tl::unexpected(RecordError{RecordError::Kind::FrameTooLarge, size});
    base::ByteWriter w(out);
    // Fits 16 bits because size was checked against 65,535 above.
    w.u16_le(static_cast<std::uint16_t>(size));
    w.u16_le(0);
    w.bytes(head);
    w.bytes(body);
    return {};
}

tl::expected<std::array<std::uint8_t, kCloakHeaderSize>, RecordError> encode_cloak_header(
    std::size_t frame_size) {
    if (frame_size > kMaxCloakRecordBody)
        return tl::unexpected(RecordError{RecordError::Kind::FrameTooLarge, frame_size});
    return std::array<std::uint8_t, kCloakHeaderSize>{static_cast<std::uint8_t>(frame_size),
                                                      static_cast<std::uint8_t>(frame_size >> 8), 0, 0};
}

tl::expected<CloakHeader, RecordError> parse_cloak_header(std::span<const std::uint8_t, kCloakHeaderSize> h) {
    // Little-endian: bytes 10 00 give F = 16.
    std::size_t frame = static_cast<std::size_t>(h[0] | h[1] << 8);
    std::size_t padding = static_cast<std::size_t>(h[2] | h[3] << 8);
    // Each field alone may be 65,535, so their sum is checked; e.g. F = 65,535 with P = 1 fails
    // with size 65,536.
    if (frame + padding > kMaxCloakRecordBody) {
        return tl::unexpected(RecordError{RecordError::Kind::FrameTooLarge, frame + padding});
    }
    return CloakHeader{frame, padding};
}

}  // namespace zelp::cloak
