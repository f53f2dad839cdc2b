/*
 * Encodes the egress resolver's A query by hand and reads its responses through WireReader. Each
 * WireError becomes the nearest EgressError kind. Parsing checks ID and QR, skips every echoed
 * question in the lenient name mode, then reads every answer record, so one malformed record fails
 * the whole response. Only A/IN records with four data bytes are kept.
 */
#include "dns/egress_message.hpp"

#include "dns/dns_message.hpp"
#include "dns/wire_reader.hpp"

namespace zelp::dns {

namespace {

using Kind = EgressError::Kind;

tl::unexpected<EgressError> fail(Kind kind) {
    return tl::unexpected(EgressError(kind));
}

// Each WireError maps to one kind. The return after the switch only handles a value outside the
// enumeration.
tl::unexpected<EgressError> fail(WireError e) {
    switch (e) {
        case WireError::ShortHeader:
            return fail(Kind::ShortResponse);
        case WireError::TruncatedName:
            return fail(Kind::TruncatedName);
        case WireError::TruncatedPointer:
            return fail(Kind::TruncatedPointer);
        case WireError::BadLabel:
        case WireError::CompressionPointer:  // this and NameTooLong: not checked under kAnyName
        case WireError::NameTooLong:
            return fail(Kind::InvalidLabel);
        case WireError::TruncatedQuestion:
            return fail(Kind::TruncatedQuestion);
        case WireError::TruncatedRecord:
            return fail(Kind::TruncatedAnswer);
        case WireError::TruncatedRdata:
            return fail(Kind::TruncatedRdata);
    }
    return fail(Kind::InvalidLabel);
}

}  // namespace

tl::expected<base::Bytes, EgressError> encode_egress_query(std::uint16_t id, std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    // The ID is written big-endian, and flags 0x0100 set RD alone. QDCOUNT is 1, and ANCOUNT,
    // NSCOUNT and ARCOUNT are zero.
    base::Bytes q = {static_cast<std::uint8_t>(id >> 8),
                     static_cast<std::uint8_t>(id),
                     0x01,
                     0x00,
                     0,
                     1,
                     0,
                     0,
                     0,
                     0,
                     0,
                     0};
    // Each pass writes one label, and the label with no dot after it ends the loop. "a..b" fails
    // at its empty middle label.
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

tl::expected<std::vector<base::IpAddr>, EgressError> parse_egress_response(base::ByteView m,
                                                                           std::uint16_t id) {
    WireReader r(m);
    auto h = r.header();
    if (!h) return fail(h.error());
    // A well-formed header for another query or a non-response is Mismatched rather than a parse
    // error.
    if (h->id != id || !h->is_response()) return fail(Kind::Mismatched);

    // The server's echo of the question may be written with a pointer; it is only skipped.
    for (std::uint16_t i = 0; i < h->qdcount; ++i) {
        if (auto q = r.question(kAnyName); !q) return fail(q.error());
    }

    std::vector<base::IpAddr> addresses;
    // Every record is read, kept or not, so a truncated record anywhere fails the response.
    for (std::uint16_t i = 0; i < h->ancount; ++i) {
        auto rec = r.record();
        if (!rec) return fail(rec.error());
        const base::ByteView d = rec->rdata;
        // Unlike parse_answer_addresses, the class must be IN here too.
        if (rec->type == kTypeA && rec->klass == kClassIn && d.size() == 4) {
            addresses.push_back(base::IpAddr::v4({d[0], d[1], d[2], d[3]}));
        }
    }
    return addresses;
}

}  // namespace zelp::dns
