#pragma once
// Control messages, on mux stream 0 and as the first message of a UDP association stream. The first
// byte is the operation code; the whole message is at most 4,096 bytes.
//
//   0x10 HeartbeatPing  value[4]                                   5 bytes
//   0x11 HeartbeatPong  value[4]                                   5 bytes
//   0x30 AssocClose     assoc_id u32, reason u8                    6 bytes
//   0x40 Stats          opaque body                                1..4,096 bytes
//   0x50 Caps           version u32, flags u32, max_streams u16,
//                       max_inflight_bytes u32, hop_count u8       16 bytes (15: hop_count = 1)
//   0x51 UdpAssocReady  assoc_id u32                               5 bytes

#include <array>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "base/bytes.hpp"
#include "tqrdx/tqrdx_error.hpp"

namespace zelp::tqrdx {

inline constexpr std::size_t kMaxControlFrame = 4096;

struct HeartbeatPing {
    std::array<std::uint8_t, 4> value{};  // copied verbatim; the pong repeats it
    friend bool operator==(const HeartbeatPing&, const HeartbeatPing&) = default;
};
struct HeartbeatPong {
    std::array<std::uint8_t, 4> value{};  // the ping's value
    friend bool operator==(const HeartbeatPong&, const HeartbeatPong&) = default;
};
struct AssocClose {
    std::uint32_t assoc_id = 0;  // association being closed
    std::uint8_t reason = 0;     // opaque to the client
    friend bool operator==(const AssocClose&, const AssocClose&) = default;
};
struct Stats {
    base::Bytes body;  // opaque to the client
    friend bool operator==(const Stats&, const Stats&) = default;
};
struct Caps {
    std::uint32_t version = 0;             // protocol version the server speaks
    std::uint32_t flags = 0;               // capability bits
    std::uint16_t max_streams = 0;         // streams per connection the server allows
    std::uint32_t max_inflight_bytes = 0;  // the server's in-flight byte budget
    std::uint8_t hop_count = 1;            // 1 when the 15-byte form is received
    friend bool operator==(const Caps&, const Caps&) = default;
};
struct UdpAssocReady {
    std::uint32_t assoc_id = 0;  // id the server gave the association
    friend bool operator==(const UdpAssocReady&, const UdpAssocReady&) = default;
};

// In the variant order used when printing.
using ControlFrame = std::variant<HeartbeatPing, HeartbeatPong, AssocClose, Stats, Caps, UdpAssocReady>;

tl::expected<base::Bytes, TqrdxError> encode_control(const ControlFrame& frame);
tl::expected<ControlFrame, TqrdxError> decode_control(base::ByteView message);

// The debug form, e.g. "Caps { version: 0, flags: 1, max_streams: 32, max_inflight_bytes: 16777216,
// hop_count: 1 }" or "HeartbeatPing { value: [0, 0, 0, 7] }".
std::string debug_string(const ControlFrame& frame);

}  // namespace zelp::tqrdx
