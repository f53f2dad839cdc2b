/*
 * Splits a CIDR text into its network text, prefix length and dotted mask for the route tools.
 * `split_cidr` finds the first slash, parses the prefix with `parse_prefix_length` (0 to 255),
 * rejects anything over 32 with its own message, and builds the mask with `mask_text`.
 */
#include "platform/split_cidr.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace zelp::platform {

std::optional<std::uint8_t> parse_prefix_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow `value`; leading zeros
        // pass ("008" gives 8).
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::string mask_text(unsigned prefix) {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
}

tl::expected<SplitCidr, RouteError> split_cidr(std::string_view cidr) {
    std::size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) {
        return tl::unexpected(RouteError::io(fmt::format("CIDR `{}` is missing `/prefix`", cidr)));
    }
    auto prefix = parse_prefix_length(cidr.substr(slash + 1));
    if (!prefix)
        return tl::unexpected(RouteError::io(fmt::format("CIDR `{}` has invalid prefix length", cidr)));
    // 33 to 255 parse but get their own message naming the value.
    if (*prefix > 32) {
        return tl::unexpected(
            RouteError::io(fmt::format("CIDR `{}` has invalid prefix length {} (max 32)", cidr, *prefix)));
    }
    return SplitCidr{std::string(cidr.substr(0, slash)), *prefix, mask_text(*prefix)};
}

}  // namespace zelp::platform
