/*
 * Table tests for zelpctl's argument parser. Accepted command lines are checked field by field
 * against the parsed Options, refused ones against the exact error text, and --help/-h are checked
 * on their own. Each failure message prints the argument list, so a broken row can be found in its
 * table.
 */
#include "zelpctl/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelp::zelpctl {
namespace {

// One call point for every table: each row's brace list becomes the vector that is handed on
// unchanged.
tl::expected<Options, std::string> parse(const std::vector<std::string_view>& args) {
    return parse_arguments(args);
}

// Rows without --socket or --timeout show the defaults, vantrel-ctl and 5. Options may sit before,
// after or between a command and its mode word, in both --name value and --name=value form. A
// repeated option keeps its last value.
TEST(ZelpctlArguments, Accepted) {
    struct Case {
        std::vector<std::string_view> args;
        Command command;
        bool json;
        std::string socket;
        int timeout;
    };
    const Case cases[] = {
        {{"ping"}, Command::Ping, false, "vantrel-ctl", 5},
        {{"--json", "status"}, Command::Status, true, "vantrel-ctl", 5},
        {{"status", "--json"}, Command::Status, true, "vantrel-ctl", 5},  // options after the command too
        {{"--socket", "t-1", "on"}, Command::On, false, "t-1", 5},
        {{"off", "--socket=t-2"}, Command::Off, false, "t-2", 5},
        {{"--timeout", "1", "quit"}, Command::Quit, false, "vantrel-ctl", 1},
        {{"--timeout=3600", "--json", "mode", "tun"}, Command::ModeTun, true, "vantrel-ctl", 3600},
        {{"mode", "--socket", "x", "proxy"}, Command::ModeProxy, false, "x", 5},
        {{"--socket", "a", "--socket", "b", "ping"}, Command::Ping, false, "b", 5},  // the last one counts
    };
    for (const Case& c : cases) {
        auto options = parse(c.args);
        // ASSERT ends the test at the first refused row, since the field checks below need a value
        // rather than an error.
        ASSERT_TRUE(options) << testing::PrintToString(c.args) << ": " << options.error();
        EXPECT_EQ(options->command, c.command) << testing::PrintToString(c.args);
        EXPECT_EQ(options->json, c.json) << testing::PrintToString(c.args);
        EXPECT_EQ(options->socket_name, c.socket) << testing::PrintToString(c.args);
        EXPECT_EQ(options->timeout_seconds, c.timeout) << testing::PrintToString(c.args);
        // No accepted row asks for help, so help must stay false in each of them.
        EXPECT_FALSE(options->help);
    }
}

// Errors are compared as whole strings. The row --timeout ping shows that --timeout takes the next
// word as its value even when it is a command name, so the range error wins over a missing
// command. --socket=, an empty separate value and a trailing --socket are all refused as a missing
// name.
TEST(ZelpctlArguments, Refused) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view reason;
    };
    const Case cases[] = {
        {{}, "no command given"},
        {{"--json"}, "no command given"},
        {{"pong"}, "unknown command pong"},
        {{"PING"}, "unknown command PING"},
        {{"ping", "now"}, "unexpected argument now"},
        {{"on", "off"}, "unexpected argument off"},
        {{"mode", "tun", "now"}, "unexpected argument now"},
        {{"mode"}, "mode takes proxy or tun"},
        {{"mode", "fast"}, "mode takes proxy or tun"},
        {{"ping", "--socket"}, "--socket needs a name"},
        {{"--socket=", "ping"}, "--socket needs a name"},
        {{"--socket", "", "ping"}, "--socket needs a name"},
        {{"--timeout", "0", "ping"}, "--timeout needs whole seconds from 1 to 3600"},
        {{"--timeout", "3601", "ping"}, "--timeout needs whole seconds from 1 to 3600"},
        {{"--timeout", "5s", "ping"}, "--timeout needs whole seconds from 1 to 3600"},
        {{"--timeout", "-1", "ping"}, "--timeout needs whole seconds from 1 to 3600"},
        {{"--timeout", "ping"}, "--timeout needs whole seconds from 1 to 3600"},
        {{"--verbose", "ping"}, "unknown option --verbose"},
        {{"--jsonx", "ping"}, "unknown option --jsonx"},
        {{"--sockets", "x", "ping"}, "unknown option --sockets"},
    };
    for (const Case& c : cases) {
        auto options = parse(c.args);
        ASSERT_FALSE(options) << testing::PrintToString(c.args);
        EXPECT_EQ(options.error(), c.reason) << testing::PrintToString(c.args);
    }
}

// Help succeeds with no command at all and also after a valid command; only the help flag is
// checked here, not the command.
TEST(ZelpctlArguments, HelpNeedsNoCommand) {
    for (std::vector<std::string_view> args :
         {std::vector<std::string_view>{"--help"}, {"-h"}, {"status", "-h"}}) {
        auto options = parse(args);
        ASSERT_TRUE(options) << testing::PrintToString(args);
        EXPECT_TRUE(options->help);
    }
}

}  // namespace
}  // namespace zelp::zelpctl
