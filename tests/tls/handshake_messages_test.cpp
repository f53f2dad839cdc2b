// The handshake core on crafted bytes: the ClientHello profile, every ServerHello and
// HelloRetryRequest rule, and known-answer vectors for HKDF and the key schedule.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/hex.hpp"
#include "crypto/digest.hpp"
#include "support/hex_fixture.hpp"
#include "tls/client_handshake.hpp"
#include "tls/client_hello.hpp"
#include "tls/key_schedule.hpp"

namespace zelp::tls {
namespace {

using testing_support::hex;

// Extensions of a ClientHello record, in order: (type, body).
std::vector<std::pair<std::uint16_t, base::Bytes>> extensions_of(const base::Bytes& record,
                                                                 base::Bytes* session_id,
                                                                 std::vector<std::uint16_t>* suites) {
    // Skips the 5-byte record header and the 4-byte handshake header, so the reader starts at the
    // ClientHello's legacy_version.
    base::ByteReader in(base::ByteView(record).subspan(5 + 4));
    // Skips the 2-byte legacy_version.
    in.u16();
    // Skips the 32-byte client random.
    in.take(32);
    // The session id has a one-byte length prefix.
    auto sid = in.take(*in.u8());
    if (session_id) session_id->assign(sid->begin(), sid->end());
    // The suite list length is in bytes and each suite takes two, so 32 bytes means 16 suites.
    std::size_t suites_len = *in.u16();
    for (std::size_t i = 0; i < suites_len / 2; ++i) {
        auto s = in.u16();
        if (suites) suites->push_back(*s);
    }
    // Compression methods: a one-byte count of 1, then method 0.
    EXPECT_EQ(base::to_hex(*in.take(2)), "0100");  // compression: null only
    std::vector<std::pair<std::uint16_t, base::Bytes>> out;
    // The extension block has a u16 length, and each entry in it is a u16 type followed by a
    // u16-length body.
    base::ByteReader ext(*in.take(*in.u16()));
    while (!ext.empty()) {
        std::uint16_t type = *ext.u16();
        auto body = ext.take(*ext.u16());
        out.emplace_back(type, base::Bytes(body->begin(), body->end()));
    }
    // Nothing may follow the extension block inside the record.
    EXPECT_TRUE(in.empty());
    return out;
}

HandshakeConfig config(bool reality = false) {
    HandshakeConfig c;
    c.server_name = "www.example.com";
    // In reality mode the ClientHello's session id is all zeros, as the end of LayoutAndBodies
    // checks.
    c.reality = reality;
    c.exporter_label = "EXPORTER-test";
    return c;
}

TEST(ClientHelloProfile, LayoutAndBodies) {
    ClientHandshake h(config());
    base::Bytes record = h.start();
    // Content type 0x16 (handshake) and legacy record version 0x0301.
    EXPECT_EQ(base::Bytes(record.begin(), record.begin() + 3), hex("160301"));
    EXPECT_EQ(record[5], 0x01);
    // The big-endian record length must cover exactly the bytes after the 5-byte header.
    EXPECT_EQ(static_cast<std::size_t>(record[3] << 8 | record[4]), record.size() - 5);
    base::Bytes sid;
    std::vector<std::uint16_t> suites;
    auto exts = extensions_of(record, &sid, &suites);
    EXPECT_EQ(sid.size(), 32u);
    // Standard mode draws the 32 bytes at random, so an all-zero id would be a near-impossible
    // coincidence.
    EXPECT_NE(sid, base::Bytes(32, 0));  // standard mode: random
    // The exact order is checked, so any reordering of the suite list fails this test.
    EXPECT_EQ(suites,
              (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                                          0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035, 0x00FF}));
    std::vector<std::uint16_t> order;
    for (const auto& [type, body] : exts) order.push_back(type);
    EXPECT_EQ(order,
              (std::vector<std::uint16_t>{0x0000, 0x0017, 0xFF01, 0x000A, 0x000B, 0x0023, 0x0010, 0x0005,
                                          0x000D, 0x0012, 0x0033, 0x002D, 0x002B, 0x001B, 0x4469, 0x0015}));
    // Dereferences the find result without an end check, so it relies on the type being present,
    // which the order check above establishes.
    auto body = [&](std::uint16_t type) {
        return std::find_if(exts.begin(), exts.end(), [&](const auto& e) { return e.first == type; })->second;
    };
    // List length 0x0012 = 18 = 1 name-type byte + 2 length bytes + the 15-byte host name.
    EXPECT_EQ(base::to_hex(body(0x0000)), "001200000f7777772e6578616d706c652e636f6d");
    EXPECT_EQ(body(0x0017), base::Bytes{});
    EXPECT_EQ(body(0xFF01), hex("00"));
    // A 6-byte list of three 2-byte groups.
    EXPECT_EQ(body(0x000A), hex("0006 001d 0017 0018"));
    EXPECT_EQ(body(0x000B), hex("0100"));
    EXPECT_EQ(body(0x0023), base::Bytes{});
    // List length 12 = (1 + 2 for "h2") + (1 + 8 for "http/1.1").
    EXPECT_EQ(body(0x0010), hex("000c 02 6832 08 687474702f312e31"));
    EXPECT_EQ(body(0x0005), hex("0100000000"));
    // Length 0x14 = 20 bytes, which is ten 2-byte signature schemes.
    EXPECT_EQ(body(0x000D), hex("0014 0403 0804 0401 0503 0805 0501 0806 0601 0201 0203"));
    EXPECT_EQ(body(0x0012), base::Bytes{});
    base::Bytes ks = body(0x0033);
    // Share list of 0x24 = 36 bytes = 2 group + 2 length + a 32-byte key for group 0x001d.
    EXPECT_EQ(base::Bytes(ks.begin(), ks.begin() + 6), hex("0024 001d 0020"));
    // The key bytes on the wire must be exactly the public key that the handshake reports.
    EXPECT_EQ(base::Bytes(ks.begin() + 6, ks.end()),
              base::Bytes(h.client_public_key().begin(), h.client_public_key().end()));
    EXPECT_EQ(body(0x002D), hex("0101"));
    // A one-byte list length of 2, then the single version 0x0304.
    EXPECT_EQ(body(0x002B), hex("020304"));
    EXPECT_EQ(body(0x001B), hex("0400020001"));
    EXPECT_EQ(body(0x4469), hex("00026832"));
    EXPECT_EQ(body(0x0015), hex("00"));

    ClientHandshake r(config(true));
    base::Bytes reality_sid;
    extensions_of(r.start(), &reality_sid, nullptr);
    // Reality mode sends 32 zero bytes in place of the random session id.
    EXPECT_EQ(reality_sid, base::Bytes(32, 0));
}

// A ServerHello body (without record header): random, session id, suite, extensions.
base::Bytes server_hello(const std::string& random_hex, const base::Bytes& sid, std::uint16_t suite,
                         const base::Bytes& extensions) {
    // The legacy version is always 0x0303 here.
    base::Bytes body = hex("0303");
    base::Bytes random = hex(random_hex);
    body.insert(body.end(), random.begin(), random.end());
    // The length is a single byte, so callers keep sid below 256 bytes.
    body.push_back(static_cast<std::uint8_t>(sid.size()));
    body.insert(body.end(), sid.begin(), sid.end());
    body.push_back(static_cast<std::uint8_t>(suite >> 8));
    body.push_back(static_cast<std::uint8_t>(suite));
    // Compression method 0. compressed() later patches this byte.
    body.push_back(0);
    body.push_back(static_cast<std::uint8_t>(extensions.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
    // Handshake type 2 with a 3-byte length whose top byte is fixed at zero, so bodies must stay
    // under 65536 bytes.
    base::Bytes msg{2, 0, static_cast<std::uint8_t>(body.size() >> 8),
                    static_cast<std::uint8_t>(body.size())};
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

// 64 hex digits give 32 bytes of 0x11, an ordinary random that is not treated as a retry.
const std::string kRandom(64, '1');
// ServerHellos built with this random get the HelloRetryRequest rules, as the HRR cases in the
// table show.
const std::string kHrrRandom = "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";
// A supported_versions extension with a 2-byte body that picks 0x0304.
const base::Bytes kVersions = hex("002b 0002 0304");
base::Bytes key_share(const std::string& body_hex) {
    base::Bytes b = hex(body_hex);
    // Adds the key_share type 0x0033 and a u16 length in front of the given body.
    base::Bytes e{0x00, 0x33, static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
    e.insert(e.end(), b.begin(), b.end());
    return e;
}
base::Bytes cat(base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Group 0x001d, length 0x20 = 32, then 62 zero digits and "09", which gives 32 bytes.
const base::Bytes kGoodShare = key_share("001d 0020 " + std::string(62, '0') + "09");  // the base point

// The same message with compression method 1.
base::Bytes compressed(base::Bytes server_hello_message) {
    // Index 38 = 4 handshake header + 2 version + 32 random is the session id length.
    std::size_t sid_len = server_hello_message[4 + 34];
    // The compression byte follows the length byte, the id and the 2-byte suite. With a 32-byte id
    // that is 4+35+32+2 = 73.
    server_hello_message[4 + 35 + sid_len + 2] = 1;
    return server_hello_message;
}

std::string outcome(ClientHandshake& h, std::uint8_t type, base::Bytes body) {
    // Wraps the body in a record header with legacy version 0x0303, so a test can give any content
    // type.
    base::Bytes header{type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8),
                       static_cast<std::uint8_t>(body.size())};
    auto step = h.handle_record(std::span<const std::uint8_t, 5>(header.data(), 5), body);
    // Turns success into "<ok>" so that success and every error can be compared as strings in one
    // table.
    return step ? "<ok>" : step.error().display();
}

TEST(ServerHelloRules, Table) {
    const base::Bytes sid32(32, 7);
    struct Case {
        const char* what;
        std::uint8_t type;
        base::Bytes body;
        std::string result;
        // Most cases use standard mode. Only the reality cases set this.
        bool reality = false;
    };
    const std::string p = "ServerHello parse: ";
    // The hand-built bodies step through the parser's bounds checks one at a time: length 0x22
    // ends right after the random; 0x24 declares a 32-byte id with one byte present; then a lone
    // suite byte; then a ServerHello that ends before its extensions length; then an extensions
    // length of 0x00ff with one byte present. A one-byte alert is reported as 255/255.
    const Case cases[] = {
        {"valid", 22, server_hello(kRandom, sid32, 0x1301, cat(kVersions, kGoodShare)), "<ok>"},
        {"SHA-384 suite", 22, server_hello(kRandom, sid32, 0x1302, cat(kVersions, kGoodShare)), "<ok>"},
        {"any session id in standard mode", 22,
         server_hello(kRandom, base::Bytes(3, 1), 0x1303, cat(kVersions, kGoodShare)), "<ok>"},
        {"alert", 21, hex("0228"), "TLS alert 2/40"},
        {"short alert", 21, hex("02"), "TLS alert 255/255"},
        {"application data", 23, hex("00"), p + "expected Handshake, got 23"},
        {"too short", 22, hex("020000"), p + "handshake too short"},
        {"not a ServerHello", 22, hex("01000000"), p + "expected ServerHello (2), got 1"},
        {"truncated", 22, hex("02000010 0303"), p + "ServerHello truncated"},
        {"body too short", 22, hex("02000002 0303"), p + "ServerHello body too short"},
        {"no session id", 22, cat(hex("02000022 0303"), base::Bytes(32, 1)), p + "no session_id"},
        {"session id overflow", 22, cat(cat(hex("02000024 0303"), base::Bytes(32, 1)), hex("2001")),
         p + "session_id overflow"},
        {"no cipher suite", 22, cat(cat(hex("02000024 0303"), base::Bytes(32, 1)), hex("0013")),
         p + "no cipher suite"},
        {"no extensions length", 22, cat(cat(hex("02000026 0303"), base::Bytes(32, 1)), hex("00130100")),
         p + "no extensions length"},
        {"extensions overflow", 22, cat(cat(hex("02000029 0303"), base::Bytes(32, 1)), hex("0013010000ff00")),
         p + "extensions overflow"},
        {"extension data overflow", 22, server_hello(kRandom, sid32, 0x1301, hex("002b 0005 0304")),
         p + "extension data overflow"},
        {"compression method", 22,
         compressed(server_hello(kRandom, sid32, 0x1301, cat(kVersions, kGoodShare))),
         p + "non-null compression method 1"},
        {"duplicate extension", 22,
         server_hello(kRandom, sid32, 0x1301, cat(cat(kVersions, kGoodShare), kVersions)),
         p + "duplicate extension 0x002b"},
        {"TLS 1.2 suite", 22, server_hello(kRandom, sid32, 0xC02F, cat(kVersions, kGoodShare)),
         "unsupported cipher suite 0xc02f"},
        {"no supported_versions", 22, server_hello(kRandom, sid32, 0x1301, kGoodShare),
         p + "no supported_versions extension confirming TLS 1.3"},
        {"TLS 1.2 version", 22, server_hello(kRandom, sid32, 0x1301, cat(hex("002b 0002 0303"), kGoodShare)),
         p + "no supported_versions extension confirming TLS 1.3"},
        {"no key_share", 22, server_hello(kRandom, sid32, 0x1301, kVersions), p + "no key_share"},
        {"key_share too short", 22, server_hello(kRandom, sid32, 0x1301, cat(kVersions, key_share("001d00"))),
         p + "key_share too short"},
        {"P-256 share", 22,
         server_hello(kRandom, sid32, 0x1301, cat(kVersions, key_share("0017 0041" + std::string(130, '4')))),
         "unsupported named group 0x0017"},
        {"short key", 22,
         server_hello(kRandom, sid32, 0x1301, cat(kVersions, key_share("001d 0010" + std::string(32, '4')))),
         p + "X25519 key not 32 bytes"},
        {"reality: 15-byte session id", 22,
         server_hello(kRandom, base::Bytes(15, 1), 0x1301, cat(kVersions, kGoodShare)),
         "REALITY signal missing from session_id", true},
        {"reality: 20-byte session id", 22,
         server_hello(kRandom, base::Bytes(20, 1), 0x1301, cat(kVersions, kGoodShare)),
         p + "failed to normalize ServerHello session_id for transcript", true},
        {"HRR with TLS 1.2 suite", 22,
         server_hello(kHrrRandom, sid32, 0xC02F, cat(kVersions, key_share("001d0000"))),
         p + "HelloRetryRequest cipher 0xc02f not supported"},
        {"HRR without versions", 22, server_hello(kHrrRandom, sid32, 0x1301, key_share("001d0000")),
         p + "HelloRetryRequest missing TLS 1.3 supported_versions"},
        {"HRR without key_share", 22, server_hello(kHrrRandom, sid32, 0x1301, kVersions),
         p + "HelloRetryRequest missing key_share"},
        {"HRR group only", 22, server_hello(kHrrRandom, sid32, 0x1301, cat(kVersions, key_share("001d"))),
         p + "HelloRetryRequest key_share must be 4 bytes"},
        {"HRR for P-256", 22, server_hello(kHrrRandom, sid32, 0x1301, cat(kVersions, key_share("00170000"))),
         "unsupported named group 0x0017"},
        {"HRR with a key", 22, server_hello(kHrrRandom, sid32, 0x1301, cat(kVersions, key_share("001d0001"))),
         p + "HelloRetryRequest key_share must have zero-length exchange"},
    };
    for (const Case& c : cases) {
        // A fresh handshake per case keeps state, such as an already seen retry, from carrying
        // over; start() must run before handle_record.
        ClientHandshake h(config(c.reality));
        h.start();
        EXPECT_EQ(outcome(h, c.type, c.body), c.result) << c.what;
    }
}

TEST(HelloRetryRequest, SecondHelloCarriesTheCookieBeforeKeyShare) {
    ClientHandshake h(config());
    base::Bytes first = h.start();
    base::Bytes first_sid;
    extensions_of(first, &first_sid, nullptr);
    auto first_key = h.client_public_key();

    // The retry echoes the first session id and adds a cookie extension 0x002c whose 6-byte body
    // is a 4-byte cookie with its u16 length.
    base::Bytes hrr =
        server_hello(kHrrRandom, first_sid, 0x1301,
                     cat(cat(kVersions, key_share("001d0000")), hex("002c 0006 0004 c0ffee01")));
    base::Bytes header{22, 3, 3, static_cast<std::uint8_t>(hrr.size() >> 8),
                       static_cast<std::uint8_t>(hrr.size())};
    auto step = h.handle_record(std::span<const std::uint8_t, 5>(header.data(), 5), hrr);
    // The retry must succeed, or to_send below would not exist.
    ASSERT_TRUE(step) << step.error().display();
    base::Bytes second_sid;
    auto exts = extensions_of(step->to_send, &second_sid, nullptr);
    EXPECT_EQ(second_sid, first_sid);
    // Offsets 11 to 43 skip 5 record + 4 handshake + 2 version bytes and cover the 32-byte random.
    EXPECT_EQ(base::Bytes(step->to_send.begin() + 11, step->to_send.begin() + 43),
              base::Bytes(first.begin() + 11, first.begin() + 43));  // same client random
    EXPECT_NE(h.client_public_key(), first_key);                     // a new key share
    std::vector<std::uint16_t> order;
    for (const auto& e : exts) order.push_back(e.first);
    auto cookie = std::find(order.begin(), order.end(), 0x002C);
    ASSERT_NE(cookie, order.end());
    // The cookie must come immediately before key_share in the second hello.
    EXPECT_EQ(*(cookie + 1), 0x0033);
    // The cookie body is echoed byte for byte, length prefix included.
    EXPECT_EQ(exts[static_cast<std::size_t>(cookie - order.begin())].second, hex("0004 c0ffee01"));

    // At most one.
    EXPECT_EQ(outcome(h, 22, hrr), "ServerHello parse: second HelloRetryRequest not allowed");
}

TEST(KnownAnswers, Hkdf) {
    // RFC 5869, test case 1.
    base::Bytes ikm(22, 0x0b);
    base::Bytes salt = hex("000102030405060708090a0b0c");
    base::Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
    // The extract output is 32 bytes, the SHA-256 length.
    auto prk = crypto::hkdf_extract(HashAlg::Sha256, salt, ikm);
    EXPECT_EQ(base::to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    // Asks for 42 bytes, which is more than one block, so the expand counter has to go past 1.
    auto okm = crypto::hkdf_expand(HashAlg::Sha256, prk, info, 42);
    EXPECT_EQ(base::to_hex(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(KnownAnswers, KeyScheduleEarlyStage) {
    // RFC 8448 section 3: the early secret without PSK and its "derived" secret.
    base::Bytes zeros(32, 0);
    // With no PSK, the extract uses an empty salt and 32 zero bytes as input keying material.
    auto early = crypto::hkdf_extract(HashAlg::Sha256, {}, zeros);
    EXPECT_EQ(base::to_hex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
    // The "derived" label is taken over the hash of an empty transcript.
    auto derived = derive_secret(HashAlg::Sha256, early, "derived", crypto::hash(HashAlg::Sha256, {}));
    EXPECT_EQ(base::to_hex(derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

}  // namespace
}  // namespace zelp::tls
