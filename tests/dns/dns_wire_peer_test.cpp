// Our messages judged by dnspython (Debian's python3-dnspython), run as a child process.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "dns/dns_message.hpp"

namespace zelp::dns {
namespace {

// Writes each message as its kind, a space and its hex on one line of a file in GoogleTest's
// temporary directory. The file is fed to the Python checker on stdin, and the checker's standard
// output comes back as one element per line, with line feeds removed, in the order the messages
// were given.
std::vector<std::string> dnspython_reads(const std::vector<std::pair<std::string, base::Bytes>>& messages) {
    std::string input = testing::TempDir() + "dns_wire_check_input.txt";
    {
        // The inner scope closes the stream, so every line is flushed to disk before the child
        // process opens the file.
        std::ofstream out(input);
        for (const auto& [kind, bytes] : messages) out << kind << " " << base::to_hex(bytes) << "\n";
    }
    std::string cmd = std::string("/usr/bin/python3 ") + ZELP_TEST_DIR + "/dns_wire_check.py < " + input;
    FILE* p = ::popen(cmd.c_str(), "r");
    // EXPECT_NE records the failure but does not return. With a null pipe, the loop and pclose are
    // skipped and an empty list is returned.
    EXPECT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buf[4096];
    // A line longer than 4095 characters arrives over several fgets calls, and each piece is
    // pushed as its own element.
    while (p && std::fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    if (p) {
        // pclose yields the child's wait status, so a checker that exits nonzero fails the test
        // even when its printed lines match.
        EXPECT_EQ(::pclose(p), 0);
    }
    return lines;
}

TEST(DnsWirePeer, DnspythonParsesOurQueriesAndResponses) {
    auto query_a = encode_query(0x1234, "Www.Example.COM.", kTypeA).value();
    auto query_aaaa = encode_query(0x0001, "a.b", kTypeAaaa).value();
    auto q = parse_question(query_a).value();
    base::IpAddr v4[] = {*base::parse_ip("198.18.0.7"), *base::parse_ip("198.18.0.8")};
    base::IpAddr v6[] = {*base::parse_ip("2001:db8::5")};
    auto q6 = parse_question(query_aaaa).value();
    auto lines = dnspython_reads({
        {"query", query_a},
        {"query", query_aaaa},
        {"response", answer_response(query_a, q, v4, 30)},
        {"response", answer_response(query_aaaa, q6, v6, 300)},
        {"response", empty_response(query_a, q, 3)},
    });
    // The ID 0x1234 is printed in decimal as 4660. The response to an empty query carries rcode 3
    // in the low four bits of its flags (0x8183), the value passed to empty_response.
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "id=4660 flags=0x0100 rcode=0 q=Www.Example.COM. A 1 ns=0 ar=0",
            "id=1 flags=0x0100 rcode=0 q=a.b. AAAA 1 ns=0 ar=0",
            "id=4660 flags=0x8180 rcode=0 q=Www.Example.COM. A 1 an=Www.Example.COM. A ttl=30 198.18.0.7 "
            "an=Www.Example.COM. A ttl=30 198.18.0.8 ns=0 ar=0",
            "id=1 flags=0x8180 rcode=0 q=a.b. AAAA 1 an=a.b. AAAA ttl=300 2001:db8::5 ns=0 ar=0",
            "id=4660 flags=0x8183 rcode=3 q=Www.Example.COM. A 1 ns=0 ar=0",
        }));
}

}  // namespace
}  // namespace zelp::dns
