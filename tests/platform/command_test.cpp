// Child processes: arguments reach the program unchanged (no shell), both outputs are captured, and
// the exit status, a signal or a failure to start is told apart.

#include "platform/command.hpp"

#include <gtest/gtest.h>

namespace zelp::platform {
namespace {

TEST(RunCommand, ArgumentsOutputsAndExitStatus) {
    // The argument with shell syntax in it is one argument, printed as is.
    auto out = run_command({"sh", "-c", "printf '%s' \"$1\"; echo err >&2; exit 3", "sh", "a b;$(x)'"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "a b;$(x)'");
    EXPECT_EQ(out->stderr_text, "err\n");
    EXPECT_EQ(out->exit_code, 3);

    auto killed = run_command({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, 128 + 9);

    // More output than a pipe holds does not stall the child.
    auto big = run_command({"head", "-c", "300000", "/dev/zero"});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->stdout_text.size(), 300000u);
}

TEST(RunCommand, AProgramThatCannotStart) {
    auto out = run_command({"zelp-no-such-tool", "x"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(command_text({"ip", "route", "del", "0.0.0.0/1"}), "ip route del 0.0.0.0/1");
}

}  // namespace
}  // namespace zelp::platform
