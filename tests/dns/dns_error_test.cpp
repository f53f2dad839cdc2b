// The names and texts of the resolver errors, every kind.

#include "dns/dns_error.hpp"

#include <gtest/gtest.h>

#include "dns/egress_error.hpp"
#include "support/error_text_cases.hpp"

namespace zelp::dns {
namespace {

using testing_support::ErrorTextCase;
using testing_support::expect_error_texts;

// Covers every kind of DnsError with its name and text. Io shows its detail verbatim, including
// the literal "{}", which is not treated as a format placeholder.
TEST(DnsErrorText, DnsErrorKeepsEveryNameAndText) {
    using K = DnsError::Kind;
    const ErrorTextCase<DnsError> cases[] = {
        {{K::TimedOut}, "TimedOut", "DNS query timed out"},
        {{K::InvalidData}, "InvalidData", "invalid DNS response"},
        {{K::NotFound}, "NotFound", "no DNS records found"},
        {{K::Io, "Connection refused {} (os error 111)"}, "Io", "Connection refused {} (os error 111)"},
        {{K::NoServers}, "NoServers", "no upstream DNS answered"},
        {{K::InvalidName}, "InvalidName", "invalid DNS label"},
        {{K::InvalidPort}, "InvalidPort", "invalid server port"},
        {{K::TooManyLookups}, "TooManyLookups", "too many DNS lookups in flight"},
    };
    expect_error_texts<DnsError>(
        cases, [](const DnsError& e) { return e.kind(); }, K::TooManyLookups);
}

TEST(DnsErrorText, EgressErrorKeepsEveryNameAndText) {
    using K = EgressError::Kind;
    // RouteInstall prefixes its detail with "DNS host route install failed: ", while Io shows its
    // detail alone. InvalidLabel has the same text as DnsError's InvalidName.
    const ErrorTextCase<EgressError> cases[] = {
        {{K::RouteInstall, "command failed (exit 2): ip route {}"},
         "RouteInstall",
         "DNS host route install failed: command failed (exit 2): ip route {}"},
        {{K::Io, "Connection timed out {} (os error 110)"}, "Io", "Connection timed out {} (os error 110)"},
        {{K::InvalidLabel}, "InvalidLabel", "invalid DNS label"},
        {{K::ShortResponse}, "ShortResponse", "short DNS response"},
        {{K::Mismatched}, "Mismatched", "mismatched DNS response"},
        {{K::TruncatedName}, "TruncatedName", "truncated DNS name"},
        {{K::TruncatedPointer}, "TruncatedPointer", "truncated DNS pointer"},
        {{K::Overflow}, "Overflow", "DNS overflow"},
        {{K::TruncatedQuestion}, "TruncatedQuestion", "truncated DNS question"},
        {{K::TruncatedAnswer}, "TruncatedAnswer", "truncated DNS answer"},
        {{K::TruncatedRdata}, "TruncatedRdata", "truncated DNS rdata"},
        {{K::EmptyAnswer}, "EmptyAnswer", "empty DNS answer"},
        {{K::NoAnswer}, "NoAnswer", "no DNS answer"},
    };
    expect_error_texts<EgressError>(
        cases, [](const EgressError& e) { return e.kind(); }, K::NoAnswer);
}

}  // namespace
}  // namespace zelp::dns
