#include "split_dns/fake_ip_pool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelp::split_dns {
namespace {

base::IpAddr ip(const char* text) { return base::parse_ip(text).value(); }

TEST(FakeIpPool, AssignsInOrderAndAnswersTheSameNameTheSameWay) {
    FakeIpPool pool(16, 30);
    EXPECT_EQ(pool.assign("a.test"), ip("198.18.0.2"));
    EXPECT_EQ(pool.assign("b.test"), ip("198.18.0.3"));
    EXPECT_EQ(pool.assign("A.Test"), ip("198.18.0.2"));  // names are kept lower-cased
    EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.2")), "a.test");
    EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.4")), std::nullopt);
    EXPECT_EQ(pool.reverse_lookup(ip("::1")), std::nullopt);
    EXPECT_EQ(pool.answer_ttl(), 30u);
}

TEST(FakeIpPool, EvictsByAgeOfAssignmentAtCapacity) {
    FakeIpPool pool(2, 30);
    base::IpAddr a = pool.assign("a");
    pool.assign("b");
    pool.assign("a");  // asking again does not refresh "a"
    base::IpAddr c = pool.assign("c");
    EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
    EXPECT_EQ(pool.reverse_lookup(c), "c");
    EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.3")), "b");
    EXPECT_EQ(pool.assign("a"), ip("198.18.0.5"));  // a new address, not the old one
    EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.3")), std::nullopt);  // "b" went to make room
}

TEST(FakeIpPool, CapacityZeroKeepsOneName) {
    FakeIpPool pool(0, 30);
    base::IpAddr a = pool.assign("a");
    EXPECT_EQ(pool.reverse_lookup(a), "a");
    base::IpAddr b = pool.assign("b");
    EXPECT_EQ(pool.reverse_lookup(a), std::nullopt);
    EXPECT_EQ(pool.reverse_lookup(b), "b");
}

TEST(FakeIpPool, WrapsAfterTheLastAddress) {
    for (std::uint64_t capacity : {std::uint64_t{131069}, std::uint64_t{1} << 40}) {
        FakeIpPool pool(capacity, 30);
        EXPECT_EQ(pool.capacity(), 131069u);
        base::IpAddr last;
        for (int i = 0; i < 131069; ++i) last = pool.assign("n" + std::to_string(i));
        EXPECT_EQ(last, ip("198.19.255.254"));
        EXPECT_EQ(pool.reverse_lookup(ip("198.19.255.254")), "n131068");
        // The next name takes 198.18.0.2 back from the oldest one; no name ever holds a stale address.
        EXPECT_EQ(pool.assign("wrapped"), ip("198.18.0.2"));
        EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.2")), "wrapped");
        EXPECT_EQ(pool.assign("n0"), ip("198.18.0.3"));
        EXPECT_EQ(pool.reverse_lookup(ip("198.18.0.3")), "n0");
        EXPECT_EQ(pool.assign("n1"), ip("198.18.0.4"));  // n1 was pushed out by n0
    }
}

}  // namespace
}  // namespace zelp::split_dns
