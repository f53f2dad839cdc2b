/*
 * Converts control frames between the ControlFrame variant and their byte form: the first byte
 * names the operation, and the rest is a fixed-layout body except for Stats, whose body is opaque.
 * encode_control dispatches on the variant with std::visit and writes through a ByteWriter.
 * decode_control switches on the first byte and reads the bytes after it with a ByteReader.
 * debug_string uses the same visitor pattern to produce text. Both directions keep a message
 * within kMaxControlFrame bytes.
 */
#include "tqrdx/control_frame.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelp::tqrdx {

namespace {

// Operation codes sent as the first byte; the variant alternative picks one when encoding, and
// decode_control maps the byte back.
enum OpCode : std::uint8_t {
    kHeartbeatPing = 0x10,
    kHeartbeatPong = 0x11,
    kAssocClose = 0x30,
    kStats = 0x40,
    kCaps = 0x50,
    kUdpAssocReady = 0x51,
};

using Error = TqrdxError::Kind;

// Fixed-size bodies: shorter is truncated, longer has trailing bytes.
tl::expected<void, TqrdxError> require_length(base::ByteView message, std::size_t exact) {
    // Lengths include the operation byte and short is checked before long: a 4-byte ping reports
    // Truncated and a 6-byte one TrailingBytes.
    if (message.size() < exact) return tl::unexpected(TqrdxError(Error::Truncated));
    if (message.size() > exact) return tl::unexpected(TqrdxError(Error::TrailingBytes));
    return {};
}

// Lets one std::visit call take one lambda per alternative; the deduction guide below lets
// Overloaded{...} be built from lambdas without naming their types.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

tl::expected<base::Bytes, TqrdxError> encode_control(const ControlFrame& frame) {
    base::Bytes out;
    base::ByteWriter w(out);
    // Each lambda returns whether it wrote its frame; only the Stats branch can refuse, and it
    // does so before writing anything.
    bool ok = std::visit(Overloaded{
                             [&](const HeartbeatPing& f) {
                                 w.u8(kHeartbeatPing);
                                 w.bytes(f.value);
                                 return true;
                             },
                             [&](const HeartbeatPong& f) {
                                 w.u8(kHeartbeatPong);
                                 w.bytes(f.value);
                                 return true;
                             },
                             [&](const AssocClose& f) {
                                 w.u8(kAssocClose);
                                 w.u32(f.assoc_id);
                                 w.u8(f.reason);
                                 return true;
                             },
                             [&](const Stats& f) {
                                 // The operation byte adds one, so a 4,095-byte body makes a
                                 // 4,096-byte message, the largest allowed; a 4,096-byte body
                                 // would be one over.
                                 if (f.body.size() >= kMaxControlFrame) return false;
                                 w.u8(kStats);
                                 w.bytes(f.body);
                                 return true;
                             },
                             [&](const Caps& f) {
                                 w.u8(kCaps);
                                 w.u32(f.version);
                                 w.u32(f.flags);
                                 w.u16(f.max_streams);
                                 w.u32(f.max_inflight_bytes);
                                 w.u8(f.hop_count);
                                 return true;
                             },
                             [&](const UdpAssocReady& f) {
                                 w.u8(kUdpAssocReady);
                                 w.u32(f.assoc_id);
                                 return true;
                             },
                         },
                         frame);
    // ok is false only from the Stats branch, so std::get<Stats> cannot throw here; the reported
    // size is what the whole message would have been.
    if (!ok)
        return tl::unexpected(
            TqrdxError(Error::ControlFrameTooLarge, std::get<Stats>(frame).body.size() + 1));
    // The fixed layouts are at most 16 bytes, so only Stats could reach this limit; the check
    // remains a final bound on any frame.
    if (out.size() > kMaxControlFrame)
        return tl::unexpected(TqrdxError(Error::ControlFrameTooLarge, out.size()));
    return out;
}

tl::expected<ControlFrame, TqrdxError> decode_control(base::ByteView message) {
    // Size is checked before emptiness, so an oversized message is refused whatever its operation
    // byte.
    if (message.size() > kMaxControlFrame) {
        return tl::unexpected(TqrdxError(Error::ControlFrameTooLarge, message.size()));
    }
    if (message.empty()) return tl::unexpected(TqrdxError(Error::Empty));
    // The reader starts after the operation byte; each branch checks the full length first, so the
    // dereferenced reads below cannot run short.
    base::ByteReader in(message.subspan(1));
    switch (message[0]) {
        case kHeartbeatPing:
        case kHeartbeatPong: {
            // Ping and pong share one layout, four value bytes copied as they are, and differ only
            // in the type returned.
            if (auto st = require_length(message, 5); !st) return tl::unexpected(st.error());
            std::array<std::uint8_t, 4> value{message[1], message[2], message[3], message[4]};
            if (message[0] == kHeartbeatPing) return HeartbeatPing{value};
            return HeartbeatPong{value};
        }
        case kAssocClose: {
            if (auto st = require_length(message, 6); !st) return tl::unexpected(st.error());
            AssocClose f;
            f.assoc_id = *in.u32();
            f.reason = *in.u8();
            return f;
        }
        // Stats takes every byte after the operation code, so a one-byte message gives an empty
        // body; only the size check above bounds it.
        case kStats: {
            base::ByteView body = in.rest();
            return Stats{base::Bytes(body.begin(), body.end())};
        }
        case kCaps: {
            // Caps accepts two lengths: 15 bytes omit hop_count and 16 include it; 14 bytes is
            // Truncated and 17 is TrailingBytes.
            if (message.size() < 15) return tl::unexpected(TqrdxError(Error::Truncated));
            if (message.size() > 16) return tl::unexpected(TqrdxError(Error::TrailingBytes));
            Caps f;
            f.version = *in.u32();
            f.flags = *in.u32();
            f.max_streams = *in.u16();
            f.max_inflight_bytes = *in.u32();
            // The 15-byte form decodes with hop_count 1, while encoding always writes 16 bytes, so
            // a re-encoded short Caps grows by one byte.
            f.hop_count = message.size() == 16 ? *in.u8() : std::uint8_t{1};
            return f;
        }
        case kUdpAssocReady: {
            if (auto st = require_length(message, 5); !st) return tl::unexpected(st.error());
            return UdpAssocReady{*in.u32()};
        }
        default:
            // An unknown operation reports its byte in the error.
            return tl::unexpected(TqrdxError(Error::UnknownControlOp, message[0]));
    }
}

// Prints each alternative with its fields in declaration order; byte arrays are joined as decimal
// numbers separated by commas.
std::string debug_string(const ControlFrame& frame) {
    return std::visit(
        Overloaded{
            [](const HeartbeatPing& f) {
                return fmt::format("HeartbeatPing {{ value: [{}] }}", fmt::join(f.value, ", "));
            },
            [](const HeartbeatPong& f) {
                return fmt::format("HeartbeatPong {{ value: [{}] }}", fmt::join(f.value, ", "));
            },
            [](const AssocClose& f) {
                return fmt::format("AssocClose {{ assoc_id: {}, reason: {} }}", f.assoc_id, f.reason);
            },
            [](const Stats& f) { return fmt::format("Stats {{ body: [{}] }}", fmt::join(f.body, ", ")); },
            [](const Caps& f) {
                return fmt::format(
                    "Caps {{ version: {}, flags: {}, max_streams: {}, max_inflight_bytes: {}, hop_count: {} "
                    "}}",
                    f.version, f.flags, f.max_streams, f.max_inflight_bytes, f.hop_count);
            },
            [](const UdpAssocReady& f) {
                return fmt::format("UdpAssocReady {{ assoc_id: {} }}", f.assoc_id);
            },
        },
        frame);
}

}  // namespace zelp::tqrdx
