#pragma once
// GameBoost: recognising game and realtime UDP flows from the process that sends them, where they go
// and their first payload bytes, and the profile that decides a flow's transport. Pure functions:
// nothing here sends, prints or keeps state.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tqrdx/target_addr.hpp"

namespace zelp::config {
struct ValidatedConfig;
}

namespace zelp::gameboost {

using Payload = std::span<const std::uint8_t>;
using ProcessName = std::optional<std::string_view>;  // absent when the flow's process is unknown

// Trailing dots removed and ASCII lower-cased: the name equals the suffix or ends with "." + suffix.
bool domain_suffix_match(std::string_view name, std::string_view suffix);
bool is_valve_domain(std::string_view name);
bool is_epic_domain(std::string_view name);
bool is_voice_chat_domain(std::string_view name);
bool is_cloud_game_target(std::string_view name, std::uint16_t port);

// Targets carry their port.
bool is_valve_relay_target(const tqrdx::TargetAddr& target);
bool is_game_target(const tqrdx::TargetAddr& target);
bool is_game_port_target(const tqrdx::TargetAddr& target);
bool is_marathon_realtime_endpoint(const tqrdx::TargetAddr& target);
bool is_game_traffic(const tqrdx::TargetAddr& target, Payload payload);

bool is_marathon_configured(const std::set<std::string>& gameboost_process_names);
bool is_marathon_app(ProcessName name);

struct GameBoostProfile {
    enum class Kind : std::uint8_t { NoProfile, Native, CompatFallback };
    Kind kind = Kind::NoProfile;
    std::string_view name;  // "marathon_profile", ...; empty for NoProfile

    static GameBoostProfile none() { return {}; }
    friend bool operator==(const GameBoostProfile&, const GameBoostProfile&) = default;
};

// The decisions that depend on the configuration.
class GameBoostPolicy {
  public:
    // `process_names` trimmed and lower-cased (as configuration validation leaves them).
    GameBoostPolicy(const std::set<std::string>& process_names, bool native_udp_game_realtime_enabled,
                    bool block_udp_443_quic);
    explicit GameBoostPolicy(const config::ValidatedConfig& cfg);

    bool marathon_configured() const { return marathon_configured_; }
    bool realtime_enabled() const { return realtime_enabled_; }

    bool is_gameboost_app(ProcessName name) const;
    bool is_realtime_game_flow(ProcessName name, const tqrdx::TargetAddr& target) const;
    bool legacy_udp_forbidden(const tqrdx::TargetAddr& target) const;
    bool native_udp_eligible(const tqrdx::TargetAddr& target, Payload payload) const;
    bool is_generic_udp443(const tqrdx::TargetAddr& target, Payload payload) const;
    GameBoostProfile gameboost_profile(ProcessName name, const tqrdx::TargetAddr& target) const;

  private:
    bool marathon_realtime_target(const tqrdx::TargetAddr& target) const;

    std::set<std::string, std::less<>> process_names_;  // lower case
    bool realtime_enabled_;                             // native_udp_game_realtime_enabled
    bool block_udp_443_quic_;
    bool marathon_configured_;  // a Marathon executable is among process_names_
};

}  // namespace zelp::gameboost
