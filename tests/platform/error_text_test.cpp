// The names and texts of the TUN and route errors, every kind.

#include <gtest/gtest.h>

#include "platform/route_error.hpp"
#include "platform/tun_error.hpp"
#include "support/error_text_cases.hpp"

namespace zelp::platform {
namespace {

using testing_support::ErrorTextCase;
using testing_support::expect_error_texts;

TEST(PlatformErrorText, TunErrorKeepsEveryNameAndText) {
    // The "{}" inside the io message survives into the text, so the message is never used as a
    // format string. The display adds the prefix "tun io: ".
    const ErrorTextCase<TunError> cases[] = {
        {TunError::closed(), "Closed", "tun adapter closed"},
        {TunError::io("Input/output error {} (os error 5)"), "Io",
         "tun io: Input/output error {} (os error 5)"},
    };
    // Io, the kind of the last row, is handed to the helper along with the kind reader.
    expect_error_texts<TunError>(
        cases, [](const TunError& e) { return e.kind(); }, TunError::Kind::Io);
}

TEST(PlatformErrorText, TunOpenErrorKeepsEveryNameAndItsWholeText) {
    using K = TunOpenError::Kind;
    // A TunOpenError is built directly from a kind and a message. Its display is the message
    // alone, with no prefix, and that holds even for Setup's empty message.
    const ErrorTextCase<TunOpenError> cases[] = {
        {{K::InvalidName, "`a b` is not a usable interface name"},
         "InvalidName",
         "`a b` is not a usable interface name"},
        {{K::NoTunSupport, "no TUN driver {}"}, "NoTunSupport", "no TUN driver {}"},
        {{K::NoPermission, "x"}, "NoPermission", "x"},
        {{K::NameTaken, "y"}, "NameTaken", "y"},
        {{K::Busy, "z"}, "Busy", "z"},
        {{K::Setup, ""}, "Setup", ""},
    };
    // Setup, the kind of the last row, goes to the helper.
    expect_error_texts<TunOpenError>(
        cases, [](const TunOpenError& e) { return e.kind(); }, K::Setup);
}

TEST(PlatformErrorText, RouteErrorKeepsEveryNameAndText) {
    // command_failed puts the exit code ahead of the command text, so -1 prints as "exit -1"; io
    // prefixes "io: " to the OS message. A "{}" in the command text is kept as is.
    const ErrorTextCase<RouteError> cases[] = {
        {RouteError::command_failed("ip route add 10.0.0.0/8 via {}", 2), "CommandFailed",
         "command failed (exit 2): ip route add 10.0.0.0/8 via {}"},
        {RouteError::command_failed("ip link", -1), "CommandFailed", "command failed (exit -1): ip link"},
        {RouteError::io("No such file or directory (os error 2)"), "Io",
         "io: No such file or directory (os error 2)"},
    };
    expect_error_texts<RouteError>(
        cases, [](const RouteError& e) { return e.kind(); }, RouteError::Kind::Io);
}

}  // namespace
}  // namespace zelp::platform
