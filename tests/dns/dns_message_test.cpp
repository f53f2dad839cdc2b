/*
 * Tests the DNS wire-format helpers, with messages written as spaced hex. parse_question reads the
 * question that follows the 12-byte header and reports where the name starts and ends.
 * empty_response and answer_response build replies from a request and its parsed question.
 * encode_query builds a recursive query from an ID, a name and a type. parse_answer_addresses
 * pulls the addresses of one type from a reply after checking its ID and header.
 */
#include "dns/dns_message.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "support/hex_fixture.hpp"

namespace zelp::dns {
namespace {

using testing_support::hex;

// A query header (ID 0xabcd, RD) followed by `question` bytes.
base::Bytes query_with(const std::string& question_hex, bool rd = true) {
    // Header: ID abcd; flags 0100 set RD, or 0000 leave it clear; QDCOUNT 1; the other three
    // counts 0.
    return hex(std::string("abcd ") + (rd ? "0100" : "0000") + " 0001 0000 0000 0000 " + question_hex);
}

// `count` labels of `len` bytes of 0x66, each preceded by its length byte; for example labels(1,
// 3) gives "03666666".
std::string labels(std::size_t count, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out +=
            base::to_hex(base::Bytes{static_cast<std::uint8_t>(len)}) + std::string(len * 2, '6') /* 'f' */;
    return out;
}

TEST(ParseQuestion, Table) {
    struct Case {
        std::string question;  // hex after the header
        std::optional<QuestionError> error;
        std::string name;
    };
    // 0x40 is 64, one over the label limit; 0xbf has its top bits 10, which is neither a length
    // nor a pointer; c0 starts a compression pointer. For the size rows: 3 × (1 + 63) + (1 + 62) =
    // 255 bytes is accepted, and 4 × (1 + 63) = 256 is NameTooLong.
    const Case cases[] = {
        {"07 4578414d504c45 03 636f6d 00 0001 0001", std::nullopt, "example.com"},  // upper case lowered
        {"00 001c 0001", std::nullopt, ""},                                         // the root
        {"03 61ff62 00 0001 0001", std::nullopt,
         "a\xc3\xbf"
         "b"},  // 0xFF as U+00FF
        {"03 612d5f 00 0001 0001", std::nullopt, "a-_"},
        {"", QuestionError::Truncated, ""},
        {"03 6162", QuestionError::Truncated, ""},
        {"03 616263", QuestionError::Truncated, ""},
        {"03 616263 00 0001 00", QuestionError::Truncated, ""},
        {"c0 0c 0001 0001", QuestionError::CompressionPointer, ""},
        {"40 " + std::string(128, '6'), QuestionError::LabelTooLong, ""},
        {"bf 00", QuestionError::LabelTooLong, ""},
        // exactly 255 bytes of labels and length bytes, then 256
        {labels(3, 63) + labels(1, 62) + "00 0001 0001", std::nullopt,
         std::string(63, 'f') + "." + std::string(63, 'f') + "." + std::string(63, 'f') + "." +
             std::string(62, 'f')},
        {labels(4, 63) + "00 0001 0001", QuestionError::NameTooLong, ""},
    };
    for (const Case& c : cases) {
        auto q = parse_question(query_with(c.question));
        if (c.error) {
            ASSERT_FALSE(q) << c.question;
            EXPECT_EQ(q.error(), *c.error) << c.question;
            continue;
        }
        ASSERT_TRUE(q) << c.question;
        EXPECT_EQ(q->name, c.name) << c.question;
        // The name always begins right after the 12-byte header.
        EXPECT_EQ(q->name_start, 12u);
        // Every accepted row ends with QTYPE and QCLASS right after the name.
        EXPECT_EQ(q->name_end, 12 + hex(c.question).size() - 4) << c.question;
    }
}

TEST(ParseQuestion, FieldsAndQdcountIgnored) {
    // QDCOUNT is 0, yet the question is still read. name_end 15 is 12 plus "01 61 00", so it lies
    // past the terminating zero. QCLASS 255 is kept, and the trailing 0102 is ignored.
    auto q = parse_question(hex("1234 0100 0000 0000 0000 0000 01 61 00 001c 00ff 0102"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "a");
    EXPECT_EQ(q->name_end, 15u);
    EXPECT_EQ(q->qtype, 28);
    EXPECT_EQ(q->qclass, 255);
}

TEST(Responses, EmptyResponseFlags) {
    auto rd = query_with("01 61 00 0001 0001", true);
    auto q = parse_question(rd).value();
    // 8183: QR and RD set (RD copied from the request), RA set, RCODE 3 in the low bits. Without
    // RD in the request the flags are 8082, with RCODE 2.
    EXPECT_EQ(empty_response(rd, q, 3), hex("abcd 8183 0001 0000 0000 0000 01 61 00 0001 0001"));
    auto no_rd = query_with("01 61 00 0001 0001", false);
    EXPECT_EQ(empty_response(no_rd, q, 2), hex("abcd 8082 0001 0000 0000 0000 01 61 00 0001 0001"));
}

TEST(Responses, AnswerResponseRecords) {
    // Trailing bytes of the request (an OPT record, say) are not copied.
    auto req =
        hex("abcd 0100 0001 0000 0000 0001 07 6578616d706c65 03 636f6d 00 0001 0001 0000291000000000000000");
    auto q = parse_question(req).value();
    base::IpAddr v4[] = {*base::parse_ip("198.18.0.2"), *base::parse_ip("198.18.0.3")};
    // ANCOUNT is the number of addresses, and the request's ARCOUNT of 1 becomes 0. Each record
    // points to offset 12 and has TTL 30 = 0x1e.
    EXPECT_EQ(answer_response(req, q, v4, 30),
              hex("abcd 8180 0001 0002 0000 0000 07 6578616d706c65 03 636f6d 00 0001 0001"
                  "c00c 0001 0001 0000001e 0004 c6120002"
                  "c00c 0001 0001 0000001e 0004 c6120003"));
    base::IpAddr v6[] = {*base::parse_ip("2001:db8::1")};
    // An IPv6 address becomes an AAAA record (TYPE 001c, RDLENGTH 16), even though the question
    // asked for A: the record type follows the address family.
    EXPECT_EQ(answer_response(req, q, v6, 60),
              hex("abcd 8180 0001 0001 0000 0000 07 6578616d706c65 03 636f6d 00 0001 0001"
                  "c00c 001c 0001 0000003c 0010 20010db8000000000000000000000001"));
    // No addresses gives the same bytes as an empty NOERROR response.
    EXPECT_EQ(answer_response(req, q, {}, 30), empty_response(req, q, 0));
}

TEST(EncodeQuery, LabelsAndLimits) {
    // The ID fills the first two bytes and RD is set in the flags.
    EXPECT_EQ(encode_query(0x0102, "www.example.com", kTypeA).value(),
              hex("0102 0100 0001 0000 0000 0000 03 777777 07 6578616d706c65 03 636f6d 00 0001 0001"));
    // Empty pieces from leading, trailing and doubled dots are skipped.
    EXPECT_EQ(encode_query(7, ".a..b.", kTypeAaaa).value(),
              hex("0007 0100 0001 0000 0000 0000 01 61 01 62 00 001c 0001"));
    EXPECT_TRUE(encode_query(7, std::string(63, 'a'), kTypeA));
    EXPECT_EQ(encode_query(7, std::string(64, 'a'), kTypeA).error().kind(), DnsError::Kind::InvalidName);
    // Four 63-byte labels plus their length bytes come to 256 bytes, over the 255-byte limit; this
    // is reported as the same InvalidName kind.
    std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                            "." + std::string(63, 'd');
    EXPECT_EQ(encode_query(7, long_name, kTypeA).error().display(), "invalid DNS label");
}

// Each message is checked against ID 0xbeef and the given qtype.
TEST(ParseAnswers, Table) {
    const std::string head = "beef 8180 0001 ";
    const std::string question = "0000 0000 07 6578616d706c65 03 636f6d 00 0001 0001 ";
    // The CNAME's RDATA spells "www" and then points to example.com at offset 12.
    const std::string cname = "c00c 0005 0001 0000003c 0006 03777777c00c ";
    const std::string a1 = "c00c 0001 0001 0000003c 0004 c0000201 ";
    const std::string a2 =
        "03777777c00c 0001 0001 0000003c 0004 c0000202 ";  // owner written out, then a pointer
    const std::string aaaa = "c00c 001c 0001 0000003c 0010 20010db8000000000000000000000001 ";
    // An A record with RDLENGTH 5 is skipped, not rejected, as the second row shows.
    const std::string a_wrong_length = "c00c 0001 0001 0000003c 0005 c000020100 ";
    struct Case {
        std::string message;
        std::uint16_t qtype;
        std::vector<std::string> addresses;  // empty and `ok` false: rejected
        bool ok;
    };
    const Case cases[] = {
        {head + "0003" + question + cname + a1 + a2, kTypeA, {"192.0.2.1", "192.0.2.2"}, true},
        {head + "0003" + question + aaaa + a_wrong_length + a1, kTypeA, {"192.0.2.1"}, true},
        {head + "0002" + question + a1 + aaaa, kTypeAaaa, {"2001:db8::1"}, true},
        {head + "0000" + question, kTypeA, {}, true},
        {"beef 8183 0001 0000 0000 0000", kTypeA, {}, true},  // NXDOMAIN: ANCOUNT 0, question not even read
        {head + "0001" + question + cname, kTypeA, {}, true},
        // the third record cut short rejects the first two as well
        {head + "0003" + question + a1 + a1 + "c00c 0001 0001 0000003c 0004 c000", kTypeA, {}, false},
        {head + "0002" + question + a1, kTypeA, {}, false},                 // ANCOUNT larger than the records
        {"beef 8180 0001 0001 0000", kTypeA, {}, false},                    // shorter than a header
        {"beee 8180 0001 0001 0000 0000", kTypeA, {}, false},               // another ID
        {"beef 0180 0001 0001 0000 0000 00 0001 0001", kTypeA, {}, false},  // QR clear
        {head + "0001" + "0000 0000 c00c 0001 0001" + a1, kTypeA, {}, false},  // pointer in the question
        {head + "0001" + question + "41 0001 0001 0000003c 0004 c0000201",
         kTypeA,
         {},
         false},                                               // bad owner label
        {head + "0001" + question + "c0", kTypeA, {}, false},  // pointer cut short
    };
    for (const Case& c : cases) {
        auto r = parse_answer_addresses(hex(c.message), 0xbeef, c.qtype);
        ASSERT_EQ(r.has_value(), c.ok) << c.message;
        if (!r) {
            // Every kind of rejection is reported as InvalidData.
            EXPECT_EQ(r.error().kind(), DnsError::Kind::InvalidData);
            continue;
        }
        std::vector<std::string> got;
        for (const auto& ip : *r) got.push_back(ip.to_string());
        EXPECT_EQ(got, c.addresses) << c.message;
    }
}

}  // namespace
}  // namespace zelp::dns
