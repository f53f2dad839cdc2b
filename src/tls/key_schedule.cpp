/*
 * Builds the TLS 1.3 key schedule on HKDF. expand_label forms the labelled info and derive_secret
 * expands with a transcript hash as context. KeySchedule holds the handshake secret, then the
 * master secret. derive_handshake_secret must run before either handshake traffic secret, and
 * derive_master_secret before the application, exporter and later secrets, since each reads the
 * member set by the step before.
 */
#include "tls/key_schedule.hpp"

#include "base/bytes.hpp"

namespace zelp::tls {

SecretBytes expand_label(HashAlg alg, Span secret, std::string_view label, Span context, std::size_t length) {
    // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; } HkdfLabel;
    base::Bytes info;
    // Reserves 2 length bytes, 1 label-length byte, 6 for "tls13 ", the label, 1 context-length
    // byte and the context.
    info.reserve(2 + 1 + 6 + label.size() + 1 + context.size());
    base::ByteWriter w(info);
    w.u16(static_cast<std::uint16_t>(length));
    // The label length includes the "tls13 " prefix, so "key" is written as 9.
    w.u8(static_cast<std::uint8_t>(6 + label.size()));
    w.bytes(std::string_view("tls13 "));
    w.bytes(label);
    w.u8(static_cast<std::uint8_t>(context.size()));
    w.bytes(context);
    return crypto::hkdf_expand(alg, secret, info, length);
}

SecretBytes derive_secret(HashAlg alg, Span secret, std::string_view label, Span transcript_hash) {
    // The output is always one hash length, so 32 bytes for SHA-256.
    return expand_label(alg, secret, label, transcript_hash, crypto::hash_length(alg));
}

TrafficKeys derive_traffic_keys(HashAlg alg, crypto::AeadAlg aead, Span traffic_secret) {
    // The key length follows the AEAD, while the iv is always the AEAD nonce size.
    return TrafficKeys{expand_label(alg, traffic_secret, "key", {}, crypto::aead_key_length(aead)),
                       expand_label(alg, traffic_secret, "iv", {}, crypto::kAeadNonceSize)};
}

KeySchedule::KeySchedule(HashAlg alg) : alg_(alg) {}

void KeySchedule::derive_handshake_secret(Span shared_secret) {
    SecretBytes zeros(crypto::hash_length(alg_));
    // With no pre-shared key, the early secret is extracted from a hash-length run of zeros with
    // an empty salt.
    SecretBytes early = crypto::hkdf_extract(alg_, {}, zeros);
    base::Bytes empty_hash = crypto::hash(alg_, {});
    SecretBytes derived = derive_secret(alg_, early, "derived", empty_hash);
    // The derived value is the salt and the key exchange shared secret is the input.
    handshake_secret_ = crypto::hkdf_extract(alg_, derived, shared_secret);
}

SecretBytes KeySchedule::client_handshake_traffic(Span transcript_hash) const {
    return derive_secret(alg_, handshake_secret_, "c hs traffic", transcript_hash);
}

SecretBytes KeySchedule::server_handshake_traffic(Span transcript_hash) const {
    return derive_secret(alg_, handshake_secret_, "s hs traffic", transcript_hash);
}

void KeySchedule::derive_master_secret() {
    base::Bytes empty_hash = crypto::hash(alg_, {});
    SecretBytes derived = derive_secret(alg_, handshake_secret_, "derived", empty_hash);
    SecretBytes zeros(crypto::hash_length(alg_));
    // The master secret is extracted with a hash-length run of zeros as its input.
    master_secret_ = crypto::hkdf_extract(alg_, derived, zeros);
}

SecretBytes KeySchedule::client_application_traffic(Span transcript_hash) const {
    return derive_secret(alg_, master_secret_, "c ap traffic", transcript_hash);
}

SecretBytes KeySchedule::server_application_traffic(Span transcript_hash) const {
    return derive_secret(alg_, master_secret_, "s ap traffic", transcript_hash);
}

SecretBytes KeySchedule::exporter_master(Span transcript_hash) const {
    return derive_secret(alg_, master_secret_, "exp master", transcript_hash);
}

SecretBytes KeySchedule::finished_mac(Span traffic_secret, Span transcript_hash) const {
    // The MAC key comes from the given traffic secret, so client and server Finished use different
    // keys; comparing the result is left to the caller.
    SecretBytes finished_key = expand_label(alg_, traffic_secret, "finished", {}, crypto::hash_length(alg_));
    return crypto::hmac(alg_, finished_key, transcript_hash);
}

SecretBytes export_keying_material(HashAlg alg, Span exporter_master, std::string_view label, Span context,
                                   std::size_t length) {
    base::Bytes empty_hash = crypto::hash(alg, {});
    // Even an empty context is hashed before the final "exporter" expansion.
    SecretBytes secret = derive_secret(alg, exporter_master, label, empty_hash);
    base::Bytes context_hash = crypto::hash(alg, context);
    return expand_label(alg, secret, "exporter", context_hash, length);
}

}  // namespace zelp::tls
