// The harness itself: isolation, line reading with deadlines, signals, exit statuses.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelp::e2e {
namespace {

TEST(Harness, NothingLeavesTheNamespace) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, documentation range
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    ::close(s);
}

TEST(Harness, LinesDeadlinesSignalsAndStatus) {
    ChildProcess child(
        SpawnOptions{{"sh", "-c", "echo one >&2; printf 'two\\nthree' >&2; exec sleep 30"}, {}, {}});
    EXPECT_EQ(child.wait_for_line("two", 10s), "two");
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(child.read_line(200ms), std::nullopt);  // "three" has no line feed yet and the child is alive
    EXPECT_EQ(child.wait_exit(100ms), std::nullopt);
    child.send_signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(10s), killed_by(SIGTERM));
    EXPECT_EQ(child.read_line(1s), "three");  // handed out at end of stream
}

TEST(Harness, EnvironmentAndWorkingDirectory) {
    TempDir dir;
    ChildProcess child(SpawnOptions{{"sh", "-c", "echo \"$ZELP_X:${HOME-unset}:$(pwd)\" >&2; exit 3"},
                                    dir.path(),
                                    {{"ZELP_X", "set"}, {"HOME", std::nullopt}}});
    EXPECT_EQ(child.finish(10s), exit_code(3));
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"set:unset:" + dir.path().string()}));
}

}  // namespace
}  // namespace zelp::e2e
