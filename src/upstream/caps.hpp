#pragma once
// The capability exchange: the client's own Caps, what a server's Caps must say, and what both agree on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "tqrdx/control_frame.hpp"

namespace zelp::upstream {

inline constexpr std::uint32_t kCapV0 = 0x01;
inline constexpr std::uint32_t kCapConnectConfirm = 0x20;

// Always the same: version 0, flags 0x2F, 64 streams, 262,144 in-flight bytes, one hop.
inline constexpr tqrdx::Caps kClientCaps{0, 0x2F, 64, 262'144, 1};

struct NegotiatedCaps {
    std::uint32_t version = 0;             // the larger version
    std::uint32_t flags = 0;               // both sides' flags ANDed
    std::uint16_t max_streams = 0;         // the smaller value
    std::uint32_t max_inflight_bytes = 0;  // the smaller non-zero value (0 means "no value")
    std::uint8_t hop_count = 1;            // the server's

    bool connect_confirm() const { return (flags & kCapConnectConfirm) != 0; }
    friend bool operator==(const NegotiatedCaps&, const NegotiatedCaps&) = default;
};

// The server's first control message, checked: the error text when it is not an acceptable Caps.
tl::expected<tqrdx::Caps, std::string> check_server_caps(base::ByteView first_control_message);

NegotiatedCaps negotiate(const tqrdx::Caps& client, const tqrdx::Caps& server);

// A session's rotation age for the effective rotation interval S (none when rotation is off) and a
// fraction f in [0, 1): max(30 s, S - S/4 + S*0.5*f), in whole seconds, saturating.
std::optional<std::chrono::seconds> rotation_age(std::uint64_t rotation_secs, double fraction);

}  // namespace zelp::upstream
