#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zelp::crypto {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kInvalidUuidText =
    "invalid UUID: expected 32 hex chars (with or without hyphens)";

// Hyphens anywhere are ignored; exactly 32 hex digits (either case) must remain, read in text order.
tl::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace zelp::crypto
