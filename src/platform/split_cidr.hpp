#pragma once
// CIDR texts as the route tools take them: the network exactly as written (host bits are not cleared
// and the address is not checked; the tool judges it) and the prefix length as a number and a mask.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/route_error.hpp"

namespace zelp::platform {

struct SplitCidr {
    std::string network;  // the text before the first "/", unchanged
    unsigned prefix = 0;  // 0 to 32
    std::string mask;     // the prefix as a dotted mask: 24 gives "255.255.255.0"
};

// "CIDR `{}` is missing `/prefix`", "CIDR `{}` has invalid prefix length" (not a decimal 0..255, one
// leading "+" allowed) or "CIDR `{}` has invalid prefix length {} (max 32)", all as Io errors.
tl::expected<SplitCidr, RouteError> split_cidr(std::string_view cidr);

// A prefix length as an unsigned 8-bit parse takes it: decimal 0 to 255, at most one leading "+".
std::optional<std::uint8_t> parse_prefix_length(std::string_view text);

// The dotted mask of a prefix length of at most 32.
std::string mask_text(unsigned prefix);

}  // namespace zelp::platform
