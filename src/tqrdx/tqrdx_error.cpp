/*
 * Gives each TqrdxError kind a name and a message text through one table, kRows, which display and
 * debug_name both look up by kind. A message text may hold one format hole, filled with the byte
 * or size the error carries.
 */
#include "tqrdx/tqrdx_error.hpp"

#include <array>

#include "base/error_text.hpp"

namespace zelp::tqrdx {

namespace {

using K = TqrdxError::Kind;

// The hole, where there is one, is the byte or size the error carries.
constexpr auto kRows = std::to_array<base::ErrorRow<K, std::size_t>>({
    {K::Empty, "Empty", "empty TQRDX payload"},
    {K::Truncated, "Truncated", "truncated TQRDX payload"},
    {K::UnsupportedVersion, "UnsupportedVersion", "unsupported TQRDX version {}"},
    {K::UnknownCommand, "UnknownCommand", "unknown TQRDX command 0x{:02x}"},
    {K::UnknownAddressType, "UnknownAddressType", "unknown TQRDX address type 0x{:02x}"},
    {K::UnknownControlOp, "UnknownControlOp", "unknown TQRDX control op 0x{:02x}"},
    {K::InvalidDomainLength, "InvalidDomainLength", "invalid TQRDX domain length"},
    {K::InvalidDomain, "InvalidDomain", "invalid TQRDX domain"},
    {K::ReservedFlags, "ReservedFlags", "reserved TQRDX flags set: 0x{:02x}"},
    {K::InitialDataTooLarge, "InitialDataTooLarge", "TQRDX initial_data too large: {}"},
    {K::DatagramPayloadTooLarge, "DatagramPayloadTooLarge", "TQRDX datagram payload too large: {}"},
    {K::ControlFrameTooLarge, "ControlFrameTooLarge", "TQRDX control frame too large: {}"},
    {K::TrailingBytes, "TrailingBytes", "unexpected trailing TQRDX bytes"},
});
// Passes TrailingBytes, the enum's last kind, to base::one_row_per_kind at compile time; if a kind
// is added after it, this argument must change as well.
static_assert(base::one_row_per_kind(kRows, K::TrailingBytes));

}  // namespace

std::string TqrdxError::display() const {
    const auto* row = base::find_row(kRows, kind_);
    // A kind with no row falls back to the plain text "TQRDX error".
    return row != nullptr ? base::format_error_text(row->text, value_) : "TQRDX error";
}

std::string_view TqrdxError::debug_name() const {
    return base::kind_name(kRows, kind_);
}

}  // namespace zelp::tqrdx
