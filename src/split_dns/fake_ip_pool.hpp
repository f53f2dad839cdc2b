#pragma once
// Fake IPv4 addresses for names: the split-DNS server answers a proxied name with one, and the inbound
// and TUN paths map a connection to such an address back to its name. Addresses come from
// 198.18.0.2 up to 198.19.255.254 and then wrap.
//
// An address is a promise: whoever was told "name N is at A" may connect to A long after the answer,
// and that connection must reach N. So at capacity the pool pushes out the name used least recently
// (answered or connected to), and never one used within the protection window: when every name is
// that fresh, `assign` fails rather than hand a live address to another name.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip_addr.hpp"

namespace zelp::split_dns {

class FakeIpPool {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::uint32_t kFirstAddress = 0xC6120002;  // 198.18.0.2
    static constexpr std::uint32_t kWrapAddress = 0xC613FFFF;   // 198.19.255.255, never handed out
    static constexpr std::uint64_t kDistinctAddresses = kWrapAddress - kFirstAddress;  // 131,069
    static constexpr std::uint64_t kDefaultCapacity = 65536;
    static constexpr std::uint32_t kDefaultAnswerTtl = 30;

    // Applications keep answers past their TTL (browser and stub caches, retries, a reconnect after a
    // dropped connection), so an address stays protected for several TTLs after its last use. The
    // floor covers short TTLs: browsers hold a host for about a minute whatever the TTL says, and it is
    // four times the 15 s of voice-media answers.
    static constexpr std::uint32_t kProtectionTtls = 4;
    static constexpr std::chrono::seconds kMinProtectionWindow{60};
    static std::chrono::steady_clock::duration default_protection_window(std::uint32_t answer_ttl_secs);

    // A capacity of 0 is held to 1 and one above the number of distinct addresses to that number:
    // beyond it the cursor would find no free address.
    FakeIpPool(std::uint64_t capacity = kDefaultCapacity, std::uint32_t answer_ttl_secs = kDefaultAnswerTtl);
    FakeIpPool(
        std::uint64_t capacity, std::uint32_t answer_ttl_secs,
        std::chrono::steady_clock::duration protection_window,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The name's address (ASCII letters lower-cased), assigning a free one when it has none; asking
    // again counts as a use. Nothing when the pool is full and its least recently used name is still
    // protected.
    [[nodiscard]] std::optional<base::IpAddr> assign(std::string_view name);

    // The name an address currently stands for; a connection to it counts as a use. Callers check the
    // 198.18.0.0/15 range first.
    std::optional<std::string> reverse_lookup(const base::IpAddr& address);

    std::uint32_t answer_ttl() const { return answer_ttl_; }
    std::uint64_t capacity() const { return capacity_; }
    std::chrono::steady_clock::duration protection_window() const { return protection_window_; }

  private:
    struct Entry {
        std::string name;                                // lower-cased
        std::uint32_t address;                           // in the fake range
        std::chrono::steady_clock::time_point last_use;  // last answer or connection
    };
    using EntryList = std::list<Entry>;

    void touch(EntryList::iterator entry, std::chrono::steady_clock::time_point now);
    bool evict_least_recently_used(std::chrono::steady_clock::time_point now);
    std::optional<std::uint32_t> take_free_address();
    void mark(std::uint32_t address, bool assigned);

    mutable std::mutex mutex_;  // held for map and list operations only
    EntryList by_use_;          // least recently used first
    std::unordered_map<std::string_view, EntryList::iterator> by_name_;  // keys view the entries' names
    std::unordered_map<std::uint32_t, EntryList::iterator> by_address_;
    // One bit per address, set while assigned: lets the cursor skip runs of assigned addresses a word
    // at a time instead of one map look-up each.
    std::vector<std::uint64_t> assigned_bits_;
    std::uint32_t cursor_ = kFirstAddress;  // the next address to try
    std::uint64_t capacity_;
    std::uint32_t answer_ttl_;
    std::chrono::steady_clock::duration protection_window_;
    Clock clock_;
};

}  // namespace zelp::split_dns
