#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelp::tqrdx {

// The one error set of the three message families.
class TqrdxError {
  public:
    enum class Kind : std::uint8_t {
        Empty,
        Truncated,
        UnsupportedVersion,  // payload: the version byte
        UnknownCommand,      // payload: the command byte
        UnknownAddressType,  // payload: the type byte
        UnknownControlOp,    // payload: the operation code
        InvalidDomainLength,
        InvalidDomain,
        ReservedFlags,            // payload: the flags byte
        InitialDataTooLarge,      // payload: the size
        DatagramPayloadTooLarge,  // payload: the size
        ControlFrameTooLarge,     // payload: the size
        TrailingBytes,
    };

    constexpr TqrdxError(Kind kind, std::size_t value = 0) : kind_(kind), value_(value) {}

    Kind kind() const { return kind_; }
    std::size_t value() const { return value_; }

    std::string display() const;
    std::string_view debug_name() const;

    friend bool operator==(const TqrdxError&, const TqrdxError&) = default;

  private:
    Kind kind_;          // which failure
    std::size_t value_;  // the byte or size it carries, 0 when none
};

}  // namespace zelp::tqrdx
