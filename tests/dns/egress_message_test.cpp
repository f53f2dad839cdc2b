// The egress resolver's query and the reading of its response, with each error text.

#include "dns/egress_message.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "support/hex_fixture.hpp"

namespace zelp::dns {
namespace {

using testing_support::hex;

// The expected bytes show ID 0xBEEF first, then flags 0x0100, one question, the labels "a" and
// "bc" with a single terminating zero byte, and type 1, class 1. A name ending in two dots is
// still encoded.
TEST(EgressMessage, Query) {
    EXPECT_EQ(*encode_egress_query(0xBEEF, "a.bc.."),
              hex("beef 0100 0001 0000 0000 0000 01 61 02 6263 00 0001 0001"));
    const std::string long_label(64, 'x');
    for (const std::string& name : std::vector<std::string>{"", ".", "a..b", ".a", long_label + ".test"}) {
        ASSERT_FALSE(encode_egress_query(1, name)) << name;
        // Every rejected name, empty ones included, yields the same error text.
        EXPECT_EQ(encode_egress_query(1, name).error().display(), "invalid DNS label") << name;
    }
    EXPECT_TRUE(encode_egress_query(1, std::string(63, 'x') + ".test"));
}

TEST(EgressMessage, Response) {
    const std::string header = "1234 8180 0001";  // ID 0x1234, QR, RD, RA; QDCOUNT 1
    const std::string question = "01 61 00 0001 0001";
    const std::string a1 = "c00c 0001 0001 0000001e 0004 c6336407";  // 198.51.100.7
    const std::string a2 = "c00c 0001 0001 0000001e 0004 c6336408";
    // addresses is only compared when error is null; an error case leaves it empty.
    struct Case {
        std::string response;
        std::vector<const char*> addresses;  // when no error
        const char* error = nullptr;
    };
    // Worked cases: "1234 8180 0001 0000 00" is 11 bytes, one short of a 12-byte header, so it is
    // short. ID 0x1235 differs from the expected 0x1234, and flags 0x0180 lack the top (response)
    // bit; both count as mismatched. Length byte 0x40 is read as an invalid label. A declared
    // ANCOUNT of 2 with only one record makes the reader look for a second owner name past the
    // end, which fails the whole parse.
    const Case cases[] = {
        {header + " 0002 0000 0000" + question + a1 + a2, {"198.51.100.7", "198.51.100.8"}},
        // A CNAME, an A of another class and an AAAA are skipped; RCODE is not looked at.
        {"1234 8183 0001 0004 0000 0000" + question + "c00c 0005 0001 0000001e 0004 01 62 c0 0c" +
             "c00c 0001 0003 0000001e 0004 0a000001" + "c00c 001c 0001 0000001e 0010 " +
             std::string(32, '0') + a2,
         {"198.51.100.8"}},
        {header + " 0000 0000 0000" + question, {}},
        // Two questions; an uncompressed owner name.
        {"1234 8180 0002 0001 0000 0000" + question + question + "01 61 00 0001 0001 0000001e 0004 c6336407",
         {"198.51.100.7"}},
        {"1234 8180 0001 0000 00", {}, "short DNS response"},
        {"1235 8180 0001 0000 0000 0000" + question, {}, "mismatched DNS response"},
        {"1234 0180 0001 0000 0000 0000" + question, {}, "mismatched DNS response"},
        {header + " 0000 0000 0000 01", {}, "truncated DNS name"},
        {header + " 0000 0000 0000 05 6162", {}, "truncated DNS name"},
        {header + " 0000 0000 0000 c0", {}, "truncated DNS pointer"},
        {header + " 0000 0000 0000 40 00 0001 0001", {}, "invalid DNS label"},
        {header + " 0000 0000 0000 01 61 00 0001 00", {}, "truncated DNS question"},
        {header + " 0001 0000 0000" + question + "c00c 0001 0001 0000001e 00", {}, "truncated DNS answer"},
        {header + " 0001 0000 0000" + question + "c00c 0001 0001 0000001e 0004 c63364",
         {},
         "truncated DNS rdata"},
        // One bad record rejects the good ones before it.
        {header + " 0002 0000 0000" + question + a1, {}, "truncated DNS name"},
    };
    // Every case is parsed against the expected ID 0x1234, so the ID in the bytes decides the
    // mismatch cases.
    for (const Case& c : cases) {
        auto bytes = hex(c.response);
        auto parsed = parse_egress_response(bytes, 0x1234);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.response;
            EXPECT_EQ(parsed.error().display(), c.error) << c.response;
        } else {
            // The streamed message is only evaluated when the assertion fails, so calling error()
            // here reaches the failure text.
            ASSERT_TRUE(parsed) << c.response << ": " << parsed.error().display();
            std::vector<std::string> got;
            // Addresses are compared as text in the order the answers appear, which also checks
            // that skipped records leave no gap.
            for (const auto& a : *parsed) got.push_back(a.to_string());
            EXPECT_EQ(got, std::vector<std::string>(c.addresses.begin(), c.addresses.end())) << c.response;
        }
    }
}

}  // namespace
}  // namespace zelp::dns
