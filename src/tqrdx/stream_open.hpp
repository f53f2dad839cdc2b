#pragma once
// The payload of a stream's OPEN frame: what the server must connect to.
//
//   +---------+---------+---------+------+-------+--------------------+
//   | version | command | address | port | flags | initial data ...   |
//   |  0x00   | 1 or 2  | (var)   | u16  |  u8   | to the end, if set |
//   +---------+---------+---------+------+-------+--------------------+

#include <cstdint>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "tqrdx/target_addr.hpp"
#include "tqrdx/tqrdx_error.hpp"

namespace zelp::tqrdx {

inline constexpr std::uint8_t kCommandTcpConnect = 1;
inline constexpr std::uint8_t kCommandUdpAssociate = 2;
inline constexpr std::uint8_t kFlagInitialData = 0x01;
inline constexpr std::size_t kMaxInitialData = 61440;  // 0xF000

struct StreamOpen {
    std::uint8_t command = kCommandTcpConnect;  // 1 = TCP connect, 2 = UDP association
    TargetAddr target;                          // destination with its port
    std::uint8_t flags = 0;                     // bit 0: initial data present; bit 1 accepted; rest reserved
    base::Bytes initial_data;                   // early client bytes, at most 61,440

    // Replaces the initial data and sets flag bit 0 exactly when it is non-empty.
    void set_initial_data(base::Bytes data);

    friend bool operator==(const StreamOpen&, const StreamOpen&) = default;
};

tl::expected<base::Bytes, TqrdxError> encode_stream_open(const StreamOpen& open);

// The server's side: one whole OPEN payload.
tl::expected<StreamOpen, TqrdxError> decode_stream_open(base::ByteView message);

}  // namespace zelp::tqrdx
