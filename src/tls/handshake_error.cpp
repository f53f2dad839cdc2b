/*
 * Maps each HandshakeError kind to a name and a message template in one table. display() fills the
 * template's holes from the error's text and two values.
 */
#include "tls/handshake_error.hpp"

#include <array>

#include "base/error_text.hpp"

namespace zelp::tls {

namespace {

using K = HandshakeError::Kind;

// Holes: {0} the reason text, {1} the suite, group or alert level, {2} the alert description.
constexpr auto kRows = std::to_array<base::ErrorRow<K, std::string, std::uint16_t, std::uint16_t>>({
    {K::Io, "Io", "shroud TLS I/O: {0}"},
    {K::Parse, "Parse", "ServerHello parse: {0}"},
    {K::UnsupportedCipherSuite, "UnsupportedCipherSuite", "unsupported cipher suite 0x{1:04x}"},
    {K::UnsupportedGroup, "UnsupportedGroup", "unsupported named group 0x{1:04x}"},
    {K::DecryptFailed, "DecryptFailed", "AEAD decrypt failed"},
    {K::BadServerFinished, "BadServerFinished", "server Finished MAC invalid"},
    {K::Alert, "Alert", "TLS alert {1}/{2}"},
    {K::RealityMissing, "RealityMissing", "REALITY signal missing from session_id"},
    {K::RealityWrong, "RealityWrong", "REALITY signal HMAC verification failed"},
    {K::Certificate, "Certificate", "certificate verification failed: {0}"},
});
static_assert(base::one_row_per_kind(kRows, K::Certificate));

}  // namespace

std::string HandshakeError::display() const {
    const auto* row = base::find_row(kRows, kind_);
    // An Alert with level 2 and description 40 gives "TLS alert 2/40". A kind with no row falls
    // back to a generic text.
    return row != nullptr ? base::format_error_text(row->text, text_, value_, value2_)
                          : "TLS handshake error";
}

std::string_view HandshakeError::debug_name() const {
    return base::kind_name(kRows, kind_);
}

}  // namespace zelp::tls
