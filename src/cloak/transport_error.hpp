#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/conn_error.hpp"

namespace zelp::cloak {

// Framing failures of cloak records.
struct RecordError {
    enum class Kind { TooShort, FrameTooLarge, LengthMismatch };
    Kind kind;
    std::size_t size = 0;              // TooShort, FrameTooLarge
    std::size_t declared_frame = 0;    // LengthMismatch
    std::size_t declared_padding = 0;  // LengthMismatch
    std::size_t actual_total = 0;      // LengthMismatch

    std::string display() const;
    std::string_view debug_name() const;
};

class TransportError {
  public:
    enum class Kind { Io, Tls, AuthFailed, Record, NotZelp, Timeout };

    static TransportError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
    // A failure of the stream underneath, its kind kept.
    static TransportError io(const base::ConnError& e) {
        TransportError t{Kind::Io, e.display(), {}};
        t.conn_kind_ = e.kind();
        t.os_code_ = e.os_code();
        return t;
    }
    static TransportError tls(std::string text) { return {Kind::Tls, std::move(text), {}}; }
    // A handshake failure; one of I/O keeps what the system said.
    static TransportError tls(std::string text, base::ConnErrorKind kind, int os_code) {
        TransportError t{Kind::Tls, std::move(text), {}};
        t.conn_kind_ = kind;
        t.os_code_ = os_code;
        return t;
    }
    static TransportError auth_failed(std::string debug) { return {Kind::AuthFailed, std::move(debug), {}}; }
    static TransportError record(RecordError e) { return {Kind::Record, {}, e}; }
    static TransportError not_zelp() { return {Kind::NotZelp, {}, {}}; }
    static TransportError timeout() { return {Kind::Timeout, {}, {}}; }

    Kind kind() const { return kind_; }
    const RecordError& record_error() const { return record_; }
    std::string display() const;
    std::string_view debug_name() const;
    // The connection error this failure is, its text the display text.
    base::ConnError conn_error() const { return base::ConnError(conn_kind_, display(), os_code_); }

  private:
    TransportError(Kind kind, std::string text, RecordError record)
        : kind_(kind), text_(std::move(text)), record_(record), conn_kind_(default_conn_kind(kind)) {}
    static base::ConnErrorKind default_conn_kind(Kind kind) {
        switch (kind) {
            case Kind::Io:
                return base::ConnErrorKind::Io;
            case Kind::AuthFailed:
                return base::ConnErrorKind::Refused;
            case Kind::Timeout:
                return base::ConnErrorKind::Timeout;
            case Kind::Tls:
            case Kind::Record:
            case Kind::NotZelp:
                break;
        }
        return base::ConnErrorKind::Protocol;
    }

    Kind kind_;                      // which layer failed
    std::string text_;               // Io, Tls: the message; AuthFailed: the inner error's debug form
    RecordError record_;             // Record only
    base::ConnErrorKind conn_kind_;  // what callers decide on
    int os_code_ = 0;                // from the system: its errno
};

}  // namespace zelp::cloak
