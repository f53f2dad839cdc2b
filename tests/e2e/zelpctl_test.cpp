// zelpctl, the real binary: against the running client (each command's output, exit status and
// effect), and against scripted servers on the control socket for the replies a healthy client
// never gives.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/transport_counters.hpp"
#include "e2e/harness.hpp"

namespace zelp::e2e {
namespace {

// Given both to the peer (as --uuid) and to the client's upstream in SetUp, so the two sides
// agree.
const std::string kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The outcome of one zelpctl run. The exit codes these tests expect are 0 for success, 1 for an
// unknown command, 2 when nothing listens, 3 for a close without a reply, 4 for an error reply, 5
// for a broken, late or oversized reply, and 6 for a name held by another user.
struct CtlRun {
    std::optional<ExitStatus> status;
    std::string out;               // standard output
    std::vector<std::string> err;  // standard error, by line
};

// Runs zelpctl with `args`, behind `prefix` (for example setpriv), with standard output captured.
CtlRun zelpctl(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    // Each run gets its own directory for the captured standard output.
    TempDir dir;
    const auto out_path = dir.path() / "out";
    SpawnOptions opts;
    // The shell points its standard output at the file, then `exec "$@"` replaces itself with
    // prefix, binary and args. The exit status is therefore zelpctl's own. The trailing "sh" fills
    // $0, so $@ begins with the first appended word.
    opts.argv = {"/bin/sh", "-c", "exec \"$@\" >'" + out_path.string() + "'", "sh"};
    opts.argv.insert(opts.argv.end(), prefix.begin(), prefix.end());
    opts.argv.push_back(ZELPCTL_BINARY);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    ChildProcess child(std::move(opts));
    CtlRun run;
    // Waits up to 20 s for the run to finish before the file is read, so the output is complete by
    // then.
    run.status = child.finish(20s);
    run.err = child.lines();
    std::ifstream in(out_path);
    std::stringstream text;
    text << in.rdbuf();
    run.out = text.str();
    return run;
}

// Ends every line with "\n", so no lines give "" and one line gives "line\n". This matches the
// error texts expected below.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

class ZelpctlAgainstClient : public testing::Test {
  protected:
    // The config points upstream "a" at the peer's port and proxies everything to it. The test
    // starts only once the client prints its serving line; on failure the client's lines are
    // printed.
    void SetUp() override {
        dir.write("c.toml", "default_upstream = \"a\"\n[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:" +
                                std::to_string(peer.port()) + "\"\nsni = \"localhost\"\nuuid = \"" + kUuid +
                                "\"\n[routing]\ndefault_action = { kind = \"proxy\", upstream = \"a\" }\n");
        client = start_client({"--config", "c.toml"}, dir.path());
        ASSERT_TRUE(
            client->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, 20s))
            << testing::PrintToString(client->lines());
    }

    // The same address text as in the config, so it can be matched in the status output.
    std::string server() const { return "127.0.0.1:" + std::to_string(peer.port()); }

    // Members are destroyed in reverse order: client first, then dir, then peer.
    ZelpPeer peer{{"--uuid", kUuid}};
    TempDir dir;
    std::unique_ptr<ChildProcess> client;
};

TEST_F(ZelpctlAgainstClient, PingStatusAndModes) {
    CtlRun ping = zelpctl({"ping"});
    EXPECT_EQ(ping.status, exit_code(0));
    EXPECT_EQ(ping.out, "pong\n");
    EXPECT_TRUE(ping.err.empty()) << joined(ping.err);

    CtlRun status = zelpctl({"status"});
    EXPECT_EQ(status.status, exit_code(0)) << joined(status.err);
    EXPECT_TRUE(
        status.out.starts_with("mode: proxy\n"
                               "inbound: on (new SOCKS5 and HTTP connections are served)\n"
                               "default action: proxy(a)\n"
                               "active upstream id: "))
        << status.out;
    // The upstream row: id, address, "standard" and "warm", separated by two spaces.
    EXPECT_NE(status.out.find("upstreams:\n  a  " + server() + "  standard  warm "), std::string::npos)
        << status.out;

    // The raw reply: one line of JSON with the members in their order.
    CtlRun json = zelpctl({"--json", "status"});
    EXPECT_EQ(json.status, exit_code(0)) << joined(json.err);
    // Exactly one newline, and it comes last, so the reply is a single line.
    ASSERT_TRUE(json.out.ends_with("\n"));
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
    // With exceptions off, bad JSON yields a discarded value that fails is_object() below instead
    // of throwing. ordered_json keeps members in the order they were received.
    const auto doc = nlohmann::ordered_json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    std::vector<std::string> members;
    for (const auto& [key, value] : doc.items()) members.push_back(key);
    EXPECT_EQ(members,
              (std::vector<std::string>{"kind", "active", "mode", "default_action", "upstreams",
                                        "active_upstream_id", "transport_counters", "gameboost_warning"}));
    EXPECT_EQ(doc["kind"], "status");
    EXPECT_EQ(doc["active"], true);
    ASSERT_EQ(doc["upstreams"].size(), 1u);
    EXPECT_EQ(doc["upstreams"][0]["id"], "a");
    EXPECT_EQ(doc["upstreams"][0]["server"], server());
    std::vector<std::string> counters;
    for (const auto& [key, value] : doc["transport_counters"].items()) counters.push_back(key);
    // The counter members must be kCounterNames exactly, in the same order.
    EXPECT_EQ(counters, std::vector<std::string>(base::kCounterNames.begin(), base::kCounterNames.end()));

    // The mode is fixed while the client runs: proxy is accepted, TUN refused with the client's words.
    CtlRun proxy = zelpctl({"mode", "proxy"});
    EXPECT_EQ(proxy.status, exit_code(0));
    EXPECT_EQ(proxy.out, "proxy mode\n");
    CtlRun tun = zelpctl({"mode", "tun"});
    // An error reply exits with 4, prints nothing to standard output and passes the client's
    // message on to standard error.
    EXPECT_EQ(tun.status, exit_code(4));
    EXPECT_EQ(tun.out, "");
    EXPECT_EQ(
        joined(tun.err),
        "zelpctl: zelp-client answered with an error: runtime mode switching not supported; restart with "
        "[tun].enabled = true to activate TUN mode\n");

    CtlRun usage = zelpctl({"stats"});
    // An unknown command is a usage error, exit 1. Only the first error line is checked.
    EXPECT_EQ(usage.status, exit_code(1));
    ASSERT_FALSE(usage.err.empty());
    EXPECT_EQ(usage.err[0], "zelpctl: unknown command stats");
}

TEST_F(ZelpctlAgainstClient, OffClosesNewInboundConnectionsUntilOn) {
    // Before `off`, a SOCKS5 greeting gets the reply 05 00 (version 5, no authentication).
    ASSERT_EQ(socks5_greeting_reply(1080), std::string("\x05\x00", 2));

    CtlRun off = zelpctl({"off"});
    EXPECT_EQ(off.status, exit_code(0)) << joined(off.err);
    EXPECT_EQ(off.out, "inbound off: new SOCKS5 and HTTP connections are closed at once\n");
    EXPECT_EQ(socks5_greeting_reply(1080), "");  // closed without a byte
    CtlRun status = zelpctl({"status"});
    EXPECT_NE(status.out.find("inbound: off (new SOCKS5 and HTTP connections are closed at once)\n"),
              std::string::npos)
        << status.out;

    // With --json, the client's raw reply is printed as is.
    CtlRun on = zelpctl({"--json", "on"});
    EXPECT_EQ(on.status, exit_code(0)) << joined(on.err);
    EXPECT_EQ(on.out, "{\"kind\":\"ok\"}\n");
    EXPECT_EQ(socks5_greeting_reply(1080), std::string("\x05\x00", 2));
}

TEST_F(ZelpctlAgainstClient, QuitEndsTheClientAndThenNothingListens) {
    CtlRun quit = zelpctl({"quit"});
    EXPECT_EQ(quit.status, exit_code(0)) << joined(quit.err);
    EXPECT_EQ(quit.out, "zelp-client is quitting\n");
    // The client itself must exit with 0 within 10 s.
    EXPECT_EQ(client->wait_exit(10s), exit_code(0));

    CtlRun ping = zelpctl({"ping"});
    // Once the client is gone, the connect fails and zelpctl exits with 2, naming the default
    // abstract socket.
    EXPECT_EQ(ping.status, exit_code(2));
    EXPECT_EQ(ping.out, "");
    EXPECT_EQ(
        joined(ping.err),
        "zelpctl: zelp-client is not running: nothing listens on @vantrel-ctl in this network namespace\n");
}

TEST_F(ZelpctlAgainstClient, AnotherUserIsClosedWithoutAReply) {
    // Prefix that runs the command as uid and gid 65534 with no supplementary groups.
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    SpawnOptions probe;
    probe.argv = nobody;
    probe.argv.push_back("/bin/true");
    ChildProcess can_switch(std::move(probe));
    // The test is skipped when setpriv cannot switch users in this environment.
    if (can_switch.finish(10s) != exit_code(0)) GTEST_SKIP() << "cannot run as uid 65534 here";

    CtlRun refused = zelpctl({"ping"}, nobody);
    EXPECT_EQ(refused.status, exit_code(3));
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(
        joined(refused.err),
        "zelpctl: @vantrel-ctl closed the connection without a reply; the client answers only its own user "
        "and root\n");
    EXPECT_EQ(zelpctl({"ping"}).status, exit_code(0));  // and its own user still gets answers
}

// A stand-in for the client on an abstract name of the test's own: accepts one connection and does
// what `behave` says with it.
class ScriptedServer {
  public:
    // Binds an abstract name: sun_path[0] stays zero from the `{}` initialiser and the name is
    // copied after it. The length counts only the bytes used, so no trailing zero bytes become
    // part of the name.
    ScriptedServer(const std::string& name, std::function<void(int)> behave) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        // For "zelpctl-test" (12 bytes), this is the sun_path offset + 1 + 12.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
            ::listen(listen_fd_, 4) != 0) {
            throw std::runtime_error(std::string("scripted server: ") + std::strerror(errno));
        }
        // Accepts at most one connection. If none arrives within 20 000 ms, the thread returns
        // without calling `behave`.
        thread_ = std::thread([this, behave = std::move(behave)] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return;
            // SOCK_CLOEXEC keeps the accepted descriptor out of the zelpctl child, which may be
            // spawned while this thread runs.
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Closing after `behave` gives zelpctl end-of-file. The "closed" cases depend on this.
            behave(fd);
            ::close(fd);
        });
    }
    // Joins before closing, because the thread still polls and accepts on listen_fd_. Without a
    // connection, the join can take up to the 20 s poll.
    ~ScriptedServer() {
        thread_.join();
        ::close(listen_fd_);
    }

  private:
    int listen_fd_ = -1;
    std::thread thread_;
};

// Reads the request frame so the reply does not race it.
void read_request(int fd) {
    std::array<unsigned char, 4> prefix{};
    // The length is four bytes, little-endian. If fewer than 4 arrive, the body is not read.
    if (::recv(fd, prefix.data(), 4, MSG_WAITALL) != 4) return;
    // The top byte is widened to uint32 before the shift by 24, since shifting an int-promoted
    // 0xff by 24 would overflow int. Example: 0f 00 00 00 → a 15-byte body.
    std::string body(
        prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::uint32_t>(prefix[3]) << 24, '\0');
    (void)::recv(fd, body.data(), body.size(), MSG_WAITALL);
}

// The write result is discarded; `(void)!` quiets the unused-result warning.
void send_bytes(int fd, std::string_view bytes) {
    (void)!::write(fd, bytes.data(), bytes.size());
}

// Prefixes the body's length, low byte first. Example: {"kind":"pong"} is 15 bytes → 0f 00 00 00,
// then the body.
std::string frame(std::string_view body) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((body.size() >> shift) & 0xff));
    return out.append(body);
}

// Waits until zelpctl hangs up (it gave up waiting).
void wait_for_hangup(int fd) {
    // Reads and drops bytes until end-of-file, an error, or 20 s of silence. The connection stays
    // open, so zelpctl must hit its own timeout.
    pollfd p{fd, POLLIN, 0};
    char b;
    while (::poll(&p, 1, 20000) == 1 && ::read(fd, &b, 1) > 0) {
    }
}

TEST(ZelpctlScripted, RepliesAHealthyClientNeverGives) {
    struct Case {
        const char* what;
        std::function<void(int)> behave;  // nullptr: nothing listens
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    // The server plays each case once, on the name zelpctl-test.
    const Case cases[] = {
        {"nothing listens on that name",
         nullptr,
         {"ping"},
         2,
         "zelpctl: zelp-client is not running: nothing listens on @zelpctl-test in this network namespace\n"},
        {"closed before reading",
         [](int) {},
         {"status"},
         3,
         "zelpctl: @zelpctl-test closed the connection without a reply; the client answers only its own user "
         "and "
         "root\n"},
        {"closed after reading",
         read_request,
         {"on"},
         3,
         "zelpctl: @zelpctl-test closed the connection without a reply; the client answers only its own user "
         "and "
         "root\n"},
        {"silent",
         [](int fd) {
             read_request(fd);
             // Holding the connection open without replying makes `--timeout 1` expire, which
             // gives exit 5.
             wait_for_hangup(fd);
         },
         {"--timeout", "1", "ping"},
         5,
         "zelpctl: no reply from @zelpctl-test within 1 s\n"},
        {"length cut short",
         [](int fd) {
             read_request(fd);
             // Two of the four length bytes, then a close.
             send_bytes(fd, std::string("\x05\x00", 2));
         },
         {"ping"},
         5,
         "zelpctl: the connection ended inside the reply\n"},
        {"body cut short",
         [](int fd) {
             read_request(fd);
             // The 4-byte length plus the first 5 of the 15 body bytes.
             send_bytes(fd, frame("{\"kind\":\"pong\"}").substr(0, 9));
         },
         {"ping"},
         5,
         "zelpctl: the connection ended inside the reply\n"},
        {"length beyond the limit",
         [](int fd) {
             read_request(fd);
             // A length of 4294967295 is over the 16777216 limit, so it is refused from the prefix
             // alone.
             send_bytes(fd, "\xff\xff\xff\xff");
         },
         {"status"},
         5,
         "zelpctl: the reply is longer than 16777216 bytes\n"},
        {"not JSON",
         [](int fd) {
             read_request(fd);
             // A well-formed frame whose body is not JSON. zelpctl quotes the body in its message.
             send_bytes(fd, frame("pong"));
         },
         {"ping"},
         5,
         "zelpctl: the reply is not a JSON object: pong\n"},
        {"an error reply",
         [](int fd) {
             read_request(fd);
             send_bytes(fd, frame(R"({"kind":"err","message":"busy"})"));
         },
         {"off"},
         4,
         "zelpctl: zelp-client answered with an error: busy\n"},
    };
    for (const Case& c : cases) {
        // --socket makes zelpctl use the test's name, which its messages show as @zelpctl-test.
        std::vector<std::string> args = {"--socket", "zelpctl-test"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CtlRun run;
        {
            // The server lives in this inner scope, so its destructor joins the thread before the
            // expectations run. With no `behave`, nothing is bound to the name.
            std::optional<ScriptedServer> server;
            if (c.behave) server.emplace("zelpctl-test", c.behave);
            run = zelpctl(args);
        }
        EXPECT_EQ(run.status, exit_code(c.exit)) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(joined(run.err), c.err) << c.what;
    }
}

// Anyone in the namespace may take the name first; zelpctl sends nothing to another user's process.
TEST(ZelpctlScripted, ANameServedByAnotherUserGetsNothing) {
    // The script binds the abstract name as uid 65534 and writes "ready" once listening. It then
    // accepts and reports the length of its first receive, waiting at most 5 s. "got 0" means the
    // peer closed without sending; an error reports 1.
    SpawnOptions o;
    o.argv = {"/usr/bin/setpriv",
              "--reuid=65534",
              "--regid=65534",
              "--clear-groups",
              "/usr/bin/python3",
              "-c",
              "import socket,sys\n"
              "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\ns.bind('\\0zelpctl-squat')\ns.listen(1)\n"
              "sys.stderr.write('ready\\n');sys.stderr.flush()\n"
              "c,_=s.accept()\nc.settimeout(5)\n"
              "try:\n d=c.recv(100)\nexcept OSError:\n d=b'?'\n"
              "sys.stderr.write('got %d\\n'%len(d));sys.stderr.flush()\n"};
    ChildProcess squatter(std::move(o));
    // Waits so that the name is bound before zelpctl connects.
    ASSERT_TRUE(squatter.wait_for_line("ready", 10s));
    CtlRun run = zelpctl({"--socket", "zelpctl-squat", "off"});
    EXPECT_EQ(run.status, exit_code(6));
    EXPECT_EQ(joined(run.err),
              "zelpctl: @zelpctl-squat is served by a process of another user, not by your zelp-client; "
              "nothing was "
              "sent\n");
    // "got 0" shows that zelpctl closed the connection without sending its request.
    EXPECT_TRUE(squatter.wait_for_line("got 0", 10s)) << testing::PrintToString(squatter.lines());
}

}  // namespace
}  // namespace zelp::e2e
