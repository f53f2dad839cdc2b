#pragma once

#include <string>
#include <string_view>

namespace zelp::dns {

// Why a lookup failed. Callers print display() behind their own prefix.
class DnsError {
  public:
    enum class Kind {
        TimedOut,        // no answer from the server in time
        InvalidData,     // the response could not be used
        NotFound,        // the response held no address of the asked type
        Io,              // a socket operation failed (the text names the OS error)
        NoServers,       // nothing to ask
        InvalidName,     // the name cannot be written into a query
        InvalidPort,     // a server text with an unusable port
        TooManyLookups,  // the resolver's cap on lookups at once is reached; nothing was sent
    };

    DnsError(Kind kind, std::string os_text = {}) : kind_(kind), os_text_(std::move(os_text)) {}

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string_view debug_name() const;

  private:
    Kind kind_;            // what went wrong
    std::string os_text_;  // Io only: "<message> (os error N)"
};

}  // namespace zelp::dns
