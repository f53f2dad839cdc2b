/*
 * Drives the config validator from TOML text and checks the exact warnings, errors and derived
 * values it produces. The helpers build `[[upstreams]]` entries, and `validate` parses the text,
 * runs `validate_config` with a callback that collects warnings in emitted order, and keeps either
 * the error message or the validated config. A parse failure is recorded as a test failure and
 * leaves an empty Outcome, so every case must be valid TOML before validation is judged. The table
 * test pins the wording and the order of the checks, and the last two tests pin filled-in
 * defaults, clamped zeros and durations too large for the clock.
 */
#include "config/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_reader.hpp"

namespace zelp::config {
namespace {

// Builds one array-of-tables entry with placeholder server, sni and uuid; `extra` lands inside
// that table, so keys in it belong to this upstream. Top-level keys must therefore come before the
// first call in a case's text, which is why every case puts them first.
std::string upstream(const std::string& id, const std::string& extra = "") {
    return "[[upstreams]]\nid = \"" + id + "\"\nserver = \"s\"\nsni = \"n\"\nuuid = \"u\"\n" + extra;
}

// The upstream is always id `r` with mode reality set first, so `extra` only has to add the
// reality keys being tested.
std::string reality(const std::string& extra) {
    return upstream("r", "mode = \"reality\"\n" + extra);
}

// 64 hex characters, lower case in the first half and upper case in the second, so the accepted
// reality case also shows that either letter case counts as hex.
const std::string kKey64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// What a single validation produced: collected warnings plus exactly one of `error` or `config`
// when parsing succeeded, or neither when it failed.
struct Outcome {
    std::vector<std::string> warnings;
    std::string error;  // empty when accepted
    std::optional<ValidatedConfig> config;
};

// Parses, then validates, recording every warning through the callback; the text is streamed with
// a parse failure so the failing case can be found.
Outcome validate(const std::string& text) {
    auto parsed = parse_client_config(text);
    EXPECT_TRUE(parsed) << parsed.error().display() << "\n" << text;
    Outcome out;
    if (!parsed) return out;
    auto v = validate_config(std::move(*parsed), [&](std::string_view w) { out.warnings.emplace_back(w); });
    if (v) {
        out.config = std::move(*v);
    } else {
        out.error = v.error().message;
    }
    return out;
}

const char* kLegacyWarning =
    "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
    "`default`.  Migrate to the [[upstreams]] array.";
const char* kNoUpstreams =
    "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
    "`server`/`sni`/`uuid` "
    "fields";

// Each row names the complete warning list and the exact error text, so an extra, missing or
// reordered warning fails the row as surely as a different error.
TEST(Validation, RejectionAndWarningTable) {
    struct Case {
        std::string text;
        std::vector<std::string> warnings;
        std::string error;  // empty: accepted
    };
    // A complete legacy trio; its lowered upstream takes the id `default`, which the later rows
    // collide with or sit beside.
    const std::string legacy = "server = \"h:1\"\nsni = \"n\"\nuuid = \"u\"\n";
    // TUN enabled with no `[dns]` section; rows append `[dns]` settings to reach each later TUN
    // check in turn.
    const std::string tun_on = "[tun]\nenabled = true\n";
    // Reading the rows: ids compare case-sensitively (`a` beside `A`, and `Default` beside the
    // lowered `default`, are distinct); the pool rows show the bounds 1..=256 inclusive, and the
    // `pool_max_size = 0` row with an unknown mode shows the per-upstream mode check is reported
    // before pool limits; `[dns].listen` is only parsed once TUN is enabled; and an IPv4-mapped
    // loopback address does not count as loopback for `dns_servers`.
    const Case cases[] = {
        // listen aliases (warnings only)
        {"mixed_listen = \"127.0.0.1:1\"\nhttp_proxy_listen = \"127.0.0.1:2\"\n" + upstream("a"),
         {"warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`"},
         ""},
        {"socks5_listen = \"127.0.0.1:1081\"\nhttp_proxy_listen = \"127.0.0.1:2\"\n" + upstream("a"),
         {"warn: `socks5_listen` is deprecated; using 127.0.0.1:1081 as the unified port. Migrate to "
          "`mixed_listen` "
          "in the next config update."},
         ""},
        {"http_proxy_listen = \"[::1]:8080\"\n" + upstream("a"),
         {"warn: `http_proxy_listen` is deprecated; using [::1]:8080 as the unified port. Migrate to "
          "`mixed_listen` "
          "in the next config update."},
         ""},
        // duplicate ids are refused before the legacy keys are looked at: no legacy warning
        {legacy + upstream("a") + upstream("a"), {}, "duplicate upstream id `a`"},
        {upstream("a") + upstream("A"),
         {},
         "config: more than one upstream configured but `default_upstream` is not "
         "set.  Pick one of: [\"a\", \"A\"]"},
        // legacy keys
        {"server = \"h\"\n", {kLegacyWarning}, "legacy config: `sni` is required when server is set"},
        {"sni = \"n\"\n", {kLegacyWarning}, "legacy config: `server` is required when sni/uuid are set"},
        {"uuid = \"u\"\n", {kLegacyWarning}, "legacy config: `server` is required when sni/uuid are set"},
        {"server = \"h\"\nsni = \"n\"\n",
         {kLegacyWarning},
         "legacy config: `uuid` is required when server is set"},
        {legacy + upstream("default"),
         {kLegacyWarning},
         "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] "
         "\u2014 drop "
         "the legacy fields"},
        {legacy + "default_upstream = \"default\"\n" + upstream("Default"), {kLegacyWarning}, ""},
        {legacy + upstream("a"),
         {kLegacyWarning},
         "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: "
         "[\"default\", "
         "\"a\"]"},
        {"verify_cert = true\n", {}, kNoUpstreams},  // verify_cert alone does nothing
        // no upstream, and the default upstream
        {"", {}, kNoUpstreams},
        {"default_upstream = \"b\"\n" + upstream("a"),
         {},
         "config: default_upstream `b` is not in [[upstreams]]"},
        {"default_upstream = \"A\"\n" + upstream("a"),
         {},
         "config: default_upstream `A` is not in [[upstreams]]"},
        // modes
        {reality("masquerade_domain = \"m\"\nreality_public_key = \"" + kKey64 + "\"\n"), {}, ""},
        {upstream("a", "mode = \"Reality\"\n"),
         {},
         "upstream `a`: unknown mode `Reality`; expected \"standard\" or \"reality\""},
        {reality(""), {}, "upstream `r`: mode = \"reality\" requires `masquerade_domain`"},
        {reality("masquerade_domain = \"\"\n"),
         {},
         "upstream `r`: mode = \"reality\" requires `masquerade_domain`"},
        {reality("masquerade_domain = \"m\"\n"),
         {},
         "upstream `r`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 0 chars"},
        {reality("masquerade_domain = \"m\"\nreality_public_key = \"" + kKey64 + "ab\"\n"),
         {},
         "upstream `r`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 66 chars"},
        {reality("masquerade_domain = \"m\"\nreality_public_key = \"" + kKey64.substr(0, 62) + "\u00e9\"\n"),
         {},
         "upstream `r`: `reality_public_key` is not valid hex"},  // 64 bytes, 63 characters
        {reality("masquerade_domain = \"m\"\nreality_public_key = \"g" + kKey64.substr(1) + "\"\n"),
         {},
         "upstream `r`: `reality_public_key` is not valid hex"},
        // pool and inbound limits, in order
        {"pool_min_size = 0\n" + upstream("a"), {}, ""},
        {"pool_min_size = 0\npool_max_size = 0\n" + upstream("a"), {}, "pool_max_size must be >= 1"},
        {"pool_min_size = 5\n" + upstream("a"), {}, "pool_min_size cannot exceed pool_max_size"},
        {"pool_max_streams_per_conn = 0\n" + upstream("a"),
         {},
         "pool_max_streams_per_conn must be in 1..=256"},
        {"pool_max_streams_per_conn = 300\n" + upstream("a"),
         {},
         "pool_max_streams_per_conn must be in 1..=256"},
        {"pool_max_streams_per_conn = 256\n" + upstream("a"), {}, ""},
        {"pool_idle_timeout_secs = 0\n" + upstream("a"), {}, "pool_idle_timeout_secs must be >= 1"},
        {"inbound_max_connections = 0\n" + upstream("a"), {}, "inbound_max_connections must be >= 1"},
        {"inbound_max_connections_per_peer = 0\n" + upstream("a"),
         {},
         "inbound_max_connections_per_peer must be >= 1"},
        {"pool_max_size = 0\n" + upstream("a", "mode = \"x\"\n"),
         {},
         "upstream `a`: unknown mode `x`; expected "
         "\"standard\" or \"reality\""},
        // the fallback upstream
        {"fallback_upstream = \"z\"\n" + upstream("a"),
         {},
         "config: fallback_upstream `z` is not in [[upstreams]]"},
        {"fallback_upstream = \"a\"\n" + upstream("a"), {}, ""},
        // TUN and DNS
        {tun_on + upstream("a"),
         {},
         "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally"},
        {"[tun]\nenabled = false\n" + upstream("a"), {}, ""},
        {"[dns]\nlisten = \"nonsense\"\n" + upstream("a"), {}, ""},  // not checked without TUN
        {tun_on + "[dns]\nlisten = \"localhost:53\"\n" + upstream("a"),
         {},
         "config: dns.listen is not a valid socket address: invalid socket address syntax"},
        {tun_on + "[dns]\n" + upstream("a"),
         {},
         "config: [tun].enabled = true requires dns.listen on port 53, got `127.0.0.1:5353`; Windows adapter "
         "DNS "
         "cannot specify a custom port"},
        {tun_on + "[dns]\nlisten = \"192.0.2.1:53\"\n" + upstream("a"),
         {},
         "config: [tun].enabled = true requires dns.listen on loopback, got `192.0.2.1:53`"},
        {"[tun]\nenabled = true\ndns_servers = []\n[dns]\nlisten = \"127.0.0.1:53\"\n" + upstream("a"),
         {},
         "config: [tun].dns_servers must contain the local DNS listener IP"},
        {"[tun]\nenabled = true\ndns_servers = [\"127.0.0.1\", \"192.0.2.1\"]\n[dns]\nlisten = "
         "\"127.0.0.1:53\"\n" +
             upstream("a"),
         {},
         "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks"},
        {tun_on + "[dns]\nlisten = \"127.0.0.2:53\"\n" + upstream("a"),
         {},
         "config: [tun].dns_servers must include dns.listen IP `127.0.0.2`"},
        {"[tun]\nenabled = true\ndns_servers = [\"::1\"]\n[dns]\nlisten = \"[::1]:53\"\n" + upstream("a"),
         {},
         ""},
        {tun_on + "[dns]\nlisten = \"[::1]:53\"\n" + upstream("a"),
         {},
         "config: [tun].dns_servers must include dns.listen IP `::1`"},
        {"[tun]\nenabled = true\ndns_servers = [\"::ffff:127.0.0.1\"]\n[dns]\nlisten = \"127.0.0.1:53\"\n" +
             upstream("a"),
         {},
         "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks"},
        {tun_on + "[dns]\nlisten = \"127.0.0.1:53\"\n" + upstream("a"), {}, ""},
    };
    // Every row runs through the same parse-then-validate path; the text goes with each failure so
    // the row is identifiable.
    for (const Case& c : cases) {
        Outcome o = validate(c.text);
        EXPECT_EQ(o.warnings, c.warnings) << c.text;
        EXPECT_EQ(o.error, c.error) << c.text;
    }
}

// Exercises the values validation fills in or rewrites on an accepted config that mixes legacy
// fields with a declared upstream.
TEST(Validation, EffectiveValues) {
    Outcome o = validate(
        "server = \"h:1\"\nsni = \"n\"\nuuid = \"u\"\nverify_cert = true\ndefault_upstream = \"a\"\n"
        "game_p2p_no_reply_packets = 0\ngame_p2p_no_reply_timeout_ms = 0\n"
        "game_p2p_suppress_ttl_secs = 0\nsession_rotation_secs = 30\n"
        "gameboost_process_names = [\" Game.EXE \", \"\", \"game.exe\", \"\\t\", \"Other\"]\n" +
        upstream("a"));
    // ASSERT, because every check below dereferences the config.
    ASSERT_TRUE(o.config) << o.error;
    const ValidatedConfig& v = *o.config;
    // No listen key was given, so the inbound address is the built-in default.
    EXPECT_EQ(v.inbound_addr.to_string(), "127.0.0.1:1080");
    EXPECT_EQ(v.default_upstream, "a");
    // The lowered legacy upstream comes first, ahead of the declared ones.
    ASSERT_EQ(v.settings.upstreams.size(), 2u);
    const UpstreamConfig& legacy = v.settings.upstreams[0];
    EXPECT_EQ(legacy.id, "default");
    EXPECT_EQ(legacy.server, "h:1");
    EXPECT_EQ(legacy.sni, "n");
    EXPECT_EQ(legacy.uuid, "u");
    // `verify_cert` only matters once it is carried into the lowered upstream; on its own it
    // configures nothing, as the table shows.
    EXPECT_TRUE(legacy.verify_cert);
    // Mode was never set, so it defaults to `standard`.
    EXPECT_EQ(legacy.mode, "standard");
    EXPECT_EQ(v.settings.upstreams[1].id, "a");
    // The three game P2P values were given as 0 and are raised to 1 rather than rejected.
    EXPECT_EQ(v.settings.game_p2p_no_reply_packets, 1u);
    EXPECT_EQ(v.settings.game_p2p_no_reply_timeout_ms, 1u);
    EXPECT_EQ(v.settings.game_p2p_suppress_ttl_secs, 1u);
    // The chrono durations are derived from the already raised settings, so they come out as 1 ms
    // and 1 s, not zero.
    EXPECT_EQ(v.game_p2p_no_reply_timeout, std::chrono::milliseconds(1));
    EXPECT_EQ(v.game_p2p_suppress_ttl, std::chrono::seconds(1));
    EXPECT_EQ(v.session_rotation, std::chrono::seconds(30));
    // Names are trimmed, lower-cased and emptied entries dropped, then merged in a set: " Game.EXE
    // " and "game.exe" both become "game.exe", and "" and "\t" disappear, leaving two names.
    EXPECT_EQ(v.gameboost_process_names, (std::set<std::string>{"game.exe", "other"}));
    // No `[tun]` section means TUN is off.
    EXPECT_FALSE(v.tun_enabled());
}

// Checks defaults that derive from the rest of the config, and that the largest signed 64-bit
// inputs are clamped instead of overflowing.
TEST(Validation, DerivedDefaultsAndHugeDurations) {
    Outcome o = validate(
        "game_p2p_no_reply_timeout_ms = 9223372036854775807\nsession_rotation_secs = "
        "9223372036854775807\n" +
        upstream("only"));
    ASSERT_TRUE(o.config) << o.error;
    // With exactly one upstream, it becomes the default without `default_upstream` being set.
    EXPECT_EQ(o.config->default_upstream, "only");
    EXPECT_FALSE(validate(upstream("x")).config->session_rotation.has_value());  // 0: rotation off
    // Unset values take their defaults: 3 packets and a 60 s suppression TTL.
    EXPECT_EQ(o.config->settings.game_p2p_no_reply_packets, 3u);
    EXPECT_EQ(o.config->game_p2p_suppress_ttl, std::chrono::seconds(60));
    // Held at a bound that deadline arithmetic on the steady clock cannot overflow.
    EXPECT_GT(o.config->game_p2p_no_reply_timeout, std::chrono::hours(24 * 365 * 5));
    auto now = std::chrono::steady_clock::now();
    // A wrapped addition would come out earlier than `now` and fail here.
    EXPECT_GT(now + o.config->game_p2p_no_reply_timeout, now);
    EXPECT_GT(now + *o.config->session_rotation, now);
}

}  // namespace
}  // namespace zelp::config
