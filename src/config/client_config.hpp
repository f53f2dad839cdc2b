#pragma once
// The configuration file as read: one record per TOML table, every key with its default. The
// normalised form the rest of the client reads is `ValidatedConfig` (validation.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"

namespace zelp::config {

// What a rule (or the default) does with matching traffic; `kind` is checked when rules compile.
struct ActionConfig {
    std::string kind;                     // "direct", "block", "proxy" or "chain"
    std::optional<std::string> upstream;  // upstream id for proxy and chain
};

struct RuleConfig {
    std::vector<std::string> match_domain_exact;   // names matched exactly
    std::vector<std::string> match_domain_suffix;  // domain suffixes
    std::vector<std::string> match_cidr;           // IP prefixes in CIDR form
    std::vector<std::string> match_process_name;   // executable names of the local process
    std::vector<std::string> match_geosite;        // geosite tags
    std::vector<std::string> match_geoip;          // ISO 3166-1 alpha-2 country codes
    ActionConfig action;                           // what a match does
};

struct RoutingConfig {
    ActionConfig default_action;               // for traffic no rule matches
    std::vector<RuleConfig> rules;             // matched by kind of match, not by position
    bool strict = false;                       // reject unreachable rules when compiling
    std::vector<std::string> geosite_files;    // geosite list files; the name stem is the tag
    std::optional<std::string> geoip_db_path;  // GeoIP country database
};

struct DnsConfig {
    std::string listen = "127.0.0.1:5353";       // split-DNS server address (parsed at start-up)
    std::optional<std::string> upstream_direct;  // DNS server for names resolved for real
    std::optional<std::string> upstream_proxy;   // accepted and kept; nothing reads it
    std::uint64_t fake_ip_capacity = 65536;      // fake addresses the pool hands out
    std::uint32_t fake_ip_ttl_secs = 30;         // TTL of the server's A answers
    bool fake_direct = false;                    // fake IPs for direct names too
    bool split_direct_real_dns = false;          // resolve direct names for real and pin host routes
};

struct TunConfig {
    bool enabled = false;                    // run TUN mode
    std::string interface_name = "Vantrel";  // adapter name
    std::string address = "10.7.0.2/24";     // adapter IPv4 address and prefix (CIDR)
    std::uint16_t mtu = 0;                   // 0 means 1420
    std::vector<std::string> bypass_routes;  // CIDRs routed around the tunnel
    std::vector<base::IpAddr> dns_servers{base::IpAddr::v4({127, 0, 0, 1})};  // adapter DNS servers
    bool split_direct = false;  // direct traffic leaves through the physical gateway
};

struct UpstreamConfig {
    std::string id;                                    // unique name of the upstream
    std::string server;                                // host or IP, optionally ":port" (443 by default)
    std::string sni;                                   // TLS server name in standard mode
    std::string uuid;                                  // client UUID, 32 hex digits with or without hyphens
    bool verify_cert = false;                          // certificate verification in standard mode
    std::string mode = "standard";                     // "standard" or "reality" (checked in validation)
    std::optional<std::string> masquerade_domain;      // name the camouflaged handshake presents
    std::optional<std::string> reality_public_key;     // server X25519 public key, 64 hex digits
    std::optional<std::string> trusted_cert_der_path;  // DER certificate to trust in standard mode
    std::vector<base::SocketAddr> pinned_addrs;        // filled at start-up, never read from the file
};

enum class OversizedPolicy { Log, Drop };
enum class GameP2pFallbackPolicy { Balanced, LowPing, Privacy };

// Configuration spellings of the two policies.
std::string_view to_string(OversizedPolicy p);
std::string_view to_string(GameP2pFallbackPolicy p);

struct ClientConfig {
    std::optional<base::SocketAddr> mixed_listen;       // mixed SOCKS5/HTTP inbound address
    std::optional<base::SocketAddr> socks5_listen;      // deprecated alias of mixed_listen
    std::optional<base::SocketAddr> http_proxy_listen;  // deprecated alias of mixed_listen
    std::optional<std::string> server;                  // legacy single upstream
    std::optional<std::string> sni;                     // legacy single upstream
    std::optional<std::string> uuid;                    // legacy single upstream
    std::optional<bool> verify_cert;                    // legacy single upstream
    std::optional<std::string> default_upstream;        // upstream of proxy actions that name none
    std::optional<std::string> fallback_upstream;       // where traffic goes while its upstream is degraded
    std::vector<UpstreamConfig> upstreams;              // configured upstream servers
    std::uint64_t zero_rtt_max = 1024;                  // early client bytes sent with an open request
    std::uint64_t inbound_max_connections = 8192;       // open mixed-inbound connections at most
    std::uint64_t inbound_max_connections_per_peer = 2048;  // ... from one peer address at most
    std::uint64_t pool_min_size = 1;                        // connections warmed per upstream
    std::uint64_t pool_max_size = 4;                        // pool size limit per upstream
    std::uint16_t pool_max_streams_per_conn = 8;            // stream limit per connection
    std::uint64_t pool_idle_timeout_secs = 90;              // idle limit of pooled connections
    std::uint64_t session_rotation_secs = 0;                // rotation interval, 0 = off
    bool block_udp_443_quic = false;                        // QUIC handling switch
    bool native_udp_enabled = false;                        // use the native UDP channel
    std::uint64_t native_udp_max_payload = 1200;            // largest native UDP payload
    OversizedPolicy native_udp_oversized_policy = OversizedPolicy::Log;
    GameP2pFallbackPolicy game_p2p_fallback_policy = GameP2pFallbackPolicy::Balanced;
    std::uint32_t game_p2p_no_reply_packets = 3;        // no-reply judgement: packet count
    std::uint64_t game_p2p_no_reply_timeout_ms = 2500;  // no-reply judgement: time limit
    std::uint64_t game_p2p_suppress_ttl_secs = 60;      // lifetime of a suppression decision
    bool game_services_direct_by_default = true;        // printed only
    bool gameboost_requires_explicit_opt_in = true;     // printed only
    bool native_udp_game_realtime_enabled = false;      // GameBoost realtime handling
    std::vector<std::string> gameboost_process_names;   // GameBoost executables, as written
    bool gpu_offload_experimental = false;              // only a start-up warning
    std::optional<RoutingConfig> routing;               // absent: implicit routing
    std::optional<DnsConfig> dns;                       // absent: no DNS server
    std::optional<TunConfig> tun;                       // absent: no TUN mode
};

}  // namespace zelp::config
