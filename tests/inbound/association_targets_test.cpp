#include "inbound/association_targets.hpp"

#include <gtest/gtest.h>

namespace zelp::inbound {
namespace {

using namespace std::chrono_literals;

// A fake address keeps, for the association, the name it had when the association first used it: the
// pool later evicting the name (and possibly handing the address on) does not move the datagrams.
TEST(AssociationTargets, AFakeAddressKeepsItsFirstName) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    auto state = std::make_shared<split_dns::SplitDnsState>();
    state->pool = std::make_shared<split_dns::FakeIpPool>(1, 30, 60s, [&] { return now; });
    const base::IpAddr address = state->pool->assign("victim.test").value();
    const auto fake = tqrdx::TargetAddr::from_ip(address, 3478);

    AssociationTargets targets;
    EXPECT_EQ(targets.resolve(state.get(), fake), tqrdx::TargetAddr::from_domain("victim.test", 3478));
    now += 2min;
    ASSERT_TRUE(state->pool->assign("other.test"));  // the only place goes to another name
    EXPECT_EQ(state->pool->reverse_lookup(address), std::nullopt);
    EXPECT_EQ(targets.resolve(state.get(), fake), tqrdx::TargetAddr::from_domain("victim.test", 3478));

    // A fake address with no name reaches nothing; real addresses are their own targets.
    EXPECT_EQ(targets.resolve(state.get(), tqrdx::TargetAddr::from_ip(base::IpAddr::v4({198, 18, 9, 9}), 53)),
              std::nullopt);
    const auto real = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({192, 0, 2, 1}), 53);
    EXPECT_EQ(targets.resolve(state.get(), real), real);
}

}  // namespace
}  // namespace zelp::inbound
