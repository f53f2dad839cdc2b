#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cloak/transport_error.hpp"

namespace zelp::mux {

class MuxError {
  public:
    enum class Kind {
        Closed,
        TooManyStreams,
        CodecIo,
        PayloadTooLarge,
        Transport,
        ShortFrame,
        LengthMismatch
    };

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
        base::ConnError c = t.conn_error();
        e.text_ = c.display();
        e.conn_kind_ = c.kind();
        e.os_code_ = c.os_code();
        return e;
    }
    static MuxError short_frame() { return MuxError(Kind::ShortFrame); }
    static MuxError length_mismatch() { return MuxError(Kind::LengthMismatch); }

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string_view debug_name() const;
    // The connection error this failure is: a multiplexer whose connection ended, or whose transport
    // lost its peer, is the peer gone; a full stream table is a refusal; a bad frame is protocol.
    base::ConnError conn_error() const { return base::ConnError(conn_kind(), display(), os_code_); }
    base::ConnErrorKind conn_kind() const;

  private:
    explicit MuxError(Kind kind) : kind_(kind) {}

    Kind kind_;             // what failed
    std::string text_;      // CodecIo: the I/O text; Transport: the transport error's display
    std::size_t size_ = 0;  // PayloadTooLarge
    base::ConnErrorKind conn_kind_ = base::ConnErrorKind::Io;  // Transport: the transport's kind
    int os_code_ = 0;                                          // Transport: the system's errno, if any
};

}  // namespace zelp::mux
