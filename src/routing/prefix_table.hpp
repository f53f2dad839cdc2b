#pragma once
// Longest-prefix match over IPv4 or IPv6 networks: one hash map per prefix length in use, probed from
// the longest length down. A lookup costs one masked probe per distinct length, whatever the number
// of networks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zelp::routing {

// Key is an unsigned integer of Width bits holding the address in network order.
template <class Key, unsigned Width>
class PrefixTable {
  public:
    static Key mask(Key address, unsigned prefix) {
        if (prefix == 0) return 0;
        return address & (~Key{0} << (Width - prefix));
    }

    // Appends `value` to the entry of the network (host bits must already be clear).
    void insert(Key network, unsigned prefix, std::uint32_t value) {
        auto it =
            std::find_if(levels_.begin(), levels_.end(), [&](const Level& l) { return l.prefix == prefix; });
        if (it == levels_.end()) {
            it = levels_.insert(std::upper_bound(levels_.begin(), levels_.end(), prefix,
                                                 [](unsigned p, const Level& l) { return p > l.prefix; }),
                                Level{prefix, {}});
        }
        it->entries[network].push_back(value);
    }

    // The values of the longest network containing `address`, or null.
    const std::vector<std::uint32_t>* longest_match(Key address) const {
        for (const Level& level : levels_) {
            auto it = level.entries.find(mask(address, level.prefix));
            if (it != level.entries.end()) return &it->second;
        }
        return nullptr;
    }

    bool empty() const { return levels_.empty(); }

  private:
    struct KeyHash {
        std::size_t operator()(Key k) const {
            if constexpr (sizeof(Key) > sizeof(std::uint64_t)) {
                auto hi = static_cast<std::uint64_t>(k >> 64);
                auto lo = static_cast<std::uint64_t>(k);
                return std::hash<std::uint64_t>{}(hi * 0x9E3779B97F4A7C15ull ^ lo);
            } else {
                return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k));
            }
        }
    };
    struct Level {
        unsigned prefix;                                                       // bits
        std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> entries;  // network -> values
    };
    std::vector<Level> levels_;  // longest prefix first
};

using Ipv4Key = std::uint32_t;
__extension__ typedef unsigned __int128 Ipv6Key;  // GCC and Clang both have it
using Ipv4PrefixTable = PrefixTable<Ipv4Key, 32>;
using Ipv6PrefixTable = PrefixTable<Ipv6Key, 128>;

inline Ipv4Key ipv4_key(const std::array<std::uint8_t, 4>& b) {
    return Ipv4Key{b[0]} << 24 | Ipv4Key{b[1]} << 16 | Ipv4Key{b[2]} << 8 | b[3];
}
inline Ipv6Key ipv6_key(const std::array<std::uint8_t, 16>& b) {
    Ipv6Key k = 0;
    for (std::uint8_t byte : b) k = k << 8 | byte;
    return k;
}

}  // namespace zelp::routing
