/*
 * Keeps, for each IPv4 /24, a count of classifying errors and a shut-out deadline, both behind one
 * mutex that is only ever tried. count_error starts an entry's window over once it is older than
 * kWindow, counts the error and sets backoff_until once the count passes the threshold; shut_out
 * compares that deadline with the clock.
 */
#include "inbound/prefix_backoff.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"

namespace zelp::inbound {

PrefixBackoffTable::PrefixBackoffTable(Clock clock, LineSink sink)
    : clock_(std::move(clock)), sink_(std::move(sink)) {
    // An empty sink is replaced with the diagnostic line writer, so the warning line always has
    // somewhere to go.
    if (!sink_) sink_ = [](std::string_view line) { base::diag::line(line); };
}

std::optional<PrefixBackoffTable::Key> PrefixBackoffTable::key_for(const base::IpAddr& peer) {
    if (!peer.is_v4()) return std::nullopt;
    auto b = peer.v4_bytes();
    if (b[0] == 127) return std::nullopt;
    return Key{b[0], b[1], b[2]};
}

bool PrefixBackoffTable::shut_out(const Key& key) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.backoff_until && clock_() < *it->second.backoff_until;
}

void PrefixBackoffTable::count_error(const Key& key) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto now = clock_();
    auto [it, inserted] = entries_.try_emplace(key, Entry{now, 0, std::nullopt});
    Entry& e = it->second;
    // A window older than kWindow starts over, which also clears an expired backoff so that a
    // later burst can engage it again.
    if (now - e.window_start > kWindow) e = Entry{now, 0, std::nullopt};
    if (e.errors != UINT32_MAX) ++e.errors;
    if (e.errors > kErrorThreshold && !e.backoff_until) {
        e.backoff_until = now + kBackoff;
        // The lock is released before the sink runs, so a slow sink never holds the table.
        lock.unlock();
        sink_(fmt::format(
            "warn: per-/24 mixed-inbound backoff engaged for {}.{}.{}.0/24 ({} classifying errors in {} s "
            "window)",
            key[0], key[1], key[2], kErrorThreshold, kWindow.count()));
    }
}

}  // namespace zelp::inbound
