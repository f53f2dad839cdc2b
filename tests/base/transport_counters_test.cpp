/*
 * Checks the transport counter table: that its names follow the enum order and are all distinct,
 * and that adds from several threads at once are all counted.
 */
#include "base/transport_counters.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace zelp::base {
namespace {

TEST(TransportCounters, NamesInSerialisationOrder) {
    EXPECT_EQ(kCounterNames.front(), "reality_handshakes_ok");
    EXPECT_EQ(kCounterNames[static_cast<std::size_t>(Counter::ReconnectAttempts)], "reconnect_attempts");
    EXPECT_EQ(kCounterNames[static_cast<std::size_t>(Counter::TunUdpIngressDropped)],
              "tun_udp_ingress_dropped");
    EXPECT_EQ(kCounterNames.back(), "data_bytes_received");
    // Loading the names into a set catches any two counters sharing a name.
    EXPECT_EQ(std::set<std::string_view>(kCounterNames.begin(), kCounterNames.end()).size(), kCounterCount);
}

TEST(TransportCounters, ConcurrentAddsAreAllCounted) {
    TransportCounters counters;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counters] {
            for (int i = 0; i < 10000; ++i) {
                counters.add(Counter::DataBytesSent, 3);
                counters.add(Counter::ReconnectAttempts);
            }
        });
    }
    for (auto& t : threads) t.join();
    auto snap = counters.snapshot();
    // 4 threads times 10000 adds of 3 gives 120000; a smaller sum would mean some adds were lost.
    EXPECT_EQ(snap[static_cast<std::size_t>(Counter::DataBytesSent)], 120000u);
    // add without an amount counts one, so 4 × 10000 = 40000.
    EXPECT_EQ(counters.get(Counter::ReconnectAttempts), 40000u);
    EXPECT_EQ(snap[static_cast<std::size_t>(Counter::DataBytesReceived)], 0u);
}

}  // namespace
}  // namespace zelp::base
