#pragma once
// Normalisation and validation of the configuration as read: deprecated and legacy keys resolved, the
// effective inbound address and default upstream chosen, inconsistent settings rejected, derived values
// computed. The first rejection wins.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/ip_addr.hpp"
#include "config/client_config.hpp"

namespace zelp::config {

// A rejected configuration; `message` is the exact text start-up reports.
struct ConfigError {
    std::string message;
};

// The configuration the client runs with. `settings` holds every key as read, except that its
// `upstreams` is the effective list (the legacy upstream lowered in front), its legacy and listen
// aliases are cleared and its three game peer-to-peer values carry their minimum of 1; the fields beside
// it are the values derived from the rest.
struct ValidatedConfig {
    ClientConfig settings;                                  // normalised keys, see above
    base::SocketAddr inbound_addr;                          // effective mixed inbound address
    std::string default_upstream;                           // effective default upstream id
    std::chrono::milliseconds game_p2p_no_reply_timeout{};  // at least 1 ms
    std::chrono::seconds game_p2p_suppress_ttl{};           // at least 1 s
    std::optional<std::chrono::seconds> session_rotation;   // absent when rotation is off
    std::set<std::string> gameboost_process_names;          // trimmed, lower-cased, non-empty, unique

    bool tun_enabled() const { return settings.tun.has_value() && settings.tun->enabled; }
};

// Receives each "warn: ..." line as it arises, before any rejection.
using WarningSink = std::function<void(std::string_view)>;

tl::expected<ValidatedConfig, ConfigError> validate_config(ClientConfig config, const WarningSink& warn);

}  // namespace zelp::config
