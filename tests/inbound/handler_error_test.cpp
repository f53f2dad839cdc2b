/*
 * Checks that the verbose form always prints "client conn ended: " followed by the error's display
 * text. The quiet form drops only peer-gone OS errors (reset, aborted, broken pipe) and a closed
 * mux, whatever context they carry; protocol, refused and early-eof errors still print.
 */
#include "inbound/handler_error.hpp"

#include <gtest/gtest.h>

#include "mux/mux_error.hpp"

namespace zelp::inbound {
namespace {

TEST(HandlerErrorLine, PeerGoneAndDispatcherClosedOnlyWhenVerbose) {
    using base::ConnError;
    auto os = [](std::errc e) { return ConnError::from_os(std::make_error_code(e)); };
    struct Case {
        ConnError error;
        bool noise;
    };
    const Case cases[] = {
        {os(std::errc::connection_reset).behind("relay"), true},
        {os(std::errc::connection_aborted).behind("write"), true},
        {os(std::errc::broken_pipe).behind("write"), true},
        {mux::MuxError::closed().conn_error().behind("stream"), true},
        {ConnError::protocol("invalid SOCKS5 request"), false},
        {os(std::errc::connection_refused).behind("open stream failed: upstream `a`"), false},
        {ConnError::io("early eof"), false},
    };
    for (const Case& c : cases) {
        const std::string text = c.error.display();
        EXPECT_EQ(handler_error_line(c.error, true), std::string("client conn ended: ") + text) << text;
        if (c.noise) {
            EXPECT_EQ(handler_error_line(c.error, false), std::nullopt) << text;
        } else {
            EXPECT_EQ(handler_error_line(c.error, false), std::string("client conn ended: ") + text) << text;
        }
    }
}

}  // namespace
}  // namespace zelp::inbound
