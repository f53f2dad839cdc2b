#pragma once
// The TLS 1.3 key schedule (RFC 8446 section 7.1) for SHA-256 and SHA-384 suites, without PSK.

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/digest.hpp"
#include "crypto/secret_bytes.hpp"

namespace zelp::tls {

using crypto::HashAlg;
using crypto::SecretBytes;
using Span = std::span<const std::uint8_t>;

// HKDF-Expand-Label(secret, "tls13 " + label, context, length).
SecretBytes expand_label(HashAlg alg, Span secret, std::string_view label, Span context, std::size_t length);
// Derive-Secret(secret, label, transcript hash).
SecretBytes derive_secret(HashAlg alg, Span secret, std::string_view label, Span transcript_hash);

// Key and IV of one direction (section 7.3).
struct TrafficKeys {
    SecretBytes key;  // AEAD key
    SecretBytes iv;   // 12-byte static IV
};
TrafficKeys derive_traffic_keys(HashAlg alg, crypto::AeadAlg aead, Span traffic_secret);

// The stages of the schedule a client walks through.
class KeySchedule {
  public:
    explicit KeySchedule(HashAlg alg);

    HashAlg alg() const { return alg_; }

    // Handshake secret from the (EC)DHE shared secret; returns nothing, the secrets follow from it.
    void derive_handshake_secret(Span shared_secret);
    // After the ServerHello: client and server handshake traffic secrets.
    SecretBytes client_handshake_traffic(Span transcript_hash) const;
    SecretBytes server_handshake_traffic(Span transcript_hash) const;
    // After the server Finished: the master secret, then application and exporter secrets.
    void derive_master_secret();
    SecretBytes client_application_traffic(Span transcript_hash) const;
    SecretBytes server_application_traffic(Span transcript_hash) const;
    SecretBytes exporter_master(Span transcript_hash) const;

    // verify_data of a Finished message keyed by `traffic_secret`.
    SecretBytes finished_mac(Span traffic_secret, Span transcript_hash) const;

  private:
    HashAlg alg_;                   // the suite's hash
    SecretBytes handshake_secret_;  // after derive_handshake_secret
    SecretBytes master_secret_;     // after derive_master_secret
};

// TLS-Exporter(label, context, length) from the exporter master secret (section 7.5).
SecretBytes export_keying_material(HashAlg alg, Span exporter_master, std::string_view label, Span context,
                                   std::size_t length);

}  // namespace zelp::tls
