/*
 * Builds and reads the DNS messages laid out in the header. parse_question and the two response
 * builders serve the split-DNS server, while encode_query, answers_question and
 * parse_answer_addresses serve outgoing resolver queries. Parsing goes through WireReader, whose
 * errors are mapped to QuestionError or DnsError. Responses copy the request's ID and raw question
 * bytes through write_response_head, so they rely on the name span that parse_question recorded.
 */
#include "dns/dns_message.hpp"

#include <algorithm>

namespace zelp::dns {

namespace {

// The limit on an encoded name, length bytes included. It caps the name reservation below and
// rejects long names in encode_query.
constexpr std::size_t kMaxNameBytes = 255;

// Header and question shared by both response builders.
void write_response_head(base::Bytes& out, base::ByteView request, const DnsQuestion& q, std::uint8_t rcode,
                         std::uint16_t ancount) {
    base::ByteWriter w(out);
    w.u8(request[0]);
    w.u8(request[1]);
    // Only RD is taken from the request. 0x8180 sets QR, RD and RA, and 0x8080 sets QR and RA; the
    // low four bits carry the RCODE. For example, RD set and rcode 3 give 0x8183.
    bool rd = (request[2] & 0x01) != 0;
    w.u16(static_cast<std::uint16_t>((rd ? 0x8180 : 0x8080) | (rcode & 0x0F)));
    // QDCOUNT is 1, then ANCOUNT as given, then NSCOUNT and ARCOUNT as zero.
    w.u16(1);
    w.u16(ancount);
    w.u16(0);
    w.u16(0);
    // Copies name, QTYPE and QCLASS exactly as the client wrote them, letter case included.
    // parse_question only succeeds once QTYPE and QCLASS were read, so the four bytes past
    // name_end exist.
    w.bytes(request.subspan(q.name_start, q.name_end + 4 - q.name_start));
}

}  // namespace

tl::expected<DnsQuestion, QuestionError> parse_question(base::ByteView m) {
    DnsQuestion q;
    // The reservation follows the message size but stops at twice the name limit, since a byte of
    // 0x80 or more decodes to two UTF-8 bytes. A message no longer than the header reserves
    // nothing.
    if (m.size() > kHeaderSize)
        q.name.reserve(std::min<std::size_t>(m.size() - kHeaderSize, 2 * kMaxNameBytes));
    WireReader r(m);
    if (!r.header()) return tl::unexpected(QuestionError::Truncated);
    auto wq = r.question(kPlainName, &q.name);
    if (!wq) {
        switch (wq.error()) {
            case WireError::BadLabel:
                return tl::unexpected(QuestionError::LabelTooLong);
            case WireError::NameTooLong:
                return tl::unexpected(QuestionError::NameTooLong);
            case WireError::CompressionPointer:
                return tl::unexpected(QuestionError::CompressionPointer);
            default:
                return tl::unexpected(QuestionError::Truncated);  // the message ends too early
        }
    }
    q.name_start = wq->name_start;
    q.name_end = wq->name_end;
    q.qtype = wq->qtype;
    q.qclass = wq->qclass;
    return q;
}

base::Bytes empty_response(base::ByteView request, const DnsQuestion& q, std::uint8_t rcode) {
    base::Bytes out;
    // name_end counts from the message start, so it already includes the 12 header bytes. For
    // "a.b", the name fills bytes 12 to 16, name_end is 17, and the response is 21 bytes.
    out.reserve(q.name_end + 4);
    write_response_head(out, request, q, rcode, 0);
    return out;
}

base::Bytes answer_response(base::ByteView request, const DnsQuestion& q,
                            std::span<const base::IpAddr> addresses, std::uint32_t ttl) {
    base::Bytes out;
    // 28 bytes is an AAAA record: pointer 2, type 2, class 2, TTL 4, RDLENGTH 2, address 16. An A
    // record takes 16, so v4 answers over-reserve.
    out.reserve(q.name_end + 4 + addresses.size() * 28);
    write_response_head(out, request, q, 0, static_cast<std::uint16_t>(addresses.size()));
    base::ByteWriter w(out);
    for (const base::IpAddr& ip : addresses) {
        // Offset 12 is where the copied question's name starts, because write_response_head writes
        // the 12 header bytes first.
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

tl::expected<base::Bytes, DnsError> encode_query(std::uint16_t id, std::string_view name,
                                                 std::uint16_t qtype) {
    base::Bytes out;
    // name.size() + 2 covers the labels with their length bytes and the root byte; 4 more cover
    // QTYPE and QCLASS. For "a.b": 3 + 6 = 9 = 1a1b0 plus 4.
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
        // Skipping empty pieces lets a leading, doubled or trailing dot pass, so "a..b." encodes
        // the labels a and b.
        if (label.empty()) continue;
        if (label.size() > 63) return tl::unexpected(DnsError(DnsError::Kind::InvalidName));
        // Each label counts its length byte. The root byte written after the loop is not counted.
        // Four 63-byte labels make 256 and are rejected.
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
    // kHeaderSize + 5 is the smallest query with a question: one root byte plus QTYPE and QCLASS.
    if (!q || query.size() < kHeaderSize + 5) return false;
    // The query holds its question alone after the header, so the two sections line up byte for byte:
    // the names compared without regard to ASCII case, QTYPE and QCLASS exactly.
    base::ByteView asked = query.subspan(kHeaderSize);
    base::ByteView echoed = response.subspan(kHeaderSize, q->name_end + 4 - kHeaderSize);
    // Different lengths mean different names, so the loop below can index both spans up to
    // name_bytes.
    if (asked.size() != echoed.size()) return false;
    // Length bytes are at most 63, below 'A', so lower() leaves them unchanged and only label
    // letters fold.
    const std::size_t name_bytes = asked.size() - 4;
    auto lower = [](std::uint8_t b) {
        return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b - 'A' + 'a') : b;
    };
    for (std::size_t i = 0; i < name_bytes; ++i) {
        if (lower(asked[i]) != lower(echoed[i])) return false;
    }
    return std::equal(asked.begin() + static_cast<std::ptrdiff_t>(name_bytes), asked.end(),
                      echoed.begin() + static_cast<std::ptrdiff_t>(name_bytes));
}

tl::expected<std::vector<base::IpAddr>, DnsError> parse_answer_addresses(base::ByteView m, std::uint16_t id,
                                                                         std::uint16_t qtype) {
    const DnsError invalid(DnsError::Kind::InvalidData);
    WireReader r(m);
    auto h = r.header();
    // ID and QR are checked before any other part of the message is read.
    if (!h || h->id != id || !h->is_response()) return tl::unexpected(invalid);
    std::vector<base::IpAddr> out;
    // Returning here means the question of a response with no answers is never read.
    if (h->ancount == 0) return out;
    // One question whatever QDCOUNT says, held to the rules of the question this client sent.
    if (!r.question(kPlainName)) return tl::unexpected(invalid);

    for (std::uint16_t i = 0; i < h->ancount; ++i) {
        auto rec = r.record();
        if (!rec) return tl::unexpected(invalid);
        // record() has already read a skipped record whole, so a malformed record of another type
        // still rejects the response.
        if (rec->type != qtype) continue;
        const base::ByteView d = rec->rdata;
        // The class is not looked at. An A or AAAA record whose length does not fit its family is
        // dropped without error.
        if (qtype == kTypeA && d.size() == 4) {
            out.push_back(base::IpAddr::v4({d[0], d[1], d[2], d[3]}));
        } else if (qtype == kTypeAaaa && d.size() == 16) {
            base::IpAddr::V6Bytes b{};
            std::copy(d.begin(), d.end(), b.begin());
            out.push_back(base::IpAddr::v6(b));
        }
    }
    return out;
}

}  // namespace zelp::dns
