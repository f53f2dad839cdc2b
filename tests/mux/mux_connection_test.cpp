// The multiplexer against a scripted server on the other end of an in-memory transport: the test reads
// and writes raw ZELP frames, so it sees exactly what the dispatcher sends and can send what a real
// server never would.

#include "mux/mux_connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mux/zelp_frame.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"

namespace zelp::mux {
namespace {

using namespace std::chrono_literals;
using testing_support::make_transport_pair;
using testing_support::run;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

asio::awaitable<ZelpFrame> next_frame(cloak::CloakTransport& server) {
    auto record = co_await server.read_record();
    if (!record) throw std::runtime_error("server read: " + record.error().display());
    auto frame = decode_frame(*record);
    if (!frame) throw std::runtime_error("server decode: " + frame.error().display());
    co_return std::move(*frame);
}

asio::awaitable<void> send_frame(cloak::CloakTransport& server, std::uint32_t id, std::uint8_t flags,
                                 base::ByteView payload = {}) {
    base::Bytes frame;
    if (!encode_frame(id, flags, payload, frame)) throw std::runtime_error("frame too large");
    auto st = co_await server.write_record(frame);
    if (!st) throw std::runtime_error("server write: " + st.error().display());
}

// Keeps the keep-alive out of the way of tests that count frames.
constexpr MuxOptions kQuiet{std::chrono::hours(1), std::chrono::milliseconds(2)};

TEST(MuxConnection, OddIdsAndTheStreamLimit) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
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

        streams.erase(streams.begin());  // stream 1, no FIN sent: RST
        ZelpFrame rst = co_await next_frame(*pair.server);
        EXPECT_EQ(rst.stream_id, 1u);
        EXPECT_EQ(rst.flags, kFlagRst);
        EXPECT_TRUE(rst.payload.empty());

        auto again = co_await mux->open_mux_stream(base::as_bytes("y"));
        EXPECT_TRUE(again.has_value());
        EXPECT_EQ(again->id(), 17u);
    });
}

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
            auto too_big = co_await a.write(base::Bytes(kMaxStreamWrite + 1, 0));
            EXPECT_EQ(too_big.error().display(), "mux encode/decode: mux payload too large: 65527 bytes");
            EXPECT_TRUE(co_await a.write(base::Bytes(kMaxStreamWrite, 7)));  // the largest write fits a record
        }  // dropped after shutdown: no RST
        auto b = (co_await mux->open_mux_stream(base::as_bytes("b"))).value();
        EXPECT_TRUE(co_await mux->send_control(base::as_bytes("\x10" "abcd")));

        std::vector<std::pair<std::uint32_t, std::uint8_t>> seen;
        for (int i = 0; i < 6; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            seen.emplace_back(f.stream_id, f.flags);
            if (i == 1) {
                EXPECT_EQ(base::as_chars(f.payload), "hello");
            } else if (i == 3) {
                EXPECT_EQ(f.payload.size(), kMaxStreamWrite);
            } else if (i == 5) {
                EXPECT_EQ(base::as_chars(f.payload), "\x10" "abcd");
            }
        }
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {
            {1, kFlagOpen}, {1, kFlagData}, {1, kFlagFin}, {1, kFlagData}, {3, kFlagOpen}, {0, kFlagData}};
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(mux->alive());
    });
}

TEST(MuxConnection, DeliveriesFromTheServer) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
        auto s1 = (co_await mux->open_mux_stream({})).value();
        auto s3 = (co_await mux->open_mux_stream({})).value();
        auto s5 = (co_await mux->open_mux_stream({})).value();
        for (int i = 0; i < 3; ++i) co_await next_frame(*pair.server);

        co_await send_frame(*pair.server, 0, kFlagData);                               // keep-alive: ignored
        co_await send_frame(*pair.server, 0, kFlagFin, base::as_bytes("ignored"));    // not DATA: ignored
        co_await send_frame(*pair.server, 99, kFlagData, base::as_bytes("nobody"));   // unknown id: ignored
        co_await send_frame(*pair.server, 1, kFlagData | kFlagFin, base::as_bytes("last words"));
        co_await send_frame(*pair.server, 3, kFlagData, base::as_bytes("one"));
        co_await send_frame(*pair.server, 3, kFlagFin);
        co_await send_frame(*pair.server, 5, kFlagRst, base::as_bytes("payload ignored"));
        co_await send_frame(*pair.server, 0, kFlagData, base::as_bytes("\x11" "pong"));

        auto control = co_await mux->recv_control();
        EXPECT_EQ(base::as_chars(control.value()), "\x11" "pong");

        StreamRead r = co_await s1.read();
        EXPECT_EQ(r.status, ReadStatus::Data);
        EXPECT_EQ(base::as_chars(r.data), "last words");
        EXPECT_EQ((co_await s1.read()).status, ReadStatus::End);
        EXPECT_EQ((co_await s1.read()).status, ReadStatus::End);  // and again

        EXPECT_EQ(base::as_chars((co_await s3.read()).data), "one");
        EXPECT_EQ((co_await s3.read()).status, ReadStatus::End);
        EXPECT_EQ((co_await s5.read()).status, ReadStatus::Reset);

        // No frame was sent in reply to any of it: the next one the server sees is ours.
        EXPECT_TRUE(co_await s3.write(base::as_bytes("after")));
        ZelpFrame f = co_await next_frame(*pair.server);
        EXPECT_EQ(f.stream_id, 3u);
        EXPECT_EQ(base::as_chars(f.payload), "after");
    });
}

TEST(MuxConnection, MalformedFramesEndTheConnection) {
    struct Case {
        const char* name;
        base::Bytes record_frame;  // the frame inside one cloak record
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"eight bytes", base::Bytes(8, 0), "short mux frame"},
        {"empty frame", {}, "short mux frame"},
        {"header says 10, 9 present", {0, 0, 0, 1, 1, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "frame length mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pair = make_transport_pair(ex);
            auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
            auto s = (co_await mux->open_mux_stream({})).value();
            co_await next_frame(*pair.server);
            co_await pair.server->write_record(c.record_frame);
            co_await mux->wait_closed();
            EXPECT_FALSE(mux->alive());
            EXPECT_EQ(mux->end_reason().value().display(), c.reason);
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

TEST(MuxConnection, ServerOpenedStreamsAndTheLimit) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 1, kQuiet);
        co_await send_frame(*pair.server, 2, kFlagOpen);
        co_await send_frame(*pair.server, 4, kFlagOpen);  // over the limit of 1
        ZelpFrame refused = co_await next_frame(*pair.server);
        EXPECT_EQ(refused.stream_id, 4u);
        EXPECT_EQ(refused.flags, kFlagRst);
        auto inbound = co_await mux->accept_stream();
        EXPECT_EQ(inbound.value().id(), 2u);
        EXPECT_EQ((co_await mux->open_mux_stream({})).error().display(), "per-connection stream limit reached");
    });
}

TEST(MuxConnection, LastHandleGoneStillWritesWhatWasQueued) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        {
            auto mux = MuxConnection::start(std::move(pair.client), 8, kQuiet);
            auto s = (co_await mux->open_mux_stream({})).value();
            for (int i = 0; i < 40; ++i) EXPECT_TRUE(co_await s.write(base::Bytes(1000, static_cast<std::uint8_t>(i))));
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
    base::Bytes chunk(65000, 0xAB);
    for (int i = 0; i < frames; ++i) co_await send_frame(server, id, kFlagData, chunk);
}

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

        bool server_done = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            co_await flood(*stalled.server, 1, 17);
            co_await send_frame(*stalled.server, 0, kFlagData, base::as_bytes("late"));
            server_done = true;
        }, asio::detached);
        std::optional<base::Bytes> control;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { control = co_await mux->recv_control(); }, asio::detached);

        co_await sleep_for(300ms);
        EXPECT_FALSE(control.has_value()) << "the connection kept reading past the stream's limit";
        // The other connection is not held up.
        co_await send_frame(*other.server, 1, kFlagData, base::as_bytes("free"));
        EXPECT_EQ(base::as_chars((co_await s2.read()).data), "free");

        std::size_t got = 0;
        while (got < 17 * 65000) got += (co_await s.read()).data.size();
        while (!control) co_await sleep_for(5ms);
        EXPECT_EQ(base::as_chars(*control), "late");
        EXPECT_TRUE(server_done);
    });
}

TEST(MuxConnection, DroppedUnreadStreamsReleaseTheConnectionBudget) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = MuxConnection::start(std::move(pair.client), 20, kQuiet);
        std::vector<MuxStream> unread;
        for (int i = 0; i < 16; ++i) unread.push_back((co_await mux->open_mux_stream({})).value());
        auto last = (co_await mux->open_mux_stream({})).value();
        for (int i = 0; i < 17; ++i) co_await next_frame(*pair.server);
        // 16 streams hold 16 × 16 × 65,000 bytes, just under the connection's 16 MiB.
        for (const MuxStream& s : unread) co_await flood(*pair.server, s.id(), 16);
        co_await send_frame(*pair.server, 0, kFlagData, base::as_bytes("marker"));
        EXPECT_EQ(base::as_chars((co_await mux->recv_control()).value()), "marker");
        unread.clear();  // never read; their bytes must stop counting
        for (int i = 0; i < 16; ++i) co_await next_frame(*pair.server);  // their RSTs
        co_await flood(*pair.server, last.id(), 16);
        std::size_t got = 0;
        while (got < 16 * 65000) got += (co_await last.read()).data.size();
        EXPECT_EQ(got, 16u * 65000);
    });
}

TEST(MuxConnection, KeepAliveEveryPeriod) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto start = std::chrono::steady_clock::now();
        auto mux = MuxConnection::start(std::move(pair.client), 8, MuxOptions{100ms, 2ms});
        for (int i = 1; i <= 3; ++i) {
            ZelpFrame f = co_await next_frame(*pair.server);
            EXPECT_EQ(f.stream_id, 0u);
            EXPECT_EQ(f.flags, kFlagData);
            EXPECT_TRUE(f.payload.empty());
            EXPECT_GE(std::chrono::steady_clock::now() - start, i * 100ms);  // never early
        }
    });
}

TEST(MuxConnection, FirstKeepAliveAfterFifteenSeconds) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto start = std::chrono::steady_clock::now();
        auto mux = MuxConnection::start(std::move(pair.client), 8);
        ZelpFrame f = co_await next_frame(*pair.server);
        EXPECT_EQ(f.stream_id, 0u);
        EXPECT_TRUE(f.payload.empty());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
    });
}

}  // namespace
}  // namespace zelp::mux
