#include "cloak/transport_error.hpp"

#include <fmt/format.h>

namespace zelp::cloak {

std::string RecordError::display() const {
    switch (kind) {
        case Kind::TooShort: return fmt::format("cloak record too short: {} bytes", size);
        case Kind::FrameTooLarge: return fmt::format("ZELP frame too large for cloak record: {} bytes", size);
        case Kind::LengthMismatch:
            return fmt::format("cloak record length mismatch: frame={} pad={} actual={}", declared_frame,
                               declared_padding, actual_total);
    }
    return "cloak record error";
}

std::string_view RecordError::debug_name() const {
    switch (kind) {
        case Kind::TooShort: return "TooShort";
        case Kind::FrameTooLarge: return "FrameTooLarge";
        case Kind::LengthMismatch: return "LengthMismatch";
    }
    return "Unknown";
}

std::string TransportError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("transport I/O: {}", text_);
        case Kind::Tls: return fmt::format("TLS: {}", text_);
        case Kind::AuthFailed: return fmt::format("Lorvane auth: {}", text_);
        case Kind::Record: return fmt::format("record framing: {}", record_.display());
        case Kind::NotZelp: return "not an ZELP connection";
        case Kind::Timeout: return "auth deadline exceeded";
    }
    return "transport error";
}

std::string_view TransportError::debug_name() const {
    switch (kind_) {
        case Kind::Io: return "Io";
        case Kind::Tls: return "Tls";
        case Kind::AuthFailed: return "AuthFailed";
        case Kind::Record: return "Record";
        case Kind::NotZelp: return "NotZelp";
        case Kind::Timeout: return "Timeout";
    }
    return "Unknown";
}

}  // namespace zelp::cloak
