/*
 * Serializes and parses the OPEN payload: version 0, the command, the address and port, the flags,
 * then any initial data up to the end of the message. Flag bit 0 ties the flags byte to
 * initial_data, and set_initial_data keeps the two in step. Both encode and decode refuse flags
 * above 3 and initial data over kMaxInitialData.
 */
#include "tqrdx/stream_open.hpp"

namespace zelp::tqrdx {

void StreamOpen::set_initial_data(base::Bytes data) {
    initial_data = std::move(data);
    // Only bit 0 changes: flags 0x02 with non-empty data becomes 0x03, and with empty data it
    // stays 0x02.
    if (initial_data.empty()) {
        flags = static_cast<std::uint8_t>(flags & ~kFlagInitialData);
    } else {
        flags = static_cast<std::uint8_t>(flags | kFlagInitialData);
    }
}

tl::expected<base::Bytes, TqrdxError> encode_stream_open(const StreamOpen& open) {
    if (open.flags > 3) return tl::unexpected(TqrdxError(TqrdxError::Kind::ReservedFlags, open.flags));
    if (open.initial_data.size() > kMaxInitialData) {
        return tl::unexpected(TqrdxError(TqrdxError::Kind::InitialDataTooLarge, open.initial_data.size()));
    }
    base::Bytes out;
    out.reserve(open.initial_data.size() + 8 + 1 + 255);
    base::ByteWriter w(out);
    w.u8(0x00);
    w.u8(open.command);
    if (auto st = encode_address(open.target, out); !st) return tl::unexpected(st.error());
    w.u16(open.target.port);
    w.u8(open.flags);
    // initial_data is written only when bit 0 is set, whatever its length; with the bit clear the
    // field is not sent.
    if (open.flags & kFlagInitialData) w.bytes(open.initial_data);
    return out;
}

tl::expected<StreamOpen, TqrdxError> decode_stream_open(base::ByteView message) {
    if (message.empty()) return tl::unexpected(TqrdxError(TqrdxError::Kind::Empty));
    base::ByteReader in(message);
    constexpr TqrdxError kTruncated(TqrdxError::Kind::Truncated);
    auto version = in.u8();
    // The empty check above guarantees a version byte, so this read cannot fail.
    if (*version != 0) return tl::unexpected(TqrdxError(TqrdxError::Kind::UnsupportedVersion, *version));
    auto command = in.u8();
    if (!command) return tl::unexpected(kTruncated);
    if (*command != kCommandTcpConnect && *command != kCommandUdpAssociate) {
        return tl::unexpected(TqrdxError(TqrdxError::Kind::UnknownCommand, *command));
    }
    auto target = decode_address_and_port(in);
    if (!target) return tl::unexpected(target.error());
    auto flags = in.u8();
    if (!flags) return tl::unexpected(kTruncated);
    if (*flags > 3) return tl::unexpected(TqrdxError(TqrdxError::Kind::ReservedFlags, *flags));

    StreamOpen open;
    open.command = *command;
    open.target = std::move(*target);
    open.flags = *flags;
    // Initial data has no length field and runs to the end of the message, so with bit 0 set
    // nothing can trail it; without the bit, any leftover byte is an error.
    if (*flags & kFlagInitialData) {
        base::ByteView data = in.rest();
        if (data.size() > kMaxInitialData) {
            return tl::unexpected(TqrdxError(TqrdxError::Kind::InitialDataTooLarge, data.size()));
        }
        open.initial_data.assign(data.begin(), data.end());
    } else if (!in.empty()) {
        return tl::unexpected(TqrdxError(TqrdxError::Kind::TrailingBytes));
    }
    return open;
}

}  // namespace zelp::tqrdx
