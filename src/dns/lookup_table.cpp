/*
 * Coalesces concurrent resolves of one question. join() either adds a waiter channel to a lookup
 * already in flight or registers a new one while under the cap. finish() or abandon() then removes
 * the entry. Only the joiner told starts_lookup runs the lookup, and it must end it with one of
 * those two, or the question stays in flight.
 */
#include "dns/lookup_table.hpp"

#include <algorithm>

namespace zelp::dns {

LookupTable::Key::Key(std::string_view asked, std::uint16_t type) : name(asked), qtype(type) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

tl::expected<LookupTable::Joined, DnsError> LookupTable::join(const Key& key,
                                                              const asio::any_io_executor& executor) {
    // The channel is made before the lock is taken, so the mutex covers map work only.
    auto channel = std::make_shared<ResultChannel>(executor, 1);
    std::lock_guard lock(mutex_);
    auto it = lookups_.find(key);
    if (it != lookups_.end()) {
        it->second.push_back(channel);
        return Joined(std::move(channel), false);
    }
    // The cap applies only to new questions, so joining a lookup already in flight is never
    // refused.
    if (lookups_.size() >= max_lookups_) return tl::unexpected(DnsError(DnsError::Kind::TooManyLookups));
    lookups_.emplace(key, std::vector<std::shared_ptr<ResultChannel>>{channel});
    return Joined(std::move(channel), true);
}

void LookupTable::finish(const Key& key, const Result& result) {
    std::vector<std::shared_ptr<ResultChannel>> waiters;
    {
        std::lock_guard lock(mutex_);
        auto it = lookups_.find(key);
        if (it == lookups_.end()) return;
        // Waiters are moved out and the entry erased under the lock, while sends happen outside
        // it. A resolve joining after this starts a new lookup.
        waiters = std::move(it->second);
        lookups_.erase(it);
    }
    // A waiter whose caller gave up no longer receives; the send just finds room and is dropped with
    // the channel.
    for (const auto& waiter : waiters) waiter->try_send(std::error_code{}, result);
}

void LookupTable::abandon(const Key& key) {
    std::lock_guard lock(mutex_);
    lookups_.erase(key);
}

}  // namespace zelp::dns
