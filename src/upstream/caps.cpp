/*
 * Checks that the server's first control message is a version-0 Caps, merges the client's and
 * server's Caps into what a session uses, and derives a randomized rotation age.
 */
#include "upstream/caps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zelp::upstream {

tl::expected<tqrdx::Caps, std::string> check_server_caps(base::ByteView message) {
    auto frame = tqrdx::decode_control(message);
    if (!frame) return tl::unexpected(frame.error().display());
    const auto* caps = std::get_if<tqrdx::Caps>(&*frame);
    if (!caps) return tl::unexpected(fmt::format("expected CAPS, got {}", tqrdx::debug_string(*frame)));
    // Both conditions must hold, so a version-0 Caps without the kCapV0 bit is rejected as well.
    if (caps->version != 0 || (caps->flags & kCapV0) == 0) {
        return tl::unexpected(fmt::format("server CAPS violates v0 (version={})", caps->version));
    }
    return *caps;
}

NegotiatedCaps negotiate(const tqrdx::Caps& client, const tqrdx::Caps& server) {
    NegotiatedCaps n;
    n.version = std::max(client.version, server.version);
    n.flags = client.flags & server.flags;
    n.max_streams = std::min(client.max_streams, server.max_streams);
    // Zero means no value, so the other side's wins: client 262,144 and server 0 give 262,144, and
    // both 0 give 0.
    if (client.max_inflight_bytes == 0) {
        n.max_inflight_bytes = server.max_inflight_bytes;
    } else if (server.max_inflight_bytes == 0) {
        n.max_inflight_bytes = client.max_inflight_bytes;
    } else {
        n.max_inflight_bytes = std::min(client.max_inflight_bytes, server.max_inflight_bytes);
    }
    n.hop_count = server.hop_count;
    return n;
}

std::optional<std::chrono::seconds> rotation_age(std::uint64_t s, double fraction) {
    if (s == 0) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Integer division: S = 3600 and f = 0.5 give 2700 + 900 = 3600 s; S = 20 and f = 0 give 15,
    // raised to 30 below.
    std::uint64_t base = s - s / 4;
    double extra = static_cast<double>(s) * 0.5 * fraction;
    // The double is compared before the cast, because converting a value outside the uint64 range
    // is undefined.
    std::uint64_t add = extra >= static_cast<double>(kMax) ? kMax : static_cast<std::uint64_t>(extra);
    std::uint64_t age = base > kMax - add ? kMax : base + add;
    age = std::max<std::uint64_t>(age, 30);
    // Held at what a duration of seconds can carry, like every other configured duration.
    constexpr std::uint64_t kTenYears = 10ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(age, kTenYears)));
}

}  // namespace zelp::upstream
