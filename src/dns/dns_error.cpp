#include "dns/dns_error.hpp"

namespace zelp::dns {

std::string DnsError::display() const {
    switch (kind_) {
        case Kind::TimedOut: return "DNS query timed out";
        case Kind::InvalidData: return "invalid DNS response";
        case Kind::NotFound: return "no DNS records found";
        case Kind::Io: return os_text_;
        case Kind::NoServers: return "no upstream DNS answered";
        case Kind::InvalidName: return "invalid DNS label";
        case Kind::InvalidPort: return "invalid server port";
        case Kind::TooManyLookups: return "too many DNS lookups in flight";
    }
    return "DNS error";
}

std::string_view DnsError::debug_name() const {
    switch (kind_) {
        case Kind::TimedOut: return "TimedOut";
        case Kind::InvalidData: return "InvalidData";
        case Kind::NotFound: return "NotFound";
        case Kind::Io: return "Io";
        case Kind::NoServers: return "NoServers";
        case Kind::InvalidName: return "InvalidName";
        case Kind::InvalidPort: return "InvalidPort";
        case Kind::TooManyLookups: return "TooManyLookups";
    }
    return "Unknown";
}

}  // namespace zelp::dns
