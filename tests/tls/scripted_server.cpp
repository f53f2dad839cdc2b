/*
 * Plays the server side of a TLS 1.3 handshake for tests by building each message byte by byte and
 * keeping the raw transcript in transcript_. answer() reads a ClientHello and replies either with
 * a HelloRetryRequest (once, when asked) or with a ServerHello; on the ServerHello it derives the
 * handshake secrets and the handshake write protection. flight() builds the encrypted messages,
 * refinish() recomputes Finished after a test edits them, and protect() appends them to the
 * transcript and seals them into records. take_client_finished() checks the client's Finished
 * against the transcript and only then sets up application keys and the exporter, so calls run
 * answer (possibly twice), flight, protect, take_client_finished, with feed_records pushing the
 * stream to the client.
 */
#include "tls/scripted_server.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>

#include "base/secure_random.hpp"
#include "tls/key_schedule.hpp"

namespace zelp::tls::testing_peer {

namespace {

// SHA-256("HelloRetryRequest"), RFC 8446 section 4.1.3.
const base::Bytes kHelloRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Any suite other than 0x1301 and 0x1302 maps to ChaCha20-Poly1305, unknown values included.
crypto::AeadAlg aead_of(std::uint16_t suite) {
    return suite == 0x1301   ? crypto::AeadAlg::Aes128Gcm
           : suite == 0x1302 ? crypto::AeadAlg::Aes256Gcm
                             : crypto::AeadAlg::ChaCha20Poly1305;
}

// Writes the low 24 bits of v big-endian; a length of 300 gives 00 01 2C.
void put_u24(base::Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A handshake message is the type byte, a 24-bit body length and the body; a 40-byte body gives 4
// + 40 = 44 bytes.
base::Bytes message(std::uint8_t type, base::ByteView body) {
    base::Bytes m{type};
    put_u24(m, body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// One extension: 16-bit type, 16-bit data length, then the data.
void extension(base::ByteWriter& w, std::uint16_t type, base::ByteView data) {
    w.u16(type);
    w.u16(static_cast<std::uint16_t>(data.size()));
    w.bytes(data);
}

// What the server needs of a ClientHello: session id and X25519 key share.
struct ClientHelloView {
    // The whole ClientHello handshake message, 4-byte header included, as it goes into the
    // transcript.
    base::Bytes message;
    base::Bytes session_id;
    // The 32-byte public key taken from the first key_share entry.
    base::Bytes key_share;
};

// Walks the ClientHello fields in wire order and returns nullopt on any short read.
std::optional<ClientHelloView> read_client_hello(base::ByteView record) {
    // Needs the handshake content type at byte 0 and handshake type 1 at byte 5, the first byte
    // after the 5-byte record header.
    if (record.size() < 9 || record[0] != kContentHandshake || record[5] != 1) return std::nullopt;
    ClientHelloView v;
    v.message.assign(record.begin() + 5, record.end());
    // Skips the 4-byte handshake header; the next take skips the 2-byte version and the 32-byte
    // random together.
    base::ByteReader in(base::ByteView(v.message).subspan(4));
    if (!in.take(2 + 32)) return std::nullopt;
    auto sid_len = in.u8();
    if (!sid_len) return std::nullopt;
    auto sid = in.take(*sid_len);
    auto suites = in.u16();
    // The offered suites are skipped unread; the reply's suite comes only from the options.
    if (!sid || !suites || !in.take(*suites)) return std::nullopt;
    auto comp = in.u8();
    if (!comp || !in.take(*comp)) return std::nullopt;
    v.session_id.assign(sid->begin(), sid->end());
    auto ext_len = in.u16();
    if (!ext_len) return std::nullopt;
    auto exts = in.take(*ext_len);
    if (!exts) return std::nullopt;
    base::ByteReader e(*exts);
    // Every extension is walked, so a malformed entry anywhere rejects the hello; a later
    // key_share overwrites an earlier one.
    while (!e.empty()) {
        auto type = e.u16();
        auto len = e.u16();
        if (!type || !len) return std::nullopt;
        auto data = e.take(*len);
        if (!data) return std::nullopt;
        // key_share: client_shares<u16> of { group u16, key<u16> }; X25519 is the first.
        if (*type == 0x0033 && data->size() >= 2 + 4 + 32)
            v.key_share.assign(data->begin() + 6, data->begin() + 38);
    }
    // Without a key_share long enough to hold a 32-byte key, key_share stays empty and the hello
    // is rejected.
    if (v.key_share.size() != 32) return std::nullopt;
    return v;
}

// How CertificateVerify is signed for a kind of key: the digest, whether RSA-PSS padding is used,
// and the scheme code written on the wire.
struct SchemeSigner {
    const EVP_MD* md;  // null for Ed25519
    bool pss;
    std::uint16_t code;
};

// RSA and Ed25519 are told apart by key type; every other key is treated as EC and told apart by
// curve name.
SchemeSigner signer_for(EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return {EVP_sha256(), true, 0x0804};
        case EVP_PKEY_ED25519:
            return {nullptr, false, 0x0807};
        default:
            break;
    }
    char group[64];
    std::size_t len = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &len);
    // Only secp384r1 gets SHA-384; any other curve name falls through to SHA-256.
    if (std::string_view(group) == "secp384r1") return {EVP_sha384(), false, 0x0503};
    return {EVP_sha256(), false, 0x0403};
}

}  // namespace

ScriptedTlsServer::ScriptedTlsServer(ScriptedOptions options) : options_(std::move(options)) {}
ScriptedTlsServer::~ScriptedTlsServer() = default;

// Only 0x1302 uses SHA-384. It reads options_.suite, never the retry suite.
crypto::HashAlg ScriptedTlsServer::hash_alg() const {
    return options_.suite == 0x1302 ? crypto::HashAlg::Sha384 : crypto::HashAlg::Sha256;
}

// Hashes a copy of the transcript with extra appended, leaving transcript_ unchanged, so a message
// not yet committed can be hashed in.
base::Bytes ScriptedTlsServer::transcript_hash(base::ByteView extra) const {
    base::Bytes all = transcript_;
    all.insert(all.end(), extra.begin(), extra.end());
    return crypto::hash(hash_alg(), all);
}

base::Bytes ScriptedTlsServer::answer(base::ByteView client_hello_record) {
    auto hello = read_client_hello(client_hello_record);
    if (!hello) return {};
    // retried_ makes only the first ClientHello get a HelloRetryRequest; the second one gets a
    // ServerHello.
    bool retry = options_.hello_retry && !retried_;
    // retry_suite applies to the HelloRetryRequest only; the ServerHello and every key use
    // options_.suite.
    std::uint16_t suite = retry && options_.retry_suite != 0 ? options_.retry_suite : options_.suite;

    base::Bytes body;
    base::ByteWriter w(body);
    w.u16(0x0303);
    if (retry) {
        w.bytes(kHelloRetryRandom);
    } else {
        base::Bytes random(32);
        base::fill_secure_random(random);
        w.bytes(random);
    }
    // The client's session id is echoed back with a one-byte length.
    w.u8(static_cast<std::uint8_t>(hello->session_id.size()));
    w.bytes(hello->session_id);
    w.u16(suite);
    w.u8(0);
    base::Bytes exts;
    base::ByteWriter e(exts);
    extension(e, 0x002B, base::Bytes{0x03, 0x04});
    if (retry) {
        extension(e, 0x0033, base::Bytes{0x00, 0x1D, 0x00, 0x00});  // the protocol's form: group, empty key
        extension(e, 0x002C, base::Bytes{0x00, 0x04, 0xC0, 0xFF, 0xEE, 0x01});
    } else {
        // A fresh key pair for each ServerHello, kept only long enough to compute the shared
        // secret below.
        key_ = crypto::x25519_generate();
        // The group code and the 16-bit length 32 come before the 32-byte public key.
        base::Bytes share{0x00, 0x1D, 0x00, 0x20};
        share.insert(share.end(), key_.public_key.begin(), key_.public_key.end());
        extension(e, 0x0033, share);
    }
    w.u16(static_cast<std::uint16_t>(exts.size()));
    w.bytes(exts);
    base::Bytes server_hello = message(2, body);

    // The protocol's transcript is the plain concatenation ClientHello1, HelloRetryRequest,
    // ClientHello2, ServerHello (no message_hash).
    transcript_.insert(transcript_.end(), hello->message.begin(), hello->message.end());
    // Both the ClientHello and the reply are recorded on every call, so after a retry transcript_
    // holds four messages.
    transcript_.insert(transcript_.end(), server_hello.begin(), server_hello.end());
    if (retry) {
        retried_ = true;
    } else {
        auto shared = crypto::x25519_shared(key_.private_key, hello->key_share);
        // Without a shared secret answer returns empty, though transcript_ has already grown.
        if (!shared) return {};
        schedule_ = std::make_unique<KeySchedule>(hash_alg());
        schedule_->derive_handshake_secret(*shared);
        // The hash through the ServerHello feeds both handshake traffic secrets.
        base::Bytes th = transcript_hash();
        server_hs_ = schedule_->server_handshake_traffic(th);
        client_hs_ = schedule_->client_handshake_traffic(th);
        crypto::AeadAlg aead = aead_of(options_.suite);
        // Only the server's handshake write side is built here; take_client_finished builds the
        // client's side on each call.
        hs_write_ =
            std::make_unique<RecordProtection>(aead, derive_traffic_keys(hash_alg(), aead, server_hs_));
    }
    // A plaintext handshake record: content type, version 0x0303 and a 16-bit length; a 90-byte
    // ServerHello gives length bytes 0x00 0x5A.
    base::Bytes record{kContentHandshake, 0x03, 0x03, static_cast<std::uint8_t>(server_hello.size() >> 8),
                       static_cast<std::uint8_t>(server_hello.size())};
    record.insert(record.end(), server_hello.begin(), server_hello.end());
    return record;
}

// Needs a ServerHello from answer(), since the hash runs over transcript_ plus through_certificate
// with hash_alg().
base::Bytes ScriptedTlsServer::certificate_verify(base::ByteView through_certificate) const {
    // 64 spaces, the server context string, a zero byte, the transcript hash through the Certificate.
    // Built in one sized buffer: growing it by insert() draws a false -Warray-bounds from GCC 12.
    constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    base::Bytes th = transcript_hash(through_certificate);
    // Filling the whole buffer with 0x20 writes the 64 leading spaces, and the copies below
    // overwrite the rest; with SHA-256 the content is 64 + 33 + 1 + 32 = 130 bytes.
    base::Bytes content(64 + kContext.size() + 1 + th.size(), 0x20);
    std::copy(kContext.begin(), kContext.end(), content.begin() + 64);
    content[64 + kContext.size()] = 0;
    std::copy(th.begin(), th.end(), content.begin() + static_cast<std::ptrdiff_t>(65 + kContext.size()));

    EVP_PKEY* key = options_.key.get();
    SchemeSigner s = signer_for(key);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t sig_len = 0;
    base::Bytes sig;
    // For Ed25519 s.md is null, as one-shot signing needs; pctx comes back for the PSS setup.
    bool ok = EVP_DigestSignInit(ctx, &pctx, s.md, nullptr, key) == 1;
    if (ok && s.pss) {
        // PSS padding with the salt as long as the digest.
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    // The first call only reports a maximum size; the second writes the signature and its real
    // length, which the resize below applies.
    ok = ok && EVP_DigestSign(ctx, nullptr, &sig_len, content.data(), content.size()) == 1;
    sig.resize(sig_len);
    ok = ok && EVP_DigestSign(ctx, sig.data(), &sig_len, content.data(), content.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // ctx is freed before any failure is thrown.
    if (!ok) throw std::runtime_error("CertificateVerify signature");
    sig.resize(sig_len);

    base::Bytes body;
    base::ByteWriter w(body);
    // A nonzero signature_scheme changes only the code written; the signature is still made as
    // signer_for chose.
    w.u16(options_.signature_scheme != 0 ? options_.signature_scheme : s.code);
    w.u16(static_cast<std::uint16_t>(sig.size()));
    w.bytes(sig);
    return message(15, body);
}

// Messages come out as EncryptedExtensions, then Certificate and CertificateVerify only when
// options_.key is set, then Finished.
std::vector<base::Bytes> ScriptedTlsServer::flight() {
    std::vector<base::Bytes> messages;
    // An EncryptedExtensions with an empty extension list.
    messages.push_back(message(8, base::Bytes{0x00, 0x00}));
    if (options_.key) {
        base::Bytes list;
        // Each entry is a 24-bit length, the DER bytes and a zero 16-bit extensions length.
        for (const auto& cert : options_.chain) {
            base::Bytes der = testing_pki::der(cert);
            put_u24(list, der.size());
            list.insert(list.end(), der.begin(), der.end());
            list.push_back(0);
            list.push_back(0);
        }
        // The leading zero byte is an empty certificate request context; the 24-bit list length
        // follows.
        base::Bytes body{0x00};
        put_u24(body, list.size());
        body.insert(body.end(), list.begin(), list.end());
        messages.push_back(message(11, body));
        // CertificateVerify covers the transcript through the Certificate: transcript_, which ends
        // with the ServerHello, plus EncryptedExtensions and Certificate.
        base::Bytes before_verify = messages[0];
        before_verify.insert(before_verify.end(), messages[1].begin(), messages[1].end());
        messages.push_back(certificate_verify(before_verify));
    }
    // An empty slot that refinish fills with the Finished.
    messages.push_back({});
    refinish(messages);
    return messages;
}

// Hashes transcript_ plus every message but the last, so Finished matches whatever a test left in
// the earlier entries; needs schedule_ from a ServerHello and a nonempty vector.
void ScriptedTlsServer::refinish(std::vector<base::Bytes>& messages) const {
    base::Bytes before;
    for (std::size_t i = 0; i + 1 < messages.size(); ++i)
        before.insert(before.end(), messages[i].begin(), messages[i].end());
    auto mac = schedule_->finished_mac(server_hs_, transcript_hash(before));
    messages.back() = message(20, mac.view());
}

base::Bytes ScriptedTlsServer::protect(const std::vector<base::Bytes>& messages, std::size_t fragment) {
    base::Bytes all;
    for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
    // The messages join the transcript before they are sealed, so take_client_finished later
    // hashes through them; a second protect call adds them again.
    transcript_.insert(transcript_.end(), all.begin(), all.end());
    base::Bytes records;
    // fragment must be nonzero for the loop to advance; 100 bytes with fragment 40 give records of
    // 40, 40 and 20 bytes, and no messages give no records.
    for (std::size_t at = 0; at < all.size(); at += fragment) {
        std::size_t n = std::min(fragment, all.size() - at);
        hs_write_->seal(kContentHandshake, base::ByteView(all).subspan(at, n), records);
    }
    return records;
}

// Uses the same handshake writer as protect but leaves transcript_ alone.
base::Bytes ScriptedTlsServer::seal(base::ByteView plain, std::uint8_t inner_type) {
    base::Bytes record;
    hs_write_->seal(inner_type, plain, record);
    return record;
}

// Needs the flight to have gone through protect, so that transcript_ ends with the server
// Finished.
bool ScriptedTlsServer::take_client_finished(base::ByteView record) {
    if (record.size() < 5) return false;
    crypto::AeadAlg aead = aead_of(options_.suite);
    // A fresh client handshake reader is built from client_hs_ on every call.
    RecordProtection client_hs(aead, derive_traffic_keys(hash_alg(), aead, client_hs_));
    // open decrypts through a writable span, so the caller's record is copied first.
    base::Bytes copy(record.begin(), record.end());
    auto opened = client_hs.open(std::span<const std::uint8_t, 5>(copy.data(), 5),
                                 std::span<std::uint8_t>(copy.data() + 5, copy.size() - 5));
    if (!opened || opened->inner_type != kContentHandshake || opened->content.size() < 4) return false;
    base::Bytes th = transcript_hash();  // through the server Finished
    auto expected = schedule_->finished_mac(client_hs_, th);
    // verify_data is everything after the 4-byte handshake header.
    base::ByteView verify_data(opened->content.data() + 4, opened->content.size() - 4);
    // Type 20 and a matching MAC are both needed before any application key is made.
    if (opened->content[0] != 20 || !crypto::constant_time_equal(expected, verify_data)) return false;
    // The application secrets and the exporter master all come from the same hash th.
    schedule_->derive_master_secret();
    app_write_ = std::make_unique<RecordProtection>(
        aead, derive_traffic_keys(hash_alg(), aead, schedule_->server_application_traffic(th)));
    app_read_ = std::make_unique<RecordProtection>(
        aead, derive_traffic_keys(hash_alg(), aead, schedule_->client_application_traffic(th)));
    exporter_master_ = schedule_->exporter_master(th);
    return true;
}

// Only meaningful after take_client_finished has returned true, since exporter_master_ is set
// there.
base::Bytes ScriptedTlsServer::exporter(std::string_view label, base::ByteView context,
                                        std::size_t length) const {
    auto v = export_keying_material(hash_alg(), exporter_master_, label, context, length);
    return base::Bytes(v.data(), v.data() + v.size());
}

// Frames records by the 16-bit length in header bytes 3 and 4 and stops at the first error,
// after_send error, completion or partial record.
FeedResult feed_records(ClientHandshake& client, base::ByteView stream) {
    FeedResult r;
    // A copy, since handle_record gets a writable span over each record body.
    base::Bytes buf(stream.begin(), stream.end());
    std::size_t at = 0;
    while (buf.size() - at >= 5) {
        std::size_t len = static_cast<std::size_t>(buf[at + 3] << 8 | buf[at + 4]);
        if (buf.size() - at < 5 + len) break;
        // A record counts even when the client rejects it.
        ++r.records_used;
        auto step = client.handle_record(std::span<const std::uint8_t, 5>(buf.data() + at, 5),
                                         std::span<std::uint8_t>(buf.data() + at + 5, len));
        at += 5 + len;
        if (!step) {
            r.error = step.error();
            return r;
        }
        r.to_send.insert(r.to_send.end(), step->to_send.begin(), step->to_send.end());
        // What the step wrote is already in to_send when its after_send error is reported.
        if (step->after_send) {
            r.error = step->after_send;
            return r;
        }
        if (step->done) {
            r.done = true;
            return r;
        }
    }
    return r;
}

}  // namespace zelp::tls::testing_peer
