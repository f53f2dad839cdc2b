/*
 * Checks the cloak layer's byte formats and error texts without a network: UUID text parsing, the
 * 26-byte authentication record and its XOR mask, the server's verdict on a received record, and
 * the 4-byte cloak record header with its size limit. The verify cases build a record with
 * encode_auth_record and then damage one field, so each verdict traces back to a single byte or
 * length. Error expectations use the debug and display strings, which keep field values such as
 * declared and available padding visible.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "cloak/auth_check.hpp"
#include "cloak/auth_record.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/transport_error.hpp"
#include "crypto/uuid.hpp"

namespace zelp::cloak {
namespace {

TEST(Uuid, ParseTable) {
    struct Case {
        const char* text;
        const char* hex;  // nullptr: refused
    };
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899aabbccddeeff"},
        {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff"},
        {"-0-0112233445566778899aabbccddeef-f-", "00112233445566778899aabbccddeeff"},  // hyphens anywhere
        {"00112233445566778899aabbccddeef", nullptr},                                  // 31 digits
        {"00112233445566778899aabbccddeeff0", nullptr},                                // 33 digits
        {"00112233445566778899aabbccddeefg", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto u = crypto::parse_uuid(c.text);
        if (c.hex == nullptr) {
            ASSERT_FALSE(u) << c.text;
            // Every refusal, whether from length, a bad digit or empty input, produces this same
            // message.
            EXPECT_EQ(u.error(), "invalid UUID: expected 32 hex chars (with or without hyphens)");
        } else {
            ASSERT_TRUE(u) << c.text;
            EXPECT_EQ(base::to_hex(*u), c.hex);
        }
    }
}

TEST(AuthCheck, ServerVerdicts) {
    auto known = crypto::parse_uuid("00112233-4455-6677-8899-aabbccddeeff").value();
    auto stranger = crypto::parse_uuid("ffffffff-4455-6677-8899-aabbccddeeff").value();
    const std::vector<crypto::Uuid> uuids = {stranger, known};
    // now is fixed rather than read from the clock, so the skew cases land exactly on the window
    // edges.
    constexpr std::uint64_t now = 1'800'000'000;
    auto record = [](const crypto::Uuid& u, std::uint64_t ts) {
        auto r = encode_auth_record(u, ts);
        return base::Bytes(r.begin(), r.end());
    };
    base::Bytes padded = record(known, now);
    // Byte 25 is the padding-length field; 3 declares three padding bytes after the 26-byte
    // record, so 29 bytes are needed in all.
    padded[25] = 3;
    base::Bytes bad_version = record(known, now);
    // Byte 0 is the version; only 1 is accepted.
    bad_version[0] = 2;
    struct Case {
        const char* name;
        base::Bytes bytes;
        const char* verdict;  // debug form, or "ok <length>"
    };
    // The skew window is inclusive: 120 seconds either way passes while 121 late fails, and the
    // reported length counts record plus padding.
    const std::vector<Case> cases = {
        {"exact", record(known, now), "ok 26"},
        {"followed by frames",
         [&] {
             auto b = record(known, now);
             // Bytes after the record are left for the caller; the reported length stays 26.
             b.push_back(9);
             return b;
         }(),
         "ok 26"},
        {"skew 120 late", record(known, now - 120), "ok 26"},
        {"skew 120 early", record(known, now + 120), "ok 26"},
        {"padding present",
         [&] {
             auto b = padded;
             b.resize(29);
             return b;
         }(),
         "ok 29"},
        {"empty", {}, "EmptyRecord"},
        {"25 bytes",
         [&] {
             auto b = record(known, now);
             b.pop_back();
             return b;
         }(),
         "InvalidUuid(MalformedRecord(TooShort))"},
        {"version 2", bad_version, "InvalidUuid(MalformedRecord(UnknownVersion))"},
        {"padding missing",
         [&] {
             auto b = padded;
             // With 27 bytes only one of the three declared padding bytes is present, which the
             // error reports as declared 3, available 1.
             b.resize(27);
             return b;
         }(),
         "InvalidUuid(MalformedRecord(TruncatedPadding { declared: 3, available: 1 }))"},
        {"unknown", record(crypto::Uuid{}, now), "InvalidUuid(UnknownUuid)"},
        {"old clock", record(known, now - 121),
         "InvalidUuid(TimestampOutOfWindow { record_ts: 1799999879, server_ts: 1800000000, max_skew: 120 })"},
    };
    for (const Case& c : cases) {
        auto v = verify_auth_record(c.bytes, uuids, now, 120);
        // Success is reduced to ok and the consumed length, failure to its debug form, so one
        // string comparison covers both.
        std::string got = v ? "ok " + std::to_string(v->length) : v.error().debug_string();
        EXPECT_EQ(got, c.verdict) << c.name;
        if (v) {
            // The stranger is first in the list, so a success must still name the known UUID it
            // actually matched.
            EXPECT_EQ(v->uuid, known) << c.name;
        }
    }
}

TEST(AuthRecord, LayoutAndMask) {
    auto uuid = crypto::parse_uuid("00112233-4455-6677-8899-aabbccddeeff").value();
    // The timestamp follows the UUID least significant byte first, so 0x0102030405060708 appears
    // as 0807060504030201.
    AuthRecordBytes r = encode_auth_record(uuid, 0x0102030405060708ull);
    EXPECT_EQ(base::to_hex(r),
              "01"
              "00112233445566778899aabbccddeeff"
              "0807060504030201"
              "00");
    std::array<std::uint8_t, 32> mask;
    // The mask is 32 bytes against a 26-byte record; only the first r.size() bytes are compared.
    for (std::size_t i = 0; i < 32; ++i) mask[i] = static_cast<std::uint8_t>(0xa0 + i);
    AuthRecordBytes masked = r;
    apply_auth_mask(masked, mask);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(masked[i], r[i] ^ mask[i]);
    // Applying the same XOR mask a second time restores the record exactly.
    apply_auth_mask(masked, mask);
    EXPECT_EQ(masked, r);
}

TEST(CloakRecord, FramingLimits) {
    base::Bytes out;
    // 65535 is the largest frame: the header holds frame length ffff and padding length 0000, so
    // the output is 4 + 65535 = 65539 bytes.
    ASSERT_TRUE(encode_cloak_record(base::Bytes(65535, 0x11), out));
    EXPECT_EQ(base::to_hex(base::ByteView(out).subspan(0, 4)), "ffff0000");
    EXPECT_EQ(out.size(), 65539u);

    base::Bytes untouched;
    auto too_big = encode_cloak_record(base::Bytes(65536, 0x11), untouched);
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(untouched.empty());  // nothing is written
    EXPECT_EQ(TransportError::record(too_big.error()).display(),
              "record framing: ZELP frame too large for cloak record: 65536 bytes");

    std::array<std::uint8_t, 4> h{0xe8, 0xfd, 0xe8, 0x03};  // F = 65,000, P = 1,000
    auto parsed = parse_cloak_header(h);
    ASSERT_FALSE(parsed);
    // The error reports the sum 65000 + 1000 = 66000, so the limit applies to frame and padding
    // together.
    EXPECT_EQ(parsed.error().size, 66000u);
    std::array<std::uint8_t, 4> ok{0x03, 0x00, 0x05, 0x00};
    // Frame length 3 and padding length 5, both read little-endian.
    EXPECT_EQ(parse_cloak_header(ok)->padding_length, 5u);
}

TEST(TransportError, Texts) {
    EXPECT_EQ(TransportError::io("x").display(), "transport I/O: x");
    EXPECT_EQ(TransportError::tls("y").display(), "TLS: y");
    EXPECT_EQ(TransportError::not_zelp().display(), "not an ZELP connection");
    EXPECT_EQ(TransportError::timeout().display(), "auth deadline exceeded");
    EXPECT_EQ(TransportError::auth_failed("UnknownUuid").display(), "Lorvane auth: UnknownUuid");
    // Frame 3, pad 4 and actual 9 are the last three fields and all appear in the text.
    RecordError mismatch{RecordError::Kind::LengthMismatch, 0, 3, 4, 9};
    EXPECT_EQ(mismatch.display(), "cloak record length mismatch: frame=3 pad=4 actual=9");
    EXPECT_EQ((RecordError{RecordError::Kind::TooShort, 2}).display(), "cloak record too short: 2 bytes");
}

}  // namespace
}  // namespace zelp::cloak
