#pragma once
// Errors of the TUN device: TunError on the packet path (queues closed, I/O), TunOpenError when the
// device cannot be brought up.

#include <string>
#include <string_view>

namespace zelp::platform {

class TunError {
  public:
    enum class Kind {
        Closed,  // the queue's other side has ended
        Io,      // an operating-system error
    };

    static TunError closed() { return TunError(Kind::Closed, {}); }
    static TunError io(std::string os_text) { return TunError(Kind::Io, std::move(os_text)); }

    Kind kind() const { return kind_; }
    // "tun adapter closed", or "tun io: {}" with the system's text.
    std::string display() const;
    std::string_view debug_name() const;

    friend bool operator==(const TunError&, const TunError&) = default;

  private:
    TunError(Kind kind, std::string os_text) : kind_(kind), os_text_(std::move(os_text)) {}

    Kind kind_;            // which variant
    std::string os_text_;  // Io only: "<message> (os error N)"
};

class TunOpenError {
  public:
    enum class Kind {
        InvalidName,   // not a usable interface name
        NoTunSupport,  // /dev/net/tun is missing or is not the TUN driver
        NoPermission,  // neither root nor CAP_NET_ADMIN, or the device belongs to someone else
        NameTaken,     // a link of that name exists and is not a TUN device
        Busy,          // a TUN device of that name is attached to another process
        Setup,         // MTU, link state, interface index or a packet thread
    };

    TunOpenError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    // One clause saying what failed, for the start-up line.
    const std::string& display() const { return text_; }
    std::string_view debug_name() const;

  private:
    Kind kind_;         // which variant
    std::string text_;  // the whole text, system error included
};

// The line TUN start-up prints when the device cannot be brought up.
std::string tun_open_failure_line(std::string_view name, const TunOpenError& error);

}  // namespace zelp::platform
