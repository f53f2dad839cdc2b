#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cloak/transport_error.hpp"

namespace zelp::mux {

class MuxError {
public:
    enum class Kind { Closed, TooManyStreams, CodecIo, PayloadTooLarge, Transport, ShortFrame, LengthMismatch };

    static MuxError closed() { return MuxError(Kind::Closed); }
    static MuxError too_many_streams() { return MuxError(Kind::TooManyStreams); }
    static MuxError codec_io(std::string text) {
        MuxError e(Kind::CodecIo);
        e.text_ = std::move(text);
        return e;
    }
    static MuxError payload_too_large(std::size_t size) {
        MuxError e(Kind::PayloadTooLarge);
        e.size_ = size;
        return e;
    }
    static MuxError transport(cloak::TransportError t) {
        MuxError e(Kind::Transport);
        e.text_ = t.display();
        return e;
    }
    static MuxError short_frame() { return MuxError(Kind::ShortFrame); }
    static MuxError length_mismatch() { return MuxError(Kind::LengthMismatch); }

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string_view debug_name() const;

private:
    explicit MuxError(Kind kind) : kind_(kind) {}

    Kind kind_;             // what failed
    std::string text_;      // CodecIo: the I/O text; Transport: the transport error's display
    std::size_t size_ = 0;  // PayloadTooLarge
};

}  // namespace zelp::mux
