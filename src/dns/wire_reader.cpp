#include "dns/wire_reader.hpp"

namespace zelp::dns {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kRecordFixedBytes = 10;  // TYPE, CLASS, TTL, RDLENGTH

tl::unexpected<WireError> fail(WireError e) {
    return tl::unexpected(e);
}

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

}  // namespace

//                                 1  1  1  1  1  1
//   0  1  2  3  4  5  6  7  8  9  0  1  2  3  4  5
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  |                      ID                       |
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  |QR|   Opcode  |AA|TC|RD|RA|   Z    |   RCODE   |
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  |                    QDCOUNT                    |
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  |                    ANCOUNT                    |
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  |                    NSCOUNT                    |
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  |                    ARCOUNT                    |
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  then QDCOUNT questions:  NAME  QTYPE  QCLASS
//  then the records:        NAME  TYPE  CLASS  TTL(32)  RDLENGTH  RDATA[RDLENGTH]
//  A NAME is length-prefixed labels (length 1..63) up to a zero byte, or up to a two-byte pointer
//  (first byte 0xC0 or more) to the rest of a name elsewhere in the message.
tl::expected<WireHeader, WireError> WireReader::header() {
    if (in_.remaining() < kHeaderSize) return fail(WireError::ShortHeader);
    WireHeader h;
    h.id = *in_.u16();
    h.flags = *in_.u16();
    h.qdcount = *in_.u16();
    h.ancount = *in_.u16();
    h.nscount = *in_.u16();
    h.arcount = *in_.u16();
    return h;
}

tl::expected<void, WireError> WireReader::name(NameRules rules, std::string* text) {
    const std::size_t start = in_.offset();
    for (;;) {
        auto len = in_.u8();
        if (!len) return fail(WireError::TruncatedName);
        if (*len == 0) return {};
        if (*len >= 0xC0) {
            if (!rules.allow_pointer) return fail(WireError::CompressionPointer);
            if (!in_.u8()) return fail(WireError::TruncatedPointer);
            return {};  // the rest of the name lies elsewhere; a skip need not go there
        }
        if (*len >= 0x40) return fail(WireError::BadLabel);
        auto label = in_.take(*len);
        if (!label) return fail(WireError::TruncatedName);
        if (text) {
            if (!text->empty()) text->push_back('.');
            for (std::uint8_t b : *label) append_name_byte(*text, b);
        }
        if (rules.limit_length && in_.offset() - start > kMaxNameBytes) return fail(WireError::NameTooLong);
    }
}

tl::expected<WireQuestion, WireError> WireReader::question(NameRules rules, std::string* name_text) {
    WireQuestion q;
    q.name_start = in_.offset();
    if (auto n = name(rules, name_text); !n) return fail(n.error());
    q.name_end = in_.offset();
    if (in_.remaining() < 4) return fail(WireError::TruncatedQuestion);
    q.qtype = *in_.u16();
    q.qclass = *in_.u16();
    return q;
}

tl::expected<WireRecord, WireError> WireReader::record() {
    if (auto n = name(kAnyName); !n) return fail(n.error());
    if (in_.remaining() < kRecordFixedBytes) return fail(WireError::TruncatedRecord);
    WireRecord r;
    r.type = *in_.u16();
    r.klass = *in_.u16();
    r.ttl = *in_.u32();
    const std::uint16_t rdlength = *in_.u16();
    auto rdata = in_.take(rdlength);
    if (!rdata) return fail(WireError::TruncatedRdata);
    r.rdata = *rdata;
    return r;
}

}  // namespace zelp::dns
