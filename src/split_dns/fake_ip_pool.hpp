#pragma once
// Fake IPv4 addresses for names: the split-DNS server answers a proxied name with one, and the inbound
// and TUN paths map a connection to such an address back to its name. Addresses come from
// 198.18.0.2 up to 198.19.255.254 and then wrap; the oldest assignment is pushed out at capacity.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/ip_addr.hpp"

namespace zelp::split_dns {

class FakeIpPool {
public:
    static constexpr std::uint32_t kFirstAddress = 0xC6120002;  // 198.18.0.2
    static constexpr std::uint32_t kWrapAddress = 0xC613FFFF;   // 198.19.255.255, never handed out
    static constexpr std::uint64_t kDistinctAddresses = kWrapAddress - kFirstAddress;  // 131,069
    static constexpr std::uint64_t kDefaultCapacity = 65536;
    static constexpr std::uint32_t kDefaultAnswerTtl = 30;

    // A capacity above the number of distinct addresses is held to that number: beyond it the cursor
    // would hand out an address that still names another host.
    FakeIpPool(std::uint64_t capacity = kDefaultCapacity, std::uint32_t answer_ttl_secs = kDefaultAnswerTtl);

    // The name's address (ASCII letters lower-cased), assigning the next one when it has none. Asking
    // again does not refresh a name: eviction is by age of assignment.
    base::IpAddr assign(std::string_view name);

    // The name an address currently stands for. Callers check the 198.18.0.0/15 range first.
    std::optional<std::string> reverse_lookup(const base::IpAddr& address) const;

    std::uint32_t answer_ttl() const { return answer_ttl_; }
    std::uint64_t capacity() const { return capacity_; }

private:
    mutable std::mutex mutex_;  // held for map and queue operations only
    std::unordered_map<std::string, std::uint32_t> by_name_;
    std::unordered_map<std::uint32_t, std::string> by_address_;
    std::deque<std::uint32_t> assigned_;  // oldest first
    std::uint32_t cursor_ = kFirstAddress;
    std::uint64_t capacity_;
    std::uint32_t answer_ttl_;
};

}  // namespace zelp::split_dns
