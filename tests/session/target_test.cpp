// What a target becomes before routing, whichever front it came by.

#include "session/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "split_dns/fake_ip_pool.hpp"

namespace zelp::session {
namespace {

// value() throws on text that does not parse, so this only takes the literal addresses written in
// the cases.
base::IpAddr ip(const char* text) {
    return base::parse_ip(text).value();
}

TEST(NormalizeTarget, NamesAddressesFakesAndRefusals) {
    // video.example is the only name the pool holds, so the fake address maps back to it and any
    // other address in the fake range maps to nothing.
    auto state = std::make_shared<split_dns::SplitDnsState>();
    state->pool = std::make_shared<split_dns::FakeIpPool>();
    const base::IpAddr fake = state->pool->assign("video.example").value();
    using T = tqrdx::TargetAddr;
    struct Case {
        const char* name;
        T in;
        // May be null: with no split-DNS state, an address in the fake range cannot be mapped and
        // is refused.
        const split_dns::SplitDnsState* state;
        tl::expected<T, TargetRefusal> out;
    };
    const std::vector<Case> cases = {
        {"a name stays a name", T::from_domain("example.com", 443), state.get(),
         T::from_domain("example.com", 443)},
        {"a name written as an address", T::from_domain("0x7f000001", 80), state.get(),
         T::from_ip(ip("127.0.0.1"), 80)},
        {"a decimal address", T::from_domain("2130706435", 80), state.get(), T::from_ip(ip("127.0.0.3"), 80)},
        {"a control character", T::from_domain("a\nb.example", 80), state.get(),
         tl::unexpected(TargetRefusal::ControlCharacter)},
        {"DEL", T::from_domain("a\x7f.example", 80), state.get(),
         tl::unexpected(TargetRefusal::ControlCharacter)},
        {"IPv6", T::from_ip(ip("2001:db8::1"), 443), state.get(), tl::unexpected(TargetRefusal::Ipv6)},
        {"IPv6 written as a name", T::from_domain("::1", 443), state.get(),
         tl::unexpected(TargetRefusal::Ipv6)},
        {"a fake address back to its name", T::from_ip(fake, 8443), state.get(),
         T::from_domain("video.example", 8443)},
        {"a fake address with no name", T::from_ip(ip("198.19.200.1"), 443), state.get(),
         tl::unexpected(TargetRefusal::UnmappedFakeAddress)},
        {"the fake range without split DNS", T::from_ip(fake, 443), nullptr,
         tl::unexpected(TargetRefusal::UnmappedFakeAddress)},
        {"just outside the fake range", T::from_ip(ip("198.20.0.1"), 80), state.get(),
         T::from_ip(ip("198.20.0.1"), 80)},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_target(c.state, c.in), c.out) << c.name;
}

}  // namespace
}  // namespace zelp::session
