#pragma once
// The server certificate check of standard mode (and of reality mode when a trust mode is set): web PKI
// path validation to the chosen anchors, the name check, and the CertificateVerify signature.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/bytes.hpp"

namespace zelp::tls {

enum class TrustMode {
    None,            // no certificate check at all
    BuiltinRoots,    // the public web PKI roots compiled into the program
    OneCertificate,  // exactly one configured DER certificate, itself the anchor
};

struct TrustConfig {
    TrustMode mode = TrustMode::None;  // which anchors
    base::Bytes der_certificate;       // OneCertificate only
};

// What the handshake saw of the server's authentication.
struct ServerAuthentication {
    std::vector<base::Bytes> chain;  // DER certificates, the server's own first
    base::Bytes certificate_verify;  // the CertificateVerify body (scheme, signature), empty when absent
    base::Bytes transcript_hash_after_certificate;  // hash of the transcript through the Certificate message
};

// The reason given when a certificate is to be checked and there is no server name to check it for.
inline constexpr std::string_view kNoServerNameReason = "no server name to check the certificate against";

// Fails with the verifier's reason text.
tl::expected<void, std::string> verify_server_certificate(std::string_view server_name,
                                                          const ServerAuthentication& auth,
                                                          const TrustConfig& trust);

// The built-in set (Debian's copy of the Mozilla root list, embedded at build time): how many, and
// each root's DER form.
std::size_t builtin_root_count();
std::vector<base::Bytes> builtin_root_certificates();

}  // namespace zelp::tls
