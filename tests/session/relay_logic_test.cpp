// The relay's rules over scripted ends: half-close passes each way, a reset or a failure ends both
// directions and resets both ends, a send limit drops what is past it, the idle watchdog ends a relay on
// which nothing moves, and the counters see each direction's bytes.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <string>
#include <vector>

#include "session/relay.hpp"
#include "support/run_coroutine.hpp"

namespace zelp::session {
namespace {

using namespace std::chrono_literals;
using base::ConnError;
using base::ConnErrorKind;

// One end whose receives follow a script; an empty script waits until the end is aborted or told to
// end. Sends and the end of sending are recorded.
struct ScriptedEnd {
    // One scripted result for a single receive call; only Data steps use bytes.
    struct Step {
        enum class Kind { Data, End, Reset, Fail, Hold } kind;
        std::string bytes;
    };
    // Consumed front to back, one step per receive call, so steps run in the order the case lists
    // them.
    std::deque<Step> script;
    std::string sent;
    bool sending_ended = false;
    bool aborted = false;
    // When set, each send returns this error and records nothing.
    std::optional<ConnError> send_failure;
    // Held as a member so the timer outlives the suspended wait inside receive.
    std::unique_ptr<asio::steady_timer> hold;

    // An empty script or a Hold at the front parks the call on an hour-long timer. Otherwise the
    // front step is popped and turned into data, an end, a reset or an error.
    asio::awaitable<tl::expected<Received, ConnError>> receive() {
        if (script.empty() || script.front().kind == Step::Kind::Hold) {
            hold = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor, 1h);
            co_await hold->async_wait(asio::use_awaitable);  // throws when the relay cancels it
        }
        Step step = std::move(script.front());
        script.pop_front();
        switch (step.kind) {
            case Step::Kind::Data: {
                base::Bytes b(step.bytes.begin(), step.bytes.end());
                co_return Received::data(Chunk::of(std::move(b)));
            }
            case Step::Kind::End:
                co_return Received::end();
            case Step::Kind::Reset:
                co_return Received::reset();
            case Step::Kind::Fail:
                // An OS connection_reset, which the ConnError test below maps to PeerGone; this is
                // why the failure case expects that kind.
                co_return tl::unexpected(
                    ConnError::from_os(std::make_error_code(std::errc::connection_reset)));
            // Reached only if a Hold's timer wait returns normally; it then falls through to a
            // clean end.
            case Step::Kind::Hold:
                break;
        }
        co_return Received::end();
    }
    // Appends each chunk's bytes, so sent is everything the relay delivered to this end, in order.
    asio::awaitable<tl::expected<void, ConnError>> send(Chunk& chunk) {
        if (send_failure) co_return tl::unexpected(*send_failure);
        sent.append(reinterpret_cast<const char*>(chunk.view.data()), chunk.view.size());
        co_return tl::expected<void, ConnError>{};
    }
    asio::awaitable<tl::expected<void, ConnError>> end_sending() {
        sending_ended = true;
        co_return tl::expected<void, ConnError>{};
    }
    // Only records the call; the cases read it to see that both ends were reset.
    void abort() { aborted = true; }
};

using Step = ScriptedEnd::Step;
using K = Step::Kind;

// Each case scripts both ends and gives the expected outcome, the bytes each end was sent, and
// whether both were aborted.
TEST(Relay, EndsAndResetsAsEachSideDoes) {
    struct Case {
        const char* name;
        std::vector<Step> a, b;
        std::optional<RelayEnd> end;  // none: failed
        // a_got comes from b's Data steps, and b_got from a's. In the first case, b's "pong" is
        // what a receives.
        std::string a_got, b_got;
        bool aborted;
    };
    // In the second case, a resets after "x" reaches b while b is still holding. Both ends are
    // aborted, and a is sent nothing. In the third case, b's "y" reaches a, and b's Fail becomes
    // the relay's error.
    const Case cases[] = {
        {"both ends clean: each side sees the other's end",
         {{K::Data, "ping"}, {K::End, ""}},
         {{K::Data, "pong"}, {K::End, ""}},
         RelayEnd::Finished,
         "pong",
         "ping",
         false},
        {"a reset from one side resets both, the other still waiting",
         {{K::Data, "x"}, {K::Reset, ""}},
         {{K::Hold, ""}},
         RelayEnd::Reset,
         "",
         "x",
         true},
        {"a failure ends both and is the relay's error",
         {{K::Hold, ""}},
         {{K::Data, "y"}, {K::Fail, ""}},
         std::nullopt,
         "y",
         "",
         true},
    };
    // Each case gets a fresh pair of ends in its own coroutine run.
    for (const Case& c : cases) {
        testing_support::run([&]() -> asio::awaitable<void> {
            ScriptedEnd a, b;
            a.script.assign(c.a.begin(), c.a.end());
            b.script.assign(c.b.begin(), c.b.end());
            RelayOptions options;
            auto outcome = co_await relay(a, b, std::move(options));
            // A set end means the relay must finish with that RelayEnd; none means it must fail.
            if (c.end) {
                EXPECT_TRUE(outcome && *outcome == *c.end) << c.name;
            } else {
                EXPECT_FALSE(outcome) << c.name;
                if (!outcome) {
                    EXPECT_EQ(outcome.error().kind(), ConnErrorKind::PeerGone) << c.name;
                }
            }
            EXPECT_EQ(a.sent, c.a_got) << c.name;
            EXPECT_EQ(b.sent, c.b_got) << c.name;
            EXPECT_EQ(a.aborted, c.aborted) << c.name;
            EXPECT_EQ(b.aborted, c.aborted) << c.name;
            // Half-close is checked only for the clean case; after a reset or failure it is not
            // asserted.
            if (c.end == RelayEnd::Finished) {
                EXPECT_TRUE(a.sending_ended && b.sending_ended) << c.name;
            }
        });
    }
}

// Covers the early bytes delivered to a, a limit on what goes from a to b, and the byte counters.
TEST(Relay, FirstBytesLimitAndCounters) {
    testing_support::run([]() -> asio::awaitable<void> {
        base::TransportCounters counters;
        ScriptedEnd a, b;
        a.script = {{K::Data, "GET / 12345"}, {K::Data, "trailing"}, {K::End, ""}};
        b.script = {{K::Data, "reply"}, {K::End, ""}};
        std::size_t room = 9;  // "GET / 123": what the request body framing lets through
        RelayOptions options;
        options.counters = &counters;
        // The expectation below shows these bytes reach a ahead of b's first data.
        options.b_first = base::Bytes{'1', 's', 't', ':'};
        // Trace: "GET / 12345" is 11 bytes, so keep = min(9, 11) = 9 and room drops to 0. For
        // "trailing", keep = min(0, 8) = 0, so it is dropped entirely.
        options.a_to_b_limit = [&room](base::ByteView data) -> tl::expected<std::size_t, ConnError> {
            const std::size_t keep = std::min(room, data.size());
            room -= keep;
            return keep;
        };
        auto outcome = co_await relay(a, b, std::move(options));
        EXPECT_TRUE(outcome && *outcome == RelayEnd::Finished);
        EXPECT_EQ(b.sent, "GET / 123");  // the rest and everything after it dropped
        EXPECT_EQ(a.sent, "1st:reply");  // the early bytes first
        // Sent counts only the 9 bytes let through, not the 19 read from a. Received is 4 early
        // bytes plus 5 of "reply", also 9.
        EXPECT_EQ(counters.get(base::Counter::DataBytesSent), 9u);
        EXPECT_EQ(counters.get(base::Counter::DataBytesReceived), 9u);
    });
}

// The limit rejects the first chunk, while b is still holding. The relay must stop with the
// limit's own error and reset both ends.
TEST(Relay, ALimitThatFailsEndsTheRelayWithItsError) {
    testing_support::run([]() -> asio::awaitable<void> {
        ScriptedEnd a, b;
        a.script = {{K::Data, "bad chunk"}};
        b.script = {{K::Hold, ""}};
        RelayOptions options;
        options.a_to_b_limit = [](base::ByteView) -> tl::expected<std::size_t, ConnError> {
            return tl::unexpected(ConnError::protocol("malformed chunked request body"));
        };
        auto outcome = co_await relay(a, b, std::move(options));
        testing_support::require(!outcome, "the relay failed");
        EXPECT_EQ(outcome.error().display(), "malformed chunked request body");
        EXPECT_TRUE(a.aborted && b.aborted);
    });
}

// Neither end ever receives anything, so only the 20 ms idle limit can end the first relay. The
// error's kind is Timeout, and its text names the limit.
TEST(Relay, IdleWatchdogEndsAQuietRelayButNotABusyOne) {
    testing_support::run([]() -> asio::awaitable<void> {
        ScriptedEnd a, b;
        a.script = {{K::Hold, ""}};
        b.script = {{K::Hold, ""}};
        RelayOptions options;
        options.idle = 20ms;
        auto outcome = co_await relay(a, b, std::move(options));
        testing_support::require(!outcome, "the relay failed");
        EXPECT_EQ(outcome.error().kind(), ConnErrorKind::Timeout);
        EXPECT_EQ(outcome.error().display(), "idle for 20 ms");
        EXPECT_TRUE(a.aborted && b.aborted);

        ScriptedEnd c, d;  // ends on its own well before a long idle limit
        c.script = {{K::Data, "x"}, {K::End, ""}};
        d.script = {{K::End, ""}};
        RelayOptions long_idle;
        long_idle.idle = 1h;
        // Both scripts end at once, so the relay finishes cleanly rather than timing out under the
        // long limit.
        auto busy = co_await relay(c, d, std::move(long_idle));
        EXPECT_TRUE(busy && *busy == RelayEnd::Finished);
    });
}

// With count_at_end set, the counters are read only after the relay returns. Sent is a-to-b
// ("abc", 3), and Received is b-to-a ("de", 2).
TEST(Relay, CountedAtTheEndOnlyOnceItEnds) {
    testing_support::run([]() -> asio::awaitable<void> {
        base::TransportCounters counters;
        ScriptedEnd a, b;
        a.script = {{K::Data, "abc"}, {K::End, ""}};
        b.script = {{K::Data, "de"}, {K::End, ""}};
        RelayOptions options;
        options.counters = &counters;
        options.count_at_end = true;
        // The outcome is not checked here; only the counters matter.
        co_await relay(a, b, std::move(options));
        EXPECT_EQ(counters.get(base::Counter::DataBytesSent), 3u);
        EXPECT_EQ(counters.get(base::Counter::DataBytesReceived), 2u);
    });
}

// Reset, aborted and broken pipe all map to PeerGone; refused maps to Refused; timed_out maps to
// Timeout; the unreachable network falls to Io.
TEST(ConnError, KindsOfSystemErrorsAndPrefixes) {
    struct Case {
        std::errc code;
        ConnErrorKind kind;
    };
    const Case cases[] = {
        {std::errc::connection_reset, ConnErrorKind::PeerGone},
        {std::errc::connection_aborted, ConnErrorKind::PeerGone},
        {std::errc::broken_pipe, ConnErrorKind::PeerGone},
        {std::errc::connection_refused, ConnErrorKind::Refused},
        {std::errc::timed_out, ConnErrorKind::Timeout},
        {std::errc::network_unreachable, ConnErrorKind::Io},
    };
    for (const Case& c : cases) {
        ConnError e = ConnError::from_os(std::make_error_code(c.code));
        EXPECT_EQ(e.kind(), c.kind) << e.display();
        // Only the PeerGone rows count as noise.
        EXPECT_EQ(e.is_noise(), c.kind == ConnErrorKind::PeerGone) << e.display();
    }
    ConnError reset = ConnError::from_os(std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(reset.display(), "Connection reset by peer (os error 104)");
    // behind prefixes the text with a label and a colon, and keeps the kind unchanged.
    EXPECT_EQ(reset.behind("relay").display(), "relay: Connection reset by peer (os error 104)");
    EXPECT_EQ(reset.behind("relay").kind(), ConnErrorKind::PeerGone);
    // Cancellation has its own fixed text, not an OS message.
    EXPECT_EQ(ConnError::cancelled().display(), "cancelled by the caller");
}

}  // namespace
}  // namespace zelp::session
