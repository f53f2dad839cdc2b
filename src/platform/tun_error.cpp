#include "platform/tun_error.hpp"

#include <fmt/format.h>

namespace zelp::platform {

std::string TunError::display() const {
    switch (kind_) {
        case Kind::Closed: return "tun adapter closed";
        case Kind::Io: return fmt::format("tun io: {}", os_text_);
    }
    return "tun error";
}

std::string_view TunError::debug_name() const {
    switch (kind_) {
        case Kind::Closed: return "Closed";
        case Kind::Io: return "Io";
    }
    return "Unknown";
}

std::string_view TunOpenError::debug_name() const {
    switch (kind_) {
        case Kind::InvalidName: return "InvalidName";
        case Kind::NoTunSupport: return "NoTunSupport";
        case Kind::NoPermission: return "NoPermission";
        case Kind::NameTaken: return "NameTaken";
        case Kind::Busy: return "Busy";
        case Kind::Setup: return "Setup";
    }
    return "Unknown";
}

std::string tun_open_failure_line(std::string_view name, const TunOpenError& error) {
    // The line keeps the Windows product's wording, so tools that watch for it work on both.
    return fmt::format("tun: failed to open WinTun adapter `{}`: {}", name, error.display());
}

}  // namespace zelp::platform
