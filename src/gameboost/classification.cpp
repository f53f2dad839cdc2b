/*
 * Classifies a UDP flow from its destination (domain suffix tables, IPv4 prefix tables, port
 * ranges) and its first payload bytes, and picks the GameBoost profile that decides its transport.
 * The free functions answer one question each. GameBoostPolicy combines them with the configured
 * process names and two switches, all fixed at construction, so every decision is a const call
 * that allocates nothing for names up to 256 characters.
 */
#include "gameboost/classification.hpp"

#include <algorithm>

#include "config/validation.hpp"
#include "gameboost/builtin_tables.hpp"
#include "gameboost/payload_shapes.hpp"
#include "routing/domain_suffix.hpp"

namespace zelp::gameboost {

namespace {

using Kind = tqrdx::TargetAddr::Kind;

// A name ASCII lower-cased (and, for host names, without trailing dots) in a stack buffer, so that
// classifying a datagram allocates nothing for names of ordinary length.
class FoldedName {
  public:
    // With trailing dots stripped first, "Example.COM." folds to the 11 characters "example.com".
    FoldedName(std::string_view name, bool strip_trailing_dots) {
        if (strip_trailing_dots) name = routing::strip_trailing_dots(name);
        char* out = buf_;
        // Names longer than the 256-byte buffer are folded into heap_ instead. The view then
        // points into heap_, which is why copying is deleted: a copy would point at the other
        // object's storage.
        if (name.size() > sizeof buf_) {
            heap_.resize(name.size());
            out = heap_.data();
        }
        // Only ASCII A-Z change. Other bytes, UTF-8 included, pass through as they are.
        std::transform(name.begin(), name.end(), out,
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        view_ = {out, name.size()};
    }
    FoldedName(const FoldedName&) = delete;
    FoldedName& operator=(const FoldedName&) = delete;

    std::string_view view() const { return view_; }

  private:
    char buf_[256];
    std::string heap_;
    std::string_view view_;
};

bool folded_matches_any(std::string_view folded, std::span<const std::string_view> suffixes) {
    // An empty name, such as "." after its dots are stripped, never matches, not even an empty
    // suffix.
    if (folded.empty()) return false;
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&](std::string_view s) { return routing::suffix_matches(folded, s); });
}

bool matches_any(std::string_view name, std::span<const std::string_view> suffixes) {
    FoldedName folded(name, true);
    return folded_matches_any(folded.view(), suffixes);
}

bool is_domain(const tqrdx::TargetAddr& t) {
    return t.kind == Kind::Domain;
}

std::optional<base::IpAddr> ipv4_of(const tqrdx::TargetAddr& t) {
    if (t.kind != Kind::Ipv4) return std::nullopt;
    return base::IpAddr::v4({t.ip[0], t.ip[1], t.ip[2], t.ip[3]});
}

bool in_prefixes(const tqrdx::TargetAddr& t, const Ipv4Prefixes& prefixes) {
    auto ip = ipv4_of(t);
    return ip && prefixes.contains(*ip);
}

bool shows_stun_or_dtls(Payload payload) {
    return is_stun_message(payload) || is_dtls_record(payload);
}

}  // namespace

bool domain_suffix_match(std::string_view name, std::string_view suffix) {
    return matches_any(name, std::span<const std::string_view>(&suffix, 1));
}

bool is_valve_domain(std::string_view name) {
    return matches_any(name, kValveDomains);
}
bool is_epic_domain(std::string_view name) {
    return matches_any(name, kEpicDomains);
}
bool is_voice_chat_domain(std::string_view name) {
    return matches_any(name, kVoiceChatDomains);
}

bool is_cloud_game_target(std::string_view name, std::uint16_t port) {
    FoldedName folded(name, true);
    std::string_view n = folded.view();
    const CloudGameHosts& c = kCloudGameHosts;
    // Every cloud host must end in the one configured suffix before either prefix test is tried.
    if (!folded_matches_any(n, std::span<const std::string_view>(&c.suffix, 1))) return false;
    // The QoS prefix is accepted on exactly one port.
    if (port == c.qos_port && n.starts_with(c.qos_prefix)) return true;
    // Server-prefixed hosts are accepted on any port in the single server port range.
    return n.starts_with(c.server_prefix) && in_ranges(std::span(&c.server_ports, 1), port);
}

bool is_valve_relay_target(const tqrdx::TargetAddr& t) {
    if (!in_ranges(kValveRelayPorts, t.port)) return false;
    // The port gate comes first, so a Valve prefix or domain on another port is never a relay
    // target.
    return in_prefixes(t, tables().valve_relay) || (is_domain(t) && is_valve_domain(t.domain));
}

bool is_game_target(const tqrdx::TargetAddr& t) {
    switch (t.kind) {
        case Kind::Ipv4:
            // An IPv4 target is a game target only as a Valve relay. Epic is recognised by name
            // only, and IPv6 never.
            return in_prefixes(t, tables().valve_relay) && in_ranges(kValveRelayPorts, t.port);
        case Kind::Domain:
            return (is_valve_domain(t.domain) && in_ranges(kValveRelayPorts, t.port)) ||
                   (is_epic_domain(t.domain) && in_ranges(kDomainGamePorts, t.port));
        case Kind::Ipv6:
            break;
    }
    return false;
}

bool is_game_port_target(const tqrdx::TargetAddr& t) {
    if (!in_ranges(kDomainGamePorts, t.port)) return false;
    if (is_domain(t)) return true;
    auto ip = ipv4_of(t);
    return ip && !is_local_ipv4(*ip);
}

bool is_marathon_realtime_endpoint(const tqrdx::TargetAddr& t) {
    return in_ranges(kMarathonRealtimePorts, t.port) && in_prefixes(t, tables().marathon_realtime);
}

bool is_game_traffic(const tqrdx::TargetAddr& t, Payload payload) {
    // Within the game-traffic ports, a Valve or Epic name is enough even with no recognisable
    // payload.
    if (in_ranges(kGameTrafficPorts, t.port)) {
        if (is_domain(t) && (is_epic_domain(t.domain) || is_valve_domain(t.domain))) return true;
        if (shows_stun_or_dtls(payload)) return true;
    }
    // Port 443 needs the payload evidence. For example, an IPv4 target on 443 whose first byte is
    // 0x17 followed by 0xFE 0xFD counts as DTLS, so it is game traffic.
    return t.port == 443 && shows_stun_or_dtls(payload);
}

// Exact string comparison, so it relies on the names already being lower-cased.
bool is_marathon_configured(const std::set<std::string>& names) {
    return std::any_of(std::begin(kMarathonExecutables), std::end(kMarathonExecutables),
                       [&](std::string_view exe) { return names.contains(std::string(exe)); });
}

bool is_marathon_app(ProcessName name) {
    if (!name) return false;
    FoldedName folded(*name, false);
    // Process names are lower-cased but keep trailing dots, then compared whole against the
    // Marathon executable list.
    return std::find(std::begin(kMarathonExecutables), std::end(kMarathonExecutables), folded.view()) !=
           std::end(kMarathonExecutables);
}

GameBoostPolicy::GameBoostPolicy(const std::set<std::string>& process_names,
                                 bool native_udp_game_realtime_enabled, bool block_udp_443_quic)
    : process_names_(process_names.begin(), process_names.end()),
      realtime_enabled_(native_udp_game_realtime_enabled),
      block_udp_443_quic_(block_udp_443_quic),
      marathon_configured_(is_marathon_configured(process_names)) {}

GameBoostPolicy::GameBoostPolicy(const config::ValidatedConfig& cfg)
    : GameBoostPolicy(cfg.gameboost_process_names, cfg.settings.native_udp_game_realtime_enabled,
                      cfg.settings.block_udp_443_quic) {}

bool GameBoostPolicy::is_gameboost_app(ProcessName name) const {
    if (!name || process_names_.empty()) return false;
    FoldedName folded(*name, false);
    // The transparent comparator lets the folded view be looked up without building a std::string.
    return process_names_.contains(folded.view());
}

bool GameBoostPolicy::marathon_realtime_target(const tqrdx::TargetAddr& t) const {
    return is_marathon_realtime_endpoint(t) || (is_domain(t) && is_cloud_game_target(t.domain, t.port));
}

bool GameBoostPolicy::is_realtime_game_flow(ProcessName name, const tqrdx::TargetAddr& t) const {
    if (is_gameboost_app(name)) return true;
    // Any target that must not fall back to legacy UDP is treated as realtime, whatever process
    // sends it.
    if (legacy_udp_forbidden(t)) return true;
    return is_game_target(t);
}

bool GameBoostPolicy::legacy_udp_forbidden(const tqrdx::TargetAddr& t) const {
    // All three must hold: the realtime switch, a configured Marathon executable, and a Marathon
    // endpoint or cloud-game host.
    return realtime_enabled_ && marathon_configured_ && marathon_realtime_target(t);
}

bool GameBoostPolicy::native_udp_eligible(const tqrdx::TargetAddr& t, Payload payload) const {
    bool media = in_ranges(kRealtimeMediaPorts, t.port) || (is_domain(t) && is_voice_chat_domain(t.domain));
    // A STUN message qualifies on any port, while DTLS qualifies only on 443.
    bool eligible = media || is_stun_message(payload) || (t.port == 443 && is_dtls_record(payload));
    // Game targets are added only when the realtime switch is on. Media and STUN eligibility do
    // not depend on it.
    if (!eligible && realtime_enabled_) eligible = is_game_target(t);
    return eligible;
}

bool GameBoostPolicy::is_generic_udp443(const tqrdx::TargetAddr& t, Payload payload) const {
    // Nothing is generic unless the block switch is on and the port is 443. Voice-chat names and
    // STUN or DTLS payloads are then exempted.
    if (!block_udp_443_quic_ || t.port != 443) return false;
    if (is_domain(t) && is_voice_chat_domain(t.domain)) return false;
    return !shows_stun_or_dtls(payload);
}

GameBoostProfile GameBoostPolicy::gameboost_profile(ProcessName name, const tqrdx::TargetAddr& t) const {
    using P = GameBoostProfile;
    // Without a configured Marathon executable no target gets a profile. The native checks below
    // run in a fixed order, and the first match names the profile.
    if (!marathon_configured_) return P::none();
    if (is_marathon_realtime_endpoint(t)) return {P::Kind::Native, "marathon_profile"};
    if (is_domain(t) && is_cloud_game_target(t.domain, t.port)) return {P::Kind::Native, "marathon_qos"};
    if (is_valve_relay_target(t)) return {P::Kind::Native, "valve_relay_native"};
    switch (t.kind) {
        case Kind::Ipv4: {
            auto ip = ipv4_of(t);
            // ipv4_of cannot be empty here because the kind is Ipv4. Local and fake-pool addresses
            // get no fallback.
            if (is_local_ipv4(*ip) || is_fake_ip_range(*ip)) return P::none();
            break;
        }
        case Kind::Domain: {
            FoldedName folded(t.domain, true);
            for (std::string_view local : kLocalNameSuffixes) {
                // A plain ends_with on the folded name, so table entries are matched as raw string
                // endings.
                if (folded.view().ends_with(local)) return P::none();
            }
            break;
        }
        case Kind::Ipv6:
            return P::none();
    }
    // The compat fallback needs a Marathon process and a port above 1023, excluding 1900 and 5353.
    // For example, port 3074 qualifies, while 1900 or 80 return none.
    if (is_marathon_app(name) && t.port > 1023 && t.port != 1900 && t.port != 5353) {
        return {P::Kind::CompatFallback, "marathon_compat_fallback"};
    }
    return P::none();
}

}  // namespace zelp::gameboost
