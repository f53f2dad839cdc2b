// The connection task over real channels on a multi-threaded context: the handshake, data both ways
// with the handler's chunks and end items, the close and the task's end (its channels released), and a
// reset that ends the handler's reads and fails its writes. Timers are shortened.

#include "tun/loop/tcp_conn_task.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <string>

#include "support/run_coroutine.hpp"
#include "tun/stack/packet_build.hpp"
#include "tun/stack/packet_parse.hpp"
#include "tun/stack/tun_tcp_stream.hpp"

namespace zelp::tun {
namespace {

using namespace std::chrono_literals;
using platform::TunPacket;
using platform::TunPacketChannel;
using testing_support::require;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const Ipv4Endpoint kApp{0x0A070002, 40000};  // 10.7.0.2
const Ipv4Endpoint kPeer{0xC6336414, 8080};  // 198.51.100.20

struct Seen {
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
    std::string payload;
    std::uint16_t window = 0;
};

struct Rig {
    // `egress_capacity`: packets the device's queue holds.
    explicit Rig(asio::any_io_executor ex, std::size_t egress_capacity = 1024)
        : executor(ex),
          egress(std::make_shared<TunPacketChannel>(ex, egress_capacity)),
          segments(std::make_shared<SegmentChannel>(ex, kUnboundedChannel)),
          app_to_handler(std::make_shared<DataChannel>(ex, kAppToHandlerChunks)),
          handler_to_app(std::make_shared<DataChannel>(ex, kHandlerToAppChunks)) {
        TcpConnectionStart start{
            .egress = platform::TunOutbound(egress),
            .segments = SegmentReceiver(segments),
            .app_to_handler = app_to_handler,
            .handler_to_app = handler_to_app,
            .isn = 7000,
            .first_ack = 3001,
            .tuple = FourTuple{kApp, kPeer},
            .mss = 1000,
            .peer_window_shift = 0,
        };
        TcpTimings timings;
        timings.linger = 5ms;
        timings.retransmit_tick = 20ms;
        start_tcp_conn_task(std::move(start), ex, timings);
    }

    // The application sends a segment.
    void send(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const std::string& payload = "") {
        auto packet = *TunPacket::copy_of(
            build_tcp_packet(kApp, kPeer, TcpPacketFields{.seq = seq, .ack = ack, .flags = flags},
                             base::Bytes(payload.begin(), payload.end())));
        auto ip = parse_ipv4(packet.view());
        auto tcp = parse_tcp(ip->payload);
        TcpSegment segment{tcp->seq, tcp->ack, tcp->window, tcp->flags, tcp->payload};
        require(segments->try_send(std::error_code{}, SegmentDelivery(segment, packet)), "segment delivered");
    }

    // The next packet the task sent the application.
    asio::awaitable<Seen> next_packet() {
        auto receive = egress->async_receive(kTuple);
        auto [ec, packet] = co_await std::move(receive);
        require(!ec, "a packet");
        auto ip = parse_ipv4(packet.view());
        auto tcp = parse_tcp(ip->payload);
        require(ip && tcp && ip->source == kPeer.addr && ip->destination == kApp.addr,
                "a packet to the application");
        co_return Seen{tcp->seq, tcp->ack, tcp->flags, std::string(tcp->payload.begin(), tcp->payload.end()),
                       tcp->window};
    }

    // The handler's next read: data, "<eof>" (a clean end) or "<reset>".
    asio::awaitable<std::string> next_read() {
        auto receive = app_to_handler->async_receive(kTuple);
        auto [ec, chunk] = co_await std::move(receive);
        if (ec == asio::error::connection_reset) co_return "<reset>";
        if (ec) co_return "<eof>";
        co_return std::string(chunk.begin(), chunk.end());
    }

    void write(const std::string& s) {
        require(handler_to_app->try_send(std::error_code{}, base::Bytes(s.begin(), s.end())),
                "handler write");
    }
    void write_end() { require(handler_to_app->try_send(asio::error::eof, base::Bytes{}), "handler end"); }

    // The task has gone and released the connection's channels.
    asio::awaitable<bool> ended() {
        asio::steady_timer timer(executor);
        for (int i = 0; i < 400 && handler_to_app.use_count() > 1; ++i) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return handler_to_app.use_count() == 1 && !segments->is_open();
    }

    asio::any_io_executor executor;
    std::shared_ptr<TunPacketChannel> egress;
    std::shared_ptr<SegmentChannel> segments;
    std::shared_ptr<DataChannel> app_to_handler;
    std::shared_ptr<DataChannel> handler_to_app;
};

TEST(TcpConnTask, HandshakeDataBothWaysCloseAndRelease) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        rig.write("early");  // the handler may write before the handshake completes
        Seen synack = co_await rig.next_packet();
        require(synack.flags == (kTcpSyn | kTcpAck) && synack.seq == 7000 && synack.ack == 3001, "SYN-ACK");
        rig.send(kTcpAck, 3001, 7001);
        Seen early = co_await rig.next_packet();
        require(early.payload == "early" && early.seq == 7001, "the early write after the handshake");

        rig.send(kTcpAck | kTcpPsh, 3001, 7006, "request");
        std::string read = co_await rig.next_read();
        require(read == "request", "the application's data reaches the handler");
        Seen ack = co_await rig.next_packet();
        require(ack.flags == kTcpAck && ack.ack == 3008, "acknowledged");

        rig.write(std::string(2500, 'r'));
        Seen a = co_await rig.next_packet();
        Seen b = co_await rig.next_packet();
        Seen c = co_await rig.next_packet();
        require(a.payload.size() == 1000 && b.payload.size() == 1000 && c.payload.size() == 500,
                "MSS pieces");
        require(c.flags == (kTcpAck | kTcpPsh), "PSH on the last");
        rig.send(kTcpAck, 3008, 7006 + 2500);

        rig.write_end();
        Seen fin = co_await rig.next_packet();
        require(fin.flags == (kTcpFin | kTcpAck) && fin.seq == 7006 + 2500, "our FIN");
        rig.send(kTcpAck | kTcpFin, 3008, 7006 + 2501);
        std::string end = co_await rig.next_read();
        require(end == "<eof>", "the application's end reaches the handler");
        Seen last = co_await rig.next_packet();
        require(last.flags == kTcpAck && last.ack == 3009, "the application's FIN acknowledged");
        bool released = co_await rig.ended();
        require(released, "the task ends after the linger");
    });
}

TEST(TcpConnTask, ResetEndsTheHandlersReadsAndFailsItsWrites) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        co_await rig.next_packet();
        rig.send(kTcpAck, 3001, 7001);
        rig.write("unacknowledged");
        co_await rig.next_packet();
        rig.send(kTcpRst, 3001, 0);
        std::string end = co_await rig.next_read();
        require(end == "<reset>", "reads end with the reset, not a clean end");
        bool released = co_await rig.ended();
        require(released, "the task ends at once");
        require(!rig.handler_to_app->is_open(), "writes fail: the task's side is closed");
    });
}

// The handler's end behind a full queue (its stream dropped while 64 chunks wait): every chunk still
// reaches the application, then the FIN. Nothing it queued is lost behind a clean end.
TEST(TcpConnTask, TheHandlersEndBehindAFullQueueComesAfterEverything) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        co_await rig.next_packet();
        std::size_t queued = 0;
        while (rig.handler_to_app->try_send(std::error_code{}, base::Bytes(500, 'q'))) ++queued;
        require(queued >= kHandlerToAppChunks, "the queue is full");  // the task may hold one more
        {
            TunTcpStream dropped(rig.app_to_handler, rig.handler_to_app);  // the handler goes
        }
        rig.send(kTcpAck, 3001, 7001);  // only now may anything be sent
        std::size_t bytes = 0;
        for (;;) {
            Seen p = co_await rig.next_packet();
            if (p.flags & kTcpFin) {
                require(p.seq == 7001 + queued * 500, "the FIN after the last byte");
                break;
            }
            bytes += p.payload.size();
            rig.send(kTcpAck, 3001, p.seq + static_cast<std::uint32_t>(p.payload.size()));
        }
        require(bytes == queued * 500, "every queued byte was sent");
    });
}

// The handler's reset (its far side reset, or its relay failed) resets the application at once.
TEST(TcpConnTask, TheHandlersResetResetsTheApplication) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        co_await rig.next_packet();
        rig.send(kTcpAck, 3001, 7001);
        rig.write("partial");
        Seen data = co_await rig.next_packet();
        require(data.payload == "partial", "data first");
        require(rig.handler_to_app->try_send(asio::error::connection_reset, base::Bytes{}),
                "the handler resets");
        Seen reset = co_await rig.next_packet();
        require(reset.flags == (kTcpRst | kTcpAck) && reset.seq == 7008, "an RST after what was sent");
        bool released = co_await rig.ended();
        require(released, "the task ends at once");
    });
}

// Each segment takes a chunk of the handler's queue, which holds at most kAppToHandlerChunks: the
// window offered shrinks with the chunks left, so an application writing tiny segments meets a
// closing window, never a refusal inside the window it was offered (which would cost it a resend
// timeout).
TEST(TcpConnTask, TinySegmentsMeetAClosingWindowNotRefusals) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        co_await rig.next_packet();
        rig.send(kTcpAck, 3001, 7001);
        std::uint32_t seq = 3001;
        std::uint32_t window = 0xFFFF;
        std::size_t sent = 0;
        while (window > 0 && sent < 2 * kAppToHandlerChunks) {
            rig.send(kTcpAck | kTcpPsh, seq, 7001, "x");
            Seen ack = co_await rig.next_packet();
            require(ack.ack == seq + 1, "every byte inside the window is taken");
            seq += 1;
            ++sent;
            window = ack.window;
        }
        require(window == 0, "the window closes");
        require(sent == kAppToHandlerChunks, "as the last chunk is taken");
    });
}

TEST(TcpConnTask, UnacknowledgedDataIsResentFromTheTimerAndAGoneHandlerStillGetsAcks) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        co_await rig.next_packet();
        rig.send(kTcpAck, 3001, 7001);
        rig.write("lost");
        Seen first = co_await rig.next_packet();
        Seen again = co_await rig.next_packet();  // nobody acknowledges: the timer resends it
        require(again.seq == first.seq && again.payload == "lost", "resent as it was");

        rig.app_to_handler->close();  // the handler went
        rig.send(kTcpAck, 3001, 7005, "ignored");
        Seen ack;
        do {
            ack = co_await rig.next_packet();  // resends of "lost" may come first
        } while (!ack.payload.empty());
        require(ack.ack == 3008, "data for a gone handler is still acknowledged");
        rig.segments->close();  // the loop forgets the connection
        bool released = co_await rig.ended();
        require(released, "ends when its segment channel closes");
    });
}

// Packets that find the device's queue full wait in the task and follow in order.
TEST(TcpConnTask, PacketsBehindAFullDeviceQueueFollowInOrder) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex, 2);
        co_await rig.next_packet();
        rig.send(kTcpAck, 3001, 7001);
        rig.write(std::string(20 * 1000, 'd'));
        std::uint32_t next = 7001;
        while (next < 7001 + 20 * 1000) {
            Seen p = co_await rig.next_packet();
            if (p.payload.empty()) continue;
            require(p.seq == next && p.payload.size() == 1000, "the next segment, in order");
            next += 1000;
        }
        rig.send(kTcpRst, 3001, 0);
        bool released = co_await rig.ended();
        require(released, "the task ends");
    });
}

// The application's FIN or RST finds the handler's queue full: its end reaches the handler after
// every chunk, also when the RST has ended the task meanwhile.
TEST(TcpConnTask, TheEndBehindAFullHandlerQueueFollowsTheData) {
    for (const bool reset : {false, true}) {
        asio::io_context io;
        testing_support::run(io, [reset](asio::any_io_executor ex) -> asio::awaitable<void> {
            Rig rig(ex);
            co_await rig.next_packet();
            rig.send(kTcpAck, 3001, 7001);
            for (std::uint32_t i = 0; i < kAppToHandlerChunks; ++i) {
                rig.send(kTcpAck | kTcpPsh, 3001 + i, 7001, "x");
            }
            const std::uint32_t end = 3001 + kAppToHandlerChunks;
            Seen ack;
            do {
                ack = co_await rig.next_packet();
            } while (ack.ack != end);
            require(ack.window == 0, "the handler's queue is full");
            asio::steady_timer timer(ex);
            if (reset) {
                rig.send(kTcpRst, end, 0);
                for (int i = 0; i < 400 && rig.segments->is_open(); ++i) {
                    timer.expires_after(5ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                require(!rig.segments->is_open(), "the reset ended the task");
            } else {
                rig.send(kTcpAck | kTcpFin, end, 7001);
                Seen fin_ack = co_await rig.next_packet();
                require(fin_ack.ack == end + 1, "the FIN is taken");
            }

            {
                TunTcpStream stream(rig.app_to_handler, rig.handler_to_app);
                std::string buffer(kAppToHandlerChunks + 1, '\0');
                std::size_t read = 0;
                for (;;) {
                    auto more =
                        stream.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
                    const std::size_t n = co_await std::move(more);
                    if (n == 0) break;
                    read += n;
                }
                EXPECT_EQ(read, kAppToHandlerChunks);
                EXPECT_EQ(stream.was_reset(), reset);
            }
            if (reset) {
                bool released = co_await rig.ended();
                require(released, "the task ends once its end is delivered");
            }
        });
    }
}

// The handler's queue holds at most kAppToHandlerBytes and the window offered says how much more it
// takes: a segment past it is not acknowledged, the application's resend is taken once the handler
// has read, and reads that take the queue below half bring a window update unasked.
TEST(TcpConnTask, DataPastTheHandlersByteBoundWaitsForItToRead) {
    asio::io_context io;
    testing_support::run(io, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        co_await rig.next_packet();
        rig.send(kTcpAck, 3001, 7001);
        constexpr std::uint32_t kRun = 65000;
        constexpr std::uint32_t kFit = kAppToHandlerBytes / kRun;
        const std::string run(kRun, 'u');
        for (std::uint32_t i = 0; i <= kFit; ++i) rig.send(kTcpAck, 3001 + i * kRun, 7001, run);
        // Acknowledgments up to the bound, then only duplicates of it.
        const std::uint32_t bound = 3001 + kFit * kRun;
        Seen ack;
        do {
            ack = co_await rig.next_packet();
            require(ack.ack <= bound, "nothing past the bound acknowledged");
        } while (ack.ack != bound);
        require(rig.app_to_handler->queued_bytes == std::size_t{kFit} * kRun, "the bytes queued are counted");
        require(ack.window == kAppToHandlerBytes - kFit * kRun, "the window offers the room left");

        TunTcpStream stream(rig.app_to_handler, rig.handler_to_app);
        std::string taken(kRun, '\0');
        auto read = stream.read(std::span(reinterpret_cast<std::uint8_t*>(taken.data()), taken.size()));
        const std::size_t n = co_await std::move(read);
        require(n == kRun, "the handler reads one run");
        require(rig.app_to_handler->queued_bytes == std::size_t{kFit - 1} * kRun,
                "its bytes no longer count");
        rig.send(kTcpAck, bound, 7001, run);  // the application's resend
        do {
            ack = co_await rig.next_packet();
        } while (ack.ack == bound);
        require(ack.ack == bound + kRun, "taken once there is room");

        std::string sink(kAppToHandlerBytes / 2, '\0');
        std::size_t drained = 0;
        while (rig.app_to_handler->queued_bytes > kAppToHandlerBytes / 2) {
            auto more = stream.read(std::span(reinterpret_cast<std::uint8_t*>(sink.data()), sink.size()));
            drained += co_await std::move(more);
        }
        require(drained > 0, "the handler read");
        Seen update = co_await rig.next_packet();
        require(update.ack == bound + kRun && update.window == 0xFFFF, "a window update once below half");
    });
}

}  // namespace
}  // namespace zelp::tun
