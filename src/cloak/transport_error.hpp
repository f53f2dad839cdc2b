#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
    static TransportError tls(std::string text) { return {Kind::Tls, std::move(text), {}}; }
    static TransportError auth_failed(std::string debug) { return {Kind::AuthFailed, std::move(debug), {}}; }
    static TransportError record(RecordError e) { return {Kind::Record, {}, e}; }
    static TransportError not_zelp() { return {Kind::NotZelp, {}, {}}; }
    static TransportError timeout() { return {Kind::Timeout, {}, {}}; }

    Kind kind() const { return kind_; }
    const RecordError& record_error() const { return record_; }
    std::string display() const;
    std::string_view debug_name() const;

private:
    TransportError(Kind kind, std::string text, RecordError record)
        : kind_(kind), text_(std::move(text)), record_(record) {}

    Kind kind_;            // which layer failed
    std::string text_;     // Io, Tls: the message; AuthFailed: the inner error's debug form
    RecordError record_;   // Record only
};

}  // namespace zelp::cloak
