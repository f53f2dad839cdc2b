// The DNS wire reader on its own: names under both rule sets (pointers, label bytes, the length limit),
// and whole messages read field by field, with each error.

#include "dns/wire_reader.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/hex.hpp"
#include "support/hex_fixture.hpp"

namespace zelp::dns {
namespace {

using testing_support::hex;

std::string labels(std::size_t count, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += base::to_hex(base::Bytes{static_cast<std::uint8_t>(len)}) + std::string(len * 2, '6');
    return out;
}

TEST(WireReaderName, Table) {
    struct Case {
        std::string bytes;  // a name at offset 0, then whatever follows it
        NameRules rules;
        std::optional<WireError> error;
        std::string text;  // when read
        std::size_t end;   // offset after the name, when read
    };
    const std::string max_name = labels(3, 63) + labels(1, 62);  // 255 bytes before the zero byte
    const std::string f63(63, 'f');
    const Case cases[] = {
        {"03 777777 02 4343 00 ffff", kPlainName, std::nullopt, "www.cc", 8},
        {"00", kPlainName, std::nullopt, "", 1},
        {"01 80 00", kAnyName, std::nullopt, "\xc2\x80", 3},
        // A pointer ends the name without being followed: one to itself, one to its own first byte
        // after a label, and one far past the end are all just two bytes.
        {"c0 00", kAnyName, std::nullopt, "", 2},
        {"01 61 c0 00", kAnyName, std::nullopt, "a", 4},
        {"ff ff", kAnyName, std::nullopt, "", 2},
        {"01 61 c0 00", kPlainName, WireError::CompressionPointer, "", 0},
        {"c0", kPlainName, WireError::CompressionPointer, "", 0},
        {"c0", kAnyName, WireError::TruncatedPointer, "", 0},
        {"01 61 c0", kAnyName, WireError::TruncatedPointer, "", 0},
        {"40 00", kAnyName, WireError::BadLabel, "", 0},
        {"80 00", kPlainName, WireError::BadLabel, "", 0},
        {"bf 00", kAnyName, WireError::BadLabel, "", 0},
        {"", kAnyName, WireError::TruncatedName, "", 0},
        {"03 6161", kAnyName, WireError::TruncatedName, "", 0},
        {"03 616161", kPlainName, WireError::TruncatedName, "", 0},  // no zero byte
        {max_name + "00", kPlainName, std::nullopt, f63 + "." + f63 + "." + f63 + "." + std::string(62, 'f'),
         256},
        {max_name + "01 66 00", kPlainName, WireError::NameTooLong, "", 0},
        {max_name + "01 66 00", kAnyName, std::nullopt,
         f63 + "." + f63 + "." + f63 + "." + std::string(62, 'f') + ".f", 258},
    };
    for (const Case& c : cases) {
        base::Bytes bytes = hex(c.bytes);
        WireReader r(bytes);
        std::string text;
        auto n = r.name(c.rules, &text);
        if (c.error) {
            ASSERT_FALSE(n) << c.bytes;
            EXPECT_EQ(n.error(), *c.error) << c.bytes;
            continue;
        }
        ASSERT_TRUE(n) << c.bytes;
        EXPECT_EQ(text, c.text) << c.bytes;
        EXPECT_EQ(r.offset(), c.end) << c.bytes;
    }
}

TEST(WireReaderMessage, FieldsInOrder) {
    // Header, a question, then a record owned by a pointer into the question and a record whose owner
    // points at itself; trailing bytes after the last record are left unread.
    base::Bytes m =
        hex("abcd 8180 0001 0002 0003 0004"
            "01 61 00 001c 0001"
            "c00c 0001 0001 0000012c 0004 c0000201"
            "c023 0010 0003 ffffffff 0000"
            "ee");
    WireReader r(m);
    auto h = r.header();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->id, 0xabcd);
    EXPECT_EQ(h->flags, 0x8180);
    EXPECT_TRUE(h->is_response());
    EXPECT_EQ(h->qdcount, 1);
    EXPECT_EQ(h->ancount, 2);
    EXPECT_EQ(h->nscount, 3);
    EXPECT_EQ(h->arcount, 4);

    std::string name;
    auto q = r.question(kPlainName, &name);
    ASSERT_TRUE(q);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(q->name_start, 12u);
    EXPECT_EQ(q->name_end, 15u);
    EXPECT_EQ(q->qtype, 28);
    EXPECT_EQ(q->qclass, 1);

    auto a = r.record();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, 1);
    EXPECT_EQ(a->klass, 1);
    EXPECT_EQ(a->ttl, 300u);
    EXPECT_EQ(base::Bytes(a->rdata.begin(), a->rdata.end()), hex("c0000201"));

    ASSERT_EQ(r.offset(), 0x23u);
    auto looped = r.record();
    ASSERT_TRUE(looped);
    EXPECT_EQ(looped->type, 16);
    EXPECT_EQ(looped->klass, 3);
    EXPECT_EQ(looped->ttl, 0xffffffffu);
    EXPECT_TRUE(looped->rdata.empty());
    EXPECT_EQ(r.offset(), m.size() - 1);
}

TEST(WireReaderMessage, Errors) {
    const std::string header = "abcd 8180 0001 0001 0000 0000 ";
    const std::string question = "01 61 00 0001 0001 ";
    struct Case {
        std::string message;
        WireError error;
    };
    const Case cases[] = {
        {"abcd 8180 0001 0001 0000 00", WireError::ShortHeader},
        {header, WireError::TruncatedName},
        {header + "01 61 00 0001 00", WireError::TruncatedQuestion},
        {header + "01 61 c0", WireError::CompressionPointer},  // questions read under kPlainName here
        {header + question, WireError::TruncatedName},
        {header + question + "c00c 0001 0001 00000000 00", WireError::TruncatedRecord},
        {header + question + "c00c 0001 0001 00000000 0004 c00002", WireError::TruncatedRdata},
        {header + question + "c00c 0001 0001 00000000 ffff", WireError::TruncatedRdata},
        {header + question + "7f 00", WireError::BadLabel},
    };
    for (const Case& c : cases) {
        base::Bytes m = hex(c.message);
        WireReader r(m);
        auto failed = [&]() -> std::optional<WireError> {
            auto h = r.header();
            if (!h) return h.error();
            for (int i = 0; i < h->qdcount; ++i) {
                if (auto q = r.question(kPlainName); !q) return q.error();
            }
            for (int i = 0; i < h->ancount; ++i) {
                if (auto rec = r.record(); !rec) return rec.error();
            }
            return std::nullopt;
        }();
        ASSERT_TRUE(failed) << c.message;
        EXPECT_EQ(*failed, c.error) << c.message;
    }
}

}  // namespace
}  // namespace zelp::dns
