#pragma once
// Per-/24 shut-out of peers that keep opening connections the mixed port cannot classify. The table
// is only ever tried, never waited for: a busy table skips a check or loses a count rather than delay
// a connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/ip_addr.hpp"

namespace zelp::inbound {

class PrefixBackoffTable {
  public:
    using Key = std::array<std::uint8_t, 3>;  // the first three octets of the peer's IPv4 address
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LineSink = std::function<void(std::string_view)>;

    static constexpr std::uint32_t kErrorThreshold = 20;  // backoff engages at the 21st error
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kBackoff{60};

    explicit PrefixBackoffTable(
        Clock clock = [] { return std::chrono::steady_clock::now(); }, LineSink sink = nullptr);

    // IPv6 peers and loopback peers have no key: they are never counted or shut out.
    static std::optional<Key> key_for(const base::IpAddr& peer);

    // True while the /24 is shut out; false too when the table is busy.
    bool shut_out(const Key& key);

    // Counts one classifying error (unless the table is busy) and engages the backoff with its
    // warning line at the 21st error of a window.
    void count_error(const Key& key);

  private:
    struct Entry {
        std::chrono::steady_clock::time_point window_start;
        std::uint32_t errors = 0;  // saturating
        std::optional<std::chrono::steady_clock::time_point> backoff_until;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::size_t{k[0]} << 16 | k[1] << 8 | k[2];
        }
    };

    Clock clock_;
    LineSink sink_;
    std::mutex mutex_;
    std::unordered_map<Key, Entry, KeyHash> entries_;  // never removed
};

}  // namespace zelp::inbound
