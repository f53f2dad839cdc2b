#include "tls/handshake_error.hpp"

#include <fmt/format.h>

namespace zelp::tls {

std::string HandshakeError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("shroud TLS I/O: {}", text_);
        case Kind::Parse: return fmt::format("ServerHello parse: {}", text_);
        case Kind::UnsupportedCipherSuite: return fmt::format("unsupported cipher suite 0x{:04x}", value_);
        case Kind::UnsupportedGroup: return fmt::format("unsupported named group 0x{:04x}", value_);
        case Kind::DecryptFailed: return "AEAD decrypt failed";
        case Kind::BadServerFinished: return "server Finished MAC invalid";
        case Kind::Alert: return fmt::format("TLS alert {}/{}", value_, value2_);
        case Kind::RealityMissing: return "REALITY signal missing from session_id";
        case Kind::RealityWrong: return "REALITY signal HMAC verification failed";
        case Kind::Certificate: return fmt::format("certificate verification failed: {}", text_);
    }
    return "TLS handshake error";
}

std::string_view HandshakeError::debug_name() const {
    switch (kind_) {
        case Kind::Io: return "Io";
        case Kind::Parse: return "Parse";
        case Kind::UnsupportedCipherSuite: return "UnsupportedCipherSuite";
        case Kind::UnsupportedGroup: return "UnsupportedGroup";
        case Kind::DecryptFailed: return "DecryptFailed";
        case Kind::BadServerFinished: return "BadServerFinished";
        case Kind::Alert: return "Alert";
        case Kind::RealityMissing: return "RealityMissing";
        case Kind::RealityWrong: return "RealityWrong";
        case Kind::Certificate: return "Certificate";
    }
    return "Unknown";
}

}  // namespace zelp::tls
