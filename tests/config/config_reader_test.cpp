/*
 * Checks parse_client_config from TOML text to ClientConfig: the defaults an empty file or bare
 * section receives, values at each integer width, and the exact error text with line and column
 * for each kind of bad input. error_of folds success and failure into one string, so each case
 * compares a single text. The last tests feed non-ASCII characters in key positions and very deep
 * nesting, each of which must end in an error.
 */
#include "config/config_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelp::config {
namespace {

// The top-level keys in declaration order, as users see them listed in the unknown-field message.
constexpr const char* kTopLevelExpectation =
    "one of `mixed_listen`, `socks5_listen`, `http_proxy_listen`, `server`, `sni`, `uuid`, `verify_cert`, "
    "`default_upstream`, `fallback_upstream`, `upstreams`, `zero_rtt_max`, `inbound_max_connections`, "
    "`inbound_max_connections_per_peer`, `pool_min_size`, `pool_max_size`, "
    "`pool_max_streams_per_conn`, `pool_idle_timeout_secs`, `session_rotation_secs`, `block_udp_443_quic`, "
    "`native_udp_enabled`, `native_udp_max_payload`, `native_udp_oversized_policy`, "
    "`game_p2p_fallback_policy`, "
    "`game_p2p_no_reply_packets`, `game_p2p_no_reply_timeout_ms`, `game_p2p_suppress_ttl_secs`, "
    "`game_services_direct_by_default`, `gameboost_requires_explicit_opt_in`, "
    "`native_udp_game_realtime_enabled`, "
    "`gameboost_process_names`, `gpu_offload_experimental`, `routing`, `dns`, `tun`";

// Returns <parsed> on success, so a case that expected an error fails with a readable mismatch.
std::string error_of(const std::string& text) {
    auto r = parse_client_config(text);
    if (r) return "<parsed>";
    return r.error().display();
}

TEST(ConfigReader, EmptyFileHasEveryDefault) {
    // An empty document is valid TOML and yields the full set of defaults.
    auto r = parse_client_config("");
    ASSERT_TRUE(r) << r.error().display();
    const ClientConfig& c = *r;
    // Optional top-level values stay empty when absent; no listener, server or UUID is filled in.
    EXPECT_FALSE(c.mixed_listen || c.socks5_listen || c.http_proxy_listen || c.server || c.sni || c.uuid ||
                 c.verify_cert || c.default_upstream || c.fallback_upstream);
    EXPECT_TRUE(c.upstreams.empty());
    EXPECT_EQ(c.zero_rtt_max, 1024u);
    EXPECT_EQ(c.pool_min_size, 1u);
    EXPECT_EQ(c.pool_max_size, 4u);
    EXPECT_EQ(c.pool_max_streams_per_conn, 8u);
    EXPECT_EQ(c.pool_idle_timeout_secs, 90u);
    EXPECT_EQ(c.session_rotation_secs, 0u);
    EXPECT_FALSE(c.block_udp_443_quic || c.native_udp_enabled || c.native_udp_game_realtime_enabled ||
                 c.gpu_offload_experimental);
    EXPECT_EQ(c.native_udp_max_payload, 1200u);
    EXPECT_EQ(c.native_udp_oversized_policy, OversizedPolicy::Log);
    EXPECT_EQ(c.game_p2p_fallback_policy, GameP2pFallbackPolicy::Balanced);
    EXPECT_EQ(c.game_p2p_no_reply_packets, 3u);
    EXPECT_EQ(c.game_p2p_no_reply_timeout_ms, 2500u);
    EXPECT_EQ(c.game_p2p_suppress_ttl_secs, 60u);
    // Unlike the flags checked above, these two default to true.
    EXPECT_TRUE(c.game_services_direct_by_default && c.gameboost_requires_explicit_opt_in);
    EXPECT_TRUE(c.gameboost_process_names.empty());
    EXPECT_FALSE(c.routing || c.dns || c.tun);  // absent sections get no defaults
}

TEST(ConfigReader, SectionDefaults) {
    // The bare [dns] header is enough for a full DnsConfig; the upstream carries id, server, sni
    // and uuid, and routing carries default_action, which the error table shows are required.
    auto r = parse_client_config(
        "[dns]\n[tun]\nenabled = true\n[[upstreams]]\nid='a'\nserver='s'\nsni='n'\nuuid='u'\n"
        "[routing]\ndefault_action = { kind = 'direct' }\n");
    ASSERT_TRUE(r) << r.error().display();
    // All three sections must exist before any of them is dereferenced below.
    ASSERT_TRUE(r->dns && r->tun && r->routing);
    EXPECT_EQ(r->dns->listen, "127.0.0.1:5353");
    EXPECT_EQ(r->dns->fake_ip_capacity, 65536u);
    EXPECT_EQ(r->dns->fake_ip_ttl_secs, 30u);
    EXPECT_FALSE(r->dns->upstream_direct || r->dns->upstream_proxy || r->dns->fake_direct ||
                 r->dns->split_direct_real_dns);
    EXPECT_TRUE(r->tun->enabled);
    EXPECT_EQ(r->tun->interface_name, "Vantrel");
    EXPECT_EQ(r->tun->address, "10.7.0.2/24");
    // mtu stays 0 when the key is absent.
    EXPECT_EQ(r->tun->mtu, 0u);
    ASSERT_EQ(r->tun->dns_servers.size(), 1u);
    // dns_servers defaults to one loopback address rather than an empty list.
    EXPECT_EQ(r->tun->dns_servers[0].to_string(), "127.0.0.1");
    EXPECT_FALSE(r->tun->split_direct);
    ASSERT_EQ(r->upstreams.size(), 1u);
    const UpstreamConfig& u = r->upstreams[0];
    // mode defaults to standard when omitted.
    EXPECT_EQ(u.mode, "standard");
    EXPECT_FALSE(u.verify_cert || u.masquerade_domain || u.reality_public_key || u.trusted_cert_der_path);
    EXPECT_EQ(r->routing->default_action.kind, "direct");
    EXPECT_FALSE(r->routing->default_action.upstream || r->routing->strict || r->routing->geoip_db_path);
}

TEST(ConfigReader, ReadsEveryKindOfValue) {
    // The integers sit at the top of each width: 65535 for u16, 4294967295 for u32, and 2^63 - 1,
    // the largest TOML integer, for the u64 field.
    auto r = parse_client_config(R"(
mixed_listen = "[::1]:1080"
pool_max_streams_per_conn = 65535
game_p2p_no_reply_packets = 4294967295
zero_rtt_max = 9223372036854775807
native_udp_oversized_policy = "drop"
game_p2p_fallback_policy = "low_ping"
gameboost_process_names = ["a.exe", " B.EXE "]
[tun]
mtu = 1500
dns_servers = ["127.0.0.1", "::1"]
[routing]
default_action = { kind = "proxy",
                   upstream = "a", }  # newlines and a trailing comma in an inline table (TOML 1.1)
[[routing.rules]]
match_domain_suffix = ["example.org"]
match_geoip = ["nl"]
action = { kind = "block" }
)");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->mixed_listen->to_string(), "[::1]:1080");
    EXPECT_EQ(r->pool_max_streams_per_conn, 65535u);
    EXPECT_EQ(r->game_p2p_no_reply_packets, 4294967295u);
    EXPECT_EQ(r->zero_rtt_max, 9223372036854775807u);
    EXPECT_EQ(r->native_udp_oversized_policy, OversizedPolicy::Drop);
    EXPECT_EQ(r->game_p2p_fallback_policy, GameP2pFallbackPolicy::LowPing);
    // Process names come back as written, with case and surrounding spaces kept.
    EXPECT_EQ(r->gameboost_process_names, (std::vector<std::string>{"a.exe", " B.EXE "}));
    EXPECT_EQ(r->tun->mtu, 1500u);
    EXPECT_EQ(r->tun->dns_servers[1].to_string(), "::1");
    EXPECT_EQ(r->routing->default_action.upstream, "a");
    ASSERT_EQ(r->routing->rules.size(), 1u);
    EXPECT_EQ(r->routing->rules[0].match_geoip, std::vector<std::string>{"nl"});
    EXPECT_EQ(r->routing->rules[0].action.kind, "block");
}

TEST(ConfigReader, ErrorTable) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The upstream table's keys in declaration order, shared by two cases below.
    const std::string upstream_keys =
        "one of `id`, `server`, `sni`, `uuid`, `verify_cert`, `mode`, `masquerade_domain`, "
        "`reality_public_key`, "
        "`trusted_cert_der_path`";
    // Columns are 1-based: type, width and variant errors point at the value, unknown and missing
    // fields at the key or table header, and a missing field in an inline table at its opening
    // brace. Two choices read `a` or `b`, more read one of and the list.
    const Case cases[] = {
        // strict keys, with the expectation formed from the table's keys in declaration order
        {"pool_max_stream = 1", std::string("unknown field `pool_max_stream`, expected ") +
                                    kTopLevelExpectation + " at line 1, column 1"},
        {"[dns]\nlisten_addr = \"x\"",
         "unknown field `listen_addr`, expected one of `listen`, `upstream_direct`, `upstream_proxy`, "
         "`fake_ip_capacity`, `fake_ip_ttl_secs`, `fake_direct`, `split_direct_real_dns` at line 2, column "
         "1"},
        {"[routing]\ndefault_action = { kind = \"direct\", upstreem = \"a\" }",
         "unknown field `upstreem`, expected `kind` or `upstream` at line 2, column 37"},
        {"[[upstreams]]\nid = \"a\"\nbogus = 1\n",
         "unknown field `bogus`, expected " + upstream_keys + " at line 3, column 1"},
        {"[tun]\nenable = true",
         "unknown field `enable`, expected one of `enabled`, `interface_name`, `address`, `mtu`, "
         "`bypass_routes`, "
         "`dns_servers`, `split_direct` at line 2, column 1"},
        // required keys
        {"[[upstreams]]\nid = \"a\"\nserver = \"s\"\nsni = \"s\"\n",
         "missing field `uuid` at line 1, column 1"},
        {"x = 1\n[routing]\nstrict = true\n",
         std::string("unknown field `x`, expected ") + kTopLevelExpectation + " at line 1, column 1"},
        {"[routing]\nstrict = true\n", "missing field `default_action` at line 1, column 1"},
        {"[routing]\ndefault_action = {kind=\"direct\"}\n[[routing.rules]]\nmatch_cidr = [\"1.0.0.0/8\"]\n",
         "missing field `action` at line 3, column 1"},
        {"[routing]\ndefault_action = {upstream=\"a\"}", "missing field `kind` at line 2, column 18"},
        // widths and signs
        {"pool_max_streams_per_conn = 70000",
         "invalid value: integer `70000`, expected u16 at line 1, column 29"},
        {"pool_max_size = -1", "invalid value: integer `-1`, expected u64 at line 1, column 17"},
        {"game_p2p_no_reply_packets = 4294967296",
         "invalid value: integer `4294967296`, expected u32 at line 1, column 29"},
        {"[dns]\nfake_ip_ttl_secs = -5", "invalid value: integer `-5`, expected u32 at line 2, column 20"},
        // strict enumerations are case-sensitive
        {"native_udp_oversized_policy = \"Drop\"",
         "unknown variant `Drop`, expected `log` or `drop` at line 1, column 31"},
        {"game_p2p_fallback_policy = \"fast\"",
         "unknown variant `fast`, expected one of `balanced`, `low_ping`, `privacy` at line 1, column 28"},
        {"native_udp_oversized_policy = 1",
         "invalid type: integer `1`, expected enum NativeUdpOversizedPolicy at line 1, column 31"},
        // wrong TOML types
        {"block_udp_443_quic = \"yes\"",
         "invalid type: string \"yes\", expected a boolean at line 1, column 22"},
        {"zero_rtt_max = 1.5", "invalid type: floating point `1.5`, expected u64 at line 1, column 16"},
        {"zero_rtt_max = 1979-05-27", "invalid type: datetime, expected u64 at line 1, column 16"},
        {"pool_min_size = true", "invalid type: boolean `true`, expected u64 at line 1, column 17"},
        {"upstreams = 5", "invalid type: integer `5`, expected a sequence at line 1, column 13"},
        {"upstreams = [1]", "invalid type: integer `1`, expected struct UpstreamConfig at line 1, column 14"},
        {"dns = \"x\"", "invalid type: string \"x\", expected struct DnsConfig at line 1, column 7"},
        {"[tun]\ndns_servers = \"127.0.0.1\"",
         "invalid type: string \"127.0.0.1\", expected a sequence at line 2, column 15"},
        {"gameboost_process_names = [1]",
         "invalid type: integer `1`, expected a string at line 1, column 28"},
        {"sni = [\"a\"]", "invalid type: sequence, expected a string at line 1, column 7"},
        {"server = { a = 1 }", "invalid type: map, expected a string at line 1, column 10"},
        {"[[upstreams]]\nid = \"a\\\"b\"\nserver=1\n",
         "invalid type: integer `1`, expected a string at line 3, column 8"},
        // socket and IP addresses
        {"mixed_listen = \"localhost:1080\"", "invalid socket address syntax at line 1, column 16"},
        {"socks5_listen = 1080",
         "invalid type: integer `1080`, expected socket address at line 1, column 17"},
        {"[tun]\ndns_servers = [\"1.2.3\"]", "invalid IP address syntax at line 2, column 16"},
        // the first offending key in the file wins; missing keys come last
        {"zero_rtt_max = \"x\"\npool_max_stream = 1",
         "invalid type: string \"x\", expected u64 at line 1, column 16"},
        {"[[upstreams]]\nid = \"a\"\nzzz = 1\n",
         "unknown field `zzz`, expected " + upstream_keys + " at line 3, column 1"},
        // TOML syntax
        {"a = 1\na = 2",
         "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2, column 5"},
        {"a = ", "Error while parsing key-value pair: encountered end-of-file at line 1, column 5"},
        {"a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a."
         "a.a.a."
         "a.a.a.a.a.a.a.a.a.a.a.a.a = 1",
         "dotted key has more than 64 parts at line 1, column 128"},
    };
    // Only the first error is reported, so each case holds one fault except the ordering cases
    // that check which one wins.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Non-ASCII characters where toml++ tests for white space: found by fuzzing, where the library's own
// test reached an unreachable point (caught by the sanitizer build).
TEST(ConfigReader, NonAsciiInKeyPositions) {
    // Each text puts a non-ASCII code point where a key, space or value could start; none of them
    // may parse.
    const char* texts[] = {"default_u\u00DEb = 1", "a\u0400 = 1", "a\u3000= 1",
                           "a =\uFEFE1",           "a\u2D00 = 1", "sni\u00A0= \"x\""};
    for (const char* text : texts) EXPECT_NE(error_of(text), "<parsed>") << text;
}

TEST(ConfigReader, DeepInputEndsInAnError) {
    // Nested arrays stop at toml++'s depth limit; a dotted key of a million parts at ours. Neither may
    // exhaust the stack.
    std::string arrays = "a = " + std::string(100000, '[');
    // Only the depth message is matched, not the whole text.
    EXPECT_NE(error_of(arrays).find("exceeded maximum nested value depth"), std::string::npos);
    std::string key;
    for (int i = 0; i < 1000000; ++i) key += "a.";
    // With the leading bracket, the 64th part ends at column 128, so the dot that would begin a
    // 65th part is column 129, where the error points.
    EXPECT_EQ(error_of("[" + key + "a]"), "dotted key has more than 64 parts at line 1, column 129");
    // Dots inside strings and comments are not key parts.
    std::string dots(1000, '.');
    // sni and uuid are known keys, so this file must parse; a limit that counted the 3000 dots
    // here would reject it.
    EXPECT_EQ(error_of("sni = \"" + dots + "\" # " + dots + "\nuuid = '''" + dots + "'''\n"), "<parsed>");
}

}  // namespace
}  // namespace zelp::config
