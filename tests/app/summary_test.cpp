/*
 * Parses and validates config text, then checks config_summary_line, which prints the settings as
 * name=value in a fixed order, ending with the default upstream.
 */
#include "app/summary.hpp"

#include <gtest/gtest.h>

#include "config/config_reader.hpp"

namespace zelp::app {
namespace {

std::string summary_of(const std::string& text) {
    auto parsed = config::parse_client_config(text);
    EXPECT_TRUE(parsed);
    // The validation callback ignores every string it receives; the test texts are all expected to
    // parse and validate.
    auto v = config::validate_config(std::move(*parsed), [](std::string_view) {});
    EXPECT_TRUE(v) << v.error().message;
    return config_summary_line(*v);
}

// The smallest upstream entry used here: id, server, sni and uuid. Its id shows up as
// default_upstream in both summaries.
const std::string kUpstream = "[[upstreams]]\nid = \"edge-1\"\nserver = \"s\"\nsni = \"n\"\nuuid = \"u\"\n";

// With only one upstream given, every other field shows its default.
TEST(ConfigSummary, Defaults) {
    EXPECT_EQ(
        summary_of(kUpstream),
        "zelp-client config: native_udp_enabled=false, native_udp_game_realtime_enabled=false, "
        "game_services_direct_by_default=true, gameboost_requires_explicit_opt_in=true, "
        "game_policy_version=marathon_scoped_native_v12, native_udp_max_payload=1200, "
        "native_udp_oversized_policy=log, game_p2p_fallback_policy=balanced, game_p2p_no_reply_packets=3, "
        "game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, block_udp_443_quic=false, "
        "gpu_offload_experimental=false, tun_enabled=false, default_upstream=edge-1");
}

// Every settable field changes, and game_policy_version stays the same. Zero for
// game_p2p_no_reply_packets and game_p2p_no_reply_timeout_ms comes out as 1 after validation. The
// [dns] listen value does not appear in the line.
TEST(ConfigSummary, EveryValueChanged) {
    EXPECT_EQ(
        summary_of("native_udp_enabled = true\nnative_udp_game_realtime_enabled = true\n"
                   "game_services_direct_by_default = false\ngameboost_requires_explicit_opt_in = false\n"
                   "native_udp_max_payload = 1400\nnative_udp_oversized_policy = \"drop\"\n"
                   "game_p2p_fallback_policy = \"privacy\"\ngame_p2p_no_reply_packets = 0\n"
                   "game_p2p_no_reply_timeout_ms = 0\ngame_p2p_suppress_ttl_secs = 7\n"
                   "block_udp_443_quic = true\ngpu_offload_experimental = true\n"
                   "[tun]\nenabled = true\n[dns]\nlisten = \"127.0.0.1:53\"\n" +
                   kUpstream),
        "zelp-client config: native_udp_enabled=true, native_udp_game_realtime_enabled=true, "
        "game_services_direct_by_default=false, gameboost_requires_explicit_opt_in=false, "
        "game_policy_version=marathon_scoped_native_v12, native_udp_max_payload=1400, "
        "native_udp_oversized_policy=drop, game_p2p_fallback_policy=privacy, game_p2p_no_reply_packets=1, "
        "game_p2p_no_reply_timeout_ms=1, game_p2p_suppress_ttl_secs=7, block_udp_443_quic=true, "
        "gpu_offload_experimental=true, tun_enabled=true, default_upstream=edge-1");
}

}  // namespace
}  // namespace zelp::app
