#pragma once

#include <string>
#include <string_view>

namespace zelp::dns {

// Why a lookup through the physical gateway failed. Callers print display() behind their own prefix.
class EgressError {
  public:
    enum class Kind {
        RouteInstall,       // the host route to the server could not be added (text: the route error)
        Io,                 // a socket call failed or timed out (text: the system error)
        InvalidLabel,       // an empty or overlong label, in the name asked or in the response
        ShortResponse,      // 11 bytes or fewer
        Mismatched,         // another ID, or QR clear
        TruncatedName,      // a name runs past the end
        TruncatedPointer,   // a compression pointer without its second byte
        Overflow,           // offset arithmetic would overflow
        TruncatedQuestion,  // QTYPE and QCLASS missing
        TruncatedAnswer,    // fewer than 10 bytes after a record's name
        TruncatedRdata,     // RDATA runs past the end
        EmptyAnswer,        // no usable A record
        NoAnswer,           // no server to ask
    };

    EgressError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string_view debug_name() const;

  private:
    Kind kind_;         // what went wrong
    std::string text_;  // RouteInstall and Io only
};

}  // namespace zelp::dns
