#include "dns/egress_error.hpp"

#include <fmt/format.h>

namespace zelp::dns {

std::string EgressError::display() const {
    switch (kind_) {
        case Kind::RouteInstall: return fmt::format("DNS host route install failed: {}", text_);
        case Kind::Io: return text_;
        case Kind::InvalidLabel: return "invalid DNS label";
        case Kind::ShortResponse: return "short DNS response";
        case Kind::Mismatched: return "mismatched DNS response";
        case Kind::TruncatedName: return "truncated DNS name";
        case Kind::TruncatedPointer: return "truncated DNS pointer";
        case Kind::Overflow: return "DNS overflow";
        case Kind::TruncatedQuestion: return "truncated DNS question";
        case Kind::TruncatedAnswer: return "truncated DNS answer";
        case Kind::TruncatedRdata: return "truncated DNS rdata";
        case Kind::EmptyAnswer: return "empty DNS answer";
        case Kind::NoAnswer: return "no DNS answer";
    }
    return "DNS error";
}

std::string_view EgressError::debug_name() const {
    switch (kind_) {
        case Kind::RouteInstall: return "RouteInstall";
        case Kind::Io: return "Io";
        case Kind::InvalidLabel: return "InvalidLabel";
        case Kind::ShortResponse: return "ShortResponse";
        case Kind::Mismatched: return "Mismatched";
        case Kind::TruncatedName: return "TruncatedName";
        case Kind::TruncatedPointer: return "TruncatedPointer";
        case Kind::Overflow: return "Overflow";
        case Kind::TruncatedQuestion: return "TruncatedQuestion";
        case Kind::TruncatedAnswer: return "TruncatedAnswer";
        case Kind::TruncatedRdata: return "TruncatedRdata";
        case Kind::EmptyAnswer: return "EmptyAnswer";
        case Kind::NoAnswer: return "NoAnswer";
    }
    return "Unknown";
}

}  // namespace zelp::dns
