#pragma once
// The one error of a connection's path, from the socket up through TLS, cloak records, the
// multiplexer and the openers to the fronts: what kind of failure it was, and its text. The kind is
// what callers decide on (a peer that went away is normal life for a proxy and no fault worth a line);
// the text is what is printed, exactly as the layer that failed wrote it, behind the callers' prefixes.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace zelp::base {

enum class ConnErrorKind : std::uint8_t {
    Cancelled,  // the caller gave up: no failure of anything it waited for
    PeerGone,   // the other end reset, aborted or closed under us (ECONNRESET, ECONNABORTED, EPIPE, a
                // multiplexer whose connection ended)
    Io,         // any other operating-system failure; `os_code` holds its errno
    Refused,    // the target or server said no (ECONNREFUSED, a refusal on the wire, a rule)
    Protocol,   // the far side spoke something we cannot accept
    Timeout,    // a deadline of ours passed (ETIMEDOUT counts too)
};

class ConnError {
  public:
    ConnError(ConnErrorKind kind, std::string text, int os_code = 0)
        : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

    // An operating-system error, in the one form OS errors are printed ("<message> (os error <n>)"),
    // its kind read from the code.
    static ConnError from_os(const std::error_code& ec);
    static ConnError cancelled(std::string text = "cancelled by the caller") {
        return ConnError(ConnErrorKind::Cancelled, std::move(text));
    }
    static ConnError protocol(std::string text) {
        return ConnError(ConnErrorKind::Protocol, std::move(text));
    }
    static ConnError io(std::string text) { return ConnError(ConnErrorKind::Io, std::move(text)); }

    ConnErrorKind kind() const { return kind_; }
    int os_code() const { return os_code_; }
    const std::string& display() const { return text_; }
    std::string_view debug_name() const;

    // The same failure behind a caller's prefix: "<prefix>: <text>".
    ConnError behind(std::string_view prefix) const&;
    ConnError behind(std::string_view prefix) &&;
    // The same kind with a text the caller built around this one.
    ConnError retold(std::string text) const { return ConnError(kind_, std::move(text), os_code_); }

    // Whether this is the peer going away, which a proxy sees all day: lines about it are kept for
    // verbose route logging.
    bool is_noise() const { return kind_ == ConnErrorKind::PeerGone; }

    friend bool operator==(const ConnError&, const ConnError&) = default;

  private:
    ConnErrorKind kind_;
    int os_code_ = 0;   // Io, PeerGone, Refused, Timeout from the system: the errno
    std::string text_;  // what is printed
};

// The kind an errno stands for.
ConnErrorKind conn_error_kind_of_errno(int code);

// The errno a system error carries; 0 for errors of other categories (end of file, a resolver's).
int errno_of(const std::error_code& ec);

}  // namespace zelp::base
