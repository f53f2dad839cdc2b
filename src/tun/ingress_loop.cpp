#include "tun/ingress_loop.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <tuple>
#include <utility>
#include <variant>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "tun/inbound_action.hpp"
#include "tun/initial_sequence.hpp"
#include "tun/tcp_conn_table.hpp"

namespace zelp::tun {

namespace {

using platform::TunPacket;
using platform::TunPacketChannel;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::optional<TunPacket> try_take(TunPacketChannel& channel) {
    std::optional<TunPacket> out;
    channel.try_receive([&out](std::error_code ec, TunPacket packet) {
        if (!ec) out.emplace(std::move(packet));
    });
    return out;
}

using Received = std::tuple<std::error_code, TunPacket>;

// The group waits for both receives to end, so the queue outlives this.
asio::awaitable<Received> receive_from(TunPacketChannel& queue) {
    auto receive = queue.async_receive(kTuple);
    auto [ec, packet] = co_await std::move(receive);
    co_return Received(ec, std::move(packet));
}

// The wait the group cancelled because the other queue was served first.
bool lost_the_race(const std::error_code& ec) {
    return ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
}

class IngressLoop {
public:
    IngressLoop(IngressLoopParams params, asio::any_io_executor executor)
        : p_(std::move(params)),
          executor_(std::move(executor)),
          egress_(std::make_shared<TunPacketChannel>(executor_, kEgressQueueCapacity)) {}

    // Serves both queues until the inbound one closes; the error that ended it.
    asio::awaitable<platform::TunError> run();
    // Removes the managed routes and stops whatever still waits on the egress queue.
    asio::awaitable<void> finish();

private:
    asio::awaitable<void> forward(TunPacket first);
    asio::awaitable<void> send_out(TunPacket packet);
    asio::awaitable<void> process(TunPacket packet);
    asio::awaitable<void> open_connection(const NewConnection& syn);
    asio::awaitable<bool> queue_new_connection(NewTcpConnection entry);
    void deliver(const DeliverSegment& segment, const TunPacket& packet);
    void offer_udp(const UdpIngressView& datagram, const TunPacket& packet);

    IngressLoopParams p_;                        // queues, routes, the connection starter
    asio::any_io_executor executor_;             // the loop's own, for the channels it makes
    std::shared_ptr<TunPacketChannel> egress_;   // connection tasks to the device
    TcpConnTable<SegmentSender> connections_;    // one entry per live connection task
};

asio::awaitable<platform::TunError> IngressLoop::run() {
    for (;;) {
        // Whatever is already waiting is taken without the cost of a wait on both queues.
        bool served = false;
        if (auto out = try_take(*egress_)) {
            co_await forward(std::move(*out));
            served = true;
        }
        if (auto in = p_.inbound.try_receive()) {
            co_await process(std::move(*in));
            served = true;
        }
        if (served) continue;

        // Both idle: wait for whichever comes first. The loser's wait is cancelled, but when both
        // completed at once the group hands over both packets, so none is lost. Each wait runs as a
        // coroutine of the loop's own: the device's queues belong to a context nobody runs, and a
        // bare channel operation would complete there.
        auto group = asio::experimental::make_parallel_group(
            asio::co_spawn(executor_, receive_from(*egress_), asio::experimental::deferred),
            asio::co_spawn(executor_, receive_from(p_.inbound.channel()), asio::experimental::deferred));
        auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, out_failure, out_result, in_failure, in_result] = co_await std::move(wait);
        (void)order;
        auto& [out_ec, out_packet] = out_result;
        auto& [in_ec, in_packet] = in_result;
        if (out_failure) out_ec = asio::error::operation_aborted;
        if (in_failure) in_ec = asio::error::operation_aborted;
        if (!out_ec) co_await forward(std::move(out_packet));
        if (!in_ec) {
            co_await process(std::move(in_packet));
        } else if (!lost_the_race(in_ec)) {
            co_return platform::TunError::closed();
        }
    }
}

asio::awaitable<void> IngressLoop::finish() {
    // Tasks still waiting for room on the egress queue are only woken by a cancel.
    egress_->close();
    egress_->cancel();
    if (p_.routes) {
        // Removing routes runs the system's tools: not on an I/O thread.
        auto undo = [guard = std::move(p_.routes)]() mutable { guard.reset(); };
        p_.routes.reset();
        co_await base::run_blocking(std::move(undo));
    }
}

asio::awaitable<void> IngressLoop::forward(TunPacket first) {
    co_await send_out(std::move(first));
    for (std::size_t taken = 1; taken < kForwardBatch; ++taken) {
        auto next = try_take(*egress_);
        if (!next) break;
        co_await send_out(std::move(*next));
    }
}

asio::awaitable<void> IngressLoop::send_out(TunPacket packet) {
    // A closed device side drops the packet: nothing can carry it any more.
    auto send = p_.outbound.send(std::move(packet));
    auto sent = co_await std::move(send);
    (void)sent;
}

asio::awaitable<void> IngressLoop::process(TunPacket packet) {
    const InboundAction action = classify_inbound_packet(packet.view());
    if (const auto* syn = std::get_if<NewConnection>(&action)) {
        co_await open_connection(*syn);
    } else if (const auto* rst = std::get_if<ResetConnection>(&action)) {
        connections_.remove(rst->tuple);  // the dropped sender closes the task's channel
    } else if (const auto* segment = std::get_if<DeliverSegment>(&action)) {
        deliver(*segment, packet);
    } else if (const auto* datagram = std::get_if<UdpIngressView>(&action)) {
        offer_udp(*datagram, packet);
    }
}

asio::awaitable<void> IngressLoop::open_connection(const NewConnection& syn) {
    // A new SYN on a live 4-tuple replaces that connection: its task sees its channel close.
    connections_.remove(syn.tuple);

    auto segments = std::make_shared<SegmentChannel>(executor_, kUnboundedChannel);
    auto to_application = std::make_shared<DataChannel>(executor_, kToApplicationChunks);
    auto from_application = std::make_shared<DataChannel>(executor_, kFromApplicationChunks);
    NewTcpConnection entry(TunTcpStream{to_application, from_application}, syn.tuple.destination, syn.tuple.source);
    const bool queued = co_await queue_new_connection(std::move(entry));
    if (!queued) co_return;  // nobody accepts connections any more

    TcpConnectionStart start{
        .egress = platform::TunOutbound(egress_),
        .segments = SegmentReceiver(segments),
        .to_application = std::move(to_application),
        .from_application = std::move(from_application),
        .isn = initial_sequence_number(p_.unix_micros(), syn.tuple),
        .first_ack = syn.first_ack(),
        .tuple = syn.tuple,
        .mss = syn.effective_mss(p_.mtu),
        .peer_window_shift = syn.peer_window_shift,
    };
    connections_.insert(syn.tuple, SegmentSender(std::move(segments)));
    if (p_.start_connection) p_.start_connection(std::move(start));
}

asio::awaitable<bool> IngressLoop::queue_new_connection(NewTcpConnection entry) {
    NewTcpConnectionChannel& queue = *p_.new_connections;
    if (!queue.is_open()) co_return false;
    const std::error_code none;
    if (queue.try_send(none, std::move(entry))) co_return true;
    // Full: every packet waits until the accept loop makes room.
    auto send = queue.async_send(none, std::move(entry), kTuple);
    auto [ec] = co_await std::move(send);
    co_return !ec;
}

void IngressLoop::deliver(const DeliverSegment& segment, const TunPacket& packet) {
    // The segment's data stays in the packet; the task gets a reference to it, not a copy.
    connections_.deliver(segment.tuple, [&](SegmentSender& sender) {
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
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

asio::awaitable<void> run_ingress_loop(IngressLoopParams params) {
    if (!params.unix_micros) params.unix_micros = system_unix_micros;
    auto executor = co_await asio::this_coro::executor;
    IngressLoop loop(std::move(params), executor);
    const platform::TunError ended = co_await loop.run();
    base::diag::line(fmt::format("tun: ingress loop terminated: {}", ended.display()));
    co_await loop.finish();
}

}  // namespace zelp::tun
