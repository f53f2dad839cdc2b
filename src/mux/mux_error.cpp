#include "mux/mux_error.hpp"

#include <fmt/format.h>

namespace zelp::mux {

std::string MuxError::display() const {
    switch (kind_) {
        case Kind::Closed: return "dispatcher closed";
        case Kind::TooManyStreams: return "per-connection stream limit reached";
        case Kind::CodecIo: return fmt::format("mux encode/decode: mux I/O: {}", text_);
        case Kind::PayloadTooLarge: return fmt::format("mux encode/decode: mux payload too large: {} bytes", size_);
        case Kind::Transport: return fmt::format("transport: {}", text_);
        case Kind::ShortFrame: return "short mux frame";
        case Kind::LengthMismatch: return "frame length mismatch";
    }
    return "mux error";
}

std::string_view MuxError::debug_name() const {
    switch (kind_) {
        case Kind::Closed: return "Closed";
        case Kind::TooManyStreams: return "TooManyStreams";
        case Kind::CodecIo:
        case Kind::PayloadTooLarge: return "Mux";
        case Kind::Transport: return "Transport";
        case Kind::ShortFrame: return "ShortFrame";
        case Kind::LengthMismatch: return "LengthMismatch";
    }
    return "Unknown";
}

base::ConnErrorKind MuxError::conn_kind() const {
    switch (kind_) {
        case Kind::Closed: return base::ConnErrorKind::PeerGone;
        case Kind::TooManyStreams: return base::ConnErrorKind::Refused;
        case Kind::CodecIo: return base::ConnErrorKind::Io;
        case Kind::Transport: return conn_kind_;
        case Kind::PayloadTooLarge:
        case Kind::ShortFrame:
        case Kind::LengthMismatch: break;
    }
    return base::ConnErrorKind::Protocol;
}

}  // namespace zelp::mux
