/*
 * Builds the one-line text that reports the validated client settings, whether TUN is on and the
 * default upstream, pairing each printed key with a field of the configuration or a build
 * constant.
 */
#include "app/summary.hpp"

#include <fmt/format.h>

#include "base/build_info.hpp"

namespace zelp::app {

std::string config_summary_line(const config::ValidatedConfig& cfg) {
    const config::ClientConfig& s = cfg.settings;
    // Placeholders and arguments pair up by position, so a new key needs its argument at the same
    // place in the list. The two policy enums print through config::to_string, and
    // game_policy_version comes from the build rather than the configuration.
    return fmt::format(
        "zelp-client config: native_udp_enabled={}, native_udp_game_realtime_enabled={}, "
        "game_services_direct_by_default={}, gameboost_requires_explicit_opt_in={}, game_policy_version={}, "
        "native_udp_max_payload={}, native_udp_oversized_policy={}, game_p2p_fallback_policy={}, "
        "game_p2p_no_reply_packets={}, game_p2p_no_reply_timeout_ms={}, game_p2p_suppress_ttl_secs={}, "
        "block_udp_443_quic={}, gpu_offload_experimental={}, tun_enabled={}, default_upstream={}",
        s.native_udp_enabled, s.native_udp_game_realtime_enabled, s.game_services_direct_by_default,
        s.gameboost_requires_explicit_opt_in, base::kGamePolicyVersion, s.native_udp_max_payload,
        config::to_string(s.native_udp_oversized_policy), config::to_string(s.game_p2p_fallback_policy),
        s.game_p2p_no_reply_packets, s.game_p2p_no_reply_timeout_ms, s.game_p2p_suppress_ttl_secs,
        s.block_udp_443_quic, s.gpu_offload_experimental, cfg.tun_enabled(), cfg.default_upstream);
}

}  // namespace zelp::app
