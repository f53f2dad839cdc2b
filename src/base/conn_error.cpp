/*
 * Maps operating-system error codes onto connection error kinds and builds the printed forms of
 * ConnError. from_os and errno_of share one test of whether a code carries an errno, so both treat
 * codes of other categories the same way.
 */
#include "base/conn_error.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cerrno>

#include "base/os_error.hpp"

namespace zelp::base {

namespace {

// Asio's system category is accepted too, so errors from Asio sockets are read as errnos like the
// standard ones.
bool is_system(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category() ||
           ec.category() == asio::error::get_system_category();
}

}  // namespace

ConnErrorKind conn_error_kind_of_errno(int code) {
    switch (code) {
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return ConnErrorKind::PeerGone;
        case ECONNREFUSED:
            return ConnErrorKind::Refused;
        case ETIMEDOUT:
            return ConnErrorKind::Timeout;
        case ECANCELED:
            return ConnErrorKind::Cancelled;
        default:
            // Any errno not listed above, for example ENETUNREACH, becomes Io.
            return ConnErrorKind::Io;
    }
}

int errno_of(const std::error_code& ec) {
    return is_system(ec) ? ec.value() : 0;
}

ConnError ConnError::from_os(const std::error_code& ec) {
    // A code of another category, such as end of file, becomes Io with no os code, whatever its
    // value.
    if (!is_system(ec)) return ConnError(ConnErrorKind::Io, os_error_text(ec));
    return ConnError(conn_error_kind_of_errno(ec.value()), os_error_text(ec), ec.value());
}

std::string_view ConnError::debug_name() const {
    static constexpr std::string_view kNames[] = {"Cancelled", "PeerGone", "Io",
                                                  "Refused",   "Protocol", "Timeout"};
    // The array is indexed by the enum value, so the names must stay in the enum's declaration
    // order.
    return kNames[static_cast<std::size_t>(kind_)];
}

ConnError ConnError::behind(std::string_view prefix) const& {
    return ConnError(kind_, fmt::format("{}: {}", prefix, text_), os_code_);
}

// This overload, for an error that is about to expire, rewrites the text in place and moves the
// error out instead of copying it.
ConnError ConnError::behind(std::string_view prefix) && {
    text_ = fmt::format("{}: {}", prefix, text_);
    return std::move(*this);
}

}  // namespace zelp::base
