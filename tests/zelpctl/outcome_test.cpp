/*
 * Tests describe_reply, which turns the options and zelp-client's raw reply body into an Outcome
 * of exit code, standard output and standard error text. The table covers the plain and --json
 * wording of successful replies, error replies, replies of the wrong kind, and bodies that are not
 * one JSON object. A second test ties the plain status output to format_status.
 */
#include "zelpctl/outcome.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zelpctl/status_summary.hpp"

namespace zelp::zelpctl {
namespace {

// Sets a fixed socket name; the other fields keep Options' defaults.
Options options_for(Command command, bool json = false) {
    Options o;
    o.command = command;
    o.json = json;
    o.socket_name = "vantrel-ctl";
    return o;
}

// A minimal well-formed status reply, with no upstreams and empty counters. It serves both as
// input and as the expected --json echo.
const std::string kStatus =
    R"({"kind":"status","active":true,"mode":"proxy","default_action":"direct","upstreams":[],)"
    R"("active_upstream_id":null,"transport_counters":{},"gameboost_warning":null})";
const std::string kTunRefused =
    R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})";

TEST(ZelpctlReply, Table) {
    struct Case {
        Command command;
        bool json;
        std::string body;
        int exit_code;
        std::string out;
        std::string err;
    };
    // In plain mode each success prints a fixed sentence for its command; in --json mode the body
    // is echoed with a newline appended. The ModeProxy row shows that a leading space, a trailing
    // newline and unknown members still count as an ok reply.
    const Case cases[] = {
        {Command::Ping, false, R"({"kind":"pong"})", kExitDone, "pong\n", ""},
        {Command::Ping, true, R"({"kind":"pong"})", kExitDone, "{\"kind\":\"pong\"}\n", ""},
        {Command::On, false, R"({"kind":"ok"})", kExitDone,
         "inbound on: new SOCKS5 and HTTP connections are served\n", ""},
        {Command::Off, false, R"({"kind":"ok"})", kExitDone,
         "inbound off: new SOCKS5 and HTTP connections are closed at once\n", ""},
        {Command::Quit, false, R"({"kind":"ok"})", kExitDone, "zelp-client is quitting\n", ""},
        {Command::Quit, true, R"({"kind":"ok"})", kExitDone, "{\"kind\":\"ok\"}\n", ""},
        {Command::ModeProxy, false, " {\"kind\":\"ok\",\"extra\":1}\n", kExitDone, "proxy mode\n", ""},
        {Command::Status, true, kStatus, kExitDone, kStatus + "\n", ""},
        // The client's refusal: its message on standard error, the raw reply still on standard output for
        // --json.
        {Command::ModeTun, false, kTunRefused, kExitErrReply, "",
         "zelpctl: zelp-client answered with an error: runtime mode switching not supported; restart with "
         "[tun].enabled = true to activate TUN mode\n"},
        {Command::ModeTun, true, kTunRefused, kExitErrReply, kTunRefused + "\n",
         "zelpctl: zelp-client answered with an error: runtime mode switching not supported; restart with "
         "[tun].enabled = true to activate TUN mode\n"},
        {Command::Ping, false, R"({"kind":"err"})", kExitErrReply, "",
         "zelpctl: zelp-client answered with an error: (no message)\n"},
        // Replies that answer something else, or nothing sensible.
        {Command::Ping, false, R"({"kind":"ok"})", kExitBadReply, "",
         "zelpctl: unexpected reply \"ok\" where \"pong\" was due\n"},
        {Command::Status, true, R"({"kind":"pong"})", kExitBadReply, "",
         "zelpctl: unexpected reply \"pong\" where \"status\" was due\n"},
        {Command::Status, false, "", kExitBadReply, "", "zelpctl: the reply is not a JSON object: \n"},
        {Command::Status, false, "{\"kind\":\"status\"", kExitBadReply, "",
         "zelpctl: the reply is not a JSON object: {\"kind\":\"status\"\n"},
        {Command::Ping, false, R"({"kind":"pong"} {})", kExitBadReply, "",
         "zelpctl: the reply is not a JSON object: {\"kind\":\"pong\"} {}\n"},
        {Command::Ping, false, R"(["pong"])", kExitBadReply, "",
         "zelpctl: the reply is not a JSON object: [\"pong\"]\n"},
        {Command::Ping, false, "{\"kind\":\"p\xff\"}", kExitBadReply, "",
         "zelpctl: the reply is not a JSON object: {\"kind\":\"p\xff\"}\n"},
        {Command::Ping, false, R"({})", kExitBadReply, "", "zelpctl: the reply has no \"kind\"\n"},
        {Command::Ping, false, R"({"kind":1})", kExitBadReply, "", "zelpctl: the reply has no \"kind\"\n"},
        {Command::Ping, false, std::string(300, 'x'), kExitBadReply, "",
         "zelpctl: the reply is not a JSON object: " + std::string(200, 'x') + "... (300 bytes)\n"},
    };
    // The last row traces the cut: a 300-byte body appears in the error as its first 200 bytes
    // followed by "... (300 bytes)". Shorter bodies appear whole, including an empty one.
    for (const Case& c : cases) {
        const Outcome outcome = describe_reply(options_for(c.command, c.json), c.body);
        // Error replies exit with kExitErrReply and carry the client's message, or (no message)
        // when there is none. A kind other than the command's, a missing or non-string kind, or a
        // body that is not exactly one JSON object all give kExitBadReply with nothing on standard
        // output.
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.body;
        EXPECT_EQ(outcome.out, c.out) << c.body;
        EXPECT_EQ(outcome.err, c.err) << c.body;
    }
}

// Plain status output is whatever format_status makes of the parsed reply, so the summary's layout
// is tested in status_summary_test rather than here.
TEST(ZelpctlReply, StatusPrintsTheSummary) {
    const Outcome outcome = describe_reply(options_for(Command::Status), kStatus);
    EXPECT_EQ(outcome.exit_code, kExitDone);
    EXPECT_EQ(outcome.out, format_status(Json::parse(kStatus)));
    EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace zelp::zelpctl
