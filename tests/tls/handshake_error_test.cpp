/*
 * Checks, for each HandshakeError factory, the kind name and display text it yields, all in one
 * table run by expect_error_texts with kind() as the accessor. Values print as four-digit hex, so
 * 0xa comes out as 0x000a, and the text given to io appears as written, braces included.
 */
#include "tls/handshake_error.hpp"

#include <gtest/gtest.h>

#include "support/error_text_cases.hpp"

namespace zelp::tls {
namespace {

using K = HandshakeError::Kind;

// An alert shows both of its numbers, level first, so alert(2, 40) displays as "2/40"; parse and
// certificate put their own prefix before the given detail.
TEST(HandshakeErrorText, EveryKindKeepsItsNameAndText) {
    const testing_support::ErrorTextCase<HandshakeError> cases[] = {
        {HandshakeError::io("eof {}"), "Io", "shroud TLS I/O: eof {}"},
        {HandshakeError::parse("short body"), "Parse", "ServerHello parse: short body"},
        {HandshakeError::with_value(K::UnsupportedCipherSuite, 0x1302), "UnsupportedCipherSuite",
         "unsupported cipher suite 0x1302"},
        {HandshakeError::with_value(K::UnsupportedCipherSuite, 0xa), "UnsupportedCipherSuite",
         "unsupported cipher suite 0x000a"},
        {HandshakeError::with_value(K::UnsupportedGroup, 0x1d), "UnsupportedGroup",
         "unsupported named group 0x001d"},
        {HandshakeError::of(K::DecryptFailed), "DecryptFailed", "AEAD decrypt failed"},
        {HandshakeError::of(K::BadServerFinished), "BadServerFinished", "server Finished MAC invalid"},
        {HandshakeError::alert(2, 40), "Alert", "TLS alert 2/40"},
        {HandshakeError::of(K::RealityMissing), "RealityMissing", "REALITY signal missing from session_id"},
        {HandshakeError::of(K::RealityWrong), "RealityWrong", "REALITY signal HMAC verification failed"},
        {HandshakeError::certificate("expired"), "Certificate", "certificate verification failed: expired"},
    };
    testing_support::expect_error_texts<HandshakeError>(
        cases, [](const HandshakeError& e) { return e.kind(); }, K::Certificate);
}

}  // namespace
}  // namespace zelp::tls
