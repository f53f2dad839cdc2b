#include "base/diag.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stderr_capture.hpp"

namespace zelp::base::diag {
namespace {

using testing_support::ScopedEnv;
using testing_support::StderrCapture;

TEST(DiagLine, WritesTextAndOneLineFeed) {
    StderrCapture cap;
    line("first");
    line("");
    line(std::string(5000, 'x'));  // longer than the stack buffer
    EXPECT_EQ(cap.finish(), "first\n\n" + std::string(5000, 'x') + "\n");
}

// Text from clients (a SOCKS5 name, a Host header, a DNS question) reaches lines: a line feed or a
// NUL in it is written escaped, so one call stays one line.
TEST(DiagLine, ControlCharactersNeverStartALineOfTheirOwn) {
    StderrCapture cap;
    line("route evil\nzelp-client forged line -> direct");
    line(std::string("a\0b\r\x7f", 5));
    EXPECT_EQ(cap.finish(), "route evil\\nzelp-client forged line -> direct\na\\u{0}b\\r\\u{7f}\n");
}

// A signal that interrupts a write blocked on a full pipe makes it return short; the rest of the line
// must still follow, or the next line would be glued to a fragment.
TEST(DiagLine, AWriteCutShortStillDeliversTheWholeLine) {
    struct sigaction quiet {
    }, saved_action{};
    quiet.sa_handler = +[](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the blocked write returns what it wrote so far
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved_action), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);

    const std::string text(1 << 20, 'y');
    std::thread writer([&] { line(text); });
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // after the signal
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(75));  // the writer is blocked on the full pipe
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    writer.join();
    ::dup2(saved_stderr, STDERR_FILENO);  // the pipe's last write end closes: the reader sees the end
    ::close(saved_stderr);
    reader.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &saved_action, nullptr);
    EXPECT_EQ(got.size(), text.size() + 1);
    EXPECT_TRUE(got == text + "\n");  // (a megabyte is too much to print)
}

TEST(DiagLine, ConcurrentLinesNeverInterleave) {
    StderrCapture cap;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 500; ++i) line(std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& w : writers) w.join();
    std::istringstream lines(cap.finish());
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        ASSERT_EQ(l.size(), 100u);
        EXPECT_EQ(l.find_first_not_of(l[0]), std::string::npos) << l;
        ++count;
    }
    EXPECT_EQ(count, 2000);
}

TEST(DiagLine, ClosedOrBrokenStderrIsIgnored) {
    // In a child process: without SIGPIPE ignored, the second case would kill it.
    EXPECT_EXIT(
        {
            ignore_sigpipe();
            ::close(STDERR_FILENO);
            line("nobody reads this");
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(3);
            ::close(fds[0]);  // the reader went away: writes now fail with EPIPE
            ::dup2(fds[1], STDERR_FILENO);
            line("lost");
            line("lost too");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(VerboseRoutes, ReadsTheVariableAtEveryCall) {
    struct Case {
        std::optional<std::string> value;
        bool verbose;
    };
    const Case cases[] = {
        {std::nullopt, false}, {"0", false},  {"off", false},  {"false", false}, {"1", true},
        {"yes", true},         {"Off", true}, {"FALSE", true}, {"", true},       {"\xFF", false},
    };
    for (const Case& c : cases) {
        ScopedEnv env("ZELP_VERBOSE_ROUTES", c.value);
        EXPECT_EQ(verbose_routes_enabled(), c.verbose) << (c.value ? *c.value : "<unset>");
    }
}

TEST(LogRouteLine, FilterTable) {
    struct Case {
        const char* text;
        bool quiet;    // written with verbose off
        bool verbose;  // written with verbose on
    };
    const Case cases[] = {
        {"route example.com:443 -> direct", true, true},
        {"route example.com:443 -> block", true, true},
        {"route example.com:443 -> proxy(a) [DEGRADED] via b", true, true},
        {"warn: upstream `x` unknown", true, true},
        {"route example.com:443 -> proxy(a)", false, true},
        {"route example.com:443 -> proxy(a) [PINNED, ...]", false, true},
        {" warn: not at the start", false, true},
        {"Warn: capitalised", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(route_line_visible(c.text, false), c.quiet) << c.text;
        EXPECT_EQ(route_line_visible(c.text, true), c.verbose) << c.text;
    }
}

TEST(LogRouteLine, WritesOnlyVisibleLines) {
    {
        ScopedEnv env("ZELP_VERBOSE_ROUTES", std::nullopt);
        StderrCapture cap;
        log_route_line("a -> proxy(x)");
        log_route_line("b -> direct");
        EXPECT_EQ(cap.finish(), "b -> direct\n");
    }
    {
        ScopedEnv env("ZELP_VERBOSE_ROUTES", "1");
        StderrCapture cap;
        log_route_line("a -> proxy(x)");
        EXPECT_EQ(cap.finish(), "a -> proxy(x)\n");
    }
}

}  // namespace
}  // namespace zelp::base::diag
