/*
 * Checks the per-/24 backoff table against a clock the test moves by hand: only non-loopback IPv4
 * addresses get a key, and the 21st classifying error inside one 60 s window shuts that /24 out
 * for 60 s. Engaging writes one warning line. The window still holds at exactly 60 s and restarts
 * only after that.
 */
#include "inbound/prefix_backoff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelp::inbound {
namespace {

using namespace std::chrono_literals;

// Unwraps the parse result; every literal passed in here is a valid address.
base::IpAddr ip(const char* text) {
    return base::parse_ip(text).value();
}

// Holds the manual clock and the captured warning lines. The table's two callbacks capture this,
// so a Fixture must stay where it was built and never be copied or moved.
struct Fixture {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> lines;
    PrefixBackoffTable table{[this] { return now; }, [this](std::string_view l) { lines.emplace_back(l); }};
};

// The key is the first three octets. Loopback and both IPv6 addresses tried yield no key.
TEST(PrefixBackoff, KeysOnlyForNonLoopbackIpv4) {
    EXPECT_EQ(PrefixBackoffTable::key_for(ip("10.1.2.3")), (PrefixBackoffTable::Key{10, 1, 2}));
    EXPECT_EQ(PrefixBackoffTable::key_for(ip("127.5.6.7")), std::nullopt);
    EXPECT_EQ(PrefixBackoffTable::key_for(ip("::1")), std::nullopt);
    EXPECT_EQ(PrefixBackoffTable::key_for(ip("2001:db8::1")), std::nullopt);
}

TEST(PrefixBackoff, TheTwentyFirstErrorInAWindowEngagesOnce) {
    Fixture f;
    const PrefixBackoffTable::Key key{10, 1, 2}, other{10, 1, 3};
    // Twenty errors reach the count named in the warning but do not engage; engaging takes the
    // 21st.
    for (int i = 0; i < 20; ++i) f.table.count_error(key);
    EXPECT_FALSE(f.table.shut_out(key));
    EXPECT_TRUE(f.lines.empty());
    f.table.count_error(key);
    EXPECT_TRUE(f.table.shut_out(key));
    EXPECT_FALSE(f.table.shut_out(other));
    f.table.count_error(key);  // still engaged: no second line
    EXPECT_EQ(
        f.lines,
        (std::vector<std::string>{
            "warn: per-/24 mixed-inbound backoff engaged for 10.1.2.0/24 (20 classifying errors in 60 s "
            "window)"}));
    // Engaged at the start time, so +59 s is still inside and +60 s is released: the backoff ends
    // at exactly 60 s, while the window still holds at 60 s.
    f.now += 59s;
    EXPECT_TRUE(f.table.shut_out(key));
    f.now += 1s;  // 60 s after engaging
    EXPECT_FALSE(f.table.shut_out(key));
}

TEST(PrefixBackoff, WindowRestartsOnlyAfterMoreThanSixtySeconds) {
    Fixture f;
    const PrefixBackoffTable::Key key{192, 0, 2};
    for (int i = 0; i < 20; ++i) f.table.count_error(key);
    f.now += 60s;  // exactly 60 s: the same window
    f.table.count_error(key);
    EXPECT_TRUE(f.table.shut_out(key));

    // A second fixture starts its own clock, so g's 60 s + 1 ms puts its 21st error into a fresh
    // window with a count of 1.
    Fixture g;
    for (int i = 0; i < 20; ++i) g.table.count_error(key);
    g.now += 60s + 1ms;  // a new window: the count starts again
    g.table.count_error(key);
    EXPECT_FALSE(g.table.shut_out(key));
    EXPECT_TRUE(g.lines.empty());

    // After a backoff, the first error restarts the window (the backoff outlasts it), so the /24 can
    // engage again 21 errors later.
    f.now += 61s;
    // f engaged at +60 s, so its backoff ended at +120 s. At +121 s the window that began at 0 is
    // over, and these errors count from one again.
    for (int i = 0; i < 20; ++i) f.table.count_error(key);
    EXPECT_FALSE(f.table.shut_out(key));
    f.table.count_error(key);
    EXPECT_TRUE(f.table.shut_out(key));
    EXPECT_EQ(f.lines.size(), 2u);
}

}  // namespace
}  // namespace zelp::inbound
