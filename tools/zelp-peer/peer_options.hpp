#pragma once
// Command line of the reference Zelp server.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "crypto/uuid.hpp"

namespace zelp::peer {

inline constexpr std::string_view kUsage =
    "usage: zelp-peer --listen ADDR:PORT --uuid UUID [--uuid UUID ...] [--cert PEM --key PEM] [--name NAME] "
    "[--reality-private-key HEX64] [--caps-version N] [--caps-flags N] [--max-streams N] [--no-pong] "
    "[--silent-after-auth] [--close-before-caps]";

struct PeerOptions {
    base::SocketAddr listen;                                      // where to accept
    std::vector<crypto::Uuid> uuids;                              // clients allowed in
    std::string cert_path;                                        // PEM chain, leaf first; empty: self-signed
    std::string key_path;                                         // PEM private key of the leaf
    std::string name = "localhost";                               // self-signed certificate's name
    std::optional<std::array<std::uint8_t, 32>> reality_private;  // reality mode when present
    std::uint32_t caps_version = 0;                               // sent in Caps
    std::uint32_t caps_flags = 0x2F;                              // V0, bits 1-3, CONNECT_CONFIRM
    std::uint16_t max_streams = 64;                               // sent in Caps and enforced
    bool no_pong = false;                                         // ignore pings
    bool silent_after_auth = false;                               // say nothing after authentication
    bool close_before_caps = false;                               // hang up right after authentication
};

tl::expected<PeerOptions, std::string> parse_peer_options(std::span<const std::string_view> args);

}  // namespace zelp::peer
