#include "tun/loop/ingress_loop.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tuple>
#include <utility>
#include <variant>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "base/strand.hpp"
#include "tun/loop/tcp_conn_table.hpp"
#include "tun/stack/inbound_action.hpp"
#include "tun/stack/initial_sequence.hpp"

namespace zelp::tun {

namespace {

using platform::TunPacket;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using ConnectionTable = TcpConnTable<SegmentSender>;

class IngressLoop {
  public:
    IngressLoop(IngressLoopParams params, asio::any_io_executor executor)
        : p_(std::move(params)),
          executor_(std::move(executor)),
          connections_(std::make_shared<ConnectionTable>()) {}

    // Serves the inbound queue until it closes, then finishes. Its wait is never cancelled: in Asio
    // 1.22 a cancelled receive leaves a buffered channel refusing try_send until the next wait, and the
    // device's reader only offers packets (a refusal drops them).
    asio::awaitable<void> serve_inbound();

  private:
    // The error that ended the inbound queue.
    asio::awaitable<platform::TunError> run();
    // Removes the managed routes.
    asio::awaitable<void> finish();
    asio::awaitable<void> process(TunPacket packet);
    asio::awaitable<void> open_connection(const NewConnection& syn);
    asio::awaitable<bool> queue_new_connection(NewTcpConnection entry);
    void deliver(const DeliverSegment& segment, const TunPacket& packet);
    void offer_udp(const UdpIngressView& datagram, const TunPacket& packet);

    IngressLoopParams p_;             // queues, routes, the connection starter
    asio::any_io_executor executor_;  // the loop's own, for the channels it makes
    // One entry per live connection task; shared so that a task that ends after the loop finds nothing.
    std::shared_ptr<ConnectionTable> connections_;
    std::uint64_t serial_ = 0;  // connections started so far: each one's serial
};

// What a connection task calls when it ends: its entry goes, on the loop's strand, unless a newer
// connection on the same 4-tuple has taken its place.
std::function<void()> forget_on_end(std::weak_ptr<ConnectionTable> table, asio::any_io_executor strand,
                                    FourTuple tuple, std::uint64_t serial) {
    return [table = std::move(table), strand = std::move(strand), tuple, serial] {
        asio::post(strand, [table, tuple, serial] {
            auto connections = table.lock();
            if (!connections) return;
            SegmentSender* sender = connections->find(tuple);
            if (sender != nullptr && sender->serial() == serial) connections->remove(tuple);
        });
    };
}

asio::awaitable<platform::TunError> IngressLoop::run() {
    for (;;) {
        // The device's queue belongs to a context nobody runs: this coroutine's own executor (the
        // loop's strand) is where the wait completes.
        auto receive = p_.inbound.channel().async_receive(kTuple);
        auto [ec, packet] = co_await std::move(receive);
        if (ec) co_return platform::TunError::closed();
        p_.inbound.channel().taken(packet);
        co_await process(std::move(packet));
        // Whatever else is already waiting is taken without the cost of another wait.
        for (std::size_t taken = 1; taken < kInboundBatch; ++taken) {
            auto next = p_.inbound.try_receive();
            if (!next) break;
            co_await process(std::move(*next));
        }
    }
}

asio::awaitable<void> IngressLoop::serve_inbound() {
    const platform::TunError ended = co_await run();
    base::diag::line(fmt::format("tun: ingress loop terminated: {}", ended.display()));
    co_await finish();
}

asio::awaitable<void> IngressLoop::finish() {
    if (p_.routes) {
        // Removing routes runs the system's tools: not on an I/O thread.
        auto undo = [guard = std::move(p_.routes)]() mutable { guard.reset(); };
        p_.routes.reset();
        co_await base::run_blocking(std::move(undo));
    }
}

asio::awaitable<void> IngressLoop::process(TunPacket packet) {
    const InboundAction action = classify_inbound_packet(packet.view());
    if (const auto* syn = std::get_if<NewConnection>(&action)) {
        co_await open_connection(*syn);
    } else if (const auto* rst = std::get_if<ResetConnection>(&action)) {
        connections_->remove(rst->tuple);  // the dropped sender closes the task's channel
    } else if (const auto* segment = std::get_if<DeliverSegment>(&action)) {
        deliver(*segment, packet);
    } else if (const auto* datagram = std::get_if<UdpIngressView>(&action)) {
        offer_udp(*datagram, packet);
    }
}

asio::awaitable<void> IngressLoop::open_connection(const NewConnection& syn) {
    // A new SYN on a live 4-tuple replaces that connection: its task sees its channel close.
    connections_->remove(syn.tuple);

    auto segments = std::make_shared<SegmentChannel>(executor_, kUnboundedChannel);
    auto app_to_handler = std::make_shared<DataChannel>(executor_, kAppToHandlerChunks);
    auto handler_to_app = std::make_shared<DataChannel>(executor_, kHandlerToAppChunks);
    NewTcpConnection entry(TunTcpStream{app_to_handler, handler_to_app}, syn.tuple.destination,
                           syn.tuple.source);
    const bool queued = co_await queue_new_connection(std::move(entry));
    if (!queued) co_return;  // nobody accepts connections any more

    TcpConnectionStart start{
        .egress = p_.outbound,
        .segments = SegmentReceiver(segments),
        .app_to_handler = std::move(app_to_handler),
        .handler_to_app = std::move(handler_to_app),
        .isn = initial_sequence_number(p_.unix_micros(), syn.tuple),
        .first_ack = syn.first_ack(),
        .tuple = syn.tuple,
        .mss = syn.effective_mss(p_.mtu),
        .peer_window_shift = syn.peer_window_shift,
        .local_mss = local_mss(p_.mtu),
        .on_finished = forget_on_end(connections_, executor_, syn.tuple, ++serial_),
    };
    connections_->insert(syn.tuple, SegmentSender(std::move(segments), serial_));
    if (p_.start_connection) p_.start_connection(std::move(start));
}

asio::awaitable<bool> IngressLoop::queue_new_connection(NewTcpConnection entry) {
    NewTcpConnectionChannel& queue = *p_.new_connections;
    if (!queue.is_open()) co_return false;
    // Full: the SYN is dropped and the application sends it again. Waiting for room here would hold
    // every packet of every other connection behind a burst of new ones.
    const std::error_code none;
    co_return queue.try_send(none, std::move(entry));
}

void IngressLoop::deliver(const DeliverSegment& segment, const TunPacket& packet) {
    // The segment's data stays in the packet; the task gets a reference to it, not a copy.
    connections_->deliver(segment.tuple, [&](SegmentSender& sender) {
        return sender.try_deliver(SegmentDelivery(segment.segment, packet));
    });
}

void IngressLoop::offer_udp(const UdpIngressView& datagram, const TunPacket& packet) {
    UdpIngressChannel& queue = *p_.udp_ingress;
    const std::error_code none;
    UdpIngressDatagram entry(packet, datagram.payload, datagram.destination, datagram.source);
    if (queue.try_send(none, std::move(entry))) return;
    base::diag::line(fmt::format("tun-udp: ingress queue full, datagram dropped: {}",
                                 queue.is_open() ? "no available capacity" : "channel closed"));
}

}  // namespace

std::uint64_t system_unix_micros() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

namespace {

asio::awaitable<void> run_on_strand(IngressLoopParams params, asio::any_io_executor strand) {
    IngressLoop loop(std::move(params), strand);
    auto inbound = loop.serve_inbound();  // named: no temporary inside co_await
    co_await std::move(inbound);
}

}  // namespace

asio::awaitable<void> run_ingress_loop(IngressLoopParams params) {
    if (!params.unix_micros) params.unix_micros = system_unix_micros;
    auto executor = co_await asio::this_coro::executor;
    // The connection table is the loop's alone: the ends of tasks reach it through this strand.
    auto strand = base::make_connection_strand(executor);
    co_await asio::co_spawn(strand, run_on_strand(std::move(params), strand), asio::use_awaitable);
}

}  // namespace zelp::tun
