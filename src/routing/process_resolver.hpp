#pragma once
// The local program behind a flow's source socket: its executable name (lower case) and process id,
// read from the system's tables and remembered briefly, because every packet of a flow asks again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/ip_addr.hpp"
#include "platform/socket_owners.hpp"

namespace zelp::routing {

struct ProcessInfo {
    std::string name;   // lower case; empty when the process ended before its name was read
    std::uint32_t pid;  // process id

    friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

class ProcessResolver {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kSocketAnswerLifetime{2};
    static constexpr std::chrono::seconds kProcessNameLifetime{5};
    // Above this many cached answers, storing one first drops every expired one.
    static constexpr std::size_t kSocketCacheCleanupAbove = 4096;

    explicit ProcessResolver(
        std::shared_ptr<platform::SocketOwners> owners = platform::make_system_socket_owners(),
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The owner of the socket `source`, or nothing (no socket, no visible owner, unreadable tables).
    // Never fails; on a cache miss it blocks while it reads the system's tables.
    std::optional<ProcessInfo> lookup_process(const base::SocketAddr& source);

    std::size_t cached_socket_answers() const;

  private:
    struct SocketKey {
        base::IpAddr ip;  // the scope id of IPv6 addresses is not part of the key
        std::uint16_t port;
        friend bool operator==(const SocketKey&, const SocketKey&) = default;
    };
    struct SocketKeyHash {
        std::size_t operator()(const SocketKey& k) const noexcept;
    };
    struct SocketAnswer {
        std::optional<ProcessInfo> owner;
        std::chrono::steady_clock::time_point expiry;
    };
    struct CachedName {
        std::string name;
        std::chrono::steady_clock::time_point expiry;
    };

    std::string process_name(std::uint32_t pid);

    std::shared_ptr<platform::SocketOwners> owners_;
    Clock clock_;
    mutable std::mutex socket_mutex_;  // never held with name_mutex_, nor while tables are read
    std::unordered_map<SocketKey, SocketAnswer, SocketKeyHash> socket_cache_;
    std::mutex name_mutex_;
    std::unordered_map<std::uint32_t, CachedName> name_cache_;
};

}  // namespace zelp::routing
