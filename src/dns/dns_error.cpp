/*
 * Turns a DnsError into text through one table of rows, each holding a kind, its debug name and
 * its message. The Io row's message is only a placeholder, filled with the stored OS text. Both
 * display() and debug_name() read this same table.
 */
#include "dns/dns_error.hpp"

#include <array>

#include "base/error_text.hpp"

namespace zelp::dns {

namespace {

using K = DnsError::Kind;

// The hole is the system's text.
constexpr auto kRows = std::to_array<base::ErrorRow<K, std::string>>({
    {K::TimedOut, "TimedOut", "DNS query timed out"},
    {K::InvalidData, "InvalidData", "invalid DNS response"},
    {K::NotFound, "NotFound", "no DNS records found"},
    {K::Io, "Io", "{}"},
    {K::NoServers, "NoServers", "no upstream DNS answered"},
    {K::InvalidName, "InvalidName", "invalid DNS label"},
    {K::InvalidPort, "InvalidPort", "invalid server port"},
    {K::TooManyLookups, "TooManyLookups", "too many DNS lookups in flight"},
});
static_assert(base::one_row_per_kind(kRows, K::TooManyLookups));

}  // namespace

std::string DnsError::display() const {
    const auto* row = base::find_row(kRows, kind_);
    // A kind the table lacks prints the generic text. Otherwise the row's message is formatted
    // with os_text_, and only the Io row has a hole for it.
    return row != nullptr ? base::format_error_text(row->text, os_text_) : "DNS error";
}

std::string_view DnsError::debug_name() const {
    return base::kind_name(kRows, kind_);
}

}  // namespace zelp::dns
