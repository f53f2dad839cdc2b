/*
 * Turns a reply body or a failed exchange into an Outcome: text for standard output, text for
 * standard error, and the exit status. describe_reply parses the body without exceptions and
 * requires an object with a string "kind". It handles "err", then checks the kind against the
 * command. It prints either the raw body (--json) or readable text: the status summary, or a
 * confirmation line. describe_failure maps each ExchangeFailure to an exit status and a message
 * naming the socket with a leading '@'.
 */
#include "zelpctl/outcome.hpp"

#include <fmt/format.h>

#include "zelpctl/status_summary.hpp"

namespace zelp::zelpctl {

namespace {

// Ping expects "pong", Status expects "status", and every other command expects "ok".
std::string_view expected_kind(Command command) {
    switch (command) {
        case Command::Ping:
            return "pong";
        case Command::Status:
            return "status";
        case Command::On:
        case Command::Off:
        case Command::Quit:
        case Command::ModeProxy:
        case Command::ModeTun:
            break;
    }
    return "ok";
}

// Status never reaches here in describe_reply, since it is summarised instead. Status and ModeTun
// fall back to "ok\n".
std::string confirmation(Command command) {
    switch (command) {
        case Command::Ping:
            return "pong\n";
        case Command::On:
            return "inbound on: new SOCKS5 and HTTP connections are served\n";
        case Command::Off:
            return "inbound off: new SOCKS5 and HTTP connections are closed at once\n";
        case Command::Quit:
            return "zelp-client is quitting\n";
        case Command::ModeProxy:
            return "proxy mode\n";
        case Command::Status:
        case Command::ModeTun:
            break;
    }
    return "ok\n";
}

// At most `limit` bytes of `text`, for messages about replies that make no sense.
std::string excerpt(std::string_view text, std::size_t limit = 200) {
    if (text.size() <= limit) return std::string(text);
    return fmt::format("{}... ({} bytes)", text.substr(0, limit), text.size());
}

// Exit status 5 with nothing on standard output.
Outcome bad_reply(std::string why) {
    return {kExitBadReply, {}, fmt::format("zelpctl: {}\n", why)};
}

}  // namespace

Outcome describe_reply(const Options& options, std::string_view body) {
    // With exceptions off, invalid JSON comes back as a discarded value instead of throwing.
    const Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        return bad_reply(fmt::format("the reply is not a JSON object: {}", excerpt(body)));
    }
    auto kind = doc.find("kind");
    if (kind == doc.end() || !kind->is_string()) return bad_reply("the reply has no \"kind\"");
    const std::string kind_text = kind->get<std::string>();

    Outcome outcome;
    // Set before the "err" check, so with --json an error reply is also echoed on standard output.
    // A mismatched kind goes through bad_reply, which drops this.
    if (options.json) outcome.out = std::string(body) + "\n";
    if (kind_text == "err") {
        auto message = doc.find("message");
        const std::string text =
            message != doc.end() && message->is_string() ? message->get<std::string>() : "(no message)";
        outcome.exit_code = kExitErrReply;
        outcome.err = fmt::format("zelpctl: zelp-client answered with an error: {}\n", text);
        return outcome;
    }
    // "err" was handled above, so an error reply is accepted for any command before the kind must
    // match.
    if (kind_text != expected_kind(options.command)) {
        return bad_reply(fmt::format("unexpected reply \"{}\" where \"{}\" was due", excerpt(kind_text),
                                     expected_kind(options.command)));
    }
    if (!options.json)
        outcome.out = options.command == Command::Status ? format_status(doc) : confirmation(options.command);
    return outcome;
}

Outcome describe_failure(const Options& options, const ExchangeError& error) {
    // Abstract socket names are shown with '@', as the usage text names them.
    const std::string at = "@" + options.socket_name;
    switch (error.failure) {
        case ExchangeFailure::NotRunning:
            return {kExitNotRunning,
                    {},
                    fmt::format("zelpctl: zelp-client is not running: nothing listens on {} in this network "
                                "namespace\n",
                                at)};
        case ExchangeFailure::ClosedWithoutReply:
            return {
                kExitNoReply,
                {},
                fmt::format("zelpctl: {} closed the connection without a reply; the client answers only its "
                            "own user and root\n",
                            at)};
        // A timeout shares exit status 5 with malformed and cut-short replies.
        case ExchangeFailure::TimedOut:
            return {kExitBadReply,
                    {},
                    fmt::format("zelpctl: no reply from {} within {} s\n", at, options.timeout_seconds)};
        case ExchangeFailure::CutShort:
            return bad_reply("the connection ended inside the reply");
        case ExchangeFailure::TooLong:
            return bad_reply(fmt::format("the reply is longer than {} bytes", kMaxReplyLength));
        case ExchangeFailure::NotOurServer:
            return {
                kExitImpostor,
                {},
                fmt::format("zelpctl: {} is served by a process of another user, not by your zelp-client; "
                            "nothing was sent\n",
                            at)};
        // Io falls to the generic message below, which carries the system error's text, with exit
        // status 5.
        case ExchangeFailure::Io:
            break;
    }
    return bad_reply(fmt::format("talking to {}: {}", at, error.error.message()));
}

}  // namespace zelp::zelpctl
