/*
 * Tests format_status, which renders a parsed status reply as aligned text lines, and human_bytes,
 * which renders a byte count in binary units. Status documents are built from small helpers, so
 * each row names only what it varies. Rows also cover members that are missing or of the wrong
 * type, the largest 64-bit counter, and each unit step.
 */
#include "zelpctl/status_summary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "base/transport_counters.hpp"

namespace zelp::zelpctl {
namespace {

// All 29 counters in document order, zero but for `moved`.
Json counters(const std::map<std::string, Json>& moved = {}) {
    Json c = Json::object();
    // Walks base::kCounterNames rather than moved, so the keys follow that list and any name in
    // moved that the list lacks is dropped.
    for (std::string_view name : base::kCounterNames) {
        auto it = moved.find(std::string(name));
        c[std::string(name)] = it == moved.end() ? Json(0) : it->second;
    }
    return c;
}

// Builds one upstream entry with the five members that the summary's upstream line prints, in the
// order id, server, tls mode, warm count, then last error.
Json upstream(std::string id, std::string server, std::uint32_t warm, Json last_error, std::string tls_mode) {
    Json u = Json::object();
    u["id"] = std::move(id);
    u["server"] = std::move(server);
    u["warm_connections"] = warm;
    u["last_error"] = std::move(last_error);
    u["tls_mode"] = std::move(tls_mode);
    return u;
}

// A complete status reply in which each argument fills the member of the same meaning. A null
// active_id or warning exercises the "none" and no-warning output.
Json status(bool active, std::string mode, std::string default_action, Json upstreams, Json active_id,
            Json counter_set, Json warning) {
    Json s = Json::object();
    s["kind"] = "status";
    s["active"] = active;
    s["mode"] = std::move(mode);
    s["default_action"] = std::move(default_action);
    s["upstreams"] = std::move(upstreams);
    s["active_upstream_id"] = std::move(active_id);
    s["transport_counters"] = std::move(counter_set);
    s["gameboost_warning"] = std::move(warning);
    return s;
}

TEST(ZelpctlStatusSummary, Documents) {
    struct Case {
        const char* what;
        Json doc;
        std::string summary;
    };
    // First row: columns pad to the longest entry plus two spaces (main is 4 wide, so b gets 3
    // extra spaces), and zero counters are left out. A byte counter of 1536 gains (1.5 KiB), while
    // 1023 stays bare. Second row: a null last_error reads ok, an all-zero counter set collapses
    // to one line, and a string warning adds a final line.
    const Case cases[] = {
        {"busy proxy: columns aligned, byte counters in units from 1 KiB on, counters in document order",
         status(true, "proxy", "proxy(main)",
                Json::array({upstream("main", "203.0.113.7:443", 4, "rtt 38 ms", "reality"),
                             upstream("b", "backup.example:8443", 0, "circuit breaker open", "standard")}),
                "0123456789abcdef",
                counters({{"reality_handshakes_ok", 12},
                          {"reconnect_attempts", 3},
                          {"data_bytes_sent", 1536},
                          {"data_bytes_received", 1023}}),
                nullptr),
         "mode: proxy\n"
         "inbound: on (new SOCKS5 and HTTP connections are served)\n"
         "default action: proxy(main)\n"
         "active upstream id: 0123456789abcdef\n"
         "upstreams:\n"
         "  main  203.0.113.7:443      reality   warm 4  rtt 38 ms\n"
         "  b     backup.example:8443  standard  warm 0  circuit breaker open\n"
         "counters:\n"
         "  reality_handshakes_ok  12\n"
         "  reconnect_attempts     3\n"
         "  data_bytes_sent        1536 (1.5 KiB)\n"
         "  data_bytes_received    1023\n"},
        {"fresh TUN client switched off: no health figure reads as ok, nothing counted, the GameBoost "
         "warning",
         status(
             false, "tun", "direct", Json::array({upstream("a", "127.0.0.1:8443", 0, nullptr, "standard")}),
             nullptr, counters(),
             "GameBoost UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping."),
         "mode: tun\n"
         "inbound: off (new SOCKS5 and HTTP connections are closed at once)\n"
         "default action: direct\n"
         "active upstream id: none\n"
         "upstreams:\n"
         "  a  127.0.0.1:8443  standard  warm 0  ok\n"
         "counters: all zero\n"
         "warning: GameBoost UDP unavailable. Game traffic is not sent through TCP fallback to avoid high "
         "ping.\n"},
        {"no upstreams", status(true, "proxy", "block", Json::array(), nullptr, counters(), nullptr),
         "mode: proxy\n"
         "inbound: on (new SOCKS5 and HTTP connections are served)\n"
         "default action: block\n"
         "active upstream id: none\n"
         "upstreams: none\n"
         "counters: all zero\n"},
        {"members missing or of the wrong type show as ? and the rest still prints",
         Json::parse(
             R"({"kind":"status","active":"yes","mode":7,"upstreams":[{"id":"a","warm_connections":-1,)"
             R"("last_error":5},{}],"active_upstream_id":false,)"
             R"("transport_counters":{"data_bytes_sent":"many","rekey_events":2},"gameboost_warning":3})"),
         "mode: ?\n"
         "inbound: ?\n"
         "default action: ?\n"
         "active upstream id: ?\n"
         "upstreams:\n"
         "  a  ?  ?  warm ?  ?\n"
         "  ?  ?  ?  warm ?  ?\n"
         "counters:\n"
         "  data_bytes_sent  \"many\"\n"
         "  rekey_events     2\n"},
        {"not even the containers",
         Json::parse(R"({"kind":"status","upstreams":{},"transport_counters":[]})"),
         "mode: ?\ninbound: ?\ndefault action: ?\nactive upstream id: ?\nupstreams: ?\ncounters: ?\n"},
    };
    // Fourth row: wrong-typed or missing members print ?, as do a negative warm count and a
    // missing last_error (unlike null, which reads ok). A false active id also prints ? rather
    // than none. A non-number counter is shown as its JSON text, and a non-string warning adds no
    // line. Fifth row: an object in place of the upstreams array, or an array in place of the
    // counters object, reduces that section to ?.
    for (const Case& c : cases) EXPECT_EQ(format_status(c.doc), c.summary) << c.what;
}

// 18446744073709551615 is 2^64 − 1, which a double cannot hold, so passing through floating point
// would print other digits. Its unit form rounds to 16.0 EiB.
TEST(ZelpctlStatusSummary, LargestCounterKeepsItsExactValue) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const Json doc = Json::parse(R"({"transport_counters":{"data_bytes_received":18446744073709551615}})");
    const std::string summary = format_status(doc);
    EXPECT_NE(summary.find("data_bytes_received  " + std::to_string(max) + " (16.0 EiB)\n"),
              std::string::npos)
        << summary;
}

TEST(ZelpctlHumanBytes, Table) {
    struct Case {
        std::uint64_t bytes;
        std::string text;
    };
    // Below 1024 the count is printed as is, followed by B. From there each unit is 1024 times the
    // last and one decimal is shown; for example, 1536 / 1024 = 1.5 KiB and (3 << 40) / 2 = 1.5
    // TiB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048576, "1.0 MiB"},
        {5ull << 30, "5.0 GiB"},
        {(3ull << 40) / 2, "1.5 TiB"},
        {1ull << 62, "4.0 EiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace zelp::zelpctl
