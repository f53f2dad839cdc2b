/*
 * Drives the client side of a TLS 1.3 handshake one record at a time. `start` produces the
 * ClientHello record, and the caller then passes each received record to `handle_record`, acting
 * on the returned `Step`. State moves through ServerHello, EncryptedExtensions, Certificate,
 * CertificateVerify and Finished to Established, with at most one HelloRetryRequest before the
 * ServerHello. Each message joins the running transcript, whose hashes feed the key schedule and
 * the Finished checks. When the server Finished checks out, the certificate is verified when a
 * trust mode asks for it, the client Finished is sealed into `to_send`, and the application keys
 * wait in `keys_` for `take_keys`.
 */
#include "tls/client_handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>

#include "base/secure_random.hpp"
#include "tls/client_hello.hpp"
#include "tls/server_hello.hpp"

namespace zelp::tls {

namespace {

using Error = HandshakeError;
using Kind = HandshakeError::Kind;

tl::unexpected<Error> parse_error(std::string text) {
    return tl::unexpected(Error::parse(std::move(text)));
}

// Only the three TLS 1.3 suites in this switch are known. Any other code gives nothing, which the
// ServerHello path reports as an unsupported suite.
std::optional<std::pair<crypto::HashAlg, crypto::AeadAlg>> suite_algorithms(std::uint16_t suite) {
    switch (suite) {
        case 0x1301:
            return std::pair{crypto::HashAlg::Sha256, crypto::AeadAlg::Aes128Gcm};
        case 0x1302:
            return std::pair{crypto::HashAlg::Sha384, crypto::AeadAlg::Aes256Gcm};
        case 0x1303:
            return std::pair{crypto::HashAlg::Sha256, crypto::AeadAlg::ChaCha20Poly1305};
        default:
            return std::nullopt;
    }
}

// The extension must carry exactly the two bytes 03 04, the TLS 1.3 version; a missing extension
// or any other value fails.
bool confirms_tls13(const std::optional<base::Bytes>& supported_versions) {
    return supported_versions && *supported_versions == base::Bytes{0x03, 0x04};
}

// Writes a plaintext record header of type, version and 16-bit body length, followed by the body.
void append_record(base::Bytes& out, std::uint8_t type, std::uint16_t version, base::ByteView body) {
    base::ByteWriter w(out);
    w.u8(type);
    w.u16(version);
    w.u16(static_cast<std::uint16_t>(body.size()));
    w.bytes(body);
}

constexpr std::uint8_t kEncryptedExtensions = 8;
constexpr std::uint8_t kCertificate = 11;
constexpr std::uint8_t kCertificateVerify = 15;
constexpr std::uint8_t kFinished = 20;

tl::unexpected<Error> handshake_too_large() {
    return parse_error(fmt::format("encrypted handshake larger than {} bytes", kMaxEncryptedHandshake));
}

// The caller must have checked that three bytes are available at `at`.
std::size_t read_u24(base::ByteView b, std::size_t at) {
    return static_cast<std::size_t>(b[at]) << 16 | static_cast<std::size_t>(b[at + 1]) << 8 | b[at + 2];
}

// Certificate: context<0..255>, certificate_list<0..2^24-1> of { cert_data<1..2^24-1>, extensions<0..2^16-1>
// }.
tl::expected<std::vector<base::Bytes>, Error> parse_certificate(base::ByteView body) {
    if (body.empty()) return parse_error("Certificate handshake body is empty");
    std::size_t context_len = body[0];
    // `context_len` is at most 255, so this sum cannot overflow.
    if (body.size() < 1 + context_len + 3)
        return parse_error("Certificate handshake truncated (context/list length)");
    std::size_t at = 1 + context_len;
    std::size_t list_len = read_u24(body, at);
    at += 3;
    // Comparing against the bytes that remain, rather than computing `at + list_len`, avoids
    // overflow. The same pattern guards each entry below, since `at` never passes `end`.
    if (list_len > body.size() - at) return parse_error("Certificate list length overflow");
    std::size_t end = at + list_len;
    std::vector<base::Bytes> chain;
    while (at < end) {
        if (end - at < 3) return parse_error("Certificate entry header truncated");
        std::size_t cert_len = read_u24(body, at);
        at += 3;
        if (cert_len > end - at) return parse_error("Certificate entry length overflow");
        // Only the certificate bytes are kept from each entry; its extensions are skipped after
        // their length is checked.
        chain.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at),
                           body.begin() + static_cast<std::ptrdiff_t>(at + cert_len));
        at += cert_len;
        if (end - at < 2) return parse_error("Certificate extensions length truncated");
        std::size_t ext_len = static_cast<std::size_t>(body[at]) << 8 | body[at + 1];
        at += 2;
        if (ext_len > end - at) return parse_error("Certificate extensions overflow");
        at += ext_len;
    }
    if (chain.empty()) return parse_error("server sent empty certificate chain");
    return chain;
}

// EncryptedExtensions: extensions<0..2^16-1>. Nothing in it is used; it only has to be well formed.
tl::expected<void, Error> check_encrypted_extensions(base::ByteView body) {
    base::ByteReader in(body);
    auto length = in.u16();
    // The declared total length must match the rest of the body exactly, with no missing or extra
    // bytes.
    if (!length || *length != in.remaining()) return parse_error("EncryptedExtensions malformed");
    // The bitset is 65536 bits, or 8 KiB, on the stack.
    std::bitset<65536> seen;  // by type: a linear search would let a server buy quadratic work
    while (!in.empty()) {
        auto type = in.u16();
        auto len = in.u16();
        if (!type || !len || !in.take(*len)) return parse_error("EncryptedExtensions malformed");
        if (seen.test(*type)) {
            return parse_error(fmt::format("duplicate extension 0x{:04x} in EncryptedExtensions", *type));
        }
        seen.set(*type);
    }
    return {};
}

}  // namespace

ClientHandshake::ClientHandshake(HandshakeConfig config) : config_(std::move(config)) {}
ClientHandshake::~ClientHandshake() = default;

// Called by `start` and once more after a HelloRetryRequest. Each ClientHello joins the transcript
// before it is sent, and the second one echoes the server's cookie.
base::Bytes ClientHandshake::hello_record(base::ByteView cookie) {
    ClientHelloParams p{config_.server_name, random_, session_id_, key_.public_key, cookie};
    base::Bytes hello = encode_client_hello(p);
    transcript_.append(hello);
    base::Bytes record;
    append_record(record, kContentHandshake, 0x0301, hello);
    return record;
}

// Must be called before the first `handle_record`: it fills the client random and generates the
// X25519 key pair that the ServerHello is combined with. In reality mode the session id is all
// zeros.
base::Bytes ClientHandshake::start() {
    base::fill_secure_random(random_);
    if (config_.reality) {
        session_id_.fill(0);
    } else {
        base::fill_secure_random(session_id_);
    }
    key_ = crypto::x25519_generate();
    return hello_record({});
}

// Returns a `Step` with any bytes to send, or the error that ends the handshake.
tl::expected<ClientHandshake::Step, HandshakeError> ClientHandshake::handle_record(
    std::span<const std::uint8_t, kRecordHeaderSize> header, std::span<std::uint8_t> body) {
    if (state_ == State::Established) return tl::unexpected(Error::io("record after the handshake ended"));
    if (state_ != State::ExpectServerHello) {
        // Every record after the ServerHello counts, skipped ones too: a server cannot make a client
        // buffer and hash without end.
        encrypted_bytes_ += kRecordHeaderSize + body.size();
        if (encrypted_bytes_ > kMaxEncryptedHandshake) return handshake_too_large();
    }
    std::uint8_t type = header[0];
    // Change-cipher-spec records are dropped in every state, but after the ServerHello they still
    // count toward the size limit above.
    if (type == kContentChangeCipherSpec) return Step{};  // compatibility records carry nothing
    if (type == kContentAlert) {
        // An alert too short to read is reported as alert 255/255.
        if (body.size() < 2) return tl::unexpected(Error::alert(255, 255));
        return tl::unexpected(Error::alert(body[0], body[1]));
    }
    if (state_ == State::ExpectServerHello) {
        if (type != kContentHandshake) return parse_error(fmt::format("expected Handshake, got {}", type));
        return handle_server_hello(body);
    }
    return handle_encrypted(header, body);
}

ClientHandshake::Result ClientHandshake::handle_server_hello(base::ByteView body) {
    auto parsed = parse_server_hello(body);
    if (!parsed) return tl::unexpected(parsed.error());
    ServerHello& sh = *parsed;
    if (sh.is_hello_retry_request) return handle_hello_retry(sh);

    // Phase 1: what the server chose.
    auto algs = suite_algorithms(sh.cipher_suite);
    // The suite checks come before anything that depends on the suite, so an unknown code never
    // reaches the key schedule.
    if (!algs) return tl::unexpected(Error::with_value(Kind::UnsupportedCipherSuite, sh.cipher_suite));
    if (retry_suite_ && sh.cipher_suite != *retry_suite_) {
        return parse_error(
            fmt::format("ServerHello cipher suite 0x{:04x} differs from the HelloRetryRequest's 0x{:04x}",
                        sh.cipher_suite, *retry_suite_));
    }
    if (!confirms_tls13(sh.supported_versions))
        return parse_error("no supported_versions extension confirming TLS 1.3");
    if (!sh.key_share) return parse_error("no key_share");
    const base::Bytes& ks = *sh.key_share;
    if (ks.size() < 4) return parse_error("key_share too short");
    std::uint16_t group = static_cast<std::uint16_t>(ks[0] << 8 | ks[1]);
    if (group != kGroupX25519) return tl::unexpected(Error::with_value(Kind::UnsupportedGroup, group));
    // An X25519 share is a 2-byte group, a 2-byte length and a 32-byte key, 36 bytes in all.
    std::size_t key_len = static_cast<std::size_t>(ks[2] << 8 | ks[3]);
    if (key_len != 32 || ks.size() != 4 + 32) return parse_error("X25519 key not 32 bytes");

    // Phase 2: the transcript. In reality mode the session id carries the signal; both sides hash the
    // ServerHello with the client's own session id in its place.
    cipher_suite_ = sh.cipher_suite;
    server_session_id_ = sh.session_id;
    base::Bytes message = sh.message;
    if (config_.reality) {
        // Too short to hold a signal at all: that is what the server got wrong.
        if (sh.session_id.size() < 16) return tl::unexpected(Error::of(Kind::RealityMissing));
        if (sh.session_id.size() != 32)
            return parse_error("failed to normalize ServerHello session_id for transcript");
        std::copy(session_id_.begin(), session_id_.end(),
                  message.begin() + static_cast<std::ptrdiff_t>(sh.session_id_offset));
    }
    // The transcript hash is fixed only now, once the suite is known, and before the ServerHello
    // joins the transcript.
    transcript_.choose_hash(algs->first);
    transcript_.append(message);

    // Phase 3: handshake secrets.
    auto shared = crypto::x25519_shared(key_.private_key, base::ByteView(ks.data() + 4, 32));
    if (!shared) return parse_error("X25519 key not 32 bytes");
    schedule_ = std::make_unique<KeySchedule>(algs->first);
    schedule_->derive_handshake_secret(*shared);
    // This hash covers the ClientHello(s) through the ServerHello, and both handshake traffic
    // secrets come from it.
    base::Bytes th = transcript_.hash();
    client_hs_secret_ = schedule_->client_handshake_traffic(th);
    server_hs_secret_ = schedule_->server_handshake_traffic(th);
    // Only the server's handshake protection is built now. The client sends nothing encrypted
    // before its Finished, so its handshake key is built in `handle_server_finished`.
    server_hs_ = std::make_unique<RecordProtection>(
        algs->second, derive_traffic_keys(algs->first, algs->second, server_hs_secret_));
    state_ = State::ExpectEncryptedExtensions;
    return Step{};
}

ClientHandshake::Result ClientHandshake::handle_hello_retry(const ServerHello& hrr) {
    // `retry_suite_` doubles as the record that a HelloRetryRequest has already been seen.
    if (retry_suite_) return parse_error("second HelloRetryRequest not allowed");
    if (!suite_algorithms(hrr.cipher_suite))
        return parse_error(fmt::format("HelloRetryRequest cipher 0x{:04x} not supported", hrr.cipher_suite));
    if (!confirms_tls13(hrr.supported_versions))
        return parse_error("HelloRetryRequest missing TLS 1.3 supported_versions");
    if (!hrr.key_share) return parse_error("HelloRetryRequest missing key_share");
    const base::Bytes& ks = *hrr.key_share;
    // The retry's key_share here is the group and a zero exchange length, 4 bytes in all.
    if (ks.size() != 4) return parse_error("HelloRetryRequest key_share must be 4 bytes");
    std::uint16_t group = static_cast<std::uint16_t>(ks[0] << 8 | ks[1]);
    if (group != kGroupX25519) return tl::unexpected(Error::with_value(Kind::UnsupportedGroup, group));
    if (ks[2] != 0 || ks[3] != 0)
        return parse_error("HelloRetryRequest key_share must have zero-length exchange");

    // Recorded so that the ServerHello that follows must choose the same suite.
    retry_suite_ = hrr.cipher_suite;
    transcript_.append(hrr.message);
    // A new key pair is generated for the second ClientHello; the random and session id stay as
    // they were.
    key_ = crypto::x25519_generate();
    Step step;
    step.to_send = hello_record(hrr.cookie ? base::ByteView(*hrr.cookie) : base::ByteView{});
    return step;
}

ClientHandshake::Result ClientHandshake::handle_encrypted(
    std::span<const std::uint8_t, kRecordHeaderSize> header, std::span<std::uint8_t> body) {
    if (header[0] != kContentApplicationData) {
        return parse_error(fmt::format("expected app_data for encrypted HS, got {}", header[0]));
    }
    bool empty_inner = false;
    // `empty_inner` separates a record that decrypted but held no content type from one that
    // failed authentication.
    auto opened = server_hs_->open(header, body, &empty_inner);
    if (!opened) {
        if (empty_inner) return parse_error("empty inner plaintext");
        return tl::unexpected(Error::of(Kind::DecryptFailed));
    }
    switch (opened->inner_type) {
        case kContentHandshake:
            return handle_handshake_bytes(opened->content);
        case kContentAlert:  // the normal form of an alert once handshake keys are in use
            if (opened->content.size() < 2) return tl::unexpected(Error::alert(255, 255));
            return tl::unexpected(Error::alert(opened->content[0], opened->content[1]));
        default:
            break;
    }
    // Handshake messages are never interleaved with other records: a message cut off by its record
    // stays cut off.
    if (!pending_.empty()) {
        if (pending_.size() < 4) return parse_error("truncated HS message header in encrypted record");
        return parse_error("HS message length overflows record payload");
    }
    return parse_error(fmt::format("unexpected inner content type {} in encrypted HS", opened->inner_type));
}

// For example, a message announcing 3000 bytes whose record brought 1000 waits in `pending_` with
// its header until 3004 bytes have arrived.
ClientHandshake::Result ClientHandshake::handle_handshake_bytes(base::ByteView fragment) {
    // A message may span records (large certificate chains do); the bytes wait here until it is whole.
    pending_.insert(pending_.end(), fragment.begin(), fragment.end());
    std::size_t at = 0;
    while (pending_.size() - at >= 4) {
        std::size_t length = read_u24(pending_, at + 1);
        // The limit is checked against the announced length before waiting, so a message claiming
        // a huge size fails at once.
        if (4 + length > kMaxEncryptedHandshake) return handshake_too_large();
        if (pending_.size() - at < 4 + length) break;
        auto step = handle_handshake_message(base::ByteView(pending_).subspan(at, 4 + length));
        if (!step) return step;
        at += 4 + length;
        if (step->done) {
            // The Finished is followed by a key change: nothing may share its record.
            if (at != pending_.size()) return parse_error("handshake data after server Finished");
            pending_.clear();
            return step;
        }
    }
    // Only the fully handled messages are removed; a partial message stays at the front of
    // `pending_`.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return Step{};
}

ClientHandshake::Result ClientHandshake::handle_handshake_message(base::ByteView message) {
    std::uint8_t type = message[0];
    base::ByteView body = message.subspan(4);
    // `expected` names the awaited message in the error text when a case breaks out of the switch.
    const char* expected = "";
    switch (state_) {
        case State::ExpectEncryptedExtensions:
            expected = "EncryptedExtensions";
            if (type != kEncryptedExtensions) break;
            // Messages join the transcript before they are handled, so the hash taken in
            // `handle_certificate` already includes the Certificate.
            transcript_.append(message);
            if (auto st = check_encrypted_extensions(body); !st) return tl::unexpected(st.error());
            state_ = State::ExpectCertificate;
            return Step{};
        case State::ExpectCertificate:
            expected = "Certificate or Finished";
            // A Finished straight after EncryptedExtensions is accepted here; `saw_certificate_`
            // then stays false, which `handle_server_finished` rejects when a trust mode is set.
            if (type == kFinished) return handle_server_finished(message);
            if (type != kCertificate) break;
            transcript_.append(message);
            if (auto st = handle_certificate(body); !st) return tl::unexpected(st.error());
            state_ = State::ExpectCertificateVerify;
            return Step{};
        case State::ExpectCertificateVerify:
            expected = "CertificateVerify";
            if (type != kCertificateVerify) break;
            transcript_.append(message);
            // The body is only stored at this point. It is checked together with the chain once
            // the server Finished has been verified.
            auth_.certificate_verify.assign(body.begin(), body.end());
            state_ = State::ExpectFinished;
            return Step{};
        case State::ExpectFinished:
            expected = "Finished";
            if (type != kFinished) break;
            return handle_server_finished(message);
        case State::ExpectServerHello:
        case State::Established:
            break;
    }
    return parse_error(fmt::format("expected {}, got handshake message {}", expected, type));
}

tl::expected<void, HandshakeError> ClientHandshake::handle_certificate(base::ByteView body) {
    // Parsed whether or not it is checked: a malformed message ends the handshake either way.
    auto chain = parse_certificate(body);
    if (!chain) return tl::unexpected(chain.error());
    auth_.chain = std::move(*chain);
    // This is the hash the server's CertificateVerify signs, taken before that message joins the
    // transcript.
    auth_.transcript_hash_after_certificate = transcript_.hash();
    saw_certificate_ = true;
    return {};
}

ClientHandshake::Result ClientHandshake::handle_server_finished(base::ByteView message) {
    // Phase 1: the server Finished over the transcript up to the message before it.
    base::ByteView verify_data = message.subspan(4);
    // The MAC covers the transcript through the CertificateVerify (or the Certificate, or the
    // EncryptedExtensions). The Finished joins the transcript only after it has passed.
    crypto::SecretBytes expected = schedule_->finished_mac(server_hs_secret_, transcript_.hash());
    if (!crypto::constant_time_equal(expected, verify_data))
        return tl::unexpected(Error::of(Kind::BadServerFinished));
    transcript_.append(message);

    // Phase 2: the certificate, when a trust mode asks for it.
    if (config_.trust.mode != TrustMode::None) {
        if (!saw_certificate_)
            return tl::unexpected(Error::certificate("missing Certificate message in TLS handshake"));
        auto checked = verify_server_certificate(config_.server_name, auth_, config_.trust);
        if (!checked) return tl::unexpected(Error::certificate(checked.error()));
    }

    // Phase 3: application secrets and the client Finished (no change_cipher_spec is sent).
    auto [hash_alg, aead_alg] = *suite_algorithms(cipher_suite_);
    // This hash now covers the transcript through the server Finished. The application secrets,
    // the exporter secret and the client Finished MAC all come from this one hash.
    base::Bytes th = transcript_.hash();
    schedule_->derive_master_secret();
    crypto::SecretBytes client_ap = schedule_->client_application_traffic(th);
    crypto::SecretBytes server_ap = schedule_->server_application_traffic(th);
    crypto::SecretBytes exporter_master = schedule_->exporter_master(th);
    crypto::SecretBytes client_finished = schedule_->finished_mac(client_hs_secret_, th);

    crypto::SecretBytes finished_msg(4 + client_finished.size());
    finished_msg.data()[0] = kFinished;
    // The MAC's length goes into the low byte of the 24-bit length field.
    finished_msg.data()[3] = static_cast<std::uint8_t>(client_finished.size());
    std::copy(client_finished.data(), client_finished.data() + client_finished.size(),
              finished_msg.data() + 4);
    // This handshake protection seals only the client Finished and is dropped when the function
    // returns.
    RecordProtection client_hs(aead_alg, derive_traffic_keys(hash_alg, aead_alg, client_hs_secret_));
    Step step;
    client_hs.seal(kContentHandshake, finished_msg, step.to_send);
    // `done` tells `handle_handshake_bytes` that nothing else may follow in the same record.
    step.done = true;

    // Phase 4: what the connection keeps.
    keys_.read =
        std::make_unique<RecordProtection>(aead_alg, derive_traffic_keys(hash_alg, aead_alg, server_ap));
    keys_.write =
        std::make_unique<RecordProtection>(aead_alg, derive_traffic_keys(hash_alg, aead_alg, client_ap));
    keys_.read_secret = std::move(server_ap);
    keys_.write_secret = std::move(client_ap);
    keys_.hash = hash_alg;
    keys_.aead = aead_alg;
    keys_.exporter = export_keying_material(hash_alg, exporter_master, config_.exporter_label,
                                            config_.exporter_context, config_.exporter_length);
    keys_.server_session_id = server_session_id_;
    keys_.cipher_suite = cipher_suite_;
    state_ = State::Established;

    // Phase 5: the REALITY signal, judged once the Finished is on its way.
    if (config_.reality) step.after_send = check_reality_signal();
    return step;
}

std::optional<HandshakeError> ClientHandshake::check_reality_signal() const {
    const base::Bytes& sid = server_session_id_;
    // The first 16 bytes of the server's session id must equal a tag computed from the X25519
    // secret between the current private key and the configured public key, together with the
    // client random and that session id.
    if (sid.size() < 16) return Error::of(Kind::RealityMissing);
    auto shared = crypto::x25519_shared(key_.private_key, config_.reality_public_key);
    if (!shared) return Error::of(Kind::RealityWrong);
    auto tag = reality_signal_tag(*shared, random_, sid);
    if (!crypto::constant_time_equal(base::ByteView(sid.data(), 16), tag)) {
        return Error::of(Kind::RealityWrong);
    }
    return std::nullopt;
}

// Moves the keys out; a second call gets whatever the moved-from `keys_` holds.
EstablishedKeys ClientHandshake::take_keys() {
    return std::move(keys_);
}

}  // namespace zelp::tls
