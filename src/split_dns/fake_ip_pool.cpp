#include "split_dns/fake_ip_pool.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zelp::split_dns {

namespace {

base::IpAddr to_ip(std::uint32_t v) {
    return base::IpAddr::v4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

}  // namespace

FakeIpPool::FakeIpPool(std::uint64_t capacity, std::uint32_t answer_ttl_secs)
    : capacity_(std::min(capacity, kDistinctAddresses)), answer_ttl_(answer_ttl_secs) {}

base::IpAddr FakeIpPool::assign(std::string_view name) {
    std::string key = base::ascii_lower(name);
    std::lock_guard lock(mutex_);
    if (auto it = by_name_.find(key); it != by_name_.end()) return to_ip(it->second);

    if (!assigned_.empty() && assigned_.size() >= capacity_) {
        std::uint32_t oldest = assigned_.front();
        assigned_.pop_front();
        if (auto it = by_address_.find(oldest); it != by_address_.end()) {
            by_name_.erase(it->second);
            by_address_.erase(it);
        }
    }
    std::uint32_t address = cursor_;
    cursor_ = cursor_ + 1 < kWrapAddress ? cursor_ + 1 : kFirstAddress;
    by_name_.insert_or_assign(key, address);
    by_address_.insert_or_assign(address, std::move(key));
    assigned_.push_back(address);
    return to_ip(address);
}

std::optional<std::string> FakeIpPool::reverse_lookup(const base::IpAddr& address) const {
    if (!address.is_v4()) return std::nullopt;
    auto b = address.v4_bytes();
    std::uint32_t v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(v);
    if (it == by_address_.end()) return std::nullopt;
    return it->second;
}

}  // namespace zelp::split_dns
