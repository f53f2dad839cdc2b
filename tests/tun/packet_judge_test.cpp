// Scapy as the judge (packet_judge.py, run by /usr/bin/python3 as a child process): packets scapy
// builds, well-formed or not, classify as the rules say; and scapy reads the packets our builders make
// field by field, with each checksum equal to the one it computes itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "describe_action.hpp"
#include "tun/stack/packet_build.hpp"

namespace zelp::tun {
namespace {

// Writes the given packets as hex lines to a file in the test temp directory and runs the judge
// script with the mode as its argument and that file as its standard input. It returns the
// script's output lines without their newlines. With no packets the file is still written, empty.
// A failed start or a nonzero exit records a test failure, but whatever lines were read are still
// returned.
std::vector<std::string> run_judge(const std::string& mode, const std::vector<base::Bytes>& input = {}) {
    std::string input_path = testing::TempDir() + "tun_packet_judge_input.txt";
    {
        // The stream lives in its own scope so it is closed, and the file flushed, before the
        // command below reads it.
        std::ofstream out(input_path);
        for (const auto& packet : input) out << base::to_hex(packet) << "\n";
    }
    // ZELP_TEST_DIR joins the adjacent string literals at compile time, and the shell's redirect
    // hands the input file to the script.
    std::string cmd = "/usr/bin/python3 " ZELP_TEST_DIR "/packet_judge.py " + mode + " < " + input_path;
    FILE* p = ::popen(cmd.c_str(), "r");
    // EXPECT rather than ASSERT because this function returns a value. The read loop and pclose
    // both check p, so a failed popen yields an empty vector.
    EXPECT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buf[8192];
    // fgets takes at most 8191 characters per call, so a longer output line would come back as
    // several entries.
    while (p && std::fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        // Only the one trailing newline is removed, so lines compare exactly with the expected
        // strings.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    if (p) {
        // pclose gives the child's wait status, and 0 means the script exited normally with status
        // 0.
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    return lines;
}

const std::string kTcpTuple = "192.0.2.10:40000>198.51.100.7:443";
// Ends in a space so that each entry appends only its option fields, for example kSyn + "mss=1380
// wscale=8".
const std::string kSyn = "syn " + kTcpTuple + " seq=1000 ";

// Every packet the judge builds, by name, and what it must come to.
const std::map<std::string, std::string>& expected_classifications() {
    // Keys are the packet names the script prints in packets mode, and values are the
    // test::describe text of the classification. The function-local static builds the map once, on
    // first use.
    static const std::map<std::string, std::string> table = {
        {"syn_mss_wscale", kSyn + "mss=1380 wscale=8"},
        {"syn_no_options", kSyn + "mss=1380 wscale=0"},
        {"syn_small_mss", kSyn + "mss=1200 wscale=7"},
        {"syn_eol_before_mss", kSyn + "mss=1380 wscale=0"},
        {"syn_timestamp_sack_first", kSyn + "mss=1300 wscale=2"},
        {"syn_bad_checksums", kSyn + "mss=1000 wscale=0"},
        {"syn_with_rst", kSyn + "mss=1380 wscale=0"},
        {"syn_to_loopback", "syn 127.0.0.1:40000>127.0.0.1:443 seq=1000 mss=1380 wscale=0"},
        {"syn_ip_options", kSyn + "mss=1380 wscale=0"},
        {"syn_dont_fragment", kSyn + "mss=1380 wscale=0"},
        {"synack", "segment " + kTcpTuple + " seq=1000 ack=5 window=8192 flags=0x12 payload="},
        {"ack", "segment " + kTcpTuple + " seq=1001 ack=77 window=512 flags=0x10 payload="},
        {"data", "segment " + kTcpTuple + " seq=1001 ack=77 window=65535 flags=0x18 payload=68656c6c6f"},
        {"data_padded", "segment " + kTcpTuple + " seq=1001 ack=77 window=8192 flags=0x18 payload=6869"},
        {"fin", "segment " + kTcpTuple + " seq=1006 ack=77 window=8192 flags=0x11 payload="},
        {"rst", "rst " + kTcpTuple},
        {"rst_ack", "rst " + kTcpTuple},
        {"packet_cut_short", "drop BadTotalLength"},
        {"tcp_truncated", "drop BadTcpHeader"},
        {"tcp_data_offset_4", "drop BadTcpHeader"},
        {"tcp_data_offset_beyond", "drop BadTcpHeader"},
        {"udp", "udp 192.0.2.10:5000>198.51.100.7:53 payload=7175657279"},
        {"udp_empty", "udp 192.0.2.10:5000>198.51.100.7:53 payload="},
        {"udp_bad_checksum", "udp 192.0.2.10:5000>198.51.100.7:53 payload=616263"},
        {"udp_no_checksum", "udp 192.0.2.10:5000>198.51.100.7:53 payload=616263"},
        {"udp_length_short", "udp 192.0.2.10:5000>198.51.100.7:53 payload=61626364"},
        {"udp_length_beyond", "drop BadUdpHeader"},
        {"udp_length_7", "drop BadUdpHeader"},
        {"udp_truncated", "drop BadUdpHeader"},
        {"udp_to_loopback", "drop UdpToLoopback"},
        {"udp_loopback_truncated", "drop UdpToLoopback"},
        {"udp_mdns_multicast", "drop UdpToMulticast"},
        {"udp_ssdp_multicast", "drop UdpToMulticast"},
        {"udp_multicast_other_port", "drop UdpToMulticast"},
        {"udp_limited_broadcast", "drop UdpToBroadcast"},
        {"udp_subnet_broadcast", "drop UdpToBroadcast"},
        {"udp_other_subnet_broadcast", "udp 192.0.2.10:5000>10.7.1.255:9000 payload=62"},
        {"udp_unicast_5353", "drop UdpToDiscoveryPort"},
        {"udp_unicast_27036", "drop UdpToDiscoveryPort"},
        {"udp_source_port_5353", "udp 192.0.2.10:5353>198.51.100.7:9000 payload=73"},
        {"ip_truncated", "drop TooShortForIpv4"},
        {"ip_header_length_4", "drop BadHeaderLength"},
        {"ip_header_beyond", "drop BadHeaderLength"},
        {"ip_total_length_beyond", "drop BadTotalLength"},
        {"ip_total_length_below_header", "drop BadTotalLength"},
        {"fragment_first", "drop Fragment"},
        {"fragment_last", "drop Fragment"},
        {"icmp", "drop OtherProtocol"},
        {"sctp_protocol", "drop OtherProtocol"},
        {"ipv6_tcp", "drop NotIpv4"},
        {"ipv6_udp", "drop NotIpv4"},
    };
    return table;
}

// In packets mode the script prints one "name hex" line per packet it builds. Each packet is
// decoded, classified and compared with its table entry. Then every entry must have been seen,
// which catches a packet the script no longer builds as well as one built without an expectation.
TEST(ScapyJudge, PacketsScapyBuildsClassifyAsTheRulesSay) {
    auto lines = run_judge("packets");
    // With no output the loop would not run, and only the per-name checks would report the
    // problem.
    ASSERT_FALSE(lines.empty());
    std::map<std::string, bool> seen;
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string name, hexdata;
        in >> name >> hexdata;
        auto bytes = base::from_hex(hexdata);
        // Malformed hex from the script stops the test before the optional is dereferenced.
        ASSERT_TRUE(bytes) << line;
        auto it = expected_classifications().find(name);
        // ASSERT ends the test here, so it->second is never read from end().
        ASSERT_NE(it, expected_classifications().end()) << "no expectation for " << name;
        EXPECT_EQ(test::describe(classify_inbound_packet(*bytes)), it->second) << name << " " << hexdata;
        seen[name] = true;
    }
    // seen[name] inserts false for a name never printed, so the check below reads a defined value.
    for (const auto& [name, expected] : expected_classifications())
        EXPECT_TRUE(seen[name]) << name << " not built";
}

TEST(ScapyJudge, ScapyReadsOurPacketsWithTheirChecksums) {
    const Ipv4Endpoint app{0xC000020A, 40000};  // 192.0.2.10
    const Ipv4Endpoint peer{0xC6336407, 443};   // 198.51.100.7
    const Ipv4Endpoint dns{0xC6336407, 53};
    const Ipv4Endpoint app_udp{0xC000020A, 5000};
    // Covers UDP with an ordinary payload, a payload whose checksum sums to zero, an empty payload
    // and an odd-length payload. Covers TCP with a SYN-ACK carrying both options, a SYN-ACK with
    // only MSS at the largest sequence number, a data segment and a FIN.
    std::vector<base::Bytes> ours = {
        build_udp_packet(dns, app_udp, base::as_bytes("answer")),
        build_udp_packet(dns, app_udp, base::Bytes{0xFF, 0xD7}),  // sums to 0, sent as ffff
        build_udp_packet(dns, app_udp, {}),
        build_udp_packet(peer, app, base::as_bytes("hello")),  // odd length
        build_tcp_packet(peer, app, {0xB401757D, 1001, kTcpSyn | kTcpAck, 1380, 8}, {}),
        build_tcp_packet(peer, app, {0xFFFFFFFF, 1001, kTcpSyn | kTcpAck, 536, {}}, {}),
        build_tcp_packet(peer, app, {100, 1001, kTcpPsh | kTcpAck, {}, {}}, base::as_bytes("hello")),
        build_tcp_packet(peer, app, {105, 1001, kTcpFin | kTcpAck, {}, {}}, {}),
    };
    // Worked examples: the first UDP line has len=34, which is 20 IP + 8 UDP + 6 payload bytes,
    // and a UDP len of 14. The first SYN-ACK has dataofs=7, which is 5 header words plus 8 option
    // bytes (MSS 4, WScale 3, one NOP pad), and its seq 3019994493 is 0xB401757D. The MSS-only
    // SYN-ACK has dataofs=6.
    std::vector<std::string> expected = {
        "IP ihl=5 tos=0 len=34 id=0 flags=DF frag=0 ttl=64 proto=17 198.51.100.7>192.0.2.10 chksum=ok | "
        "UDP 53>5000 len=14 chksum=0xc577 ok | payload=616e73776572",
        "IP ihl=5 tos=0 len=30 id=0 flags=DF frag=0 ttl=64 proto=17 198.51.100.7>192.0.2.10 chksum=ok | "
        "UDP 53>5000 len=10 chksum=0xffff ok | payload=ffd7",
        "IP ihl=5 tos=0 len=28 id=0 flags=DF frag=0 ttl=64 proto=17 198.51.100.7>192.0.2.10 chksum=ok | "
        "UDP 53>5000 len=8 chksum=0xffdb ok | payload=",
        "IP ihl=5 tos=0 len=33 id=0 flags=DF frag=0 ttl=64 proto=17 198.51.100.7>192.0.2.10 chksum=ok | "
        "UDP 443>40000 len=13 chksum=0x31c1 ok | payload=68656c6c6f",
        "IP ihl=5 tos=0 len=48 id=0 flags=DF frag=0 ttl=64 proto=6 198.51.100.7>192.0.2.10 chksum=ok | "
        "TCP 443>40000 seq=3019994493 ack=1001 dataofs=7 flags=SA window=65535 urgptr=0 "
        "options=[('MSS', 1380), ('WScale', 8), ('NOP', None)] chksum=ok | payload=",
        "IP ihl=5 tos=0 len=44 id=0 flags=DF frag=0 ttl=64 proto=6 198.51.100.7>192.0.2.10 chksum=ok | "
        "TCP 443>40000 seq=4294967295 ack=1001 dataofs=6 flags=SA window=65535 urgptr=0 "
        "options=[('MSS', 536)] chksum=ok | payload=",
        "IP ihl=5 tos=0 len=45 id=0 flags=DF frag=0 ttl=64 proto=6 198.51.100.7>192.0.2.10 chksum=ok | "
        "TCP 443>40000 seq=100 ack=1001 dataofs=5 flags=PA window=65535 urgptr=0 options=[] chksum=ok | "
        "payload=68656c6c6f",
        "IP ihl=5 tos=0 len=40 id=0 flags=DF frag=0 ttl=64 proto=6 198.51.100.7>192.0.2.10 chksum=ok | "
        "TCP 443>40000 seq=105 ack=1001 dataofs=5 flags=FA window=65535 urgptr=0 options=[] chksum=ok | "
        "payload=",
    };
    // Comparing whole vectors makes a missing, extra or reordered line fail.
    EXPECT_EQ(run_judge("read", ours), expected);
}

}  // namespace
}  // namespace zelp::tun
