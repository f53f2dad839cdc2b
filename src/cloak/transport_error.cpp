/*
 * Turns cloak record-framing failures and transport failures into display text and debug names.
 * Two constant tables drive both: each row holds a kind, its debug name and a text whose numbered
 * holes the error's fields fill.
 */
#include "cloak/transport_error.hpp"

#include <array>

#include "base/error_text.hpp"

namespace zelp::cloak {

namespace {

using RK = RecordError::Kind;

// Holes: {0} the size, {1} the declared frame length, {2} the declared padding, {3} the actual total.
constexpr auto kRecordRows =
    std::to_array<base::ErrorRow<RK, std::size_t, std::size_t, std::size_t, std::size_t>>({
        {RK::TooShort, "TooShort", "cloak record too short: {0} bytes"},
        {RK::FrameTooLarge, "FrameTooLarge", "ZELP frame too large for cloak record: {0} bytes"},
        {RK::LengthMismatch, "LengthMismatch", "cloak record length mismatch: frame={1} pad={2} actual={3}"},
    });
// The last kind of the enum, LengthMismatch, is what base::one_row_per_kind checks the rows
// against, so a new kind changes this argument as well as the rows.
static_assert(base::one_row_per_kind(kRecordRows, RK::LengthMismatch));

using TK = TransportError::Kind;

// Holes: {0} the message or the inner error's debug form, {1} the record error's display.
constexpr auto kTransportRows = std::to_array<base::ErrorRow<TK, std::string, std::string>>({
    {TK::Io, "Io", "transport I/O: {0}"},
    {TK::Tls, "Tls", "TLS: {0}"},
    {TK::AuthFailed, "AuthFailed", "Lorvane auth: {0}"},
    {TK::Record, "Record", "record framing: {1}"},
    {TK::NotZelp, "NotZelp", "not an ZELP connection"},
    {TK::Timeout, "Timeout", "auth deadline exceeded"},
});
static_assert(base::one_row_per_kind(kTransportRows, TK::Timeout));

}  // namespace

std::string RecordError::display() const {
    const auto* row = base::find_row(kRecordRows, kind);
    // Every field goes into the format and each text uses only its own holes, so a TooShort error
    // of size 3 reads "cloak record too short: 3 bytes". A kind with no row falls back to the
    // fixed text.
    return row != nullptr
               ? base::format_error_text(row->text, size, declared_frame, declared_padding, actual_total)
               : "cloak record error";
}

std::string_view RecordError::debug_name() const {
    return base::kind_name(kRecordRows, kind);
}

std::string TransportError::display() const {
    const auto* row = base::find_row(kTransportRows, kind_);
    // The record's display is built for every kind, but only the Record row uses it, as {1}. With
    // frame=10, pad=2 and actual=15 this gives "record framing: cloak record length mismatch:
    // frame=10 pad=2 actual=15".
    return row != nullptr ? base::format_error_text(row->text, text_, record_.display()) : "transport error";
}

std::string_view TransportError::debug_name() const {
    return base::kind_name(kTransportRows, kind_);
}

}  // namespace zelp::cloak
