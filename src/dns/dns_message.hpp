#pragma once
// DNS messages (RFC 1035), built and parsed without a DNS library: what the split-DNS server answers
// with, and the queries and responses of the resolvers.
//
//                                 1  1  1  1  1  1
//   0  1  2  3  4  5  6  7  8  9  0  1  2  3  4  5
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  |                      ID                       |
//  |QR|   Opcode  |AA|TC|RD|RA|   Z    |   RCODE   |
//  |                    QDCOUNT                    |
//  |                    ANCOUNT                    |
//  |                    NSCOUNT                    |
//  |                    ARCOUNT                    |
//  +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//  question: QNAME (labels, zero byte) QTYPE QCLASS
//  records:  NAME TYPE CLASS TTL(32) RDLENGTH RDATA

#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "dns/dns_error.hpp"
#include "dns/wire_reader.hpp"

namespace zelp::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

struct DnsQuestion {
    std::string name;  // labels joined by dots, ASCII lower-cased, bytes >= 0x80 as U+0080..U+00FF (UTF-8)
    std::size_t name_start = 12;  // where the name begins
    std::size_t name_end = 0;     // just after the name's zero byte
    std::uint16_t qtype = 0;      // QTYPE
    std::uint16_t qclass = 0;     // QCLASS
};

enum class QuestionError {
    Truncated,           // the message ends inside the name or before QTYPE/QCLASS
    LabelTooLong,        // a length byte from 0x40 to 0xBF
    NameTooLong,         // more than 255 bytes of labels and length bytes
    CompressionPointer,  // a length byte of 0xC0 or more
};

// Reads the question at offset 12, whatever QDCOUNT says.
tl::expected<DnsQuestion, QuestionError> parse_question(base::ByteView message);

// A response with no records: the request's ID and question, QR and RA set, RD copied, the RCODE given.
base::Bytes empty_response(base::ByteView request, const DnsQuestion& q, std::uint8_t rcode);

// A response with one A (or AAAA) record per address, each naming the question by pointer 0xC00C.
// The addresses must all be of one family.
base::Bytes answer_response(base::ByteView request, const DnsQuestion& q,
                            std::span<const base::IpAddr> addresses, std::uint32_t ttl);

// A recursive query for `name` (split at dots, empty pieces skipped). Fails with InvalidName for a
// label over 63 bytes or a name over 255 bytes, which no server could read.
tl::expected<base::Bytes, DnsError> encode_query(std::uint16_t id, std::string_view name,
                                                 std::uint16_t qtype);

// Whether `response` carries the question of `query` (one of encode_query's): the same name (ASCII case
// aside), QTYPE and QCLASS. A response whose ID happens to match another query's must not answer it.
bool answers_question(base::ByteView query, base::ByteView response);

// The addresses of type `qtype` in a response to query `id`, in answer order. Records of other types
// or lengths are skipped; any malformed part rejects the whole response (InvalidData). ANCOUNT 0 gives
// an empty list.
tl::expected<std::vector<base::IpAddr>, DnsError> parse_answer_addresses(base::ByteView response,
                                                                         std::uint16_t id,
                                                                         std::uint16_t qtype);

}  // namespace zelp::dns
