/*
 * Tests the inbound HTTP request parsing: head_end finds where a request head stops,
 * parse_authority turns host[:port] text into a destination, parse_request turns a head plus the
 * bytes read after it into a destination, a CONNECT flag and the bytes to send on, and RequestBody
 * tracks where a body ends. Each test is table-driven. One loop runs every case and tags each
 * expectation with its input, so a failure names the case. The request cases require one request
 * per connection, rewritten with Connection: close, and refuse framing an origin could read
 * differently.
 */
#include "inbound/http_request.hpp"

#include <gtest/gtest.h>

namespace zelp::inbound::http {
namespace {

TEST(HttpRequest, HeadEnd) {
    // The result is the offset just past the blank line: "GET / HTTP/1.1\r\n" is 16 bytes, "Host:
    // a\r\n" 9 and the final "\r\n" 2, giving 27, where "rest" begins.
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"), 27u);
    // Without the empty line the head is still incomplete, so there is no offset yet.
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n"), std::nullopt);
    // Only the four-byte CRLF CRLF sequence is sought, so input made of nothing else still ends at
    // 4.
    EXPECT_EQ(head_end("\r\n\r\n"), 4u);
}

TEST(HttpRequest, Authorities) {
    struct Case {
        const char* text;
        std::uint16_t default_port;
        std::optional<std::string> target;  // to_string(); none: invalid
    };
    // A trailing port counts only when it is digits in 1..65535. Otherwise the whole text is the
    // name and the default port is added, as "host:0" with 443 gives "host:0:443". Userinfo up to
    // the last '@' is dropped, surrounding spaces are trimmed, case is kept, and IPv6 is bracketed
    // on output.
    const Case cases[] = {
        {"host:443", 443, "host:443"},
        {"user:pw@host:8443", 443, "host:8443"},
        {"a@b@host", 80, "host:80"},
        {"  host  ", 80, "host:80"},
        {"host:0", 443, "host:0:443"},  // not a port: the whole text is the name
        {"host:65536", 443, "host:65536:443"},
        {"host:", 443, "host::443"},
        {"host:8a", 443, "host:8a:443"},
        {"1.2.3.4", 80, "1.2.3.4:80"},
        {"1.2.3.4:81", 80, "1.2.3.4:81"},
        {"::1", 443, "[::1]:443"},  // a bare IPv6 address
        {"[::1]:443", 80, "[::1]:443"},
        {"[::1]", 80, "[::1]:80"},
        {"[::1]x", 80, std::nullopt},
        {"[::1]:", 80, std::nullopt},
        {"[nothost]:80", 80, std::nullopt},
        {"[::1", 80, std::nullopt},
        {"", 80, std::nullopt},
        {"user@", 80, std::nullopt},
        {":80", 80, std::nullopt},
        {"Example.COM:8080", 80, "Example.COM:8080"},
    };
    // The same default port is not used for every case, so each row also shows which port fills in
    // when none is given.
    for (const Case& c : cases) {
        auto a = parse_authority(c.text, c.default_port);
        if (!c.target) {
            EXPECT_FALSE(a) << c.text;
        } else {
            // ASSERT stops the test here, so the dereference below never runs on an empty result.
            ASSERT_TRUE(a) << c.text;
            EXPECT_EQ(a->to_string(), *c.target) << c.text;
        }
    }
}

TEST(HttpRequest, Requests) {
    struct Case {
        std::string head;
        std::string leftover;
        std::optional<std::string> destination;  // none: 400
        bool connect = false;
        std::string initial_data;
    };
    const std::string close = "Connection: close\r\n\r\n";
    // For plain requests initial_data is the request line in origin form, one Host taken from the
    // URI or header, the kept headers, Connection: close, then only the body's share of leftover.
    // For CONNECT it is leftover unchanged, and the default port is 443 instead of 80.
    const Case cases[] = {
        {"GET http://Example.com:8080/a?b HTTP/1.1\r\nAccept: */*\r\n\r\n", "", "Example.com:8080", false,
         "GET /a?b HTTP/1.1\r\nHost: Example.com:8080\r\nAccept: */*\r\n" + close},
        {"GET http://host HTTP/1.1\r\n\r\n", "", "host:80", false,
         "GET / HTTP/1.1\r\nHost: host\r\n" + close},
        {"GET HTTP://host#frag HTTP/1.0\r\n\r\n", "", "host:80", false,
         "GET #frag HTTP/1.0\r\nHost: host\r\n" + close},
        {"GET /index HTTP/1.1\r\nHost: host:81\r\n\r\n", "", "host:81", false,
         "GET /index HTTP/1.1\r\nHost: host:81\r\n" + close},
        {"OPTIONS * HTTP/1.1\r\nhOsT:  h  \r\n\r\n", "", "h:80", false,
         "OPTIONS * HTTP/1.1\r\nhOsT:  h  \r\n" + close},
        {"GET /index HTTP/1.1\r\nAccept: */*\r\n\r\n", "", std::nullopt},
        {"CONNECT user@host:443 HTTP/1.1\r\n\r\n", "early", "host:443", true, "early"},
        {"connect host HTTP/1.1\r\n\r\n", "", "host:443", true, ""},
        {"CONNECT host:0 HTTP/1.1\r\n\r\n", "", "host:0:443", true, ""},
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "", "[::1]:443", true, ""},  // 502 is the handler's answer
        {"GET / HTTP/1.1 extra\r\nHost: h\r\n\r\n", "", std::nullopt},
        {"GET / HTTP\r\nHost: h\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/\r\nHost: h\r\n\r\n", "", "h:80", false, "GET / HTTP/\r\nHost: h\r\n" + close},
        {"GET ftp://h/ HTTP/1.1\r\n\r\n", "", std::nullopt},
        {"GET /\xFF HTTP/1.1\r\nHost: h\r\n\r\n", "", std::nullopt},
        // One request per connection: a pipelined second request never reaches the first one's origin.
        {"GET http://h/1 HTTP/1.1\r\n\r\n", "GET /2 HTTP/1.1\r\n\r\n", "h:80", false,
         "GET /1 HTTP/1.1\r\nHost: h\r\n" + close},
        // The URI names the host; the client's own Host header is not passed on.
        {"GET http://h/ HTTP/1.1\r\nHost: other.test\r\n\r\n", "", "h:80", false,
         "GET / HTTP/1.1\r\nHost: h\r\n" + close},
        {"GET http://u:p@h:81/ HTTP/1.1\r\n\r\n", "", "h:81", false,
         "GET / HTTP/1.1\r\nHost: h:81\r\n" + close},
        // Hop-by-hop headers, and those the Connection header names, stay here.
        {"GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\nConnection: keep-alive, X-Secret\r\n"
         "X-Secret: s\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\nUpgrade: h2c\r\n"
         "Cookie: c\r\n\r\n",
         "", "h:80", false, "GET / HTTP/1.1\r\nHost: h\r\nCookie: c\r\n" + close},
        // ... but never the framing: the body's end must stay where both sides see it.
        {"POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\nConnection: content-length, host\r\n\r\n",
         "abcGET /2", "h:80", false, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n" + close + "abc"},
        {"POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "h:80", false,
         "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n" + close + "3\r\nabc\r\n0\r\n\r\n"},
        {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\n", "abc", "h:80", false,
         "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n" + close + "abc"},
        // Refused with 400: bare line feeds, control characters, two Host headers, folded or nameless
        // lines, and framing the origin could read otherwise.
        {"GET / HTTP/1.1\nHost: h\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", "", std::nullopt},
        {std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), "", std::nullopt},
        {"CONNECT h:443 HTTP/1.1\r\nX: \x01\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "", std::nullopt},
        {"GET http://h/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: h\r\n X: folded\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n", "", std::nullopt},
        {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "",
         std::nullopt},
        {"POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "", std::nullopt},
        {"POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "", std::nullopt},
        {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "", std::nullopt},
        {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "", std::nullopt},
        {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n", "", std::nullopt},
        {"POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n", std::nullopt},
    };
    // Each head is parsed together with what the client sent after it, which is needed to cut the
    // forwarded body at its framed end.
    for (const Case& c : cases) {
        auto r = parse_request(c.head, c.leftover);
        if (!c.destination) {
            EXPECT_FALSE(r) << c.head;
            // Skipping the checks below keeps them from dereferencing a refused request.
            continue;
        }
        ASSERT_TRUE(r) << c.head;
        EXPECT_EQ(r->destination.to_string(), *c.destination) << c.head;
        EXPECT_EQ(r->is_connect, c.connect) << c.head;
        EXPECT_EQ(r->initial_data, c.initial_data) << c.head;
    }
}

// The body's end is found the same however the client's bytes are split.
TEST(HttpRequestBody, EndsWhereTheFramingSaysInAnySplit) {
    // body counts the bytes take reports as body, including those consumed before a framing error;
    // failed says whether the framing was rejected.
    struct Case {
        RequestBody framing;
        std::string bytes;
        std::size_t body;  // bytes that belong to the body
        bool failed = false;
    };
    // The sample has a chunk extension, a hex size "E" (14: " in\r\n\r\nchunks." is 3+2+2+7 bytes)
    // and a trailer line, so the whole string is body.
    const std::string chunked =
        "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: v\r\n\r\n";
    // Failing cases count what was taken before the error: "3\r\nabcX" takes "3\r\n" and "abc", 6
    // bytes, before X; "0\r\nX-T: v" is 9 bytes before the bare LF; the sixteenth size digit is
    // refused after 15.
    const Case cases[] = {
        {RequestBody::none(), "GET /2 HTTP/1.1\r\n\r\n", 0},
        {RequestBody::length(5), "helloGET /2", 5},
        {RequestBody::length(5), "hel", 3},
        {RequestBody::chunked(), chunked + "GET /2 HTTP/1.1\r\n\r\n", chunked.size()},
        {RequestBody::chunked(), "0\r\n\r\nrest", 5},
        {RequestBody::chunked(), "3\r\nabc\r\n", 8},                 // more to come
        {RequestBody::chunked(), "3\r\nabcX", 6, true},              // no CRLF after the data
        {RequestBody::chunked(), "3\nabc", 1, true},                 // bare LF after the size
        {RequestBody::chunked(), "\r\n", 0, true},                   // no size at all
        {RequestBody::chunked(), "1000000000000000\r\n", 15, true},  // a size that cannot be honest
        {RequestBody::chunked(), "0\r\nX-T: v\nY\r\n\r\n", 9, true},
    };
    for (const Case& c : cases) {
        // A copy, since take changes the framing's state and the bytewise run needs a fresh one.
        RequestBody whole = c.framing;
        EXPECT_EQ(whole.take(c.bytes), c.body) << c.bytes;
        EXPECT_EQ(whole.failed(), c.failed) << c.bytes;
        // Feeding one byte at a time checks that take keeps its parsing state across calls, never
        // needing a whole size line or CRLF in one piece.
        RequestBody bytewise = c.framing;
        std::size_t taken = 0;
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            taken += bytewise.take(std::string_view(c.bytes).substr(i, 1));
        EXPECT_EQ(taken, c.body) << c.bytes;
        EXPECT_EQ(bytewise.failed(), c.failed) << c.bytes;
        // done() must agree too, so a split never makes the body look finished early or late.
        EXPECT_EQ(bytewise.done(), whole.done()) << c.bytes;
    }
}

}  // namespace
}  // namespace zelp::inbound::http
