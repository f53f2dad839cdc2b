/*
 * Reads the configuration text into ClientConfig in three steps. A raw scan first refuses dotted
 * keys with too many parts, then toml++ parses the text, then a tree of reader functions walks the
 * result, one function per table. Each reader declares its keys on a TableReader and binds each
 * key through into() to a typed read of that key's value. A key that is absent leaves the struct's
 * default in place. The first error anywhere stops the read and carries a line and column.
 */
#include "config/config_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "config/toml_schema.hpp"

namespace zelp::config {

using namespace schema;

// Any value other than Log is spelled "drop", matching the second entry of kOversizedSpellings.
std::string_view to_string(OversizedPolicy p) {
    return p == OversizedPolicy::Log ? "log" : "drop";
}

std::string_view to_string(GameP2pFallbackPolicy p) {
    switch (p) {
        case GameP2pFallbackPolicy::Balanced:
            return "balanced";
        case GameP2pFallbackPolicy::LowPing:
            return "low_ping";
        case GameP2pFallbackPolicy::Privacy:
            return "privacy";
    }
    // Reached only for a value outside the three enumerators, which then reads as the default
    // spelling.
    return "balanced";
}

namespace {

// read_variant returns the index of the matching spelling and the callers cast that index straight
// to the enum. The order here must therefore follow the enumerators: "log" is 0 for Log and
// "low_ping" is 1 for LowPing.
constexpr std::array<std::string_view, 2> kOversizedSpellings = {"log", "drop"};
constexpr std::array<std::string_view, 3> kFallbackSpellings = {"balanced", "low_ping", "privacy"};

// Typed reads as values, so that fields and list elements share them.
Read<std::string> str(const toml::node& n) {
    return read_string(n);
}
Read<bool> boolean(const toml::node& n) {
    return read_bool(n);
}
Read<std::uint16_t> u16(const toml::node& n) {
    // The width name appears in range errors: -1 or 70000 for a u16 field fails with "invalid
    // value: integer `70000`, expected u16".
    return read_uint_as<std::uint16_t>(n, "u16");
}
Read<std::uint32_t> u32(const toml::node& n) {
    return read_uint_as<std::uint32_t>(n, "u32");
}
Read<std::uint64_t> u64(const toml::node& n) {
    return read_uint_as<std::uint64_t>(n, "u64");
}
Read<std::vector<std::string>> str_list(const toml::node& n) {
    return read_list(n, str);
}
Read<std::vector<base::IpAddr>> ip_list(const toml::node& n) {
    return read_list(n, read_ip);
}

Read<OversizedPolicy> oversized_policy(const toml::node& n) {
    // A wrong spelling fails with the enum name and the accepted spellings, for example "unknown
    // variant `Drop`, expected `log` or `drop`".
    auto i = read_variant(n, kOversizedSpellings, "NativeUdpOversizedPolicy");
    if (!i) return tl::unexpected(std::move(i.error()));
    // The index always lies below the array's size, so the cast yields a declared enumerator.
    return static_cast<OversizedPolicy>(*i);
}

Read<GameP2pFallbackPolicy> fallback_policy(const toml::node& n) {
    auto i = read_variant(n, kFallbackSpellings, "GameP2pFallbackPolicy");
    if (!i) return tl::unexpected(std::move(i.error()));
    return static_cast<GameP2pFallbackPolicy>(*i);
}

Read<ActionConfig> action(const toml::node& n) {
    ActionConfig a;
    // An action table without kind fails with "missing field `kind`". Whether the kind value is
    // one of the known words is not checked here.
    auto st = TableReader("ActionConfig")
                  .required("kind", into(a.kind, str))
                  .optional("upstream", into(a.upstream, str))
                  .run(n);
    if (!st) return tl::unexpected(std::move(st.error()));
    return a;
}

Read<RuleConfig> rule(const toml::node& n) {
    RuleConfig r;
    // All six match lists are optional, so a rule holding only an action is read successfully.
    auto st = TableReader("RuleConfig")
                  .optional("match_domain_exact", into(r.match_domain_exact, str_list))
                  .optional("match_domain_suffix", into(r.match_domain_suffix, str_list))
                  .optional("match_cidr", into(r.match_cidr, str_list))
                  .optional("match_process_name", into(r.match_process_name, str_list))
                  .optional("match_geosite", into(r.match_geosite, str_list))
                  .optional("match_geoip", into(r.match_geoip, str_list))
                  .required("action", into(r.action, action))
                  .run(n);
    if (!st) return tl::unexpected(std::move(st.error()));
    return r;
}

Read<RoutingConfig> routing(const toml::node& n) {
    RoutingConfig r;
    // read_list takes the element reader as its second argument; wrapping the call in a lambda
    // turns it into a single-node read that into() accepts.
    auto rules = [](const toml::node& v) { return read_list(v, rule); };
    auto st = TableReader("RoutingConfig")
                  .required("default_action", into(r.default_action, action))
                  .optional("rules", into(r.rules, rules))
                  .optional("strict", into(r.strict, boolean))
                  .optional("geosite_files", into(r.geosite_files, str_list))
                  .optional("geoip_db_path", into(r.geoip_db_path, str))
                  .run(n);
    if (!st) return tl::unexpected(std::move(st.error()));
    return r;
}

Read<DnsConfig> dns(const toml::node& n) {
    DnsConfig d;
    auto st = TableReader("DnsConfig")
                  .optional("listen", into(d.listen, str))
                  .optional("upstream_direct", into(d.upstream_direct, str))
                  .optional("upstream_proxy", into(d.upstream_proxy, str))
                  .optional("fake_ip_capacity", into(d.fake_ip_capacity, u64))
                  .optional("fake_ip_ttl_secs", into(d.fake_ip_ttl_secs, u32))
                  .optional("fake_direct", into(d.fake_direct, boolean))
                  .optional("split_direct_real_dns", into(d.split_direct_real_dns, boolean))
                  .run(n);
    if (!st) return tl::unexpected(std::move(st.error()));
    return d;
}

Read<TunConfig> tun(const toml::node& n) {
    TunConfig t;
    auto st = TableReader("TunConfig")
                  .optional("enabled", into(t.enabled, boolean))
                  .optional("interface_name", into(t.interface_name, str))
                  .optional("address", into(t.address, str))
                  .optional("mtu", into(t.mtu, u16))
                  .optional("bypass_routes", into(t.bypass_routes, str_list))
                  .optional("dns_servers", into(t.dns_servers, ip_list))
                  .optional("split_direct", into(t.split_direct, boolean))
                  .run(n);
    if (!st) return tl::unexpected(std::move(st.error()));
    return t;
}

Read<UpstreamConfig> upstream(const toml::node& n) {
    UpstreamConfig u;
    // The four identity keys must all be present; every other upstream key keeps its default, mode
    // staying "standard". pinned_addrs has no key, so a file cannot set it.
    auto st = TableReader("UpstreamConfig")
                  .required("id", into(u.id, str))
                  .required("server", into(u.server, str))
                  .required("sni", into(u.sni, str))
                  .required("uuid", into(u.uuid, str))
                  .optional("verify_cert", into(u.verify_cert, boolean))
                  .optional("mode", into(u.mode, str))
                  .optional("masquerade_domain", into(u.masquerade_domain, str))
                  .optional("reality_public_key", into(u.reality_public_key, str))
                  .optional("trusted_cert_der_path", into(u.trusted_cert_der_path, str))
                  .run(n);
    if (!st) return tl::unexpected(std::move(st.error()));
    return u;
}

Read<ClientConfig> client(const toml::node& n) {
    ClientConfig c;
    // The same wrapping as the rules list: each element of upstreams is read as an UpstreamConfig
    // table.
    auto upstreams = [](const toml::node& v) { return read_list(v, upstream); };
    auto st =
        TableReader("ClientConfig")
            .optional("mixed_listen", into(c.mixed_listen, read_socket_addr))
            .optional("socks5_listen", into(c.socks5_listen, read_socket_addr))
            .optional("http_proxy_listen", into(c.http_proxy_listen, read_socket_addr))
            .optional("server", into(c.server, str))
            .optional("sni", into(c.sni, str))
            .optional("uuid", into(c.uuid, str))
            .optional("verify_cert", into(c.verify_cert, boolean))
            .optional("default_upstream", into(c.default_upstream, str))
            .optional("fallback_upstream", into(c.fallback_upstream, str))
            .optional("upstreams", into(c.upstreams, upstreams))
            .optional("zero_rtt_max", into(c.zero_rtt_max, u64))
            .optional("inbound_max_connections", into(c.inbound_max_connections, u64))
            .optional("inbound_max_connections_per_peer", into(c.inbound_max_connections_per_peer, u64))
            .optional("pool_min_size", into(c.pool_min_size, u64))
            .optional("pool_max_size", into(c.pool_max_size, u64))
            .optional("pool_max_streams_per_conn", into(c.pool_max_streams_per_conn, u16))
            .optional("pool_idle_timeout_secs", into(c.pool_idle_timeout_secs, u64))
            .optional("session_rotation_secs", into(c.session_rotation_secs, u64))
            .optional("block_udp_443_quic", into(c.block_udp_443_quic, boolean))
            .optional("native_udp_enabled", into(c.native_udp_enabled, boolean))
            .optional("native_udp_max_payload", into(c.native_udp_max_payload, u64))
            .optional("native_udp_oversized_policy", into(c.native_udp_oversized_policy, oversized_policy))
            .optional("game_p2p_fallback_policy", into(c.game_p2p_fallback_policy, fallback_policy))
            .optional("game_p2p_no_reply_packets", into(c.game_p2p_no_reply_packets, u32))
            .optional("game_p2p_no_reply_timeout_ms", into(c.game_p2p_no_reply_timeout_ms, u64))
            .optional("game_p2p_suppress_ttl_secs", into(c.game_p2p_suppress_ttl_secs, u64))
            .optional("game_services_direct_by_default", into(c.game_services_direct_by_default, boolean))
            .optional("gameboost_requires_explicit_opt_in",
                      into(c.gameboost_requires_explicit_opt_in, boolean))
            .optional("native_udp_game_realtime_enabled", into(c.native_udp_game_realtime_enabled, boolean))
            .optional("gameboost_process_names", into(c.gameboost_process_names, str_list))
            .optional("gpu_offload_experimental", into(c.gpu_offload_experimental, boolean))
            .optional("routing", into(c.routing, routing))
            .optional("dns", into(c.dns, dns))
            .optional("tun", into(c.tun, tun))
            .run(n);
    // Sub-readers return their own errors unchanged, so the position still points at the offending
    // key or value inside the nested table.
    if (!st) return tl::unexpected(std::move(st.error()));
    return c;
}

// toml++ builds and frees dotted keys recursively, so a key of a million parts overflows the stack.
// No key of ours has more than four parts; refuse absurd ones before toml++ sees them. The scan only
// needs to tell keys from strings and comments: it counts dots between key parts on one run.
constexpr std::uint32_t kMaxKeyParts = 64;

// These are the characters TOML allows in a bare key. Anything else, apart from a space or tab,
// ends the key run being counted.
bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Tracks 1-based line and column while scanning, so a refused key is reported the way toml++
// reports its own errors. Column counts bytes, so a multi-byte UTF-8 character moves it by more
// than one.
std::optional<ReaderError> check_key_depth(std::string_view text) {
    std::uint32_t line = 1, column = 1, dots = 0;
    std::size_t i = 0;
    auto advance = [&](std::size_t n) {
        // Stops at the end of text, so a request to skip past the end, such as an escape at the
        // very last byte, cannot overrun.
        for (std::size_t k = 0; k < n && i < text.size(); ++k, ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    };
    // Skips a string starting at i; `quote` is its delimiter, multi-line when tripled.
    auto skip_string = [&](char quote) {
        // Near the end of the text, substr returns fewer than three characters, so the comparison
        // fails and the string is taken as single-line.
        bool multi = text.substr(i, 3) == std::string(3, quote);
        advance(multi ? 3 : 1);
        while (i < text.size()) {
            char c = text[i];
            // Only basic strings have escapes. Skipping two characters keeps an escaped quote such
            // as \" from closing the string; literal strings in single quotes never take this
            // branch.
            if (quote == '"' && c == '\\') {
                advance(2);
            } else if (multi && text.substr(i, 3) == std::string(3, quote)) {
                advance(3);
                while (i < text.size() && text[i] == quote) advance(1);  // up to two quotes close it too
                return;
            } else if (!multi && (c == quote || c == '\n')) {
                advance(1);
                return;
            } else {
                advance(1);
            }
        }
    };
    // Strings and comments are skipped whole, so dots inside them are never counted. A quoted key
    // part leaves the count untouched, which means "a"."b" still counts its dot.
    while (i < text.size()) {
        char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') advance(1);
        } else if (c == '"' || c == '\'') {
            skip_string(c);
        } else if (c == '.') {
            // The error comes at the 64th dot of one run, so at least 65 parts. The position is
            // that dot, reported before advancing past it.
            if (++dots >= kMaxKeyParts) {
                return ReaderError{fmt::format("dotted key has more than {} parts", kMaxKeyParts), line,
                                   column};
            }
            advance(1);
        } else {
            // The count resets at =, at a newline, at brackets and at other punctuation. "a.b.c =
            // 1" reaches two dots and resets at =. Dots in a value such as 1.5 are counted too,
            // but the line end resets them.
            if (!is_bare_key_char(c) && c != ' ' && c != '\t') dots = 0;
            advance(1);
        }
    }
    // No run reached the limit, so the text is handed to toml++.
    return std::nullopt;
}

}  // namespace

tl::expected<ClientConfig, ReaderError> parse_client_config(std::string_view text) {
    // Must run before toml::parse, because the depth problem arises inside toml++ itself.
    if (auto too_deep = check_key_depth(text)) return tl::unexpected(std::move(*too_deep));
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        const toml::parse_error& err = parsed.error();
        // toml++ reports its own source position, so syntax errors get a line and column just like
        // schema errors.
        return tl::unexpected(error_at(err.source(), std::string(err.description())));
    }
    // The returned root table is read field by field; the first schema error becomes the result.
    return client(parsed.table());
}

}  // namespace zelp::config
