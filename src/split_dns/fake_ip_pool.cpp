#include "split_dns/fake_ip_pool.hpp"

#include <algorithm>
#include <bit>
#include <iterator>

#include "base/text.hpp"

namespace zelp::split_dns {

namespace {

using std::chrono::steady_clock;

base::IpAddr to_ip(std::uint32_t v) {
    return base::IpAddr::v4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

std::uint64_t bit(std::uint64_t index) {
    return std::uint64_t{1} << (index % 64);
}

}  // namespace

steady_clock::duration FakeIpPool::default_protection_window(std::uint32_t answer_ttl_secs) {
    using std::chrono::seconds;
    const seconds window =
        std::max(seconds(std::int64_t{answer_ttl_secs} * kProtectionTtls), kMinProtectionWindow);
    // A TTL of centuries would overflow the clock's duration; such a window never ends anyway.
    const auto longest = std::chrono::duration_cast<seconds>(steady_clock::duration::max());
    return window >= longest ? steady_clock::duration::max()
                             : std::chrono::duration_cast<steady_clock::duration>(window);
}

FakeIpPool::FakeIpPool(std::uint64_t capacity, std::uint32_t answer_ttl_secs)
    : FakeIpPool(capacity, answer_ttl_secs, default_protection_window(answer_ttl_secs)) {}

FakeIpPool::FakeIpPool(std::uint64_t capacity, std::uint32_t answer_ttl_secs,
                       steady_clock::duration protection_window, Clock clock)
    : assigned_bits_((kDistinctAddresses + 63) / 64),
      capacity_(std::clamp<std::uint64_t>(capacity, 1, kDistinctAddresses)),
      answer_ttl_(answer_ttl_secs),
      protection_window_(protection_window),
      clock_(std::move(clock)) {
    // The bits past the last address stay set, so the search for a free address never stops there.
    for (std::uint64_t i = kDistinctAddresses; i < assigned_bits_.size() * 64; ++i)
        assigned_bits_[i / 64] |= bit(i);
}

std::optional<base::IpAddr> FakeIpPool::assign(std::string_view name) {
    std::string key = base::ascii_lower(name);
    std::lock_guard lock(mutex_);
    // Read under the lock, so the list stays ordered by time of use and its front is the oldest use.
    const steady_clock::time_point now = clock_();
    if (auto it = by_name_.find(key); it != by_name_.end()) {
        touch(it->second, now);
        return to_ip(it->second->address);
    }
    if (by_use_.size() >= capacity_ && !evict_least_recently_used(now)) return std::nullopt;
    std::optional<std::uint32_t> address = take_free_address();
    if (!address) return std::nullopt;

    by_use_.push_back(Entry{std::move(key), *address, now});
    auto entry = std::prev(by_use_.end());
    try {
        by_name_.emplace(entry->name, entry);
        by_address_.emplace(*address, entry);
    } catch (...) {
        // No memory for a map node: leave the pool as it was, the address still free.
        by_name_.erase(entry->name);
        by_use_.erase(entry);
        throw;
    }
    mark(*address, true);
    return to_ip(*address);
}

std::optional<std::string> FakeIpPool::reverse_lookup(const base::IpAddr& address) {
    if (!address.is_v4()) return std::nullopt;
    auto b = address.v4_bytes();
    std::uint32_t v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(v);
    if (it == by_address_.end()) return std::nullopt;
    touch(it->second, clock_());
    return it->second->name;
}

void FakeIpPool::touch(EntryList::iterator entry, steady_clock::time_point now) {
    entry->last_use = now;
    by_use_.splice(by_use_.end(), by_use_, entry);
}

// The front of the list is the oldest use: when it is still protected, every other entry is too.
bool FakeIpPool::evict_least_recently_used(steady_clock::time_point now) {
    if (by_use_.empty()) return true;
    const Entry& oldest = by_use_.front();
    if (now - oldest.last_use < protection_window_) return false;
    by_name_.erase(oldest.name);
    by_address_.erase(oldest.address);
    mark(oldest.address, false);
    by_use_.pop_front();
    return true;
}

// The first free address from the cursor on, wrapping once: addresses come in order, and one still
// assigned after a wrap is skipped, so each address is handed out again as late as possible.
std::optional<std::uint32_t> FakeIpPool::take_free_address() {
    const std::size_t words = assigned_bits_.size();
    std::uint64_t index = cursor_ - kFirstAddress;
    std::size_t word = index / 64;
    std::uint64_t free = ~assigned_bits_[word] & (~std::uint64_t{0} << (index % 64));
    // Back at the first word, its bits before the cursor are looked at too.
    for (std::size_t looked = 0; free == 0; ++looked) {
        if (looked == words) return std::nullopt;  // every address assigned: capacity forbids it
        word = (word + 1) % words;
        free = ~assigned_bits_[word];
    }
    const std::uint32_t address =
        kFirstAddress + static_cast<std::uint32_t>(word * 64 + std::countr_zero(free));
    cursor_ = address + 1 < kWrapAddress ? address + 1 : kFirstAddress;
    return address;
}

void FakeIpPool::mark(std::uint32_t address, bool assigned) {
    const std::uint64_t index = address - kFirstAddress;
    if (assigned) {
        assigned_bits_[index / 64] |= bit(index);
    } else {
        assigned_bits_[index / 64] &= ~bit(index);
    }
}

}  // namespace zelp::split_dns
