/*
 * Encodes and decodes a Datagram: the association id, the address and port through target_addr's
 * helpers, a two-byte length, then exactly that many payload bytes. Both directions refuse
 * payloads over kMaxDatagramPayload, so the length always fits in a u16.
 */
#include "tqrdx/datagram.hpp"

namespace zelp::tqrdx {

tl::expected<base::Bytes, TqrdxError> encode_datagram(const Datagram& d) {
    if (d.payload.size() > kMaxDatagramPayload) {
        return tl::unexpected(TqrdxError(TqrdxError::Kind::DatagramPayloadTooLarge, d.payload.size()));
    }
    base::Bytes out;
    out.reserve(d.payload.size() + 16 + 1 + 255);
    base::ByteWriter w(out);
    w.u32(d.assoc_id);
    // A domain address can still fail here (empty, over 255 bytes or non-ASCII) after assoc_id is
    // already in out; out is then dropped with the error.
    if (auto st = encode_address(d.remote, out); !st) return tl::unexpected(st.error());
    w.u16(d.remote.port);
    w.u16(static_cast<std::uint16_t>(d.payload.size()));
    w.bytes(d.payload);
    return out;
}

tl::expected<Datagram, TqrdxError> decode_datagram(base::ByteView message) {
    if (message.empty()) return tl::unexpected(TqrdxError(TqrdxError::Kind::Empty));
    constexpr TqrdxError kTruncated(TqrdxError::Kind::Truncated);
    base::ByteReader in(message);
    Datagram d;
    auto assoc = in.u32();
    if (!assoc) return tl::unexpected(kTruncated);
    d.assoc_id = *assoc;
    auto remote = decode_address_and_port(in);
    if (!remote) return tl::unexpected(remote.error());
    d.remote = std::move(*remote);
    auto len = in.u16();
    if (!len) return tl::unexpected(kTruncated);
    // A length field over 65,507 is refused as too large before any bytes are counted.
    if (*len > kMaxDatagramPayload) {
        return tl::unexpected(TqrdxError(TqrdxError::Kind::DatagramPayloadTooLarge, *len));
    }
    // The length must equal what is left: fewer bytes is Truncated and more is TrailingBytes.
    if (in.remaining() < *len) return tl::unexpected(kTruncated);
    if (in.remaining() > *len) return tl::unexpected(TqrdxError(TqrdxError::Kind::TrailingBytes));
    base::ByteView payload = in.rest();
    d.payload.assign(payload.begin(), payload.end());
    return d;
}

}  // namespace zelp::tqrdx
