#include "inbound/http_request.hpp"

#include <gtest/gtest.h>

namespace zelp::inbound::http {
namespace {

TEST(HttpRequest, HeadEnd) {
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"), 27u);
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n"), std::nullopt);
    EXPECT_EQ(head_end("\r\n\r\n"), 4u);
}

TEST(HttpRequest, Authorities) {
    struct Case {
        const char* text;
        std::uint16_t default_port;
        std::optional<std::string> target;  // to_string(); none: invalid
    };
    const Case cases[] = {
        {"host:443", 443, "host:443"},
        {"user:pw@host:8443", 443, "host:8443"},
        {"a@b@host", 80, "host:80"},
        {"  host  ", 80, "host:80"},
        {"host:0", 443, "host:0:443"},          // not a port: the whole text is the name
        {"host:65536", 443, "host:65536:443"},
        {"host:", 443, "host::443"},
        {"host:8a", 443, "host:8a:443"},
        {"1.2.3.4", 80, "1.2.3.4:80"},
        {"1.2.3.4:81", 80, "1.2.3.4:81"},
        {"::1", 443, "[::1]:443"},             // a bare IPv6 address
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
    for (const Case& c : cases) {
        auto a = parse_authority(c.text, c.default_port);
        if (!c.target) {
            EXPECT_FALSE(a) << c.text;
        } else {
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
    const Case cases[] = {
        {"GET http://Example.com:8080/a?b HTTP/1.1\r\nAccept: */*\r\n\r\n", "",
         "Example.com:8080", false, "GET /a?b HTTP/1.1\r\nAccept: */*\r\n\r\n"},
        {"GET http://host HTTP/1.1\r\n\r\n", "", "host:80", false, "GET / HTTP/1.1\r\n\r\n"},
        {"GET HTTP://host#frag HTTP/1.0\r\n\r\n", "", "host:80", false, "GET #frag HTTP/1.0\r\n\r\n"},
        {"GET /index HTTP/1.1\r\nHost: host:81\r\n\r\n", "", "host:81", false,
         "GET /index HTTP/1.1\r\nHost: host:81\r\n\r\n"},
        {"OPTIONS * HTTP/1.1\r\nhOsT:  h  \r\n\r\n", "", "h:80", false, "OPTIONS * HTTP/1.1\r\nhOsT:  h  \r\n\r\n"},
        {"GET /index HTTP/1.1\r\nAccept: */*\r\n\r\n", "", std::nullopt},
        {"CONNECT user@host:443 HTTP/1.1\r\n\r\n", "early", "host:443", true, "early"},
        {"connect host HTTP/1.1\r\n\r\n", "", "host:443", true, ""},
        {"CONNECT host:0 HTTP/1.1\r\n\r\n", "", "host:0:443", true, ""},
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "", "[::1]:443", true, ""},  // 502 is the handler's answer
        {"GET / HTTP/1.1 extra\r\nHost: h\r\n\r\n", "", std::nullopt},
        {"GET / HTTP\r\nHost: h\r\n\r\n", "", std::nullopt},
        {"GET / HTTP/\r\nHost: h\r\n\r\n", "", "h:80", false, "GET / HTTP/\r\nHost: h\r\n\r\n"},
        {"GET ftp://h/ HTTP/1.1\r\n\r\n", "", std::nullopt},
        {"GET /\xFF HTTP/1.1\r\nHost: h\r\n\r\n", "", std::nullopt},
        // A pipelined second request is carried along as bytes of the first.
        {"GET http://h/1 HTTP/1.1\r\n\r\n", "GET /2 HTTP/1.1\r\n\r\n", "h:80", false,
         "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        auto r = parse_request(c.head, c.leftover);
        if (!c.destination) {
            EXPECT_FALSE(r) << c.head;
            continue;
        }
        ASSERT_TRUE(r) << c.head;
        EXPECT_EQ(r->destination.to_string(), *c.destination) << c.head;
        EXPECT_EQ(r->is_connect, c.connect) << c.head;
        EXPECT_EQ(r->initial_data, c.initial_data) << c.head;
    }
}

}  // namespace
}  // namespace zelp::inbound::http
