/*
 * Finds the local process that owns a socket address. `lookup_process` first checks a cache keyed
 * by address and port, and on a miss or an expired entry asks `SocketOwners` for the pid.
 * `process_name` then turns that pid into a name through a second cache of its own. Each cache has
 * its own mutex, and neither lock is held while the system tables are read. Two callers missing on
 * the same key may therefore both read the tables, and the later store overwrites the earlier one.
 */
#include "routing/process_resolver.hpp"

#include <cstring>

#include "base/text.hpp"

namespace zelp::routing {

std::size_t ProcessResolver::SocketKeyHash::operator()(const SocketKey& k) const noexcept {
    std::uint64_t hi, lo;
    // Reads 16 bytes from `bytes()` in two 8-byte halves, so the address storage must hold at
    // least 16 bytes for either family.
    std::memcpy(&hi, k.ip.bytes().data(), 8);
    std::memcpy(&lo, k.ip.bytes().data() + 8, 8);
    std::uint64_t h = hi * 0x9E3779B97F4A7C15ull ^ lo;
    // The port is shifted left one bit so the family flag can sit in the low bit, so equal bytes
    // and port under different families hash apart.
    h ^= (std::uint64_t{k.port} << 1 | (k.ip.is_v6() ? 1u : 0u)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

ProcessResolver::ProcessResolver(std::shared_ptr<platform::SocketOwners> owners, Clock clock)
    : owners_(std::move(owners)), clock_(std::move(clock)) {}

std::optional<ProcessInfo> ProcessResolver::lookup_process(const base::SocketAddr& source) {
    SocketKey key{source.ip(), source.port()};
    {
        auto now = clock_();
        std::lock_guard lock(socket_mutex_);
        auto it = socket_cache_.find(key);
        // Uses a strict comparison, so an entry whose expiry equals `now` already counts as a
        // miss.
        if (it != socket_cache_.end() && it->second.expiry > now) return it->second.owner;
    }

    std::optional<ProcessInfo> owner;
    if (auto pid = owners_->owner_pid(base::SocketAddr(source.ip(), source.port()))) {
        owner = ProcessInfo{process_name(*pid), *pid};
    }

    auto now = clock_();
    std::lock_guard lock(socket_mutex_);
    if (socket_cache_.size() > kSocketCacheCleanupAbove) {
        std::erase_if(socket_cache_, [&](const auto& entry) { return entry.second.expiry <= now; });
    }
    // An empty answer is stored too, so a socket with no visible owner is not looked up again
    // until its entry expires.
    socket_cache_.insert_or_assign(key, SocketAnswer{owner, now + kSocketAnswerLifetime});
    return owner;
}

std::string ProcessResolver::process_name(std::uint32_t pid) {
    {
        auto now = clock_();
        std::lock_guard lock(name_mutex_);
        auto it = name_cache_.find(pid);
        if (it != name_cache_.end() && it->second.expiry > now) return it->second.name;
    }
    std::string name = base::ascii_lower(owners_->process_name(pid));
    auto now = clock_();
    std::lock_guard lock(name_mutex_);
    // Names of ended processes would otherwise stay forever; expired ones answer nothing anyway.
    if (name_cache_.size() > kSocketCacheCleanupAbove) {
        std::erase_if(name_cache_, [&](const auto& entry) { return entry.second.expiry <= now; });
    }
    name_cache_.insert_or_assign(pid, CachedName{name, now + kProcessNameLifetime});
    return name;
}

std::size_t ProcessResolver::cached_socket_answers() const {
    std::lock_guard lock(socket_mutex_);
    return socket_cache_.size();
}

}  // namespace zelp::routing
