/*
 * Copies every counter into a plain array, in enum order, for the status report.
 */
#include "base/transport_counters.hpp"

namespace zelp::base {

// Fails the build if the last enumerator and kCounterCount drift apart.
static_assert(static_cast<std::size_t>(Counter::DataBytesReceived) + 1 == kCounterCount);

std::array<std::uint64_t, kCounterCount> TransportCounters::snapshot() const {
    std::array<std::uint64_t, kCounterCount> out{};
    for (std::size_t i = 0; i < kCounterCount; ++i) out[i] = cells_[i].value.load(std::memory_order_relaxed);
    return out;
}

}  // namespace zelp::base
