#include "split_dns/fake_ip_pool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelp::split_dns {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr steady_clock::duration kWindow = 60s;

base::IpAddr ip(const char* text) {
    return base::parse_ip(text).value();
}

// A pool on a clock the test steps.
struct VirtualPool {
    explicit VirtualPool(std::uint64_t capacity, steady_clock::duration window = kWindow)
        : pool(capacity, 30, window, [this] { return now; }) {}
    VirtualPool(const VirtualPool&) = delete;
    VirtualPool& operator=(const VirtualPool&) = delete;

    void at(steady_clock::duration since_start) { now = steady_clock::time_point{} + since_start; }

    steady_clock::time_point now{};
    FakeIpPool pool;
};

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

TEST(FakeIpPool, ProtectionWindowIsSeveralTtlsWithAFloor) {
    EXPECT_EQ(FakeIpPool(16, 30).protection_window(), 120s);
    EXPECT_EQ(FakeIpPool::default_protection_window(15), 60s);
    EXPECT_EQ(FakeIpPool::default_protection_window(0), 60s);
    EXPECT_EQ(FakeIpPool::default_protection_window(4'000'000'000u),
              steady_clock::duration::max());  // no overflow
}

// A full pool holding a victim's name: an attacker's new name may take a place only once the victim's
// last answer and last connection are both a window old, and never takes the victim's address.
TEST(FakeIpPool, VictimAddressStaysItsOwnWhileProtected) {
    enum class Use { None, Answer, Connection };
    struct Case {
        const char* what;
        std::uint64_t capacity;
        Use use;  // what the victim did after its first answer at 0 s
        steady_clock::duration use_at;
        steady_clock::duration attack_at;
        bool attacker_answered;
    };
    const Case cases[] = {
        {"answered at 0, attacked within the window", 1, Use::None, 0s, 59s, false},
        {"answered at 0, attacked once the window passed", 1, Use::None, 0s, 60s, true},
        {"capacity 0 holds one name", 0, Use::None, 0s, 59s, false},
        {"capacity 0, window passed", 0, Use::None, 0s, 60s, true},
        {"answered again at 50 s", 1, Use::Answer, 50s, 100s, false},
        {"answered again at 50 s, window passed", 1, Use::Answer, 50s, 110s, true},
        {"connected at 50 s", 1, Use::Connection, 50s, 100s, false},
        {"connected at 50 s, window passed", 1, Use::Connection, 50s, 110s, true},
    };
    for (const Case& c : cases) {
        VirtualPool p(c.capacity);
        const base::IpAddr victim = p.pool.assign("bank.test").value();
        p.at(c.use_at);
        if (c.use == Use::Answer) {
            EXPECT_EQ(p.pool.assign("bank.test"), victim) << c.what;
        } else if (c.use == Use::Connection) {
            EXPECT_EQ(p.pool.reverse_lookup(victim), "bank.test") << c.what;
        }
        p.at(c.attack_at);
        std::optional<base::IpAddr> attacker = p.pool.assign("evil.test");
        EXPECT_EQ(attacker.has_value(), c.attacker_answered) << c.what;
        EXPECT_NE(attacker, victim) << c.what;
        EXPECT_EQ(p.pool.reverse_lookup(victim),
                  c.attacker_answered ? std::nullopt : std::optional<std::string>("bank.test"))
            << c.what;
    }
}

// The fault as it was found: a flood of new names in 1.5 s against the default pool.
TEST(FakeIpPool, FloodOfNewNamesNeverTakesALiveAddress) {
    steady_clock::time_point now{};
    FakeIpPool pool(FakeIpPool::kDefaultCapacity, 30, FakeIpPool::default_protection_window(30),
                    [&now] { return now; });
    const base::IpAddr victim = pool.assign("bank.test").value();
    std::uint64_t answered = 0;
    for (int i = 0; i < 132'000; ++i) {
        now += 1500ms / 132'000;
        if (pool.assign("flood" + std::to_string(i) + ".test")) ++answered;
    }
    EXPECT_EQ(answered, FakeIpPool::kDefaultCapacity - 1);
    EXPECT_EQ(pool.reverse_lookup(victim), "bank.test");
}

// Eviction follows the last use, not the age of the assignment; each evicted address maps to nothing.
TEST(FakeIpPool, EvictsTheLeastRecentlyUsedNameOnceItsWindowHasPassed) {
    VirtualPool p(3);
    const base::IpAddr a = p.pool.assign("a").value();
    const base::IpAddr b = p.pool.assign("b").value();
    const base::IpAddr c = p.pool.assign("c").value();
    p.at(10s);
    ASSERT_EQ(p.pool.reverse_lookup(a), "a");  // a connection to a
    p.at(20s);
    ASSERT_EQ(p.pool.assign("b"), b);  // b answered again

    p.at(65s);  // c is a window old, a and b are not
    EXPECT_EQ(p.pool.assign("d"), ip("198.18.0.5"));
    EXPECT_EQ(p.pool.reverse_lookup(c), std::nullopt);
    EXPECT_EQ(p.pool.assign("e"), std::nullopt);  // a, used at 10 s, is next and still protected

    p.at(70s);
    EXPECT_EQ(p.pool.assign("e"), ip("198.18.0.6"));
    EXPECT_EQ(p.pool.reverse_lookup(a), std::nullopt);
    p.at(80s);
    EXPECT_EQ(p.pool.assign("a"), ip("198.18.0.7"));  // a new address, not its old one
    EXPECT_EQ(p.pool.reverse_lookup(b), std::nullopt);
}

// After the last address the cursor wraps to the first, and skips one still assigned: a name kept in
// use keeps its address through the wrap.
TEST(FakeIpPool, WrapsAfterTheLastAddressAndSkipsAddressesStillAssigned) {
    for (std::uint64_t capacity : {std::uint64_t{131069}, std::uint64_t{1} << 40}) {
        VirtualPool p(capacity);
        EXPECT_EQ(p.pool.capacity(), 131069u);
        std::optional<base::IpAddr> last;
        for (int i = 0; i < 131069; ++i) last = p.pool.assign("n" + std::to_string(i));
        EXPECT_EQ(last, ip("198.19.255.254"));
        EXPECT_EQ(p.pool.assign("full"), std::nullopt);

        p.at(kWindow);
        EXPECT_EQ(p.pool.assign("wrapped"), ip("198.18.0.2"));  // n0 went, the cursor wrapped to its address
        EXPECT_EQ(p.pool.reverse_lookup(ip("198.18.0.3")), "n1");  // n1 in use: no longer the oldest
        EXPECT_EQ(p.pool.assign("next"), ip("198.18.0.4"));        // n2 went; 198.18.0.3 skipped
        EXPECT_EQ(p.pool.reverse_lookup(ip("198.18.0.3")), "n1");
        EXPECT_EQ(p.pool.assign("n0"), ip("198.18.0.5"));  // n3 went
        EXPECT_EQ(p.pool.reverse_lookup(ip("198.18.0.2")), "wrapped");
    }
}

}  // namespace
}  // namespace zelp::split_dns
