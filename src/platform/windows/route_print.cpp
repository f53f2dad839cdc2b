/*
 * Turns the text that route PRINT prints into rows of columns, then scans those rows for either
 * the physical default gateway or half-default routes bound to a given TUN address.
 * route_output_columns splits the output into lines, and split_columns splits each line, using
 * decode to walk it one code point at a time. ipv4_column and is_on_link then test single columns,
 * and each parser skips any row whose columns do not fit, so headings and localised text are
 * ignored without special cases.
 */
#include "platform/windows/route_print.hpp"

#include <algorithm>
#include <cstdint>

namespace zelp::platform::windows {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
    // Non-breaking and other Unicode spaces split columns too, not only ASCII blanks and tabs.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

struct CodePoint {
    std::uint32_t value;  // U+FFFD for an invalid sequence
    std::size_t size;     // bytes consumed
};

// One code point at the start of `s` (not empty); an invalid sequence consumes its longest valid
// prefix, at least one byte, and decodes to U+FFFD.
CodePoint decode(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    std::uint32_t cp;
    // lo and hi bound only the second byte: the tighter ranges after E0, ED, F0 and F4 reject
    // overlong forms, surrogates and values above U+10FFFF. The loop resets them to 80..BF after
    // that byte.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 and above each take one byte and decode to
        // U+FFFD.
        return {0xFFFD, 1};
    }
    for (std::size_t i = 1; i < len; ++i) {
        // The bytes already accepted make up the longest valid prefix. For example, E0 80 stops at
        // i=1 because 0x80 is below lo 0xA0, and F0 90 80 at the end of the input stops at i=3,
        // consuming three bytes.
        if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {0xFFFD, i};
        cp = (cp << 6) | (byte(i) & 0x3F);
        lo = 0x80, hi = 0xBF;
    }
    return {cp, len};
}

std::vector<std::string> split_columns(std::string_view line) {
    std::vector<std::string> columns;
    std::string current;
    bool in_column = false;
    while (!line.empty()) {
        CodePoint c = decode(line);
        // Runs of white space collapse, and leading white space opens no column, so no column is
        // ever empty.
        if (is_white_space(c.value)) {
            if (in_column) columns.push_back(std::move(current));
            current.clear();
            in_column = false;
        } else {
            // An invalid sequence becomes the three replacement bytes, whatever its length; an
            // encoded U+FFFD in the input is copied unchanged.
            if (c.value == 0xFFFD && line.substr(0, c.size) != kReplacement) {
                current.append(kReplacement);
            } else {
                current.append(line.substr(0, c.size));
            }
            in_column = true;
        }
        line.remove_prefix(c.size);
    }
    if (in_column) columns.push_back(std::move(current));
    return columns;
}

// An IPv4 address in a column of at most 15 characters (every IPv4 column is ASCII, so bytes count).
std::optional<base::IpAddr> ipv4_column(const std::string& column) {
    if (column.size() > 15) return std::nullopt;
    return base::parse_ipv4(column);
}

bool is_on_link(const std::string& column) {
    constexpr std::string_view kOnLink = "on-link";
    // The length test comes first, so the loop indexes only within kOnLink; the loop lowers ASCII
    // letters only, so "On-link" and "ON-LINK" both match.
    if (column.size() != kOnLink.size()) return false;
    for (std::size_t i = 0; i < column.size(); ++i) {
        char c = column[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kOnLink[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<std::vector<std::string>> route_output_columns(std::string_view output) {
    std::vector<std::vector<std::string>> lines;
    // Even empty output yields one row with no columns, and output ending in "\n" adds a final row
    // with no columns.
    while (true) {
        std::size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // Only one "\r" is dropped, which handles CRLF line endings.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(split_columns(line));
        if (nl == std::string_view::npos) break;
        output.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<base::IpAddr> parse_default_gateway(std::string_view output) {
    for (const auto& columns : route_output_columns(output)) {
        if (columns.size() < 3 || columns[0] != "0.0.0.0" || columns[1] != "0.0.0.0") continue;
        auto gateway = ipv4_column(columns[2]);
        if (gateway && *gateway != base::IpAddr() && !gateway->is_loopback()) return gateway;
    }
    return std::nullopt;
}

std::vector<StaleHalfDefaultRoute> parse_stale_half_default_routes(std::string_view output,
                                                                   const base::IpAddr& tun_address) {
    static const base::IpAddr kUpperHalf = base::IpAddr::v4({128, 0, 0, 0});
    std::vector<StaleHalfDefaultRoute> stale;
    for (const auto& columns : route_output_columns(output)) {
        if (columns.size() < 4) continue;
        auto destination = ipv4_column(columns[0]);
        auto netmask = ipv4_column(columns[1]);
        auto interface = ipv4_column(columns[3]);
        if (!destination || !netmask || !interface) continue;
        bool on_link = is_on_link(columns[2]);
        // The gateway column must be either "on-link" or an IPv4 address; anything else drops the
        // row.
        auto gateway = on_link ? std::nullopt : ipv4_column(columns[2]);
        if (!on_link && !gateway) continue;

        if (*netmask != kUpperHalf || (*destination != base::IpAddr() && *destination != kUpperHalf))
            continue;
        bool bound = *interface == tun_address || (gateway && *gateway == tun_address);
        if (!bound) continue;
        StaleHalfDefaultRoute route{*destination == kUpperHalf ? "128.0.0.0/1" : "0.0.0.0/1",
                                    gateway ? gateway->to_string() : "0.0.0.0"};
        // The linear search keeps the first occurrence in its original place, so the result
        // follows the output order.
        if (std::find(stale.begin(), stale.end(), route) == stale.end()) stale.push_back(std::move(route));
    }
    return stale;
}

}  // namespace zelp::platform::windows
