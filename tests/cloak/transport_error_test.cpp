/*
 * Checks the kind name and display text of every cloak error, one table for record-framing errors
 * and one for transport errors. Both tables go to a shared helper, given a function that reads
 * each error's kind.
 */
#include "cloak/transport_error.hpp"

#include <gtest/gtest.h>

#include "support/error_text_cases.hpp"

namespace zelp::cloak {
namespace {

using testing_support::ErrorTextCase;
using testing_support::expect_error_texts;

// Used in both tables: alone it reads as plain text, and wrapped by TransportError::record it
// gains the record framing: prefix.
const RecordError kMismatch{RecordError::Kind::LengthMismatch, 0, 3, 4, 9};

TEST(TransportErrorText, RecordErrorKeepsEveryNameAndText) {
    // Each case pairs an error with its kind name and display text; the record errors carry no
    // prefix of their own.
    const ErrorTextCase<RecordError> cases[] = {
        {{RecordError::Kind::TooShort, 2}, "TooShort", "cloak record too short: 2 bytes"},
        {{RecordError::Kind::FrameTooLarge, 65536},
         "FrameTooLarge",
         "ZELP frame too large for cloak record: 65536 bytes"},
        {kMismatch, "LengthMismatch", "cloak record length mismatch: frame=3 pad=4 actual=9"},
    };
    expect_error_texts<RecordError>(
        cases, [](const RecordError& e) { return e.kind; }, RecordError::Kind::LengthMismatch);
}

TEST(TransportErrorText, TransportErrorKeepsEveryNameAndText) {
    // The Io text is passed through as given, so braces in it appear literally rather than as a
    // format slot.
    const ErrorTextCase<TransportError> cases[] = {
        {TransportError::io("reset {}"), "Io", "transport I/O: reset {}"},
        {TransportError::tls("AEAD decrypt failed"), "Tls", "TLS: AEAD decrypt failed"},
        {TransportError::auth_failed("UnknownUuid"), "AuthFailed", "Lorvane auth: UnknownUuid"},
        {TransportError::record(kMismatch), "Record",
         "record framing: cloak record length mismatch: frame=3 pad=4 actual=9"},
        {TransportError::not_zelp(), "NotZelp", "not an ZELP connection"},
        {TransportError::timeout(), "Timeout", "auth deadline exceeded"},
    };
    expect_error_texts<TransportError>(
        cases, [](const TransportError& e) { return e.kind(); }, TransportError::Kind::Timeout);
}

}  // namespace
}  // namespace zelp::cloak
