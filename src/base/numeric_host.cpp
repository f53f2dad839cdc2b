/*
 * Parses the inet_aton forms of an IPv4 address and decides whether a host name is really an
 * address. parse_inet_aton splits the text at dots into at most four parts and reads each with
 * parse_part, which picks the base from the prefix and bounds the value as it reads.
 * numeric_host_address tries IPv6 text first, then those forms.
 */
#include "base/numeric_host.hpp"

#include <array>
#include <cstdint>

namespace zelp::base {

namespace {

// One part: decimal, 0-prefixed octal or 0x-prefixed hexadecimal, at most `max`.
std::optional<std::uint32_t> parse_part(std::string_view s, std::uint32_t max) {
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    // A lone "0" stays decimal; octal needs a leading 0 followed by at least one more digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
        if (s.empty()) return std::nullopt;
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Digits beyond the base fail, so "08" and "019" are refused rather than read as decimal.
        if (d >= base) return std::nullopt;
        v = v * base + d;
        if (v > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<IpAddr> parse_inet_aton(std::string_view text) {
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    for (;;) {
        // A fifth part makes the text invalid.
        if (count == parts.size()) return std::nullopt;
        std::size_t dot = text.find('.');
        parts[count++] = text.substr(0, dot);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // The leading parts are one byte each; the last fills what is left.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        auto byte = parse_part(parts[i], 0xFF);
        if (!byte) return std::nullopt;
        value |= *byte << (24 - 8 * i);
    }
    // The last part fills the bytes the others left. "127.3" has two parts, so 3 may use 24 bits,
    // giving 127.0.0.3. A single part may use all 32 bits; that case is kept apart because
    // shifting 1u by 32 is undefined.
    const unsigned rest_bits = static_cast<unsigned>(32 - 8 * (count - 1));
    const std::uint32_t rest_max = rest_bits == 32 ? 0xFFFFFFFFu : (1u << rest_bits) - 1;
    auto last = parse_part(parts[count - 1], rest_max);
    if (!last) return std::nullopt;
    value |= *last;
    return IpAddr::v4({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::optional<IpAddr> numeric_host_address(std::string_view name) {
    // IPv6 is tried before the trailing dot is cut, so the dot is allowed only on the IPv4 forms.
    if (auto v6 = parse_ipv6(name)) return v6;
    if (name.ends_with('.')) name.remove_suffix(1);
    return parse_inet_aton(name);
}

}  // namespace zelp::base
