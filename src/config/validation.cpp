/*
 * Turns the configuration as read into the one the client runs with, in a fixed order where the
 * first failing step ends the run. validate_config takes its ClientConfig by value and mutates
 * that copy: it resolves the inbound address (warning as it goes), checks upstream ids, lowers the
 * legacy upstream, picks the default upstream, then runs the per-topic checks. Only after every
 * check passes does it clamp and derive values, clear the raw keys those values replace and move
 * the copy into `settings`. Warnings already sent stay sent even when a later step rejects.
 */
#include "config/validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"

namespace zelp::config {

namespace {

using Check = tl::expected<void, ConfigError>;

// tl::unexpected<ConfigError> converts to any tl::expected<X, ConfigError>, so the Check helpers,
// the string-returning default lookup and validate_config itself can all return it directly.
tl::unexpected<ConfigError> reject(std::string message) {
    return tl::unexpected(ConfigError{std::move(message)});
}

// A linear scan with exact, case-sensitive comparison, shared by the legacy clash check and the
// default and fallback upstream lookups.
bool has_upstream(const ClientConfig& c, std::string_view id) {
    return std::any_of(c.upstreams.begin(), c.upstreams.end(),
                       [&](const UpstreamConfig& u) { return u.id == id; });
}

// The mixed inbound address and its deprecated aliases.
base::SocketAddr effective_inbound(const ClientConfig& c, const WarningSink& warn) {
    // Precedence is mixed_listen, then socks5_listen, then http_proxy_listen. With both aliases
    // set and no mixed_listen, socks5_listen wins and only its warning is sent; http_proxy_listen
    // is then dropped without any message.
    if (c.mixed_listen) {
        if (c.socks5_listen || c.http_proxy_listen) {
            warn("warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`");
        }
        return *c.mixed_listen;
    }
    if (c.socks5_listen) {
        warn(
            fmt::format("warn: `socks5_listen` is deprecated; using {} as the unified port. Migrate to "
                        "`mixed_listen` in the next config update.",
                        c.socks5_listen->to_string()));
        return *c.socks5_listen;
    }
    if (c.http_proxy_listen) {
        warn(
            fmt::format("warn: `http_proxy_listen` is deprecated; using {} as the unified port. Migrate to "
                        "`mixed_listen` in the next config update.",
                        c.http_proxy_listen->to_string()));
        return *c.http_proxy_listen;
    }
    return base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), 1080);
}

// Upstream ids name one upstream each.
Check check_unique_ids(const ClientConfig& c) {
    // The views point into c.upstreams, which is not changed while the set lives.
    std::unordered_set<std::string_view> seen;
    for (const UpstreamConfig& u : c.upstreams) {
        // insert() reports false on a repeat, so the second occurrence of the first repeated id in
        // list order is the one named. This runs before lowering, so it only covers the declared
        // list.
        if (!seen.insert(u.id).second) return reject(fmt::format("duplicate upstream id `{}`", u.id));
    }
    return {};
}

// The top-level server/sni/uuid become an upstream "default" in front of the list.
Check lower_legacy_upstream(ClientConfig& c, const WarningSink& warn) {
    // Only server, sni and uuid trigger lowering. verify_cert on its own produces no warning and
    // no upstream, even though the warning text names it.
    if (!c.server && !c.sni && !c.uuid) return {};
    warn(
        "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit "
        "upstream "
        "`default`.  Migrate to the [[upstreams]] array.");
    // The deprecation warning has already gone out, so a half-filled legacy block warns and then
    // rejects. Example: only `uuid` set fails on the `server` line.
    if (!c.server) return reject("legacy config: `server` is required when sni/uuid are set");
    if (!c.sni) return reject("legacy config: `sni` is required when server is set");
    if (!c.uuid) return reject("legacy config: `uuid` is required when server is set");
    // The list was already found unique, so refusing an existing `default` keeps ids unique after
    // the insert.
    if (has_upstream(c, "default")) {
        return reject(
            "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] "
            "\u2014 drop the legacy fields");
    }
    UpstreamConfig legacy;
    legacy.id = "default";
    legacy.server = *c.server;
    legacy.sni = *c.sni;
    legacy.uuid = *c.uuid;
    // A missing verify_cert means false. The mode is fixed to "standard", so check_upstream_modes
    // always accepts this entry.
    legacy.verify_cert = c.verify_cert.value_or(false);
    legacy.mode = "standard";
    // Inserted at index 0, so if it is the only upstream it also becomes the default through the
    // single-upstream rule.
    c.upstreams.insert(c.upstreams.begin(), std::move(legacy));
    return {};
}

// The default upstream: the one named, else the only one.
tl::expected<std::string, ConfigError> effective_default_upstream(const ClientConfig& c) {
    // An explicit name must equal an id exactly. It is returned as written, not looked up.
    if (c.default_upstream) {
        if (!has_upstream(c, *c.default_upstream)) {
            return reject(
                fmt::format("config: default_upstream `{}` is not in [[upstreams]]", *c.default_upstream));
        }
        return *c.default_upstream;
    }
    // validate_config has already rejected an empty list, so here the size is at least 1. Example:
    // ids a and b give the message ending in Pick one of: ["a", "b"].
    if (c.upstreams.size() == 1) return c.upstreams.front().id;
    std::string ids = "[";
    for (std::size_t i = 0; i < c.upstreams.size(); ++i) {
        if (i > 0) ids += ", ";
        ids += fmt::format("\"{}\"", c.upstreams[i].id);
    }
    ids += "]";
    return reject(fmt::format(
        "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: {}",
        ids));
}

bool is_hex_digit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Each upstream's TLS mode, and what that mode needs.
Check check_upstream_modes(const ClientConfig& c) {
    // Mode spellings are case-sensitive: "Standard" fails as an unknown mode.
    for (const UpstreamConfig& u : c.upstreams) {
        if (u.mode == "standard") continue;
        if (u.mode != "reality") {
            return reject(fmt::format(
                "upstream `{}`: unknown mode `{}`; expected \"standard\" or \"reality\"", u.id, u.mode));
        }
        // An empty masquerade_domain counts as missing.
        if (!u.masquerade_domain || u.masquerade_domain->empty()) {
            return reject(
                fmt::format("upstream `{}`: mode = \"reality\" requires `masquerade_domain`", u.id));
        }
        // An absent key is treated as length 0 and gets the same message with "got 0 chars".
        // Passing this check means the key is present, which the dereference in the hex check
        // relies on.
        std::size_t key_len = u.reality_public_key ? u.reality_public_key->size() : 0;
        if (key_len != 64) {
            return reject(fmt::format(
                "upstream `{}`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got {} chars",
                u.id, key_len));
        }
        // Both upper- and lower-case hex digits are accepted.
        if (!std::all_of(u.reality_public_key->begin(), u.reality_public_key->end(), is_hex_digit)) {
            return reject(fmt::format("upstream `{}`: `reality_public_key` is not valid hex", u.id));
        }
    }
    return {};
}

// Pool limits; the first one broken is reported.
Check check_pool_limits(const ClientConfig& c) {
    // The checks run in this order. Example: pool_max_size 0 with pool_min_size 5 reports only the
    // pool_max_size message.
    if (c.pool_max_size < 1) return reject("pool_max_size must be >= 1");
    if (c.pool_min_size > c.pool_max_size) return reject("pool_min_size cannot exceed pool_max_size");
    // The range is inclusive at both ends, so 1 and 256 pass and 0 and 257 fail.
    if (c.pool_max_streams_per_conn < 1 || c.pool_max_streams_per_conn > 256) {
        return reject(fmt::format("pool_max_streams_per_conn must be in 1..={}", 256));
    }
    if (c.pool_idle_timeout_secs < 1) return reject("pool_idle_timeout_secs must be >= 1");
    return {};
}

// A limit of 0 would shut the inbound for everyone.
Check check_inbound_limits(const ClientConfig& c) {
    if (c.inbound_max_connections < 1) return reject("inbound_max_connections must be >= 1");
    if (c.inbound_max_connections_per_peer < 1)
        return reject("inbound_max_connections_per_peer must be >= 1");
    return {};
}

// The fallback upstream must be one of the list.
Check check_fallback_upstream(const ClientConfig& c) {
    // An absent fallback passes. A fallback equal to the default upstream is not rejected.
    if (c.fallback_upstream && !has_upstream(c, *c.fallback_upstream)) {
        return reject(
            fmt::format("config: fallback_upstream `{}` is not in [[upstreams]]", *c.fallback_upstream));
    }
    return {};
}

// With TUN on, every DNS query of the system must reach our loopback listener on port 53.
Check check_tun_dns(const ClientConfig& c) {
    // With TUN absent or disabled, none of the DNS checks run, even if [dns] is missing or its
    // listen text is unparsable.
    if (!c.tun || !c.tun->enabled) return {};
    if (!c.dns) {
        return reject(
            "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally");
    }
    const std::string& listen_text = c.dns->listen;
    // On failure the message carries the constant base::kInvalidSocketAddrText, not listen_text.
    auto listen = base::parse_socket_addr(listen_text);
    if (!listen)
        return reject(fmt::format("config: dns.listen is not a valid socket address: {}",
                                  base::kInvalidSocketAddrText));
    if (listen->port() != 53) {
        return reject(
            fmt::format("config: [tun].enabled = true requires dns.listen on port 53, got `{}`; Windows "
                        "adapter DNS cannot specify a custom port",
                        listen_text));
    }
    if (!listen->ip().is_loopback()) {
        return reject(fmt::format("config: [tun].enabled = true requires dns.listen on loopback, got `{}`",
                                  listen_text));
    }
    const auto& servers = c.tun->dns_servers;
    if (servers.empty()) return reject("config: [tun].dns_servers must contain the local DNS listener IP");
    if (!std::all_of(servers.begin(), servers.end(),
                     [](const base::IpAddr& ip) { return ip.is_loopback(); })) {
        return reject("config: [tun].dns_servers must be loopback addresses to avoid DNS leaks");
    }
    if (std::find(servers.begin(), servers.end(), listen->ip()) == servers.end()) {
        return reject(fmt::format("config: [tun].dns_servers must include dns.listen IP `{}`",
                                  listen->ip().to_string()));
    }
    return {};
}

// Durations far beyond any real setting are held at ten years, so that deadline arithmetic on the
// steady clock (nanoseconds in 64 bits, about 292 years) can never overflow.
constexpr std::uint64_t kMaxDurationSecs = 10ull * 365 * 24 * 3600;

// The clamp happens before the cast, so the int64 value is never negative. Example: UINT64_MAX
// becomes 315360000 s.
std::chrono::seconds seconds_of(std::uint64_t secs) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxDurationSecs)));
}

// The bound is the same ten years expressed in milliseconds: 315360000000 ms.
std::chrono::milliseconds millis_of(std::uint64_t ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxDurationSecs * 1000)));
}

// Entries are trimmed and lower-cased, empty results are dropped and the std::set removes
// duplicates. Example: [" Game.EXE ", "game.exe", "  "] gives {"game.exe"}.
std::set<std::string> process_name_set(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (const std::string& raw : names) {
        std::string name = base::ascii_lower(base::trim_ascii_whitespace(raw));
        if (!name.empty()) out.insert(std::move(name));
    }
    return out;
}

}  // namespace

// The inbound address is resolved first, so its warnings are emitted even for a configuration
// rejected later. Ids are checked before lowering, and the legacy clash check covers `default`.
tl::expected<ValidatedConfig, ConfigError> validate_config(ClientConfig c, const WarningSink& warn) {
    ValidatedConfig v;
    v.inbound_addr = effective_inbound(c, warn);
    if (auto st = check_unique_ids(c); !st) return tl::unexpected(st.error());
    if (auto st = lower_legacy_upstream(c, warn); !st) return tl::unexpected(st.error());
    // This check runs after lowering, so a legacy-only configuration passes it.
    if (c.upstreams.empty()) {
        return reject(
            "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
            "`server`/`sni`/`uuid` fields");
    }
    // The default is chosen before the mode checks, so an upstream with a bad mode is reported
    // only after the default resolved.
    auto default_upstream = effective_default_upstream(c);
    if (!default_upstream) return tl::unexpected(default_upstream.error());
    v.default_upstream = std::move(*default_upstream);
    if (auto st = check_upstream_modes(c); !st) return tl::unexpected(st.error());
    if (auto st = check_pool_limits(c); !st) return tl::unexpected(st.error());
    if (auto st = check_inbound_limits(c); !st) return tl::unexpected(st.error());
    if (auto st = check_fallback_upstream(c); !st) return tl::unexpected(st.error());
    if (auto st = check_tun_dns(c); !st) return tl::unexpected(st.error());

    // Derived values.
    c.game_p2p_no_reply_packets = std::max<std::uint32_t>(c.game_p2p_no_reply_packets, 1);
    // Zero becomes 1. The clamped values are written back into c, which is how `settings` carries
    // the minimum of 1 that the header promises.
    c.game_p2p_no_reply_timeout_ms = std::max<std::uint64_t>(c.game_p2p_no_reply_timeout_ms, 1);
    c.game_p2p_suppress_ttl_secs = std::max<std::uint64_t>(c.game_p2p_suppress_ttl_secs, 1);
    v.game_p2p_no_reply_timeout = millis_of(c.game_p2p_no_reply_timeout_ms);
    v.game_p2p_suppress_ttl = seconds_of(c.game_p2p_suppress_ttl_secs);
    // A value of 0 means rotation is off, and session_rotation stays empty.
    if (c.session_rotation_secs != 0) v.session_rotation = seconds_of(c.session_rotation_secs);
    v.gameboost_process_names = process_name_set(c.gameboost_process_names);

    // The replaced raw keys must not be read by anyone downstream.
    c.mixed_listen.reset();
    c.socks5_listen.reset();
    c.http_proxy_listen.reset();
    c.server.reset();
    c.sni.reset();
    c.uuid.reset();
    c.verify_cert.reset();
    c.gameboost_process_names.clear();
    // All checks have passed and the raw aliases are cleared; the normalised copy becomes
    // `settings`.
    v.settings = std::move(c);
    return v;
}

}  // namespace zelp::config
