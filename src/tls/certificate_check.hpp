#pragma once
// The server certificate check of standard mode (and of reality mode when a trust mode is set): web PKI
// path validation to the chosen anchors, the name check, and the CertificateVerify signature.

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace zelp::tls {

enum class TrustMode {
    None,          // no certificate check at all
    BuiltinRoots,  // the public web PKI roots compiled into the program
    OneCertificate,  // exactly one configured DER certificate, itself the anchor
};

struct TrustConfig {
    TrustMode mode = TrustMode::None;  // which anchors
    base::Bytes der_certificate;       // OneCertificate only
};

// What the handshake saw of the server's authentication.
struct ServerAuthentication {
    std::vector<base::Bytes> chain;          // DER certificates, the server's own first
    base::Bytes certificate_verify;          // the CertificateVerify body (scheme, signature), empty when absent
    base::Bytes transcript_hash_after_certificate;  // hash of the transcript through the Certificate message
};

// Fails with the verifier's reason text.
tl::expected<void, std::string> verify_server_certificate(std::string_view server_name, const ServerAuthentication& auth,
                                                          const TrustConfig& trust);

// How many roots the built-in set holds (from the distribution's Mozilla bundle at build time).
std::size_t builtin_root_count();

}  // namespace zelp::tls
