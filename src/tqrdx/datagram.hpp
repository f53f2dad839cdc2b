#pragma once
// One UDP payload with its association and remote address, on UDP association streams and as the
// plaintext of native UDP packets.
//
//   +----------+---------+------+-------------+---------+
//   | assoc_id | address | port | payload len | payload |
//   |   u32    | (var)   | u16  | u16 <=65507 | exactly |
//   +----------+---------+------+-------------+---------+

#include <cstdint>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "tqrdx/target_addr.hpp"
#include "tqrdx/tqrdx_error.hpp"

namespace zelp::tqrdx {

inline constexpr std::size_t kMaxDatagramPayload = 65507;  // 0xFFE3

struct Datagram {
    std::uint32_t assoc_id = 0;  // the association it belongs to
    TargetAddr remote;           // peer address and port
    base::Bytes payload;         // at most 65,507 bytes

    friend bool operator==(const Datagram&, const Datagram&) = default;
};

tl::expected<base::Bytes, TqrdxError> encode_datagram(const Datagram& d);
tl::expected<Datagram, TqrdxError> decode_datagram(base::ByteView message);

}  // namespace zelp::tqrdx
