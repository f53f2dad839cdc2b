#pragma once
// The control endpoint's frame, both directions: a 4-byte little-endian length, then that many bytes
// of UTF-8 JSON. One request and one response per connection.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelp::control {

inline constexpr std::uint32_t kMaxRequestLength = 1048576;  // exactly this much is still accepted

inline std::uint32_t decode_frame_length(const std::array<std::uint8_t, 4>& prefix) {
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
}

// The length prefix followed by `body`.
inline std::string encode_frame(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(body);
    return out;
}

}  // namespace zelp::control
