#include "dns/dns_message.hpp"

#include <algorithm>

namespace zelp::dns {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

void append_name_byte(std::string& name, std::uint8_t b) {
    if (b >= 'A' && b <= 'Z') {
        name.push_back(static_cast<char>(b - 'A' + 'a'));
    } else if (b < 0x80) {
        name.push_back(static_cast<char>(b));
    } else {
        // The byte read as the code point U+0080..U+00FF, written as UTF-8.
        name.push_back(static_cast<char>(0xC0 | (b >> 6)));
        name.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

std::uint16_t read_u16(base::ByteView m, std::size_t at) { return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]); }

// Header and question shared by both response builders.
void write_response_head(base::Bytes& out, base::ByteView request, const DnsQuestion& q, std::uint8_t rcode,
                         std::uint16_t ancount) {
    base::ByteWriter w(out);
    w.u8(request[0]);
    w.u8(request[1]);
    bool rd = (request[2] & 0x01) != 0;
    w.u16(static_cast<std::uint16_t>((rd ? 0x8180 : 0x8080) | (rcode & 0x0F)));
    w.u16(1);
    w.u16(ancount);
    w.u16(0);
    w.u16(0);
    w.bytes(request.subspan(q.name_start, q.name_end + 4 - q.name_start));
}

// Skips a record's owner name: labels up to a zero byte, or up to a 2-byte pointer.
bool skip_name(base::ByteView m, std::size_t& at) {
    for (;;) {
        if (at >= m.size()) return false;
        std::uint8_t len = m[at];
        if (len == 0) {
            at += 1;
            return true;
        }
        if (len >= 0xC0) {
            if (at + 2 > m.size()) return false;
            at += 2;
            return true;
        }
        if (len >= 0x40) return false;
        if (at + 1 + len > m.size()) return false;
        at += 1 + len;
    }
}

}  // namespace

tl::expected<DnsQuestion, QuestionError> parse_question(base::ByteView m) {
    DnsQuestion q;
    std::size_t at = kHeaderSize;
    if (m.size() > kHeaderSize) q.name.reserve(std::min<std::size_t>(m.size() - kHeaderSize, 2 * kMaxNameBytes));
    for (;;) {
        if (at >= m.size()) return tl::unexpected(QuestionError::Truncated);
        std::uint8_t len = m[at];
        if (len == 0) {
            if (m.size() - (at + 1) < 4) return tl::unexpected(QuestionError::Truncated);
            q.name_end = at + 1;
            q.qtype = read_u16(m, at + 1);
            q.qclass = read_u16(m, at + 3);
            return q;
        }
        if (len >= 0xC0) return tl::unexpected(QuestionError::CompressionPointer);
        if (len >= 0x40) return tl::unexpected(QuestionError::LabelTooLong);
        if (m.size() - (at + 1) < len) return tl::unexpected(QuestionError::Truncated);
        if (!q.name.empty()) q.name.push_back('.');
        for (std::size_t i = 0; i < len; ++i) append_name_byte(q.name, m[at + 1 + i]);
        at += 1 + len;
        if (at - kHeaderSize > kMaxNameBytes) return tl::unexpected(QuestionError::NameTooLong);
    }
}

base::Bytes empty_response(base::ByteView request, const DnsQuestion& q, std::uint8_t rcode) {
    base::Bytes out;
    out.reserve(q.name_end + 4);
    write_response_head(out, request, q, rcode, 0);
    return out;
}

base::Bytes answer_response(base::ByteView request, const DnsQuestion& q, std::span<const base::IpAddr> addresses,
                            std::uint32_t ttl) {
    base::Bytes out;
    out.reserve(q.name_end + 4 + addresses.size() * 28);
    write_response_head(out, request, q, 0, static_cast<std::uint16_t>(addresses.size()));
    base::ByteWriter w(out);
    for (const base::IpAddr& ip : addresses) {
        w.u16(0xC00C);
        w.u16(ip.is_v4() ? kTypeA : kTypeAaaa);
        w.u16(kClassIn);
        w.u32(ttl);
        if (ip.is_v4()) {
            w.u16(4);
            w.bytes(ip.v4_bytes());
        } else {
            w.u16(16);
            w.bytes(ip.bytes());
        }
    }
    return out;
}

tl::expected<base::Bytes, DnsError> encode_query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
    base::Bytes out;
    out.reserve(kHeaderSize + name.size() + 6);
    base::ByteWriter w(out);
    w.u16(id);
    w.u16(0x0100);  // RD
    w.u16(1);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    std::size_t name_bytes = 0;
    while (!name.empty()) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
        if (label.empty()) continue;
        if (label.size() > 63) return tl::unexpected(DnsError(DnsError::Kind::InvalidName));
        name_bytes += 1 + label.size();
        if (name_bytes > kMaxNameBytes) return tl::unexpected(DnsError(DnsError::Kind::InvalidName));
        w.u8(static_cast<std::uint8_t>(label.size()));
        w.bytes(label);
    }
    w.u8(0);
    w.u16(qtype);
    w.u16(kClassIn);
    return out;
}

bool answers_question(base::ByteView query, base::ByteView response) {
    auto q = parse_question(response);
    if (!q || query.size() < kHeaderSize + 5) return false;
    // The query holds its question alone after the header, so the two sections line up byte for byte:
    // the names compared without regard to ASCII case, QTYPE and QCLASS exactly.
    base::ByteView asked = query.subspan(kHeaderSize);
    base::ByteView echoed = response.subspan(kHeaderSize, q->name_end + 4 - kHeaderSize);
    if (asked.size() != echoed.size()) return false;
    const std::size_t name_bytes = asked.size() - 4;
    auto lower = [](std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b - 'A' + 'a') : b; };
    for (std::size_t i = 0; i < name_bytes; ++i) {
        if (lower(asked[i]) != lower(echoed[i])) return false;
    }
    return std::equal(asked.begin() + static_cast<std::ptrdiff_t>(name_bytes), asked.end(),
                      echoed.begin() + static_cast<std::ptrdiff_t>(name_bytes));
}

tl::expected<std::vector<base::IpAddr>, DnsError> parse_answer_addresses(base::ByteView m, std::uint16_t id,
                                                                         std::uint16_t qtype) {
    const DnsError invalid(DnsError::Kind::InvalidData);
    if (m.size() < kHeaderSize) return tl::unexpected(invalid);
    if (read_u16(m, 0) != id || (m[2] & 0x80) == 0) return tl::unexpected(invalid);
    std::uint16_t ancount = read_u16(m, 6);
    std::vector<base::IpAddr> out;
    if (ancount == 0) return out;
    auto q = parse_question(m);
    if (!q) return tl::unexpected(invalid);

    std::size_t at = q->name_end + 4;
    for (std::uint16_t i = 0; i < ancount; ++i) {
        if (at >= m.size()) return tl::unexpected(invalid);
        if (!skip_name(m, at)) return tl::unexpected(invalid);
        if (m.size() - at < 10) return tl::unexpected(invalid);
        std::uint16_t type = read_u16(m, at);
        std::uint16_t rdlength = read_u16(m, at + 8);
        at += 10;
        if (m.size() - at < rdlength) return tl::unexpected(invalid);
        if (type == qtype && type == kTypeA && rdlength == 4) {
            out.push_back(base::IpAddr::v4({m[at], m[at + 1], m[at + 2], m[at + 3]}));
        } else if (type == qtype && type == kTypeAaaa && rdlength == 16) {
            base::IpAddr::V6Bytes b{};
            std::copy(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + 16),
                      b.begin());
            out.push_back(base::IpAddr::v6(b));
        }
        at += rdlength;
    }
    return out;
}

}  // namespace zelp::dns
