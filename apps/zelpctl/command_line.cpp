/*
 * Parses zelpctl's arguments into Options and maps the chosen command to the compact JSON request
 * it sends. parse_arguments walks the arguments once: flags set fields, "--socket" and "--timeout"
 * take their value through option_value, and any other argument not starting with '-' is kept as a
 * word. After the walk, help returns before any command check. Otherwise one or two words become a
 * Command through command_named. request_body then gives a fixed body for each Command.
 */
#include "zelpctl/command_line.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

#include "platform/control_listener.hpp"

namespace zelp::zelpctl {

namespace {

// Upper bound for --timeout, one hour in seconds.
constexpr int kMaxTimeoutSeconds = 3600;

// "mode" needs exactly "proxy" or "tun". Every other command takes no argument, so a second word
// makes it unknown.
std::optional<Command> command_named(std::string_view word, std::optional<std::string_view> argument) {
    if (word == "mode") {
        // Comparing an empty optional with a string is false, so a bare "mode" falls through to
        // nullopt.
        if (argument == "proxy") return Command::ModeProxy;
        if (argument == "tun") return Command::ModeTun;
        return std::nullopt;
    }
    if (argument) return std::nullopt;
    if (word == "ping") return Command::Ping;
    if (word == "status") return Command::Status;
    if (word == "on") return Command::On;
    if (word == "off") return Command::Off;
    if (word == "quit") return Command::Quit;
    return std::nullopt;
}

// The whole text must be digits: "30" gives 30, while "30s" stops early and "+5" is rejected by
// from_chars. "-5", "0" and "3601" parse but fall outside 1..3600. Empty text fails to parse.
std::optional<int> parse_seconds(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxTimeoutSeconds) {
        return std::nullopt;
    }
    return value;
}

// "--name=value" or "--name value": the value, moving `i` past it; nothing when it is missing.
std::optional<std::string_view> option_value(std::span<const std::string_view> args, std::size_t& i,
                                             std::string_view name) {
    const std::string_view arg = args[i];
    // "--timeout=10": `name` is 9 characters, arg[9] is '=', so "10" is returned. "--timeout="
    // returns an empty value, which the caller rejects.
    if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
    if (i + 1 >= args.size()) return std::nullopt;
    // The next argument is taken whatever it looks like, so "--socket --json" uses "--json" as the
    // name.
    return args[++i];
}

// Needs an exact match or '=' right after the name, so "--timeouts" is not this option and ends up
// as an unknown option.
bool is_option(std::string_view arg, std::string_view name) {
    return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

}  // namespace

// The socket name and default timeout are formatted into the text, so it stays in step with the
// constants.
std::string usage() {
    return fmt::format(
        "usage: zelpctl [--json] [--socket NAME] [--timeout SECONDS] COMMAND\n"
        "\n"
        "Talks to the running zelp-client of this user through its control socket.\n"
        "\n"
        "commands:\n"
        "  ping         check that the client answers\n"
        "  status       mode, inbound switch, default action, upstreams and counters\n"
        "  on           serve new SOCKS5 and HTTP proxy connections\n"
        "  off          close new SOCKS5 and HTTP proxy connections at once (open ones and TUN traffic go "
        "on)\n"
        "  quit         end the client (it exits with status 0)\n"
        "  mode proxy   ask for proxy mode (accepted; the mode is fixed while the client runs)\n"
        "  mode tun     ask for TUN mode (refused; restart with [tun].enabled = true)\n"
        "\n"
        "options:\n"
        "  --json             print the reply as the client sent it, one JSON line\n"
        "  --socket NAME      the abstract socket name (default {})\n"
        "  --timeout SECONDS  how long to wait for the connection and the reply (default {})\n"
        "  -h, --help         this text\n"
        "\n"
        "exit status:\n"
        "  0  done\n"
        "  1  usage error\n"
        "  2  the client is not running (nothing listens on the socket)\n"
        "  3  the client closed the connection without a reply (it answers only its own user and root)\n"
        "  4  the client answered with an error\n"
        "  5  no usable reply: timed out, cut short or malformed\n"
        "  6  the socket is served by another user's process (nothing was sent to it)\n",
        platform::kControlSocketName, kDefaultTimeoutSeconds);
}

// Errors met inside the loop return at once, even when --help came earlier.
tl::expected<Options, std::string> parse_arguments(std::span<const std::string_view> args) {
    Options options;
    // Set before the loop so a --socket overrides it; with repeated options the last one wins.
    options.socket_name = std::string(platform::kControlSocketName);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (is_option(arg, "--socket")) {
            auto name = option_value(args, i, "--socket");
            if (!name || name->empty()) return tl::unexpected(std::string("--socket needs a name"));
            options.socket_name = std::string(*name);
        } else if (is_option(arg, "--timeout")) {
            auto text = option_value(args, i, "--timeout");
            auto seconds = text ? parse_seconds(*text) : std::nullopt;
            if (!seconds) {
                return tl::unexpected(
                    fmt::format("--timeout needs whole seconds from 1 to {}", kMaxTimeoutSeconds));
            }
            options.timeout_seconds = *seconds;
        } else if (arg.starts_with("-") && arg != "-") {
            return tl::unexpected(fmt::format("unknown option {}", arg));
        } else {
            words.push_back(arg);
        }
    }
    // Help skips the command checks, so "--help bogus" still prints the usage.
    if (options.help) return options;
    if (words.empty()) return tl::unexpected(std::string("no command given"));
    // Three or more words: the message names the third.
    if (words.size() > 2) return tl::unexpected(fmt::format("unexpected argument {}", words[2]));
    const auto argument = words.size() == 2 ? std::optional(words[1]) : std::nullopt;
    const auto command = command_named(words[0], argument);
    if (!command) {
        // Messages are chosen from the most specific cause: a bad mode argument, then a stray
        // argument, then an unknown word.
        if (words[0] == "mode") return tl::unexpected(std::string("mode takes proxy or tun"));
        if (argument) return tl::unexpected(fmt::format("unexpected argument {}", *argument));
        return tl::unexpected(fmt::format("unknown command {}", words[0]));
    }
    options.command = *command;
    return options;
}

// The switch covers every enumerator, so the final return is reached only for a value outside
// them.
std::string request_body(Command command) {
    switch (command) {
        case Command::Ping:
            return R"({"kind":"ping"})";
        case Command::Status:
            return R"({"kind":"status"})";
        case Command::On:
            return R"({"kind":"set_active","active":true})";
        case Command::Off:
            return R"({"kind":"set_active","active":false})";
        case Command::Quit:
            return R"({"kind":"quit"})";
        case Command::ModeProxy:
            return R"({"kind":"set_mode","mode":"proxy"})";
        case Command::ModeTun:
            return R"({"kind":"set_mode","mode":"tun"})";
    }
    return {};
}

}  // namespace zelp::zelpctl
