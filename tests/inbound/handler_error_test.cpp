#include "inbound/handler_error.hpp"

#include <gtest/gtest.h>

namespace zelp::inbound {
namespace {

TEST(HandlerErrorLine, PeerGoneAndDispatcherClosedOnlyWhenVerbose) {
    struct Case {
        const char* text;
        bool noise;
    };
    const Case cases[] = {
        {"relay: Connection reset by peer (os error 104)", true},
        {"write: Software caused connection abort (os error 103)", true},
        {"write: Broken pipe (os error 32)", true},
        {"stream: dispatcher closed", true},
        {"invalid SOCKS5 request", false},
        {"open stream failed: upstream `a`: Connection refused (os error 111)", false},
        {"odd: (os error 1040)", false},  // only the exact code counts
        {"odd: (os error 321)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler_error_line(c.text, true), std::string("client conn ended: ") + c.text) << c.text;
        if (c.noise) {
            EXPECT_EQ(handler_error_line(c.text, false), std::nullopt) << c.text;
        } else {
            EXPECT_EQ(handler_error_line(c.text, false), std::string("client conn ended: ") + c.text) << c.text;
        }
    }
}

}  // namespace
}  // namespace zelp::inbound
