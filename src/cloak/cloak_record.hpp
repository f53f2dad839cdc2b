#pragma once
// Cloak records: one ZELP frame each, written into the TLS application-data stream.
//
//   frame length F u16 little-endian | padding length P u16 little-endian | frame[F] | padding[P]
//
// F + P is at most 65,535. The client always writes P = 0.

#include <array>
#include <cstdint>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "cloak/transport_error.hpp"

namespace zelp::cloak {

inline constexpr std::size_t kCloakHeaderSize = 4;
inline constexpr std::size_t kMaxCloakRecordBody = 65535;

// Appends the header and the frame `head` + `body` to `out`; nothing when the frame is too large.
tl::expected<void, RecordError> encode_cloak_record(base::ByteView head, base::ByteView body,
                                                    base::Bytes& out);
inline tl::expected<void, RecordError> encode_cloak_record(base::ByteView frame, base::Bytes& out) {
    return encode_cloak_record(frame, {}, out);
}

// The header of a record whose frame is `frame_size` bytes, without padding; nothing when too large.
tl::expected<std::array<std::uint8_t, kCloakHeaderSize>, RecordError> encode_cloak_header(
    std::size_t frame_size);

struct CloakHeader {
    std::size_t frame_length;    // F
    std::size_t padding_length;  // P
};
// The body length F + P must fit the limit.
tl::expected<CloakHeader, RecordError> parse_cloak_header(
    std::span<const std::uint8_t, kCloakHeaderSize> header);

}  // namespace zelp::cloak
