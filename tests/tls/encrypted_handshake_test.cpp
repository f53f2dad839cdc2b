// The encrypted part of the handshake against a scripted server that can be made to do anything: the
// message order, messages spanning records, inner content types, the size limit, every error text of
// the encrypted handshake, the CertificateVerify checks and a full handshake after a HelloRetryRequest.

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.hpp"
#include "support/hex_fixture.hpp"
#include "tls/client_handshake.hpp"
#include "tls/pki.hpp"
#include "tls/scripted_server.hpp"

namespace zelp::tls {
namespace {

using namespace testing_pki;
using namespace testing_peer;
using testing_support::hex;
using Messages = std::vector<base::Bytes>;

// Label and context given to the client through config; expect_full_handshake asks the scripted
// server for 32 bytes of exporter output under the same pair and compares them with the client's.
constexpr std::string_view kLabel = "EXPORTER-zelp-test-label";
const base::Bytes kContext{9, 8, 7};

// Client settings shared by every test here; the name defaults to the one make_chain puts in the
// leaf, and an empty name is passed explicitly where the refusal for a missing name is tested.
HandshakeConfig config(TrustConfig trust, std::string name = "server.test") {
    HandshakeConfig c;
    c.server_name = std::move(name);
    c.trust = std::move(trust);
    c.exporter_label = std::string(kLabel);
    c.exporter_context = kContext;
    return c;
}

// The client trusts only this one certificate, given as DER, so a chain from make_chain passes
// exactly when it leads to the given root.
TrustConfig anchored_at(const Cert& cert) {
    return TrustConfig{TrustMode::OneCertificate, der(cert)};
}

// The server signs with the leaf key and sends the leaf and then the intermediate, negotiating the
// given suite; the root is left out, so it must come from the client's anchor.
ScriptedOptions signed_by(const Chain& chain, std::uint16_t suite = 0x1301) {
    ScriptedOptions o;
    o.suite = suite;
    o.key = chain.leaf_key;
    o.chain = {chain.leaf, chain.intermediate};
    return o;
}

// Frames a handshake message as one type byte, a three-byte big-endian body length, then the body
// from hex. For example msg(11, "00 0000") gives 0b 000003 00 0000, a Certificate with a
// three-byte body.
base::Bytes msg(std::uint8_t type, const std::string& body_hex) {
    base::Bytes body = hex(body_hex);
    base::Bytes m{type, static_cast<std::uint8_t>(body.size() >> 16),
                  static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Runs the ClientHello (and a HelloRetryRequest) exchange; the server is then ready for its flight.
FeedResult hello_exchange(ClientHandshake& client, ScriptedTlsServer& server) {
    // Sends the ClientHello; the server's answer holds its hello records.
    FeedResult r = feed_records(client, server.answer(client.start()));
    // A non-empty reply to the first answer is the second ClientHello after a HelloRetryRequest,
    // so one more round is run; an error or an empty reply ends the exchange here.
    if (!r.error && !r.to_send.empty()) r = feed_records(client, server.answer(r.to_send));
    return r;
}

// What the client makes of the server's encrypted flight after `script` turned the flight's messages
// into the record stream; "<done>" when it sent a valid Finished.
using Script = std::function<base::Bytes(ScriptedTlsServer&, Messages&)>;
// Each call builds a fresh server and client, so the cases in a table never share transcript or
// record sequence state.
std::string outcome(const ScriptedOptions& options, const HandshakeConfig& cfg, const Script& script) {
    ScriptedTlsServer server(options);
    ClientHandshake client(cfg);
    FeedResult hello = hello_exchange(client, server);
    if (hello.error) return hello.error->display();
    Messages flight = server.flight();
    FeedResult r = feed_records(client, script(server, flight));
    if (r.error) return r.error->display();
    // The script's records ran out without an error and without a Finished the client could
    // complete on.
    if (!r.done) return "<waiting>";
    // The server also checks the client's own Finished, so "<done>" means both sides agree on the
    // whole transcript.
    return server.take_client_finished(r.to_send) ? "<done>" : "<bad client Finished>";
}

// Scripts: change the messages, make the Finished fit again, protect.
Script edited(std::function<void(Messages&)> edit, std::size_t fragment = kMaxPlaintext) {
    // Edits first, then recomputes the server Finished over the edited messages, so a case fails
    // on the edit itself and not on a stale Finished MAC; fragment caps the plaintext per record.
    return [edit, fragment](ScriptedTlsServer& s, Messages& m) {
        edit(m);
        s.refinish(m);
        return s.protect(m, fragment);
    };
}
// No edit: the flight as the server built it, still passed through refinish and protect.
const Script kUnchanged = edited([](Messages&) {});

// Every record of the stream, and whether the client's keys and exporter agree with the server's.
void expect_full_handshake(const ScriptedOptions& options, const HandshakeConfig& cfg, std::size_t fragment) {
    ScriptedTlsServer server(options);
    ClientHandshake client(cfg);
    FeedResult hello = hello_exchange(client, server);
    ASSERT_FALSE(hello.error) << hello.error->display();
    Messages flight = server.flight();
    // fragment caps each record's plaintext, so a fragment of 1 puts every byte of the flight in a
    // record of its own.
    base::Bytes records = server.protect(flight, fragment);
    FeedResult r = feed_records(client, records);
    ASSERT_FALSE(r.error) << r.error->display();
    ASSERT_TRUE(r.done);
    ASSERT_TRUE(server.take_client_finished(r.to_send));
    // The client's whole exporter is compared with 32 bytes from the server, so it must be exactly
    // that long to match.
    EstablishedKeys keys = client.take_keys();
    EXPECT_EQ(base::Bytes(keys.exporter.data(), keys.exporter.data() + keys.exporter.size()),
              server.exporter(kLabel, kContext, 32));
    // Application data both ways under the derived keys.
    base::Bytes out;
    // A sealed record is a five-byte header followed by ciphertext; open takes the header and
    // decrypts the rest in place.
    server.to_client().seal(kContentApplicationData, base::as_bytes("to the client"), out);
    auto opened = keys.read->open(std::span<const std::uint8_t, 5>(out.data(), 5),
                                  std::span<std::uint8_t>(out.data() + 5, out.size() - 5));
    ASSERT_TRUE(opened);
    EXPECT_EQ(base::as_chars(base::ByteView(opened->content)), "to the client");
    base::Bytes in;
    // The other direction: the client's write keys must match what the server reads with.
    keys.write->seal(kContentApplicationData, base::as_bytes("to the server"), in);
    auto got = server.from_client().open(std::span<const std::uint8_t, 5>(in.data(), 5),
                                         std::span<std::uint8_t>(in.data() + 5, in.size() - 5));
    ASSERT_TRUE(got);
    EXPECT_EQ(base::as_chars(base::ByteView(got->content)), "to the server");
}

TEST(EncryptedHandshake, MessagesSpanningRecordsAreReassembled) {
    Chain chain = make_chain("server.test");
    // A leaf far above one record, as long chains are.
    std::vector<std::string> names{"server.test"};
    // 900 extra DNS names push the leaf's DER past kMaxPlaintext, so its Certificate message
    // cannot fit in one record even at full fragment size.
    for (int i = 0; i < 900; ++i) names.push_back("host-" + std::to_string(i) + ".server.test");
    Chain big = make_chain("server.test", KeyType::EcP256, {.dns_names = names});
    // Guards the premise: if the leaf ever fitted in one record, the big-chain run would no longer
    // test reassembly.
    ASSERT_GT(der(big.leaf).size(), kMaxPlaintext);
    for (std::uint16_t suite : {std::uint16_t{0x1301}, std::uint16_t{0x1302}, std::uint16_t{0x1303}}) {
        // A fragment of 1 splits every header and body byte by byte; 5 and 1000 put record
        // boundaries at shifting places inside headers and bodies.
        for (std::size_t fragment : {kMaxPlaintext, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << "suite " << suite << ", fragment " << fragment);
            expect_full_handshake(signed_by(chain, suite), config(anchored_at(chain.root)), fragment);
        }
        SCOPED_TRACE(testing::Message() << "suite " << suite << ", big chain");
        // The big chain at full fragment size, where the Certificate message alone spans several
        // records.
        expect_full_handshake(signed_by(big, suite), config(anchored_at(big.root)), kMaxPlaintext);
    }
}

TEST(EncryptedHandshake, FullHandshakeAfterHelloRetryRequest) {
    Chain chain = make_chain("server.test");
    // 0x1301 and 0x1302 use different hashes (HandshakeRewriter maps 0x1302 to SHA-384), so the
    // retry transcript is checked under both.
    for (std::uint16_t suite : {std::uint16_t{0x1301}, std::uint16_t{0x1302}}) {
        SCOPED_TRACE(suite);
        ScriptedOptions o = signed_by(chain, suite);
        o.hello_retry = true;
        // The transcript runs through both ClientHellos and the retry; keys and exporter agree.
        expect_full_handshake(o, config(anchored_at(chain.root)), kMaxPlaintext);
    }
    // The retry names 0x1301 but the ServerHello that follows names 0x1303; the client must refuse
    // the switch, and hello_exchange already reports it.
    ScriptedOptions switched = signed_by(chain, 0x1303);
    switched.hello_retry = true;
    switched.retry_suite = 0x1301;
    EXPECT_EQ(
        outcome(switched, config(anchored_at(chain.root)), kUnchanged),
        "ServerHello parse: ServerHello cipher suite 0x1303 differs from the HelloRetryRequest's 0x1301");
}

TEST(EncryptedHandshake, MessageOrderAndContents) {
    Chain chain = make_chain("server.test");
    const ScriptedOptions with_cert = signed_by(chain);
    // Default options carry no key or chain, so the flight has no Certificate or
    // CertificateVerify, as the "no Certificate" case shows.
    const ScriptedOptions without_cert{};
    const HandshakeConfig verify = config(anchored_at(chain.root));
    // A default TrustConfig turns certificate checks off, so only message order and format are
    // judged.
    const HandshakeConfig no_verify = config({});
    // These helpers index the flight as sent with a certificate: 0 EncryptedExtensions, 1
    // Certificate, 2 CertificateVerify, 3 Finished. Each goes through edited, so the Finished
    // still matches.
    auto replace = [](std::size_t i, base::Bytes m) { return edited([=](Messages& f) { f[i] = m; }); };
    auto insert = [](std::size_t i, base::Bytes m) {
        return edited([=](Messages& f) { f.insert(f.begin() + static_cast<std::ptrdiff_t>(i), m); });
    };
    auto erase = [](std::size_t i) {
        return edited([=](Messages& f) { f.erase(f.begin() + static_cast<std::ptrdiff_t>(i)); });
    };
    auto duplicate = [](std::size_t i) {
        return edited([=](Messages& f) { f.insert(f.begin() + static_cast<std::ptrdiff_t>(i), f[i]); });
    };
    const std::string p = "ServerHello parse: ";
    const std::string refused = "certificate verification failed: ";

    struct Case {
        const char* what;
        ScriptedOptions server;
        HandshakeConfig client;
        Script script;
        std::string result;
    };
    // In Certificate bodies the first byte is the context length and the next three the list
    // length. "05 000000" claims five context bytes where three remain; "00 000010 000001aa"
    // claims a 16-byte list with four present; "00 000004 000005aa" has an entry claiming five
    // bytes with one present. EncryptedExtensions bodies start with a two-byte length: "0005 00"
    // claims five bytes with one present.
    const Case cases[] = {
        {"with certificate", with_cert, verify, kUnchanged, "<done>"},
        {"without certificate, not verifying", without_cert, no_verify, kUnchanged, "<done>"},
        {"with certificate, not verifying", with_cert, no_verify, kUnchanged, "<done>"},
        // Order.
        {"EncryptedExtensions missing", with_cert, no_verify, erase(0),
         p + "expected EncryptedExtensions, got handshake message 11"},
        {"EncryptedExtensions twice", with_cert, no_verify, duplicate(0),
         p + "expected Certificate or Finished, got handshake message 8"},
        {"Certificate twice", with_cert, no_verify, duplicate(1),
         p + "expected CertificateVerify, got handshake message 11"},
        {"CertificateVerify missing", with_cert, verify, erase(2),
         p + "expected CertificateVerify, got handshake message 20"},
        {"CertificateVerify twice", with_cert, no_verify, duplicate(2),
         p + "expected Finished, got handshake message 15"},
        {"CertificateVerify without Certificate", with_cert, no_verify, erase(1),
         p + "expected Certificate or Finished, got handshake message 15"},
        {"CertificateRequest", with_cert, no_verify, insert(1, msg(13, "00 0000")),
         p + "expected Certificate or Finished, got handshake message 13"},
        {"NewSessionTicket inside the handshake", with_cert, no_verify,
         insert(3, msg(4, "00000000 00000000 00 0000 0000")),
         p + "expected Finished, got handshake message 4"},
        {"data after the Finished in its record", with_cert, no_verify,
         [](ScriptedTlsServer& s, Messages& m) {
             // Appends a second message to the Finished's bytes without refinish, so it travels in
             // the same record right after the Finished.
             base::Bytes more = msg(8, "0000");
             m.back().insert(m.back().end(), more.begin(), more.end());
             return s.protect(m);
         },
         p + "handshake data after server Finished"},
        {"bad server Finished", with_cert, no_verify,
         [](ScriptedTlsServer& s, Messages& m) {
             // Byte 4 is the first byte of verify_data, just past the four-byte header; there is
             // no refinish, so the MAC stays wrong.
             m.back()[4] ^= 1;
             return s.protect(m);
         },
         "server Finished MAC invalid"},
        // Authentication when verifying.
        {"no Certificate", without_cert, verify, kUnchanged,
         refused + "missing Certificate message in TLS handshake"},
        {"empty chain", with_cert, verify, replace(1, msg(11, "00 000000")),
         p + "server sent empty certificate chain"},
        {"empty chain, not verifying", with_cert, no_verify, replace(1, msg(11, "00 000000")),
         p + "server sent empty certificate chain"},
        // EncryptedExtensions.
        {"EncryptedExtensions length", with_cert, no_verify, replace(0, msg(8, "0005 00")),
         p + "EncryptedExtensions malformed"},
        {"EncryptedExtensions entry", with_cert, no_verify, replace(0, msg(8, "0003 001000")),
         p + "EncryptedExtensions malformed"},
        {"EncryptedExtensions duplicate", with_cert, no_verify, replace(0, msg(8, "0008 00100000 00100000")),
         p + "duplicate extension 0x0010 in EncryptedExtensions"},
        // The Certificate message's own texts.
        {"Certificate body empty", with_cert, no_verify, replace(1, msg(11, "")),
         p + "Certificate handshake body is empty"},
        {"Certificate list length missing", with_cert, no_verify, replace(1, msg(11, "00 0000")),
         p + "Certificate handshake truncated (context/list length)"},
        {"Certificate context overflow", with_cert, no_verify, replace(1, msg(11, "05 000000")),
         p + "Certificate handshake truncated (context/list length)"},
        {"Certificate list overflow", with_cert, no_verify, replace(1, msg(11, "00 000010 000001aa")),
         p + "Certificate list length overflow"},
        {"Certificate entry header", with_cert, no_verify, replace(1, msg(11, "00 000002 0000")),
         p + "Certificate entry header truncated"},
        {"Certificate entry overflow", with_cert, no_verify, replace(1, msg(11, "00 000004 000005aa")),
         p + "Certificate entry length overflow"},
        {"Certificate extensions length", with_cert, no_verify, replace(1, msg(11, "00 000005 000001aa 00")),
         p + "Certificate extensions length truncated"},
        {"Certificate extensions overflow", with_cert, no_verify,
         replace(1, msg(11, "00 000006 000001aa 0005")), p + "Certificate extensions overflow"},
    };
    // Each failure is tagged with its row's what, which names the failing case.
    for (const Case& c : cases) EXPECT_EQ(outcome(c.server, c.client, c.script), c.result) << c.what;
}

TEST(EncryptedHandshake, RecordsAndInnerTypes) {
    Chain chain = make_chain("server.test");
    const ScriptedOptions server = signed_by(chain);
    const std::string p = "ServerHello parse: ";
    // Wraps cases that build their own records and ignore the server's flight.
    auto records = [](std::function<base::Bytes(ScriptedTlsServer&)> f) {
        return [f](ScriptedTlsServer& s, Messages&) { return f(s); };
    };
    // Bytes sent exactly as given, without encryption.
    auto raw = [](const std::string& h) { return [h](ScriptedTlsServer&, Messages&) { return hex(h); }; };
    // Two records in this order (sequence numbers follow the order of sealing).
    auto two = [](ScriptedTlsServer& s, const std::string& first, std::uint8_t first_type,
                  const std::string& second, std::uint8_t second_type) {
        // The record sealed first takes the lower sequence number, so sealing in sending order is
        // what lets the client open both.
        base::Bytes out = s.seal(hex(first), first_type);
        base::Bytes more = s.seal(hex(second), second_type);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    auto cat = [](base::Bytes a, const base::Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        Script script;
        std::string result;
    };
    // "0b040001" declares a Certificate of 0x040001 = 262145 bytes, one past the 262144 in the
    // expected text, and is refused before any body arrives. In "08000002" plus an alert, the
    // header promises two body bytes that never come, and the alert is reported instead of a
    // truncation. A one-byte alert shows as 255/255.
    const Case cases[] = {
        {"encrypted alert", records([](ScriptedTlsServer& s) { return s.seal(hex("0228"), kContentAlert); }),
         "TLS alert 2/40"},
        {"encrypted alert inside a split message",
         records([&](ScriptedTlsServer& s) { return two(s, "08000002", 22, "0250", kContentAlert); }),
         "TLS alert 2/80"},
        {"short encrypted alert",
         records([](ScriptedTlsServer& s) { return s.seal(hex("02"), kContentAlert); }), "TLS alert 255/255"},
        {"plaintext alert", raw("15030300020231"), "TLS alert 2/49"},
        {"inner application data", records([](ScriptedTlsServer& s) {
             // Inner type 23 is refused inside the encrypted handshake, even though the outer type
             // is application data, as on every encrypted record.
             return s.seal(base::as_bytes("hello"), kContentApplicationData);
         }),
         p + "unexpected inner content type 23 in encrypted HS"},
        {"message header cut off by application data",
         records([&](ScriptedTlsServer& s) { return two(s, "0800", 22, "41", 23); }),
         p + "truncated HS message header in encrypted record"},
        {"message body cut off by application data",
         records([&](ScriptedTlsServer& s) { return two(s, "08000002 00", 22, "41", 23); }),
         p + "HS message length overflows record payload"},
        {"plaintext handshake record", raw("160303000108"), p + "expected app_data for encrypted HS, got 22"},
        {"padding only", records([](ScriptedTlsServer& s) { return s.seal({}, 0); }),
         p + "empty inner plaintext"},
        {"garbage", raw("1703030014" + std::string(40, 'a')), "AEAD decrypt failed"},
        {"change_cipher_spec is skipped",
         [&](ScriptedTlsServer& s, Messages& m) { return cat(hex("140303000101"), s.protect(m)); }, "<done>"},
        {"zero-length handshake fragments are harmless",
         [&](ScriptedTlsServer& s, Messages& m) {
             // An empty record of inner type 22 carries no message bytes, and the handshake must
             // carry on past it.
             base::Bytes empty = s.seal({}, 22);
             return cat(empty, s.protect(m));
         },
         "<done>"},
        // The size limit: a declared length beyond it fails at once; so do records that add up past it.
        {"message declared beyond the limit",
         records([](ScriptedTlsServer& s) { return s.seal(hex("0b040001"), 22); }),
         p + "encrypted handshake larger than 262144 bytes"},
        {"records adding up past the limit", records([](ScriptedTlsServer& s) {
             // The message, header included, is 261944 bytes, 200 under the limit. Split at 1000
             // bytes, it makes 262 records. Since it is still refused, the count must include what
             // each record adds around its plaintext, and under one byte per record already passes
             // 200.
             const std::size_t body = kMaxEncryptedHandshake - 4 - 200;  // fits; its records do not
             base::Bytes m{11, static_cast<std::uint8_t>(body >> 16), static_cast<std::uint8_t>(body >> 8),
                           static_cast<std::uint8_t>(body)};
             m.resize(4 + body, 0);
             return s.protect({m}, 1000);
         }),
         p + "encrypted handshake larger than 262144 bytes"},
        {"skipped change_cipher_spec records count too",
         [&](ScriptedTlsServer& s, Messages& m) {
             base::Bytes ccs = hex("1403034100");  // one record of 16,640 bytes
             ccs.resize(5 + 16640, 1);
             base::Bytes all;
             // Sixteen of these records make 266240 payload bytes, past 262144, where fifteen
             // would make 249600; so skipped records must still count toward the limit.
             for (int i = 0; i < 16; ++i) all = cat(all, ccs);
             return cat(all, s.protect(m));
         },
         p + "encrypted handshake larger than 262144 bytes"},
    };
    // config({}) skips certificate checks, so only record and message handling is tested.
    for (const Case& c : cases) EXPECT_EQ(outcome(server, config({}), c.script), c.result) << c.what;
}

// The last check edits EncryptedExtensions after the server signed the flight; refinish repairs
// only the Finished, so the signature covers a transcript the client no longer has.
TEST(EncryptedHandshake, CertificateVerifyChecks) {
    Chain ec = make_chain("server.test");
    Chain ed = make_chain("server.test", KeyType::Ed25519);
    Chain rsa = make_chain("server.test", KeyType::Rsa2048);
    // Overrides the scheme the server writes in its CertificateVerify; the key it signs with stays
    // the same.
    auto labelled = [](ScriptedOptions o, std::uint16_t scheme) {
        o.signature_scheme = scheme;
        return o;
    };
    const std::string refused = "certificate verification failed: ";
    struct Case {
        const char* what;
        ScriptedOptions server;
        // A reference to one of the chains above, which outlive the table.
        const Chain& chain;
        std::string result;
    };
    const Case cases[] = {
        {"ECDSA P-256", signed_by(ec), ec, "<done>"},
        {"RSA-PSS", signed_by(rsa), rsa, "<done>"},
        {"Ed25519: valid, never offered", signed_by(ed), ed,
         refused + "CertificateVerify uses signature scheme 0x0807, not offered for TLS 1.3"},
        {"RSA PKCS#1 v1.5: offered, not for TLS 1.3", labelled(signed_by(rsa), 0x0401), rsa,
         refused + "CertificateVerify uses signature scheme 0x0401, not offered for TLS 1.3"},
        {"RSA scheme, EC key", labelled(signed_by(ec), 0x0804), ec,
         refused + "CertificateVerify scheme does not match the certificate key"},
        {"P-384 scheme, P-256 key", labelled(signed_by(ec), 0x0503), ec,
         refused + "CertificateVerify scheme does not match the certificate curve"},
    };
    // The client trusts each case's own root, so any refusal comes from the CertificateVerify
    // checks alone.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(c.server, config(anchored_at(c.chain.root)), kUnchanged), c.result) << c.what;
    }
    // A CertificateVerify that signed something else: a message changed before it.
    EXPECT_EQ(outcome(signed_by(ec), config(anchored_at(ec.root)),
                      edited([](Messages& m) { m[0] = msg(8, "0004 00100000"); })),
              refused + "CertificateVerify signature does not verify");
}

TEST(EncryptedHandshake, NameChecks) {
    Chain chain = make_chain("server.test");
    // A leaf whose only name is its common name: valid for no name at all.
    Key key = make_key(KeyType::EcP256);
    // A leaf with a common name and no DNS names, issued by the chain's intermediate so that the
    // chain itself is valid.
    Cert cn_only = make_cert({.common_name = "server.test"}, key, chain.intermediate, chain.intermediate_key);
    ScriptedOptions cn_server;
    cn_server.key = key;
    cn_server.chain = {cn_only, chain.intermediate};
    const std::string refused = "certificate verification failed: ";
    EXPECT_EQ(outcome(signed_by(chain), config(anchored_at(chain.root)), kUnchanged), "<done>");
    // Only the name check can fail here, and the client does not fall back to the common name.
    EXPECT_EQ(outcome(cn_server, config(anchored_at(chain.root)), kUnchanged), refused + "hostname mismatch");
    // With checks on, no name is no check: refused, never "any name".
    EXPECT_EQ(outcome(signed_by(chain), config(anchored_at(chain.root), ""), kUnchanged),
              refused + "no server name to check the certificate against");
    // Built-in roots would refuse this chain anyway; the expected text shows that the missing-name
    // check comes first.
    EXPECT_EQ(outcome(signed_by(chain), config({TrustMode::BuiltinRoots, {}}, ""), kUnchanged),
              refused + "no server name to check the certificate against");
    EXPECT_EQ(outcome(signed_by(chain), config({}, ""), kUnchanged), "<done>");  // nothing is checked
}

}  // namespace
}  // namespace zelp::tls
