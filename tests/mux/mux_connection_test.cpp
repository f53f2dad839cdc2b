// The multiplexer against a scripted server on the other end of an in-memory transport: the test reads
// and writes raw ZELP frames, so it sees exactly what the dispatcher sends and can send what a real
// server never would.

#include "mux/mux_connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "mux/zelp_frame.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"

namespace zelp::mux {
namespace {

using namespace std::chrono_literals;
using testing_support::make_transport_pair;
using testing_support::run;
// Makes awaited operations return their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits d on the current executor; a failed or cancelled wait ends early without throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

// Reads one cloak record as the server and decodes the single ZELP frame inside it. Any failure
// throws, so the test stops instead of checking bad data.
asio::awaitable<ZelpFrame> next_frame(cloak::CloakTransport& server) {
    auto record = co_await server.read_record();
    if (!record) throw std::runtime_error("server read: " + record.error().display());
    auto frame = decode_frame(*record);
    if (!frame) throw std::runtime_error("server decode: " + frame.error().display());
    co_return std::move(*frame);
}

// Encodes one frame into a fresh buffer and writes it as one record. It throws when encode_frame
// refuses the payload or when the write fails.
asio::awaitable<void> send_frame(cloak::CloakTransport& server, std::uint32_t id, std::uint8_t flags,
                                 base::ByteView payload = {}) {
    base::Bytes frame;
    if (!encode_frame(id, flags, payload, frame)) throw std::runtime_error("frame too large");
    auto st = co_await server.write_record(frame);
    if (!st) throw std::runtime_error("server write: " + st.error().display());
}

// Keeps the keep-alive out of the way of tests that count frames.
constexpr MuxOptions kQuiet{std::chrono::hours(1), std::chrono::milliseconds(2)};

// Opens take odd ids 1, 3, 5 ... in order, and each OPEN frame carries the open's payload. With a
// limit of 8, the ninth open fails.
TEST(MuxConnection, OddIdsAndTheStreamLimit) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        // 8 is this connection's stream limit.
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        std::vector<MuxStream> streams;
        for (int i = 0; i < 8; ++i) {
            auto s = co_await mux->open_mux_stream(base::as_bytes("open" + std::to_string(i)));
            EXPECT_TRUE(s.has_value());
            streams.push_back(std::move(*s));
        }
        for (int i = 0; i < 8; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            EXPECT_EQ(f.stream_id, static_cast<std::uint32_t>(1 + 2 * i));
            EXPECT_EQ(f.flags, kFlagOpen);
            EXPECT_EQ(base::as_chars(f.payload), "open" + std::to_string(i));
        }
        auto ninth = co_await mux->open_mux_stream(base::as_bytes("x"));
        EXPECT_FALSE(ninth.has_value());
        EXPECT_EQ(ninth.error().display(), "per-connection stream limit reached");
        EXPECT_EQ(mux->active_streams(), 8u);

        // Dropping a stream that never queued a FIN sends RST with an empty payload.
        streams.erase(streams.begin());  // stream 1, no FIN sent: RST
        ZelpFrame rst = co_await next_frame(*pair.server);
        EXPECT_EQ(rst.stream_id, 1u);
        EXPECT_EQ(rst.flags, kFlagRst);
        EXPECT_TRUE(rst.payload.empty());

        // The slot freed by stream 1 lets another open through, but with id 17: ids are not handed
        // out again after 15.
        auto again = co_await mux->open_mux_stream(base::as_bytes("y"));
        EXPECT_TRUE(again.has_value());
        EXPECT_EQ(again->id(), 17u);
    });
}

// Checks which stream calls produce frames. Empty writes and repeated shutdowns produce none, a
// write after shutdown still goes out, and dropping after a FIN sends no RST. Control messages
// travel as DATA on stream 0.
TEST(MuxConnection, WritesShutdownAndDropFrames) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        {
            auto a = (co_await mux->open_mux_stream(base::as_bytes("a"))).value();
            EXPECT_TRUE(co_await a.write(base::ByteView{}));  // nothing is sent for an empty write
            EXPECT_TRUE(co_await a.write(base::as_bytes("hello")));
            EXPECT_TRUE(co_await a.shutdown());
            EXPECT_TRUE(co_await a.shutdown());  // only the first queues a FIN
            // The error reports 65527 bytes for kMaxStreamWrite + 1, so kMaxStreamWrite is 65526.
            auto too_big = co_await a.write(base::Bytes(kMaxStreamWrite + 1, 0));
            EXPECT_EQ(too_big.error().display(), "mux encode/decode: mux payload too large: 65527 bytes");
            EXPECT_TRUE(
                co_await a.write(base::Bytes(kMaxStreamWrite, 7)));  // the largest write fits a record
        }                                                            // dropped after shutdown: no RST
        auto b = (co_await mux->open_mux_stream(base::as_bytes("b"))).value();
        EXPECT_TRUE(
            co_await mux->send_control(base::as_bytes("\x10"
                                                      "abcd")));

        // Six frames: i == 1 is "hello", i == 3 is the largest write sent after the FIN, and i ==
        // 5 is the control message.
        std::vector<std::pair<std::uint32_t, std::uint8_t>> seen;
        for (int i = 0; i < 6; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            seen.emplace_back(f.stream_id, f.flags);
            if (i == 1) {
                EXPECT_EQ(base::as_chars(f.payload), "hello");
            } else if (i == 3) {
                EXPECT_EQ(f.payload.size(), kMaxStreamWrite);
            } else if (i == 5) {
                EXPECT_EQ(base::as_chars(f.payload),
                          "\x10"
                          "abcd");
            }
        }
        // No RST for stream 1 shows up before OPEN 3, and stream 3 stays held by b.
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {
            {1, kFlagOpen}, {1, kFlagData}, {1, kFlagFin}, {1, kFlagData}, {3, kFlagOpen}, {0, kFlagData}};
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(mux->alive());
    });
}

// Frames from the server reach streams and the control queue. Frames for id 0 that are empty or
// not DATA are dropped, and so are frames for unknown ids.
TEST(MuxConnection, DeliveriesFromTheServer) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        auto s1 = (co_await mux->open_mux_stream({})).value();
        auto s3 = (co_await mux->open_mux_stream({})).value();
        auto s5 = (co_await mux->open_mux_stream({})).value();
        // Consumes the three OPEN frames so the final check sees only frames sent after this
        // point.
        for (int i = 0; i < 3; ++i) co_await next_frame(*pair.server);

        co_await send_frame(*pair.server, 0, kFlagData);                             // keep-alive: ignored
        co_await send_frame(*pair.server, 0, kFlagFin, base::as_bytes("ignored"));   // not DATA: ignored
        co_await send_frame(*pair.server, 99, kFlagData, base::as_bytes("nobody"));  // unknown id: ignored
        // DATA and FIN in one frame deliver the data first, then the end.
        co_await send_frame(*pair.server, 1, kFlagData | kFlagFin, base::as_bytes("last words"));
        co_await send_frame(*pair.server, 3, kFlagData, base::as_bytes("one"));
        co_await send_frame(*pair.server, 3, kFlagFin);
        co_await send_frame(*pair.server, 5, kFlagRst, base::as_bytes("payload ignored"));
        co_await send_frame(*pair.server, 0, kFlagData,
                            base::as_bytes("\x11"
                                           "pong"));

        // Read before the streams though sent last: control messages queue apart from stream data.
        auto control = co_await mux->recv_control();
        EXPECT_EQ(base::as_chars(control.value()),
                  "\x11"
                  "pong");

        StreamRead r = co_await s1.read();
        EXPECT_EQ(r.status, ReadStatus::Data);
        EXPECT_EQ(base::as_chars(r.data), "last words");
        EXPECT_EQ((co_await s1.read()).status, ReadStatus::End);
        EXPECT_EQ((co_await s1.read()).status, ReadStatus::End);  // and again

        EXPECT_EQ(base::as_chars((co_await s3.read()).data), "one");
        EXPECT_EQ((co_await s3.read()).status, ReadStatus::End);
        // An RST ends the stream with Reset; its payload is not delivered.
        EXPECT_EQ((co_await s5.read()).status, ReadStatus::Reset);

        // No frame was sent in reply to any of it: the next one the server sees is ours.
        EXPECT_TRUE(co_await s3.write(base::as_bytes("after")));
        ZelpFrame f = co_await next_frame(*pair.server);
        EXPECT_EQ(f.stream_id, 3u);
        EXPECT_EQ(base::as_chars(f.payload), "after");
    });
}

TEST(MuxConnection, MalformedFramesEndTheConnection) {
    // One record holding a malformed frame, and the end reason it must produce.
    struct Case {
        const char* name;
        base::Bytes record_frame;  // the frame inside one cloak record
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"eight bytes", base::Bytes(8, 0), "short mux frame"},
        {"empty frame", {}, "short mux frame"},
        {"header says 10, 9 present",
         {0, 0, 0, 1, 1, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         "frame length mismatch"},
    };
    // For each case the connection must end at once with that reason, fail every later operation
    // and send nothing more.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pair = make_transport_pair(ex);
            auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
            auto s = (co_await mux->open_mux_stream({})).value();
            // Consumes the OPEN so the final read can show the client wrote nothing after it.
            co_await next_frame(*pair.server);
            co_await pair.server->write_record(c.record_frame);
            // Returns once the dispatcher has ended, so the checks below see the final state.
            co_await mux->wait_closed();
            EXPECT_FALSE(mux->alive());
            EXPECT_EQ(mux->end_reason().value().display(), c.reason);
            // After the end a stream read gives Reset, writes and opens fail with "dispatcher
            // closed", and recv_control yields nothing.
            EXPECT_EQ((co_await s.read()).status, ReadStatus::Reset);
            EXPECT_EQ((co_await s.write(base::as_bytes("x"))).error().display(), "dispatcher closed");
            EXPECT_EQ((co_await mux->open_mux_stream({})).error().display(), "dispatcher closed");
            EXPECT_FALSE((co_await mux->recv_control()).has_value());
            // Nothing was sent before closing: the server sees the end of the stream.
            auto after = co_await pair.server->read_record();
            EXPECT_FALSE(after.has_value());
        });
    }
}

// When the server closes, end_reason names the transport's end of file.
TEST(MuxConnection, ServerEndReportsTheTransportAndKeepsQueuedControl) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        co_await send_frame(*pair.server, 0, kFlagData, base::as_bytes("\x50 caps"));
        pair.server->close();
        co_await mux->wait_closed();
        EXPECT_EQ(mux->end_reason().value().display(), "transport: transport I/O: unexpected end of file");
        // Queued before the end, still handed out; then nothing.
        EXPECT_EQ(base::as_chars((co_await mux->recv_control()).value()), "\x50 caps");
        EXPECT_FALSE((co_await mux->recv_control()).has_value());
    });
}

// With a limit of 1, the server's own stream 2 takes the only slot. Its next open (4) is refused
// with RST, and the client's open fails as well.
TEST(MuxConnection, ServerOpenedStreamsAndTheLimit) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 1, kQuiet);
        // Server-opened streams use even ids.
        co_await send_frame(*pair.server, 2, kFlagOpen);
        co_await send_frame(*pair.server, 4, kFlagOpen);  // over the limit of 1
        ZelpFrame refused = co_await next_frame(*pair.server);
        EXPECT_EQ(refused.stream_id, 4u);
        EXPECT_EQ(refused.flags, kFlagRst);
        auto inbound = co_await mux->accept_stream();
        EXPECT_EQ(inbound.value().id(), 2u);
        EXPECT_EQ((co_await mux->open_mux_stream({})).error().display(),
                  "per-connection stream limit reached");
    });
}

// Leaving the inner block drops both the stream and the last mux handle. Every queued frame (OPEN,
// 40 DATA of 1000 bytes, FIN) still reaches the server, and only then does the transport end.
TEST(MuxConnection, LastHandleGoneStillWritesWhatWasQueued) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        {
            auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
            auto s = (co_await mux->open_mux_stream({})).value();
            for (int i = 0; i < 40; ++i)
                EXPECT_TRUE(co_await s.write(base::Bytes(1000, static_cast<std::uint8_t>(i))));
            EXPECT_TRUE(co_await s.shutdown());
        }
        EXPECT_EQ((co_await next_frame(*pair.server)).flags, kFlagOpen);
        for (int i = 0; i < 40; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            EXPECT_EQ(f.payload, base::Bytes(1000, static_cast<std::uint8_t>(i)));
        }
        EXPECT_EQ((co_await next_frame(*pair.server)).flags, kFlagFin);
        EXPECT_FALSE((co_await pair.server->read_record()).has_value());  // then the connection closes
    });
}

// 17 frames of 65,000 bytes: the 17th would take the stream past 1 MiB.
asio::awaitable<void> flood(cloak::CloakTransport& server, std::uint32_t id, int frames) {
    // 17 × 65,000 = 1,105,000 bytes, which is past 1 MiB (1,048,576); 16 frames (1,040,000) stay
    // under it.
    base::Bytes chunk(65000, 0xAB);
    for (int i = 0; i < frames; ++i) co_await send_frame(server, id, kFlagData, chunk);
}

// A stream nobody reads holds back only its own connection; the second connection keeps
// delivering.
TEST(MuxConnection, UnreadStreamStopsOnlyItsConnectionAtOneMebibyte) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto stalled = make_transport_pair(ex);
        auto other = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(stalled.client), 8, kQuiet);
        auto mux2 = MuxConnection::start(std::move(other.client), 8, kQuiet);
        auto s = (co_await mux->open_mux_stream({})).value();
        auto s2 = (co_await mux2->open_mux_stream({})).value();
        co_await next_frame(*stalled.server);
        co_await next_frame(*other.server);

        // Set only after the flood and the "late" control frame were both written, so true at the
        // end shows the server was not left blocked.
        bool server_done = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await flood(*stalled.server, 1, 17);
                co_await send_frame(*stalled.server, 0, kFlagData, base::as_bytes("late"));
                server_done = true;
            },
            asio::detached);
        // Filled by a detached receiver; "late" can arrive only after the stalled reader gets past
        // the flood.
        std::optional<base::Bytes> control;
        asio::co_spawn(
            ex, [&]() -> asio::awaitable<void> { control = co_await mux->recv_control(); }, asio::detached);

        // That the connection stops reading at the limit is the core's (MuxCore tests); here: the other
        // connection is not held up, and reading the stream wakes the stalled reader.
        co_await send_frame(*other.server, 1, kFlagData, base::as_bytes("free"));
        // mux2 delivers while mux is held at its stream's limit.
        EXPECT_EQ(base::as_chars((co_await s2.read()).data), "free");

        // Reading all 1,105,000 bytes of stream 1 makes room, so the dispatcher reads the rest,
        // including "late".
        std::size_t got = 0;
        while (got < 17 * 65000) got += (co_await s.read()).data.size();
        while (!control) co_await sleep_for(5ms);
        EXPECT_EQ(base::as_chars(*control), "late");
        EXPECT_TRUE(server_done);
    });
}

// Bytes held for dropped streams stop counting against the connection's 16 MiB.
TEST(MuxConnection, DroppedUnreadStreamsReleaseTheConnectionBudget) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        // A limit of 20 leaves room for the 17 opens.
        auto mux = MuxConnection::start(std::move(pair.client), 20, kQuiet);
        std::vector<MuxStream> unread;
        for (int i = 0; i < 16; ++i) unread.push_back((co_await mux->open_mux_stream({})).value());
        auto last = (co_await mux->open_mux_stream({})).value();
        for (int i = 0; i < 17; ++i) co_await next_frame(*pair.server);
        // 16 streams hold 16 × 16 × 65,000 bytes, just under the connection's 16 MiB.
        for (const MuxStream& s : unread) co_await flood(*pair.server, s.id(), 16);
        // Received only after every flood frame was read, so all 16 streams are full before they
        // are dropped.
        co_await send_frame(*pair.server, 0, kFlagData, base::as_bytes("marker"));
        EXPECT_EQ(base::as_chars((co_await mux->recv_control()).value()), "marker");
        unread.clear();  // never read; their bytes must stop counting
        for (int i = 0; i < 16; ++i) co_await next_frame(*pair.server);  // their RSTs
        // 16 × 16 × 65,000 = 16,640,000 bytes are held. Sixteen more frames would bring the total
        // to 17,680,000, over 16 MiB (16,777,216), so this flood gets read only if the dropped
        // streams' bytes were released.
        co_await flood(*pair.server, last.id(), 16);
        std::size_t got = 0;
        while (got < 16 * 65000) got += (co_await last.read()).data.size();
        EXPECT_EQ(got, 16u * 65000);
    });
}

// The schedule (never early, late ticks delayed) is the core's KeepaliveSchedule; here: the ticks go out.
TEST(MuxConnection, KeepAliveEveryPeriod) {
    // A 10 ms period yields empty DATA frames on stream 0, the same frame the client ignores when
    // the server sends it.
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, MuxOptions{10ms, 2ms});
        for (int i = 1; i <= 3; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            EXPECT_EQ(f.stream_id, 0u);
            EXPECT_EQ(f.flags, kFlagData);
            EXPECT_TRUE(f.payload.empty());
        }
    });
}

TEST(MuxConnection, DefaultTimings) {
    // Values MuxOptions takes when none are set. With ids stepping by 2, the first id of 1 keeps
    // client opens odd.
    MuxOptions defaults;
    EXPECT_EQ(defaults.keepalive_period, 15s);
    EXPECT_EQ(defaults.accounting_retry, 2ms);
    EXPECT_EQ(defaults.flush_deadline, 10s);
    EXPECT_EQ(defaults.first_stream_id, 1u);
}

// Polls `done` until it holds, for at most `limit` of real time.
asio::awaitable<bool> eventually(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit = 5000ms) {
    // Checks every 10 ms, then once more after the limit, so a condition met during the last sleep
    // still counts.
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (done()) co_return true;
        co_await sleep_for(10ms);
    }
    co_return done();
}

// Everyone waiting for room in a full outgoing queue (a server that stopped reading) hears about the
// end of the connection at once: writes, FINs, opens and control messages fail with Closed.
TEST(MuxConnection, EndingTheConnectionFailsEveryWaitingSender) {
    // 100 writers each queue a largest-size write on their own stream while the server reads
    // nothing, so the outgoing queue fills. A shutdown, a control message and an open then join
    // the wait.
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 200, kQuiet);
        std::vector<MuxStream> streams;
        for (int i = 0; i < 100; ++i) streams.push_back((co_await mux->open_mux_stream({})).value());

        struct Tally {
            int finished = 0;
            int closed = 0;
        };
        auto tally = std::make_shared<Tally>();
        // Counts every completion, and separately those that failed with Closed. The tally is
        // shared, so each copy of this lambda updates the same numbers.
        auto count = [tally](const tl::expected<void, MuxError>& r) {
            ++tally->finished;
            if (!r && r.error().kind() == MuxError::Kind::Closed) ++tally->closed;
        };
        const int writers = 100;
        for (int i = 0; i < writers; ++i) {
            asio::co_spawn(
                ex,
                [&s = streams[i], count]() -> asio::awaitable<void> {
                    count(co_await s.write(base::Bytes(kMaxStreamWrite, 1)));
                },
                asio::detached);
        }
        co_await sleep_for(200ms);  // the queue is full and the transport blocked by now
        asio::co_spawn(
            ex, [&s = streams[0], count]() -> asio::awaitable<void> { count(co_await s.shutdown()); },
            asio::detached);
        asio::co_spawn(
            ex,
            [mux, count]() -> asio::awaitable<void> {
                count(co_await mux->send_control(base::as_bytes("c")));
            },
            asio::detached);
        asio::co_spawn(
            ex,
            [mux, count]() -> asio::awaitable<void> {
                auto opened = co_await mux->open_mux_stream({});
                // Folds the open's result into the same type as the others so count can record it.
                count(opened ? tl::expected<void, MuxError>{}
                             : tl::expected<void, MuxError>(tl::unexpected(opened.error())));
            },
            asio::detached);
        co_await sleep_for(50ms);
        // Counts the senders not yet done, the three late ones included; more than 3 means some
        // writers are stuck on the full queue.
        const int waiting = writers + 3 - tally->finished;
        EXPECT_GT(waiting, 3) << "the queue never filled; the test shows nothing";

        pair.server->close();  // the connection ends
        EXPECT_TRUE(co_await eventually([&] { return tally->finished == writers + 3; }))
            << writers + 3 - tally->finished << " senders still waiting";
        // Every sender still waiting when the server closed must fail with Closed; senders that
        // finished earlier may have succeeded.
        EXPECT_GE(tally->closed, waiting);
        EXPECT_FALSE(mux->alive());
        // And a send that starts afterwards fails at once.
        EXPECT_EQ((co_await streams[1].write(base::as_bytes("late"))).error().display(), "dispatcher closed");
    });
}

// try_write queues only what needs no wait; whatever it refuses is left exactly as it was, so the
// caller can still write it (or learn why not) without losing a byte.
TEST(MuxConnection, TryWriteQueuesWithoutWaitingAndKeepsWhatItRefuses) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        auto a = (co_await mux->open_mux_stream(base::as_bytes("a"))).value();
        base::Bytes one{'o', 'n', 'e'}, three{'t', 'h', 'r', 'e', 'e'};
        // try_write and write feed the same queue in call order, so the server sees "one", "two",
        // "three".
        EXPECT_TRUE(a.try_write(one));
        EXPECT_TRUE(co_await a.write(base::as_bytes("two")));
        EXPECT_TRUE(a.try_write(three));
        base::Bytes empty, too_big(kMaxStreamWrite + 1, 9);
        // An empty buffer and one over kMaxStreamWrite are refused, and too_big is left unchanged.
        EXPECT_FALSE(a.try_write(empty));
        EXPECT_FALSE(a.try_write(too_big));
        EXPECT_EQ(too_big, base::Bytes(kMaxStreamWrite + 1, 9));
        (void)co_await next_frame(*pair.server);  // OPEN
        for (const char* want : {"one", "two", "three"}) {
            ZelpFrame f = co_await next_frame(*pair.server);
            EXPECT_EQ(f.flags, kFlagData);
            EXPECT_EQ(base::as_chars(f.payload), want);
        }

        // The server stops reading: the queue fills, and the frame that no longer fits stays with us.
        bool refused = false;
        // Sends up to 1000 largest-size chunks; the first one refused must come back unchanged.
        for (int i = 0; i < 1000 && !refused; ++i) {
            base::Bytes chunk(kMaxStreamWrite, static_cast<std::uint8_t>(i));
            if (!a.try_write(chunk)) {
                refused = true;
                EXPECT_EQ(chunk, base::Bytes(kMaxStreamWrite, static_cast<std::uint8_t>(i)));
            }
        }
        EXPECT_TRUE(refused) << "the queue never filled";

        pair.server->close();
        EXPECT_TRUE(co_await eventually([&] { return !mux->alive(); }));
        base::Bytes late{'l', 'a', 't', 'e'};
        // After the end try_write refuses, and late keeps all its bytes.
        EXPECT_FALSE(a.try_write(late));
        EXPECT_EQ(base::as_chars(late), "late");
    });
}

// Frames queued when the last handle goes are written only while the server keeps reading.
TEST(MuxConnection, FlushAfterTheLastHandleHasADeadline) {
    // With a 1 ms flush deadline, frames still queued when the last handle goes are not all
    // written if the server does not read.
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        MuxOptions options = kQuiet;
        options.flush_deadline = 1ms;
        const int frames = 60;  // fits the 64-frame queue; the socket takes only a few of them
        {
            auto mux = MuxConnection::start(std::move(pair.client), 8, options);
            auto s = (co_await mux->open_mux_stream({})).value();
            for (int i = 0; i < frames; ++i) EXPECT_TRUE(co_await s.write(base::Bytes(kMaxStreamWrite, 2)));
            EXPECT_TRUE(co_await s.shutdown());
        }
        // The server reads nothing until the client has closed the connection (its writes then fail).
        bool client_closed = false;
        // The server writes an empty keep-alive record every 10 ms, up to 500 times. The first
        // failed write shows the client has closed its transport.
        for (int i = 0; i < 500 && !client_closed; ++i) {
            base::Bytes keepalive;
            (void)encode_frame(0, kFlagData, {}, keepalive);
            auto written = co_await pair.server->write_record(keepalive);
            client_closed = !written;
            if (!client_closed) co_await sleep_for(10ms);
        }
        EXPECT_TRUE(client_closed) << "the flush never gave up";
        int seen = 0;
        while (co_await pair.server->read_record()) ++seen;
        // At most OPEN + 60 DATA + FIN = 62 records could arrive; fewer shows the flush stopped at
        // its deadline.
        EXPECT_LT(seen, 1 + frames + 1) << "the flush went on after its deadline";
    });
}

// A client open skips any id the server already uses, and at the top of the id range the counter
// stops instead of wrapping.
TEST(MuxConnection, OpensNeverTakeAnIdInUse) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        co_await send_frame(*pair.server, 3, kFlagOpen);  // the server takes an odd id we would choose
        auto inbound = (co_await mux->accept_stream()).value();
        auto a = (co_await mux->open_mux_stream({})).value();
        auto b = (co_await mux->open_mux_stream({})).value();
        EXPECT_EQ(a.id(), 1u);
        // 3 is held by the server's stream, so the second open skips to 5.
        EXPECT_EQ(b.id(), 5u);
    });
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        MuxOptions options = kQuiet;
        // Starts two odd ids below the top: 0xFFFFFFFD, then 0xFFFFFFFF, then none are left.
        options.first_stream_id = 0xFFFFFFFDu;
        auto mux = MuxConnection::start(std::move(pair.client), 8, options);
        auto a = (co_await mux->open_mux_stream({})).value();
        auto b = (co_await mux->open_mux_stream({})).value();
        EXPECT_EQ(a.id(), 0xFFFFFFFDu);
        EXPECT_EQ(b.id(), 0xFFFFFFFFu);
        // The counter has saturated on an id in use: no id is left on this connection.
        auto c = co_await mux->open_mux_stream({});
        EXPECT_EQ(c.error().kind(), MuxError::Kind::TooManyStreams);
        EXPECT_FALSE(mux->alive()) << "a connection without ids must leave the pool";
        // The two open streams stay counted and usable.
        EXPECT_EQ(mux->active_streams(), 2u);
        EXPECT_TRUE(co_await a.write(base::as_bytes("still works")));
    });
}

// Frames that carry nothing cannot pile up for a stream nobody reads; after the end nothing more is
// handed out.
TEST(MuxConnection, EmptyDataRepeatedFinAndDataAfterFinDoNotQueue) {
    // Each run of 500 empty DATA frames reaches the reader as a single empty Data read, and the
    // 500 FINs as one end that then repeats. DATA after the FIN is not delivered.
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        auto s = (co_await mux->open_mux_stream({})).value();
        co_await next_frame(*pair.server);
        for (int i = 0; i < 500; ++i) co_await send_frame(*pair.server, 1, kFlagData);
        co_await send_frame(*pair.server, 1, kFlagData, base::as_bytes("x"));
        for (int i = 0; i < 500; ++i) co_await send_frame(*pair.server, 1, kFlagData);
        for (int i = 0; i < 500; ++i) co_await send_frame(*pair.server, 1, kFlagFin);
        co_await send_frame(*pair.server, 1, kFlagData, base::as_bytes("after the end"));
        // Stream 0 DATA is handled after every frame sent before it, so receiving it means the
        // stream's frames have all been taken in.
        co_await send_frame(*pair.server, 0, kFlagData, base::as_bytes("marker"));
        EXPECT_EQ(base::as_chars((co_await mux->recv_control()).value()), "marker");

        std::vector<std::pair<ReadStatus, std::string>> got;
        for (int i = 0; i < 6; ++i) {
            StreamRead r = co_await s.read();
            got.emplace_back(r.status, base::as_chars(r.data));
        }
        std::vector<std::pair<ReadStatus, std::string>> expected = {
            {ReadStatus::Data, ""}, {ReadStatus::Data, "x"}, {ReadStatus::Data, ""},
            {ReadStatus::End, ""},  {ReadStatus::End, ""},   {ReadStatus::End, ""}};
        EXPECT_EQ(got, expected);
    });
}

TEST(MuxConnection, DropSendsRstUnlessAFinWasQueued) {
    // After a reset from the server: no FIN was sent, so the drop still sends RST.
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A server RST marks the stream reset, but this side never sent a FIN, so dropping the
        // stream still sends RST for id 1.
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        {
            auto s = (co_await mux->open_mux_stream({})).value();
            co_await next_frame(*pair.server);
            co_await send_frame(*pair.server, 1, kFlagRst);
            EXPECT_EQ((co_await s.read()).status, ReadStatus::Reset);
        }
        EXPECT_TRUE(co_await mux->send_control(base::as_bytes("z")));  // comes after the RST, if any
        ZelpFrame f = co_await next_frame(*pair.server);
        EXPECT_EQ(f.stream_id, 1u);
        EXPECT_EQ(f.flags, kFlagRst);
    });
    // A shutdown that gave up waiting for room queued no FIN: the drop sends RST once there is room.
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // filler (stream 1) fills the queue so that s.shutdown() has to wait for room; s is stream
        // 3.
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        auto filler = (co_await mux->open_mux_stream({})).value();
        auto s = (co_await mux->open_mux_stream({})).value();
        // Counts the filler's completed writes; fewer than 100 after 200 ms shows the queue is
        // full.
        int written = 0;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 100; ++i) {
                    base::Bytes chunk(kMaxStreamWrite, 3);
                    auto r = co_await filler.write(std::move(chunk));
                    if (!r) co_return;
                    ++written;
                }
            },
            asio::detached);
        co_await sleep_for(200ms);
        EXPECT_LT(written, 100) << "the queue never filled";
        asio::steady_timer give_up(ex, 50ms);
        // The || operator ends when either side finishes and cancels the other. Index 1 means the
        // timer won, so the shutdown was cancelled before it queued a FIN.
        auto r = co_await (s.shutdown() || give_up.async_wait(kTuple));
        EXPECT_EQ(r.index(), 1u) << "the shutdown should still have been waiting";
        // Drain everything the filler queued (2 OPENs and 100 writes), then drop the stream.
        std::vector<std::pair<std::uint32_t, std::uint8_t>> tail;
        // Reads the 102 frames and keeps only those for stream 3, which should be just its OPEN.
        for (int i = 0; i < 2 + 100; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            if (f.stream_id == 3u) tail.emplace_back(f.stream_id, f.flags);
        }
        { auto dropped = std::move(s); }
        // The control message is queued after the drop above, so the RST, if any, comes first.
        EXPECT_TRUE(co_await mux->send_control(base::as_bytes("z")));
        for (int i = 0; i < 2; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            tail.emplace_back(f.stream_id, f.flags);
        }
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {
            {3u, kFlagOpen}, {3u, kFlagRst}, {0u, kFlagData}};
        EXPECT_EQ(tail, expected) << "no FIN, and an RST on drop";
    });
}

// 18 unread streams of 975,000 bytes each: every stream is under its 1 MiB, together they pass the
// connection's 16 MiB, so the connection stops reading until a stream is read, dropped, or the
// connection ends.
TEST(MuxConnection, ConnectionLimitStallsUntilAStreamIsReadDroppedOrTheConnectionEnds) {
    // 18 streams each get 15 × 65,000 = 975,000 bytes, under 1 MiB (1,048,576), while the total of
    // 17,550,000 passes 16 MiB (16,777,216). Each way of releasing must let "late" through.
    enum class Release { Read, Drop, End };
    for (Release how : {Release::Read, Release::Drop, Release::End}) {
        SCOPED_TRACE(static_cast<int>(how));
        run([how](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pair = make_transport_pair(ex);
            // 20 streams allowed, for the 18 opened.
            auto mux = MuxConnection::start(std::move(pair.client), 20, kQuiet);
            std::vector<MuxStream> unread;
            for (int i = 0; i < 18; ++i) unread.push_back((co_await mux->open_mux_stream({})).value());
            for (int i = 0; i < 18; ++i) co_await next_frame(*pair.server);
            std::vector<std::uint32_t> ids;
            for (const MuxStream& s : unread) ids.push_back(s.id());
            asio::co_spawn(
                ex,
                [&pair, ids]() -> asio::awaitable<void> {
                    for (std::uint32_t id : ids) co_await flood(*pair.server, id, 15);
                    co_await send_frame(*pair.server, 0, kFlagData, base::as_bytes("late"));
                },
                asio::detached);
            // The outer optional is set once recv_control returns; the inner one is empty if the
            // connection ended first.
            std::optional<std::optional<base::Bytes>> control;
            asio::co_spawn(
                ex, [&, mux]() -> asio::awaitable<void> { control = co_await mux->recv_control(); },
                asio::detached);
            // That the connection stops reading past 16 MiB is the core's (MuxCore tests); here: each way
            // of making room wakes the stalled reader.
            switch (how) {
                case Release::Read: {
                    // Reading all 975,000 bytes of stream 0 frees its share of the connection's
                    // budget.
                    std::size_t got = 0;
                    while (got < 15 * 65000) got += (co_await unread[0].read()).data.size();
                    break;
                }
                case Release::Drop:
                    // Dropping stream 0 frees the bytes it held.
                    unread.erase(unread.begin());
                    break;
                case Release::End:
                    pair.server->close();
                    // The dispatcher notices when it next writes (this write may still be queued first).
                    (void)co_await unread[0].write(base::as_bytes("x"));
                    co_await mux->wait_closed();
                    break;
            }
            EXPECT_TRUE(co_await eventually([&] { return control.has_value(); }));
            // After an end, control may be empty or "late", so only the closed state is checked.
            if (how == Release::End) {
                EXPECT_FALSE(mux->alive());
            } else if (control) {
                EXPECT_EQ(base::as_chars(control->value()), "late");
            }
        });
    }
}

}  // namespace
}  // namespace zelp::mux
