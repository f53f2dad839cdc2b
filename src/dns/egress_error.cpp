/*
 * Gives each EgressError kind a debug name and a message through one table. display() fills the
 * message's placeholder with the stored text, and debug_name() returns the row's name.
 */
#include "dns/egress_error.hpp"

#include <array>

#include "base/error_text.hpp"

namespace zelp::dns {

namespace {

using K = EgressError::Kind;

// The hole is the route error's or the system's text.
constexpr auto kRows = std::to_array<base::ErrorRow<K, std::string>>({
    {K::RouteInstall, "RouteInstall", "DNS host route install failed: {}"},
    {K::Io, "Io", "{}"},
    {K::InvalidLabel, "InvalidLabel", "invalid DNS label"},
    {K::ShortResponse, "ShortResponse", "short DNS response"},
    {K::Mismatched, "Mismatched", "mismatched DNS response"},
    {K::TruncatedName, "TruncatedName", "truncated DNS name"},
    {K::TruncatedPointer, "TruncatedPointer", "truncated DNS pointer"},
    {K::Overflow, "Overflow", "DNS overflow"},
    {K::TruncatedQuestion, "TruncatedQuestion", "truncated DNS question"},
    {K::TruncatedAnswer, "TruncatedAnswer", "truncated DNS answer"},
    {K::TruncatedRdata, "TruncatedRdata", "truncated DNS rdata"},
    {K::EmptyAnswer, "EmptyAnswer", "empty DNS answer"},
    {K::NoAnswer, "NoAnswer", "no DNS answer"},
});
static_assert(base::one_row_per_kind(kRows, K::NoAnswer));

}  // namespace

std::string EgressError::display() const {
    const auto* row = base::find_row(kRows, kind_);
    // find_row yields null for a kind the table lacks, and that kind prints the generic text.
    // Otherwise the row's message is formatted with text_. Only the RouteInstall and Io rows have
    // a hole for it, so other kinds ignore any text.
    return row != nullptr ? base::format_error_text(row->text, text_) : "DNS error";
}

std::string_view EgressError::debug_name() const {
    return base::kind_name(kRows, kind_);
}

}  // namespace zelp::dns
