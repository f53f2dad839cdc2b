// The TUN TCP relays with the test playing the connection task on one side: to a multiplexed stream
// whose server side the test writes frame by frame, and to a loopback origin socket. The binary runs in
// a private network namespace (the end-to-end test main).

#include "tun/tun_relay.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inbound/direct_connection.hpp"
#include "mux/zelp_frame.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"
#include "tun/task_side.hpp"

namespace zelp::tun {
namespace {

using asio::ip::tcp;
using testing_support::kEnd;
using testing_support::require;
using testing_support::TaskSide;
using Result = std::optional<tl::expected<void, std::string>>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads one record from the server side and decodes exactly one frame; a failed read or decode
// stops the test through require.
asio::awaitable<mux::ZelpFrame> next_frame(cloak::CloakTransport& server) {
    auto record = co_await server.read_record();
    require(record.has_value(), "server read");
    auto frame = mux::decode_frame(*record);
    require(frame.has_value(), "server decode");
    co_return std::move(*frame);
}

// The payload defaults to empty for frames such as FIN and RST that carry none.
asio::awaitable<void> send_frame(cloak::CloakTransport& server, std::uint32_t id, std::uint8_t flags,
                                 std::string_view payload = {}) {
    base::Bytes frame;
    require(mux::encode_frame(id, flags, base::as_bytes(payload), frame).has_value(), "encode");
    auto st = co_await server.write_record(frame);
    require(st.has_value(), "server write");
}

// Relays run detached, as the handler runs them, with their result recorded.
asio::awaitable<void> stream_relay(TunTcpStream* app, mux::MuxStream* stream, base::TransportCounters* counters,
                                   std::shared_ptr<Result> result) {
    *result = co_await relay_tun_stream(*app, *stream, *counters);
}
asio::awaitable<void> socket_relay(TunTcpStream* app, tcp::socket* socket, base::TransportCounters* counters,
                                   std::shared_ptr<Result> result) {
    *result = co_await relay_tun_socket(*app, *socket, *counters);
}

// Yields to the executor up to 1000 times while the detached relay has not recorded a result; if
// it still has none, require fails the test.
asio::awaitable<void> until_done(asio::any_io_executor ex, const std::shared_ptr<Result>& result) {
    for (int i = 0; i < 1000 && !*result; ++i) co_await asio::post(ex, asio::use_awaitable);
    require(result->has_value(), "relay ended");
}

// What the handler wrote, item by item, until its end item (which is not included).
asio::awaitable<std::vector<std::string>> written_until_end(TaskSide& task) {
    std::vector<std::string> out;
    for (;;) {
        // The end item arrives as an error from the channel, which ends the list without being
        // added to it.
        auto receive = task.from_application->async_receive(kTuple);
        auto [ec, chunk] = co_await std::move(receive);
        if (ec) co_return out;
        out.emplace_back(chunk.begin(), chunk.end());
    }
}

// A 23-letter cycle from 'a' to 'w', so a lost or reordered chunk changes the text.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

constexpr mux::MuxOptions kQuiet{std::chrono::hours(1), std::chrono::milliseconds(2)};

asio::awaitable<void> stream_cases(asio::any_io_executor ex) {
    auto transport = testing_support::make_transport_pair(ex);
    auto mux = mux::MuxConnection::start(std::move(transport.client), 8, kQuiet);
    auto& server = *transport.server;
    base::TransportCounters counters;

    {  // Segments already queued leave together as messages of at most 16 KiB; both ends are carried.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);  // OPEN
        TaskSide task(ex, kFromApplicationChunks);
        const std::string upload = patterned(30 * 1380);
        // Thirty 1380-byte segments, all queued before the relay starts so it can merge them.
        for (std::size_t at = 0; at < upload.size(); at += 1380) require(task.deliver(upload.substr(at, 1380)), "queued");
        task.deliver_end();
        TunTcpStream app = task.stream();
        auto result = std::make_shared<Result>();
        // Detached so the test can read frames from the server side while the relay runs.
        asio::co_spawn(ex, stream_relay(&app, &stream, &counters, result), asio::detached);
        std::vector<std::size_t> sizes;
        std::string got;
        for (;;) {
            mux::ZelpFrame frame = co_await next_frame(server);
            if (frame.flags == mux::kFlagFin) break;
            sizes.push_back(frame.payload.size());
            got += base::as_chars(frame.payload);
        }
        EXPECT_EQ(got, upload);
        // 41,400 bytes leave as 16,384 + 16,384 + 8,632.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 30 * 1380 - 2 * 16384}));
        co_await send_frame(server, stream.id(), mux::kFlagData, "pong");
        co_await send_frame(server, stream.id(), mux::kFlagData, "!");
        // The FIN after the two DATA frames must reach the application as its end item, after
        // "pong" and "!" as separate items.
        co_await send_frame(server, stream.id(), mux::kFlagFin);
        std::vector<std::string> written = co_await written_until_end(task);
        const std::vector<std::string> expected = {"pong", "!"};
        EXPECT_EQ(written, expected);
        co_await until_done(ex, result);
        EXPECT_TRUE(**result) << (*result)->error();
    }
    {  // A reset from the far side ends the relay at once, successfully, though the application is still open.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);
        TaskSide task(ex, kFromApplicationChunks);
        TunTcpStream app = task.stream();
        // The reset is waiting before the relay starts; the relay is awaited inline, so it must
        // return on its own.
        co_await send_frame(server, stream.id(), mux::kFlagRst);
        auto r = co_await relay_tun_stream(app, stream, counters);
        EXPECT_TRUE(r) << r.error();
    }
    {  // The connection task gone: the next message for the application fails the relay with broken pipe.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);
        TaskSide task(ex, kFromApplicationChunks);
        TunTcpStream app = task.stream();
        // Once the task has gone away, delivering "lost" towards the application is what fails the
        // relay.
        task.go_away();
        co_await send_frame(server, stream.id(), mux::kFlagData, "lost");
        auto r = co_await relay_tun_stream(app, stream, counters);
        require(!r, "relay failed");
        EXPECT_NE(r.error().find("Broken pipe"), std::string::npos) << r.error();
    }
}

TEST(TunStreamRelay, CoalescesUpwardCarriesBothEndsAndStopsOnResetOrTaskGone) { testing_support::run(stream_cases); }

asio::awaitable<void> socket_cases(asio::any_io_executor ex) {
    base::TransportCounters counters;
    // Both ways at once, large enough to fill the bounded queue towards the application.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket origin(ex);
    co_await origin.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    // origin is the test's end of the loopback pair, relayed is the socket handed to the relay.
    tcp::socket relayed = co_await acceptor.async_accept(asio::use_awaitable);

    TaskSide task(ex, kFromApplicationChunks);
    const std::string upload = patterned(100'000);
    for (std::size_t at = 0; at < upload.size(); at += 1380) require(task.deliver(upload.substr(at, 1380)), "queued");
    task.deliver_end();
    TunTcpStream app = task.stream();
    auto result = std::make_shared<Result>();
    asio::co_spawn(ex, socket_relay(&app, &relayed, &counters, result), asio::detached);

    // 299,993 bytes starting at 'h'; the half-close below gives the relay EOF to carry as the
    // application's end.
    const std::string download = patterned(300'000).substr(7);
    co_await asio::async_write(origin, asio::buffer(download), asio::use_awaitable);
    origin.shutdown(tcp::socket::shutdown_send);
    std::vector<std::string> chunks = co_await written_until_end(task);
    std::string got;
    for (const std::string& c : chunks) {
        // The relay reads the socket into a buffer of kDirectRelayBuffer bytes, which caps each
        // item.
        EXPECT_LE(c.size(), kDirectRelayBuffer);
        got += c;
    }
    EXPECT_EQ(got, download);

    std::string received;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await origin.async_read_some(asio::buffer(buf), kTuple);
        // Bytes are appended before the error is checked, so data that arrives along with an error
        // is kept; the loop ends at EOF.
        received.append(buf, n);
        if (ec) break;
    }
    EXPECT_EQ(received, upload);  // and then the end: the origin read EOF
    co_await until_done(ex, result);
    EXPECT_TRUE(**result) << (*result)->error();
    // Sent counts the upload towards the origin, received counts the download from it.
    EXPECT_EQ(counters.get(base::Counter::DataBytesSent), upload.size());
    EXPECT_EQ(counters.get(base::Counter::DataBytesReceived), download.size());
}

TEST(TunSocketRelay, CopiesBothWaysUntilBothEnds) { testing_support::run(socket_cases); }

}  // namespace
}  // namespace zelp::tun
