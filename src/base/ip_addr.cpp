/*
 * Builds IpAddr values from bytes, prints them as a dotted quad or as RFC 5952 IPv6, and parses
 * the strict text forms. parse_ipv6 splits at one "::" and fills each side through
 * parse_group_list and parse_group, handing a dotted tail to parse_ipv4. parse_socket_addr and
 * parse_cidr build on these parsers, and parse_decimal bounds every decimal field as it reads it.
 */
#include "base/ip_addr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace zelp::base {

IpAddr IpAddr::v4(V4Bytes bytes) {
    IpAddr a;
    // Only four bytes are set and the rest stay zero, so the defaulted comparisons treat two IPv4
    // addresses as equal when their four bytes match.
    for (int i = 0; i < 4; ++i) a.bytes_[i] = bytes[i];
    return a;
}

IpAddr IpAddr::v6(V6Bytes bytes) {
    IpAddr a;
    a.is_v6_ = true;
    a.bytes_ = bytes;
    return a;
}

bool IpAddr::is_loopback() const {
    if (!is_v6_) return bytes_[0] == 127;
    // IPv6 loopback is ::1 alone: fifteen zero bytes, then 1.
    for (int i = 0; i < 15; ++i) {
        if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
}

std::string IpAddr::to_string() const {
    if (!is_v6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);

    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);

    // IPv4-mapped addresses keep their dotted tail, as every resolver and tool prints them.
    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                  groups[5] == 0xffff;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);

    // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
    int best_start = -1, best_len = 0;
    // Each run of zero groups is measured once and i jumps past it. For 1:0:0:2:0:0:0:3 the runs
    // start at 1 (length 2) and at 4 (length 3), so best_start becomes 4.
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater keeps the earlier run on a tie. A lone zero group is never shortened,
        // as in 1:0:2:3:4:5:6:7.
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // No separator goes right after "::" or before the first group, giving "1::2" rather than
        // "1:::2".
        if (!out.empty() && out.back() != ':') out.push_back(':');
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

std::string SocketAddr::to_string() const {
    if (ip_.is_v4()) return fmt::format("{}:{}", ip_.to_string(), port_);
    if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip_.to_string(), scope_id_, port_);
    return fmt::format("[{}]:{}", ip_.to_string(), port_);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses the 1 to 4 hex digits of one IPv6 group; returns the digits consumed (0 on failure).
std::size_t parse_group(std::string_view s, std::uint16_t& out) {
    std::uint32_t v = 0;
    std::size_t n = 0;
    while (n < s.size() && n < 4 && hex_value(s[n]) >= 0) {
        v = v * 16 + static_cast<std::uint32_t>(hex_value(s[n]));
        ++n;
    }
    // A fifth hex digit means the group is too long; returning 0 makes the caller's length check
    // fail.
    if (n < s.size() && n == 4 && hex_value(s[n]) >= 0) return 0;  // five or more digits
    out = static_cast<std::uint16_t>(v);
    return n;
}

// One side of "::": groups separated by single colons, the last possibly a dotted IPv4 address when
// `ipv4_tail` (only the end of the whole address may hold one). Returns the number of 16-bit groups
// written, or -1.
int parse_group_list(std::string_view s, std::uint16_t* out, int max_groups, bool ipv4_tail = true) {
    if (s.empty()) return 0;
    int count = 0;
    for (;;) {
        // A group beyond the side's capacity fails here; with max_groups 0 (after 7 head groups)
        // any group fails.
        if (count == max_groups) return -1;
        std::size_t colon = s.find(':');
        std::string_view part = s.substr(0, colon);
        if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
            if (!ipv4_tail || count + 2 > max_groups) return -1;
            auto v4 = parse_ipv4(part);
            if (!v4) return -1;
            auto b = v4->v4_bytes();
            out[count++] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
            out[count++] = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
            return count;
        }
        std::uint16_t g = 0;
        // An empty part comes from a doubled or trailing colon. A non-hex character stops
        // parse_group before the end of the part. Either case rejects the whole list.
        if (part.empty() || parse_group(part, g) != part.size()) return -1;
        out[count++] = g;
        if (colon == std::string_view::npos) return count;
        s.remove_prefix(colon + 1);
    }
}

// Accepts decimal digits only, with no sign or space. The 64-bit value is checked against max
// after each digit, so it cannot wrap.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<IpAddr> parse_ipv4(std::string_view text) {
    IpAddr::V4Bytes b{};
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = text.find('.');
        // Parts 0 to 2 must end with a dot and part 3 must not, so both "1.2.3" and "1.2.3.4.5"
        // fail.
        if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
        std::string_view part = text.substr(0, dot);
        // A leading zero would read as octal to some tools; refuse the ambiguity.
        if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        auto v = parse_decimal(part, 255);
        if (!v) return std::nullopt;
        b[i] = static_cast<std::uint8_t>(*v);
        if (i < 3) text.remove_prefix(dot + 1);
    }
    return IpAddr::v4(b);
}

std::optional<IpAddr> parse_ipv6(std::string_view text) {
    std::uint16_t head[8], tail[8];
    int head_n, tail_n;
    std::size_t dc = text.find("::");
    if (dc == std::string_view::npos) {
        head_n = parse_group_list(text, head, 8);
        if (head_n != 8) return std::nullopt;
        tail_n = 0;
    } else {
        std::string_view left = text.substr(0, dc), right = text.substr(dc + 2);
        if (right.find("::") != std::string_view::npos) return std::nullopt;
        // The head takes at most 7 groups and no dotted part, because "::" stands for at least one
        // zero group and only the end of the text may be dotted. The tail gets what is left: 4
        // groups after 3 head groups.
        head_n = parse_group_list(left, head, 7, false);
        if (head_n < 0) return std::nullopt;
        tail_n = parse_group_list(right, tail, 7 - head_n);
        if (tail_n < 0) return std::nullopt;
    }
    IpAddr::V6Bytes b{};
    auto put = [&b](int index, std::uint16_t g) {
        b[2 * index] = static_cast<std::uint8_t>(g >> 8);
        b[2 * index + 1] = static_cast<std::uint8_t>(g & 0xff);
    };
    for (int i = 0; i < head_n; ++i) put(i, head[i]);
    // Tail groups sit flush against the end; the zero bytes between the two sides are what "::"
    // stands for.
    for (int i = 0; i < tail_n; ++i) put(8 - tail_n + i, tail[i]);
    return IpAddr::v6(b);
}

std::optional<IpAddr> parse_ip(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) return v4;
    return parse_ipv6(text);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        // The bracket must be followed by a colon, so "[::1]" fails here; an empty port after the
        // colon fails in parse_decimal.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (std::size_t pct = host.find('%'); pct != std::string_view::npos) {
            // The zone must be a number of up to 32 bits; a name, or nothing after %, fails.
            auto s = parse_decimal(host.substr(pct + 1), 0xFFFFFFFFu);
            if (!s) return std::nullopt;
            scope = *s;
            host = host.substr(0, pct);
        }
        auto ip = parse_ipv6(host);
        auto port = parse_decimal(text.substr(close + 2), 65535);
        if (!ip || !port) return std::nullopt;
        return SocketAddr(*ip, static_cast<std::uint16_t>(*port), scope);
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = parse_ipv4(text.substr(0, colon));
    auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!ip || !port) return std::nullopt;
    return SocketAddr(*ip, static_cast<std::uint16_t>(*port));
}

std::optional<std::pair<IpAddr, unsigned>> parse_cidr(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(text.substr(0, slash));
    if (!ip) return std::nullopt;
    std::string_view prefix_text = text.substr(slash + 1);
    // from_chars rejects a sign, so one leading "+" is stripped by hand; "-1" still fails.
    if (prefix_text.starts_with('+')) prefix_text.remove_prefix(1);
    unsigned prefix = 0;
    auto [end, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
    if (prefix_text.empty() || ec != std::errc{} || end != prefix_text.data() + prefix_text.size())
        return std::nullopt;
    const unsigned bits = ip->is_v4() ? 32u : 128u;
    if (prefix > bits) return std::nullopt;
    IpAddr::V6Bytes b = ip->bytes();
    for (unsigned i = 0; i < bits / 8; ++i) {
        unsigned keep = prefix > i * 8 ? std::min(8u, prefix - i * 8) : 0u;
        b[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
    }
    // IPv4 is rebuilt with v4 so the result keeps its family; v6 would mark it IPv6.
    if (ip->is_v4()) return std::pair{IpAddr::v4({b[0], b[1], b[2], b[3]}), prefix};
    return std::pair{IpAddr::v6(b), prefix};
}

}  // namespace zelp::base
