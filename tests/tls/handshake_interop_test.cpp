// Our TLS 1.3 client against OpenSSL's server (libssl, in memory): every suite, the exporter, data both
// ways, the certificate checks, a man in the middle with the server's keys, and the REALITY signal.

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/x25519.hpp"
#include "tls/client_handshake.hpp"
#include "tls/pki.hpp"
#include "tls/ssl_peer.hpp"

namespace zelp::tls {
namespace {

using namespace testing_pki;
using namespace testing_peer;

// The same label and context are used on both sides; the test asks libssl for 32 bytes and
// compares them with the client's exporter.
constexpr std::string_view kExporterLabel = "EXPORTER-zelp-test-label";
const base::Bytes kExporterContext{1, 2, 3, 4, 5, 6, 7};

// Pairs libssl's name for a TLS 1.3 suite, used to limit the server, with the code the client
// should report.
struct Suite {
    const char* openssl_name;
    std::uint16_t code;
};
const Suite kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
};

// Without a trust argument the client checks no certificate, as the "no check" case in
// RefusalTable shows.
HandshakeConfig client_config(const std::string& name, TrustConfig trust = {}) {
    HandshakeConfig c;
    c.server_name = name;
    c.trust = std::move(trust);
    c.exporter_label = std::string(kExporterLabel);
    c.exporter_context = kExporterContext;
    return c;
}

// The server sends the leaf and then the intermediate; the root is left to the client's anchor.
ServerOptions server_for(const Chain& chain, const char* suite = "TLS_AES_128_GCM_SHA256") {
    return ServerOptions{suite, chain.leaf_key, {chain.leaf, chain.intermediate}};
}

TrustConfig anchored_at(const Cert& cert) {
    return TrustConfig{TrustMode::OneCertificate, der(cert)};
}

// Client to server: records of at most 16,384 bytes; server to client: whatever libssl writes.
// Reads server records with our keys; application data is kept, post-handshake messages dropped.
base::Bytes read_application_data(EstablishedKeys& keys, base::Bytes stream) {
    base::Bytes received;
    for (base::Bytes& r : take_records(stream)) {
        // Every server record after the handshake must carry the outer application-data type,
        // since TLS 1.3 hides the real type inside.
        EXPECT_EQ(r[0], kContentApplicationData);
        EXPECT_LE(r.size() - 5, kMaxCiphertext);
        auto opened = keys.read->open(std::span<const std::uint8_t, 5>(r.data(), 5),
                                      std::span<std::uint8_t>(r.data() + 5, r.size() - 5));
        EXPECT_TRUE(opened);
        // Records with other inner types, such as libssl's session tickets, are still opened,
        // which keeps the read sequence in step, and then dropped.
        if (opened && opened->inner_type == kContentApplicationData) {
            received.insert(received.end(), opened->content.begin(), opened->content.end());
        }
    }
    return received;
}

void expect_data_both_ways(EstablishedKeys& keys, MemoryTlsServer& server, std::size_t size) {
    base::Bytes data(size);
    // i*131+7 modulo 256: an odd step repeats only every 256 bytes, so a reordered or shifted
    // record shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);

    base::Bytes records;
    // Chunks of at most kMaxPlaintext; 3 << 20 = 3145728 bytes make exactly 192 full records.
    for (std::size_t off = 0; off < size; off += kMaxPlaintext) {
        std::size_t n = std::min(kMaxPlaintext, size - off);
        keys.write->seal(kContentApplicationData, base::ByteView(data.data() + off, n), records);
    }
    // exchange feeds our records to the server, and read_available then returns what libssl
    // decrypted.
    server.exchange(records);
    EXPECT_EQ(server.read_available(), data) << size << " bytes to the server";

    server.write(data);
    // An empty exchange only collects the records the server produced for write.
    EXPECT_EQ(read_application_data(keys, server.exchange({})), data) << size << " bytes from the server";
}

class EachSuite : public testing::TestWithParam<Suite> {};

TEST_P(EachSuite, HandshakeExporterAndData) {
    Chain chain = make_chain("server.test");
    // Runs once with no checks and once with checks against the chain's root, with a fresh server
    // and client each time.
    for (bool verify : {false, true}) {
        MemoryTlsServer server(server_for(chain, GetParam().openssl_name));
        ClientHandshake client(
            client_config("server.test", verify ? anchored_at(chain.root) : TrustConfig{}));
        HandshakeOutcome out = run_handshake(client, server);
        ASSERT_FALSE(out.error) << out.error->display();
        ASSERT_TRUE(out.keys);
        EXPECT_TRUE(server.handshake_done());
        EXPECT_EQ(out.keys->cipher_suite, GetParam().code);
        EXPECT_EQ(server.negotiated_suite(), GetParam().code);
        base::Bytes theirs = server.export_keying_material(kExporterLabel, kExporterContext, 32);
        // Only the first 32 bytes of the client's exporter are compared.
        EXPECT_EQ(base::Bytes(out.keys->exporter.data(), out.keys->exporter.data() + 32), theirs);
        // libssl's session tickets come first under the same keys (the reader's handling of them is
        // tested through TlsStream).
        EXPECT_TRUE(read_application_data(*out.keys, out.server_after).empty());
        // One byte, exactly one full record, and 3 MiB spread over many records, in each
        // direction.
        for (std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{3 << 20}}) {
            expect_data_both_ways(*out.keys, server, size);
        }
    }
}

// Test names are taken from the libssl suite names.
INSTANTIATE_TEST_SUITE_P(Tls13, EachSuite, testing::ValuesIn(kSuites),
                         [](const testing::TestParamInfo<Suite>& i) {
                             return std::string(i.param.openssl_name);
                         });

// Returns "<accepted>" when the handshake ended without error; tamper, when given, is passed to
// run_handshake.
std::string handshake_error(const ServerOptions& server_options, const HandshakeConfig& config,
                            const Tamper& tamper = {}) {
    MemoryTlsServer server(server_options);
    ClientHandshake client(config);
    HandshakeOutcome out = run_handshake(client, server, tamper);
    return out.error ? out.error->display() : "<accepted>";
}

TEST(CertificateChecks, RefusalTable) {
    Chain good = make_chain("server.test");
    Chain other = make_chain("server.test");
    auto leaf_with = [](CertSpec spec) {
        return make_chain("server.test", KeyType::EcP256, std::move(spec));
    };
    // The expected texts confirm that expired lies wholly in the past and future wholly ahead.
    Chain expired = leaf_with({.not_before_days = -30, .not_after_days = -1});
    Chain future = leaf_with({.not_before_days = 2, .not_after_days = 30});
    // This leaf's extended key usage allows client authentication only.
    Chain client_only = leaf_with({.extended_key_usage = "clientAuth"});
    Chain rsa = make_chain("server.test", KeyType::Rsa2048);

    // A root that may only vouch for names under .allowed.test.
    Key nc_root_key = make_key(KeyType::EcP256);
    // Permits only DNS names under .allowed.test: nc_leaf for server.test falls outside and
    // nc_ok_leaf falls inside. Both leaves share one key and chain straight to this root.
    Cert nc_root = make_cert({.common_name = "Constrained Root",
                              .ca = true,
                              .not_after_days = 365,
                              .extended_key_usage = "",
                              .name_constraints = "permitted;DNS:.allowed.test"},
                             nc_root_key, nullptr, nullptr);
    Key nc_leaf_key = make_key(KeyType::EcP256);
    Cert nc_leaf = make_cert({.common_name = "server.test", .dns_names = {"server.test"}}, nc_leaf_key,
                             nc_root, nc_root_key);
    Cert nc_ok_leaf = make_cert({.common_name = "a.allowed.test", .dns_names = {"a.allowed.test"}},
                                nc_leaf_key, nc_root, nc_root_key);

    // Self-signed, not a CA: the configured certificate is the anchor by itself.
    Key self_key = make_key(KeyType::EcP256);
    // Two self-signed leaves with different keys but the same name; anchoring at self accepts self
    // and refuses stranger.
    Cert self =
        make_cert({.common_name = "server.test", .dns_names = {"server.test"}}, self_key, nullptr, nullptr);
    Key stranger_key = make_key(KeyType::EcP256);
    Cert stranger = make_cert({.common_name = "server.test", .dns_names = {"server.test"}}, stranger_key,
                              nullptr, nullptr);

    struct Case {
        const char* what;
        ServerOptions server;
        HandshakeConfig config;
        std::string result;
    };
    const std::string refused = "certificate verification failed: ";
    const Case cases[] = {
        {"valid chain", server_for(good), client_config("server.test", anchored_at(good.root)), "<accepted>"},
        {"RSA-PSS chain", server_for(rsa), client_config("server.test", anchored_at(rsa.root)), "<accepted>"},
        {"another name", server_for(good), client_config("other.test", anchored_at(good.root)),
         refused + "hostname mismatch"},
        {"expired", server_for(expired), client_config("server.test", anchored_at(expired.root)),
         refused + "certificate has expired"},
        {"not yet valid", server_for(future), client_config("server.test", anchored_at(future.root)),
         refused + "certificate is not yet valid"},
        {"wrong purpose", server_for(client_only),
         client_config("server.test", anchored_at(client_only.root)),
         refused + "unsuitable certificate purpose"},
        {"untrusted root", server_for(good), client_config("server.test", anchored_at(other.root)),
         refused + "unable to get local issuer certificate"},
        {"built-in roots do not know it", server_for(good),
         client_config("server.test", {TrustMode::BuiltinRoots, {}}),
         refused + "unable to get local issuer certificate"},
        {"name constraints", ServerOptions{"TLS_AES_128_GCM_SHA256", nc_leaf_key, {nc_leaf}},
         client_config("server.test", anchored_at(nc_root)), refused + "permitted subtree violation"},
        {"within name constraints", ServerOptions{"TLS_AES_128_GCM_SHA256", nc_leaf_key, {nc_ok_leaf}},
         client_config("a.allowed.test", anchored_at(nc_root)), "<accepted>"},
        {"own self-signed certificate", ServerOptions{"TLS_AES_128_GCM_SHA256", self_key, {self}},
         client_config("server.test", anchored_at(self)), "<accepted>"},
        {"another self-signed certificate", ServerOptions{"TLS_AES_128_GCM_SHA256", stranger_key, {stranger}},
         client_config("server.test", anchored_at(self)), refused + "self-signed certificate"},
        {"no check: expired and self-signed", server_for(expired), client_config("nobody.test"),
         "<accepted>"},
        {"anchor that is not a certificate", server_for(good),
         client_config("server.test", {TrustMode::OneCertificate, {0x30, 0x03, 0x02, 0x01, 0x00}}),
         refused + "configured certificate is not a DER X.509 certificate"},
    };
    for (const Case& c : cases) EXPECT_EQ(handshake_error(c.server, c.config), c.result) << c.what;
}

TEST(CertificateChecks, KeyTypeNeverOfferedFailsCleanly) {
    Chain ed = make_chain("server.test", KeyType::Ed25519);
    // libssl finds no signature scheme in common and ends the handshake with handshake_failure.
    EXPECT_EQ(handshake_error(server_for(ed), client_config("server.test")), "TLS alert 2/40");
}

// Re-encrypts the server's handshake records with the server's own keys after `mutate` changed a
// message: what a man in the middle holding the server's handshake secret could do.
class HandshakeRewriter {
  public:
    using Mutate = std::function<void(std::uint8_t type, base::Bytes& message)>;
    HandshakeRewriter(MemoryTlsServer& server, std::uint16_t suite, Mutate mutate)
        : server_(server), suite_(suite), mutate_(std::move(mutate)) {}

    // The ClientHello, so that a rewritten flight can carry a server Finished that matches it.
    void client_flight(const base::Bytes& flight) {
        if (transcript_.empty() && flight[0] == kContentHandshake)
            transcript_.assign(flight.begin() + 5, flight.end());
    }

    void operator()(base::Bytes& record) {
        // Plaintext handshake records, that is the ServerHello, join the transcript unchanged.
        if (record[0] == kContentHandshake)
            transcript_.insert(transcript_.end(), record.begin() + 5, record.end());
        // Only encrypted records up to and including the one that carries the Finished are
        // rewritten; later records pass untouched.
        if (record[0] != kContentApplicationData || finished_) return;
        if (!in_) {
            // The suite picks hash and AEAD: 0x1301 AES-128-GCM with SHA-256, 0x1302 AES-256-GCM
            // with SHA-384, anything else ChaCha20-Poly1305 with SHA-256.
            HashAlg hash = suite_ == 0x1302 ? HashAlg::Sha384 : HashAlg::Sha256;
            crypto::AeadAlg aead = suite_ == 0x1301   ? crypto::AeadAlg::Aes128Gcm
                                   : suite_ == 0x1302 ? crypto::AeadAlg::Aes256Gcm
                                                      : crypto::AeadAlg::ChaCha20Poly1305;
            TrafficKeys keys = derive_traffic_keys(hash, aead, server_.server_handshake_secret());
            // Separate instances with the same keys, one to open and one to seal, so each advances
            // once per record and the replacement uses the same sequence number as the record it
            // replaces.
            in_ = std::make_unique<RecordProtection>(aead, keys);
            out_ = std::make_unique<RecordProtection>(aead, keys);
        }
        auto opened = in_->open(std::span<const std::uint8_t, 5>(record.data(), 5),
                                std::span<std::uint8_t>(record.data() + 5, record.size() - 5));
        ASSERT_TRUE(opened);
        base::Bytes plain(opened->content.begin(), opened->content.end());
        base::Bytes rewritten;
        // Walks the messages in the record's plaintext by their four-byte headers: a type, then a
        // 24-bit big-endian length.
        for (std::size_t at = 0; at + 4 <= plain.size();) {
            std::size_t len =
                static_cast<std::size_t>(plain[at + 1] << 16 | plain[at + 2] << 8 | plain[at + 3]);
            base::Bytes msg(plain.begin() + static_cast<std::ptrdiff_t>(at),
                            plain.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
            if (msg[0] == 20) {
                // A Finished over the transcript as rewritten, keyed by the server's own secret.
                KeySchedule schedule(HashAlg::Sha256);
                base::Bytes th = crypto::hash(HashAlg::Sha256, transcript_);
                // The Finished is recomputed before mutate runs, so mutating a type-20 message
                // leaves a wrong MAC, while an earlier mutation still gets a matching Finished.
                auto mac = schedule.finished_mac(server_.server_handshake_secret(), th);
                std::copy(mac.data(), mac.data() + mac.size(), msg.begin() + 4);
            }
            mutate_(msg[0], msg);
            // Each message joins the transcript as sent, so the Finished computed later covers
            // every mutation.
            transcript_.insert(transcript_.end(), msg.begin(), msg.end());
            finished_ |= msg[0] == 20;
            rewritten.insert(rewritten.end(), msg.begin(), msg.end());
            at += 4 + len;
        }
        record.clear();
        // The rewritten messages are resealed under the record's original inner type.
        out_->seal(opened->inner_type, rewritten, record);
    }

  private:
    MemoryTlsServer& server_;
    std::uint16_t suite_;
    Mutate mutate_;
    std::unique_ptr<RecordProtection> in_, out_;
    base::Bytes transcript_;  // ClientHello, ServerHello and the rewritten messages
    bool finished_ = false;
};

std::string rewritten_handshake_error(const Chain& chain, const HandshakeConfig& config,
                                      HandshakeRewriter::Mutate mutate) {
    MemoryTlsServer server(server_for(chain));
    ClientHandshake client(config);
    // Suite 0x1301 because server_for defaults to TLS_AES_128_GCM_SHA256.
    HandshakeRewriter rewriter(server, 0x1301, std::move(mutate));
    // Server records pass through the rewriter; client flights only feed its transcript.
    HandshakeOutcome out = run_handshake(
        client, server, [&](base::Bytes& r) { rewriter(r); },
        [&](const base::Bytes& flight) { rewriter.client_flight(flight); });
    return out.error ? out.error->display() : "<accepted>";
}

// Even with the Finished recomputed and nothing changed, the handshake must still pass, which
// shows the rewritten Finished matches.
TEST(ManInTheMiddle, UntouchedRecordsStillPass) {
    Chain chain = make_chain("server.test");
    EXPECT_EQ(rewritten_handshake_error(chain, client_config("server.test", anchored_at(chain.root)),
                                        [](std::uint8_t, base::Bytes&) {}),
              "<accepted>");
}

TEST(ManInTheMiddle, CorruptedCertificateVerifyIsRefused) {
    Chain chain = make_chain("server.test");
    EXPECT_EQ(rewritten_handshake_error(chain, client_config("server.test", anchored_at(chain.root)),
                                        [](std::uint8_t type, base::Bytes& m) {
                                            // Flips a bit at the end of the CertificateVerify
                                            // signature; the Finished is recomputed, so only the
                                            // signature check can catch it.
                                            if (type == 15) m.back() ^= 0x01;
                                        }),
              "certificate verification failed: CertificateVerify signature does not verify");
}

TEST(ManInTheMiddle, WrongServerFinishedIsRefusedEvenWithoutCertificateChecks) {
    // An expired leaf and no trust config turn certificate checks off, so only the Finished MAC
    // stands between the client and the rewritten flight.
    Chain chain = make_chain("server.test", KeyType::EcP256, {.not_before_days = -30, .not_after_days = -1});
    EXPECT_EQ(rewritten_handshake_error(chain, client_config("any.test"),
                                        [](std::uint8_t type, base::Bytes& m) {
                                            // Byte 4 is the first byte of verify_data, changed
                                            // after the Finished was recomputed.
                                            if (type == 20) m[4] ^= 0x80;
                                        }),
              "server Finished MAC invalid");
}

// The server's side of the REALITY signal: the first 16 bytes of its session id become an HMAC tag.
void sign_session_id(base::Bytes& server_hello_record, const ClientHandshake& client,
                     const crypto::X25519KeyPair& reality) {
    auto shared = crypto::x25519_shared(reality.private_key, client.client_public_key());
    // The session id starts 44 bytes in: 5 of record header, 4 of handshake header, then 2 of
    // legacy version, 32 of random and 1 of session-id length.
    std::uint8_t* sid = server_hello_record.data() + 5 + 4 + 35;
    // The tag is keyed by the X25519 secret between the REALITY private key and the client's key
    // share, taken over the client random and the session id as libssl sent it.
    auto tag = reality_signal_tag(*shared, client.client_random(), base::ByteView(sid, 32));
    std::copy(tag.begin(), tag.end(), sid);
}

struct RealityRun {
    HandshakeOutcome outcome;
    base::Bytes exporter_theirs;
};

RealityRun reality_handshake(const std::array<std::uint8_t, 32>& configured,
                             const std::function<void(base::Bytes&, const ClientHandshake&)>& on_server_hello,
                             const Chain& chain = make_chain("www.masquerade.test"), TrustConfig trust = {}) {
    MemoryTlsServer server(server_for(chain));
    HandshakeConfig config = client_config("www.masquerade.test", std::move(trust));
    config.reality = true;
    config.reality_public_key = configured;
    ClientHandshake client(config);
    bool first = true;
    RealityRun run;
    run.outcome = run_handshake(client, server, [&](base::Bytes& r) {
        // The server's first handshake record is the plaintext ServerHello, and only that record
        // is handed to on_server_hello.
        if (first && r[0] == kContentHandshake) {
            first = false;
            on_server_hello(r, client);
        }
    });
    // The server's exporter is read only when the client finished with keys.
    if (run.outcome.keys)
        run.exporter_theirs = server.export_keying_material(kExporterLabel, kExporterContext, 32);
    return run;
}

TEST(Reality, SignalAcceptedAndTranscriptNormalised) {
    auto server_key = crypto::x25519_generate();
    RealityRun run = reality_handshake(server_key.public_key, [&](base::Bytes& r, const ClientHandshake& c) {
        sign_session_id(r, c, server_key);
    });
    ASSERT_FALSE(run.outcome.error) << run.outcome.error->display();
    // libssl hashed the ServerHello it sent (zero session id); we hashed ours with the tag replaced.
    EXPECT_EQ(base::Bytes(run.outcome.keys->exporter.data(), run.outcome.keys->exporter.data() + 32),
              run.exporter_theirs);
    // The client reports the session id as it arrived, tag included.
    EXPECT_NE(run.outcome.keys->server_session_id, base::Bytes(32, 0));
}

TEST(Reality, CertificateChecksWantAChainForTheMasqueradeDomain) {
    auto server_key = crypto::x25519_generate();
    auto sign = [&](base::Bytes& r, const ClientHandshake& c) { sign_session_id(r, c, server_key); };
    Chain masquerade = make_chain("www.masquerade.test");
    Chain elsewhere = make_chain("zelp.server.test");
    RealityRun ok = reality_handshake(server_key.public_key, sign, masquerade, anchored_at(masquerade.root));
    EXPECT_FALSE(ok.outcome.error) << ok.outcome.error->display();
    RealityRun wrong = reality_handshake(server_key.public_key, sign, elsewhere, anchored_at(elsewhere.root));
    ASSERT_TRUE(wrong.outcome.error);
    EXPECT_EQ(wrong.outcome.error->display(), "certificate verification failed: hostname mismatch");
    // The hostname refusal comes before the client's Finished is sent.
    EXPECT_FALSE(wrong.outcome.sent_finished);
}

TEST(Reality, WrongKeyFailsOnlyAfterTheClientFinished) {
    auto server_key = crypto::x25519_generate();
    auto other_key = crypto::x25519_generate();
    // The client is set up with other_key's public key while the server signs with server_key, so
    // the tag cannot match, yet the client's Finished goes out before the error.
    RealityRun run = reality_handshake(other_key.public_key, [&](base::Bytes& r, const ClientHandshake& c) {
        sign_session_id(r, c, server_key);
    });
    ASSERT_TRUE(run.outcome.error);
    EXPECT_EQ(run.outcome.error->display(), "REALITY signal HMAC verification failed");
    EXPECT_TRUE(run.outcome.sent_finished);

    // libssl echoes our all-zero session id: no signal at all.
    RealityRun unsigned_run =
        reality_handshake(server_key.public_key, [](base::Bytes&, const ClientHandshake&) {});
    // A session id that is all zeros is treated the same as a wrong tag.
    EXPECT_EQ(unsigned_run.outcome.error->display(), "REALITY signal HMAC verification failed");
    EXPECT_TRUE(unsigned_run.outcome.sent_finished);
}

}  // namespace
}  // namespace zelp::tls
