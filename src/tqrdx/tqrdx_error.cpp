#include "tqrdx/tqrdx_error.hpp"

#include <fmt/format.h>

namespace zelp::tqrdx {

std::string TqrdxError::display() const {
    switch (kind_) {
        case Kind::Empty: return "empty TQRDX payload";
        case Kind::Truncated: return "truncated TQRDX payload";
        case Kind::UnsupportedVersion: return fmt::format("unsupported TQRDX version {}", value_);
        case Kind::UnknownCommand: return fmt::format("unknown TQRDX command 0x{:02x}", value_);
        case Kind::UnknownAddressType: return fmt::format("unknown TQRDX address type 0x{:02x}", value_);
        case Kind::UnknownControlOp: return fmt::format("unknown TQRDX control op 0x{:02x}", value_);
        case Kind::InvalidDomainLength: return "invalid TQRDX domain length";
        case Kind::InvalidDomain: return "invalid TQRDX domain";
        case Kind::ReservedFlags: return fmt::format("reserved TQRDX flags set: 0x{:02x}", value_);
        case Kind::InitialDataTooLarge: return fmt::format("TQRDX initial_data too large: {}", value_);
        case Kind::DatagramPayloadTooLarge: return fmt::format("TQRDX datagram payload too large: {}", value_);
        case Kind::ControlFrameTooLarge: return fmt::format("TQRDX control frame too large: {}", value_);
        case Kind::TrailingBytes: return "unexpected trailing TQRDX bytes";
    }
    return "TQRDX error";
}

std::string_view TqrdxError::debug_name() const {
    switch (kind_) {
        case Kind::Empty: return "Empty";
        case Kind::Truncated: return "Truncated";
        case Kind::UnsupportedVersion: return "UnsupportedVersion";
        case Kind::UnknownCommand: return "UnknownCommand";
        case Kind::UnknownAddressType: return "UnknownAddressType";
        case Kind::UnknownControlOp: return "UnknownControlOp";
        case Kind::InvalidDomainLength: return "InvalidDomainLength";
        case Kind::InvalidDomain: return "InvalidDomain";
        case Kind::ReservedFlags: return "ReservedFlags";
        case Kind::InitialDataTooLarge: return "InitialDataTooLarge";
        case Kind::DatagramPayloadTooLarge: return "DatagramPayloadTooLarge";
        case Kind::ControlFrameTooLarge: return "ControlFrameTooLarge";
        case Kind::TrailingBytes: return "TrailingBytes";
    }
    return "Unknown";
}

}  // namespace zelp::tqrdx
