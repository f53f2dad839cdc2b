// The control endpoint of the real client, judged by a client written apart from it (Python): every
// request and response byte for byte, the status document's members and types, the inbound obeying the
// switch, malformed frames, other users' processes, and quit.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "e2e/harness.hpp"

namespace zelp::e2e {
namespace {

const std::string kUuid = "0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0";  // digest d46f8c48b5ea9985, as written

// The judge, copied where any user may read it: the checkout may sit in a directory only its owner
// can enter.
std::string judge_script() {
    struct Copy {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("zelp-control-judge-" + std::to_string(::getpid()) + ".py");
        Copy() {
            std::filesystem::copy_file(source_dir() / "tests/e2e/control_judge.py", path,
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(path, std::filesystem::perms(0644));
        }
        ~Copy() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    };
    static const Copy copy;
    return copy.path.string();
}

// The judge as root (the test's own user), or as another user through setpriv.
std::string judge(const std::string& args, std::optional<int> uid = std::nullopt) {
    std::string prefix;
    if (uid)
        prefix = "setpriv --reuid=" + std::to_string(*uid) + " --regid=" + std::to_string(*uid) +
                 " --clear-groups ";
    ShellResult r =
        run_shell(prefix + "/usr/bin/python3 " + judge_script() + " vantrel-ctl " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

class ControlEndpoint : public testing::Test {
  protected:
    // The client, as `uid` when given (its files made readable to it).
    void start(std::optional<int> uid = std::nullopt) {
        mixed_port = free_loopback_port();
        dir.write("c.toml", "mixed_listen = \"127.0.0.1:" + std::to_string(mixed_port) +
                                "\"\npool_min_size = 2\n[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:" +
                                std::to_string(peer.port()) + "\"\nsni = \"localhost\"\nuuid = \"" + kUuid +
                                "\"\n");
        SpawnOptions o;
        if (uid) {
            std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
            std::filesystem::permissions(dir.path() / "c.toml", std::filesystem::perms(0644));
            o.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*uid),
                      "--regid=" + std::to_string(*uid), "--clear-groups"};
        }
        o.argv.push_back(client_binary().string());
        o.argv.insert(o.argv.end(), {"--config", "c.toml"});
        o.cwd = dir.path();
        client = std::make_unique<ChildProcess>(std::move(o));
        ASSERT_TRUE(
            client->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, 20s))
            << testing::PrintToString(client->lines());
    }

    ZelpPeer peer{{"--uuid", kUuid}};
    TempDir dir;
    std::uint16_t mixed_port = 0;
    std::unique_ptr<ChildProcess> client;
};

TEST_F(ControlEndpoint, RequestsAndResponsesByteForByte) {
    start();
    EXPECT_EQ(judge(R"(json '{"kind":"ping"}')"), R"({"kind":"pong"})");
    EXPECT_EQ(judge(R"(json '{"kind":"set_mode","mode":"proxy"}')"), R"({"kind":"ok"})");
    EXPECT_EQ(
        judge(R"(json '{"kind":"set_mode","mode":"tun"}')"),
        R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})");

    // Every member in order with its type, the pool as warmed, the credential digest. Warm-up connects
    // feed no connect estimate, so there is no last error yet.
    std::string expected =
        "kind:str\nactive:bool\nmode:str\ndefault_action:str\nupstreams:list\nactive_upstream_id:str\n"
        "transport_counters:dict\ngameboost_warning:null\n"
        "upstreams[0].id:str\nupstreams[0].server:str\nupstreams[0].warm_connections:int\n"
        "upstreams[0].last_error:null\nupstreams[0].tls_mode:str\n";
    for (const char* name : {"reality_handshakes_ok",
                             "reality_handshakes_failed",
                             "reality_replays_rejected",
                             "pq_handshakes_ok",
                             "pq_handshakes_failed",
                             "ech_handshakes_ok",
                             "ech_fallbacks_to_reality",
                             "fastpath_triggered",
                             "fastpath_skipped_non_tls",
                             "shaping_reprofiles",
                             "quic_handshakes_ok",
                             "quic_handshakes_failed",
                             "rekey_events",
                             "cover_traffic_bytes",
                             "key_rotations",
                             "pmtu_blackholes_detected",
                             "pmtu_mss_clamp_applied",
                             "reconnect_attempts",
                             "reconnect_success",
                             "reconnect_failed",
                             "resume_attempts",
                             "resume_success",
                             "resume_failed",
                             "tun_udp_flows_opened",
                             "tun_udp_replies_sent",
                             "tun_udp_replies_dropped",
                             "tun_udp_ingress_dropped",
                             "data_bytes_sent",
                             "data_bytes_received"}) {
        expected += "transport_counters." + std::string(name) + ":int\n";
    }
    expected += "warm a 2\nactive_upstream_id d46f8c48b5ea9985";
    EXPECT_EQ(judge("shape"), expected);

    std::string status = judge(R"(json '{"kind":"status"}')");
    EXPECT_TRUE(status.starts_with(
        R"j({"kind":"status","active":true,"mode":"proxy","default_action":"proxy(a)","upstreams":[{"id":"a","server":"127.0.0.1:)j"))
        << status;
    EXPECT_NE(status.find(R"("reconnect_attempts":2,"reconnect_success":2,"reconnect_failed":0,)"),
              std::string::npos)
        << status;
    EXPECT_TRUE(
        status.ends_with(R"(,"data_bytes_sent":0,"data_bytes_received":0},"gameboost_warning":null})"))
        << status;
}

TEST_F(ControlEndpoint, TheInboundObeysTheSwitch) {
    start();
    EXPECT_EQ(socks5_greeting_reply(mixed_port), std::string("\x05\x00", 2));
    EXPECT_EQ(judge(R"(json '{"kind":"set_active","active":false}')"), R"({"kind":"ok"})");
    EXPECT_EQ(socks5_greeting_reply(mixed_port), "");  // closed without a reply
    EXPECT_TRUE(judge(R"(json '{"kind":"status"}')").starts_with(R"({"kind":"status","active":false,)"));
    EXPECT_EQ(judge(R"(json '{"kind":"set_active","active":"true"}')"), "");  // a string is no boolean
    EXPECT_EQ(socks5_greeting_reply(mixed_port), "");
    EXPECT_EQ(judge(R"(json '{"kind":"set_active","active":true}')"), R"({"kind":"ok"})");
    EXPECT_EQ(socks5_greeting_reply(mixed_port), std::string("\x05\x00", 2));
}

TEST_F(ControlEndpoint, MalformedFramesAreClosedWithoutAReply) {
    start();
    struct Case {
        const char* what;
        std::string args;
    };
    const Case cases[] = {
        {"length 0", "raw 00000000"},
        {"length 1,048,577", "raw 01001000"},
        {"fewer bytes than the length says", "raw 0a0000007b7d end"},
        {"invalid UTF-8", "raw 0f0000007b226b696e64223a2270ff6e67227d"},
        {"not an object", R"(json '[1]')"},
        {"an unknown kind", R"(json '{"kind":"restart"}')"},
        {"a missing member", R"(json '{"kind":"set_mode"}')"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge(c.args), "") << c.what;
        EXPECT_EQ(judge(R"(json '{"kind":"ping"}')"), R"({"kind":"pong"})") << "after " << c.what;
    }
    // Exactly 1 MiB is read whole: the request, then white space to the limit.
    EXPECT_EQ(judge(R"(json '{"kind":"ping"}' 1048576)"), R"({"kind":"pong"})");
}

TEST_F(ControlEndpoint, OnlyItsOwnUserAndRootAreAnswered) {
    start(65534);  // the client runs as an ordinary user
    EXPECT_EQ(judge(R"(json '{"kind":"ping"}')", 65534), R"({"kind":"pong"})");
    EXPECT_EQ(judge(R"(json '{"kind":"ping"}')"), R"({"kind":"pong"})");  // root
    EXPECT_EQ(judge(R"(json '{"kind":"ping"}')", 65533), "");
    EXPECT_EQ(judge(R"(json '{"kind":"set_active","active":false}')", 65533), "");
    EXPECT_EQ(socks5_greeting_reply(mixed_port),
              std::string("\x05\x00", 2));  // the refused request changed nothing
}

TEST_F(ControlEndpoint, QuitAnswersThenEndsTheProcessWithStatusZero) {
    start();
    const auto asked = Clock::now();
    EXPECT_EQ(judge(R"(json '{"kind":"quit"}')"), R"({"kind":"ok"})");
    auto status = client->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0, 0}));
    EXPECT_GE(Clock::now() - asked, 150ms);  // not before its delay; no upper bound on a shared machine
}

}  // namespace
}  // namespace zelp::e2e
