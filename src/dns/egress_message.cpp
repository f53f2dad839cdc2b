#include "dns/egress_message.hpp"

#include <limits>

#include "dns/dns_message.hpp"

namespace zelp::dns {

namespace {

using Kind = EgressError::Kind;

std::uint16_t read_u16(base::ByteView m, std::size_t at) {
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

tl::unexpected<EgressError> fail(Kind kind) { return tl::unexpected(EgressError(kind)); }

// `a + b`, or Overflow.
tl::expected<std::size_t, EgressError> checked_add(std::size_t a, std::size_t b) {
    if (a > std::numeric_limits<std::size_t>::max() - b) return fail(Kind::Overflow);
    return a + b;
}

// The offset just after the name at `at`: labels up to a zero byte, or up to a 2-byte pointer.
tl::expected<std::size_t, EgressError> skip_name(base::ByteView m, std::size_t at) {
    for (;;) {
        if (at >= m.size()) return fail(Kind::TruncatedName);
        std::uint8_t len = m[at];
        if (len >= 0xC0) {
            if (at + 1 >= m.size()) return fail(Kind::TruncatedPointer);
            return at + 2;
        }
        if (len >= 0x40) return fail(Kind::InvalidLabel);
        if (len == 0) return at + 1;
        auto next = checked_add(at, std::size_t{1} + len);
        if (!next) return tl::unexpected(next.error());
        at = *next;
    }
}

}  // namespace

tl::expected<base::Bytes, EgressError> encode_egress_query(std::uint16_t id, std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    base::Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0,
                     0, 0};
    for (;;) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63) return fail(Kind::InvalidLabel);
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});  // root, QTYPE A, QCLASS IN
    return q;
}

tl::expected<std::vector<base::IpAddr>, EgressError> parse_egress_response(base::ByteView m, std::uint16_t id) {
    if (m.size() <= 11) return fail(Kind::ShortResponse);
    if (read_u16(m, 0) != id || (m[2] & 0x80) == 0) return fail(Kind::Mismatched);
    const std::uint16_t qdcount = read_u16(m, 4);
    const std::uint16_t ancount = read_u16(m, 6);

    std::size_t at = kHeaderSize;
    for (std::uint16_t i = 0; i < qdcount; ++i) {
        auto end = skip_name(m, at);
        if (!end) return tl::unexpected(end.error());
        if (m.size() - *end < 4) return fail(Kind::TruncatedQuestion);
        at = *end + 4;
    }

    std::vector<base::IpAddr> addresses;
    for (std::uint16_t i = 0; i < ancount; ++i) {
        auto end = skip_name(m, at);
        if (!end) return tl::unexpected(end.error());
        at = *end;
        if (m.size() - at < 10) return fail(Kind::TruncatedAnswer);
        const std::uint16_t type = read_u16(m, at);
        const std::uint16_t klass = read_u16(m, at + 2);
        const std::uint16_t rdlength = read_u16(m, at + 8);
        at += 10;
        if (m.size() - at < rdlength) return fail(Kind::TruncatedRdata);
        if (type == kTypeA && klass == kClassIn && rdlength == 4) {
            addresses.push_back(base::IpAddr::v4({m[at], m[at + 1], m[at + 2], m[at + 3]}));
        }
        at += rdlength;
    }
    return addresses;
}

}  // namespace zelp::dns
