/*
 * Gives each MuxError kind its text and name from one table, kRows, and maps the kind to a broader
 * connection error kind. display() fills the row's holes from the error's stored text and size,
 * and debug_name() reads the row's name.
 */
#include "mux/mux_error.hpp"

#include <array>

#include "base/error_text.hpp"

namespace zelp::mux {

namespace {

using K = MuxError::Kind;

// Holes: {0} the I/O text or the transport error's display, {1} the payload size. The two codec
// failures share one name.
constexpr auto kRows = std::to_array<base::ErrorRow<K, std::string, std::size_t>>({
    {K::Closed, "Closed", "dispatcher closed"},
    {K::TooManyStreams, "TooManyStreams", "per-connection stream limit reached"},
    {K::CodecIo, "Mux", "mux encode/decode: mux I/O: {0}"},
    {K::PayloadTooLarge, "Mux", "mux encode/decode: mux payload too large: {1} bytes"},
    {K::Transport, "Transport", "transport: {0}"},
    {K::ShortFrame, "ShortFrame", "short mux frame"},
    {K::LengthMismatch, "LengthMismatch", "frame length mismatch"},
});
static_assert(base::one_row_per_kind(kRows, K::LengthMismatch));

}  // namespace

std::string MuxError::display() const {
    const auto* row = base::find_row(kRows, kind_);
    // text_ fills hole {0} and size_ fills {1}: PayloadTooLarge with size_ 70000 reads "mux
    // encode/decode: mux payload too large: 70000 bytes". A kind with no row gets the plain
    // fallback.
    return row != nullptr ? base::format_error_text(row->text, text_, size_) : "mux error";
}

std::string_view MuxError::debug_name() const {
    return base::kind_name(kRows, kind_);
}

base::ConnErrorKind MuxError::conn_kind() const {
    switch (kind_) {
        case Kind::Closed:
            return base::ConnErrorKind::PeerGone;
        case Kind::TooManyStreams:
            return base::ConnErrorKind::Refused;
        case Kind::CodecIo:
            return base::ConnErrorKind::Io;
        case Kind::Transport:
            // A transport failure keeps the kind that was stored with it.
            return conn_kind_;
        case Kind::PayloadTooLarge:
        case Kind::ShortFrame:
        case Kind::LengthMismatch:
            break;
    }
    // The size and framing failures fall through to Protocol.
    return base::ConnErrorKind::Protocol;
}

}  // namespace zelp::mux
