#include "tun/tcp_conn_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <asio/error.hpp>

#include "base/strand.hpp"
#include "tun/tcp_endpoint.hpp"

namespace zelp::tun {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Segments handled before the one ACK that answers them all.
constexpr int kSegmentBurst = 64;

using platform::TunPacket;

class TcpConnTask : public std::enable_shared_from_this<TcpConnTask>, private TcpEndpointIo {
public:
    TcpConnTask(TcpConnectionStart start, asio::any_io_executor strand, TcpTimings timings)
        : start_(std::move(start)), strand_(std::move(strand)), timings_(timings), timer_(strand_), wake_(strand_) {}

    void run() {
        // The SYN-ACK goes out from the constructor: from here on on the strand only.
        auto self = shared_from_this();
        asio::co_spawn(strand_, begin(self), asio::detached);
    }

private:
    static asio::awaitable<void> begin(std::shared_ptr<TcpConnTask> self);
    static asio::awaitable<void> receive_half(std::shared_ptr<TcpConnTask> self);
    static asio::awaitable<void> send_half(std::shared_ptr<TcpConnTask> self);
    static asio::awaitable<void> timer_half(std::shared_ptr<TcpConnTask> self);
    static asio::awaitable<void> drain_egress(std::shared_ptr<TcpConnTask> self);
    static asio::awaitable<void> send_end(std::shared_ptr<TcpConnTask> self, std::error_code end);

    // TcpEndpointIo
    void send_packet(TunPacket packet) override;
    Delivery deliver(base::ByteView data) override;
    std::size_t receive_room() const override;
    void end_of_stream(bool reset) override;

    void handle_segment(const SegmentDelivery& delivery, TcpTime now) { ep_->on_segment(delivery.segment, now); }
    void room_freed();
    // After anything the endpoint did: wake whoever can now go on, or wind everything up.
    void after_event();
    void finish();

    TcpConnectionStart start_;
    asio::any_io_executor strand_;
    TcpTimings timings_;
    std::optional<TcpEndpoint> ep_;
    asio::steady_timer timer_;           // the endpoint's next timer
    std::optional<TcpTime> armed_;       // what timer_ waits for; none: nothing to wait for
    asio::steady_timer wake_;            // the sending side's wait for window or a state change
    bool send_waiting_ = false;
    std::deque<TunPacket> backlog_;      // packets waiting for room on the device's queue, in order
    bool draining_ = false;
    bool egress_closed_ = false;
    bool finished_ = false;
};

asio::awaitable<void> TcpConnTask::begin(std::shared_ptr<TcpConnTask> self) {
    const TcpEndpointParams params{self->start_.tuple,
                                   self->start_.isn,
                                   self->start_.first_ack,
                                   self->start_.mss,
                                   self->start_.local_mss,
                                   self->start_.peer_window_shift,
                                   self->timings_,
                                   self->start_.segmentation_offload};
    TcpEndpointIo& io = *self;
    // The handler's reads reopen a window that was closing: the application hears of it at once
    // rather than at its next window probe.
    self->start_.to_application->on_room = [weak = std::weak_ptr<TcpConnTask>(self)] {
        if (auto task = weak.lock()) asio::post(task->strand_, [task] { task->room_freed(); });
    };
    self->ep_.emplace(params, io, TcpClock::now());
    self->after_event();
    asio::co_spawn(self->strand_, receive_half(self), asio::detached);
    asio::co_spawn(self->strand_, send_half(self), asio::detached);
    asio::co_spawn(self->strand_, timer_half(self), asio::detached);
    co_return;
}

asio::awaitable<void> TcpConnTask::receive_half(std::shared_ptr<TcpConnTask> self) {
    SegmentChannel& segments = self->start_.segments.channel();
    while (!self->finished_) {
        auto receive = segments.async_receive(kTuple);
        auto [ec, first] = co_await std::move(receive);
        if (self->finished_) break;
        const TcpTime now = TcpClock::now();
        if (ec) {
            self->ep_->on_segments_closed();
            self->after_event();
            break;
        }
        segments.queued_bytes.fetch_sub(first.packet.size(), std::memory_order_relaxed);
        self->handle_segment(first, now);
        // Whatever else has arrived is handled before the one ACK for all of it.
        bool closed = false;
        for (int n = 1; n < kSegmentBurst && !self->ep_->closed(); ++n) {
            bool got = false;
            segments.try_receive([&](std::error_code rec, SegmentDelivery next) {
                got = true;
                if (rec) {
                    closed = true;
                } else {
                    segments.queued_bytes.fetch_sub(next.packet.size(), std::memory_order_relaxed);
                    self->handle_segment(next, now);
                }
            });
            if (!got || closed) break;
        }
        if (closed) self->ep_->on_segments_closed();
        self->ep_->flush(now);
        self->after_event();
    }
}

asio::awaitable<void> TcpConnTask::send_half(std::shared_ptr<TcpConnTask> self) {
    DataChannel& from_application = *self->start_.from_application;
    while (!self->finished_ && self->ep_->send_open()) {
        if (!self->ep_->wants_data()) {
            // Waiting for the handshake, for window, or for the FIN to be sent: woken by after_event.
            self->send_waiting_ = true;
            self->wake_.expires_at(asio::steady_timer::time_point::max());
            auto wait = self->wake_.async_wait(kTuple);
            auto [woken] = co_await std::move(wait);
            (void)woken;  // expired or cancelled alike: look again
            self->send_waiting_ = false;
            continue;
        }
        std::optional<std::error_code> status;
        base::Bytes chunk;
        from_application.try_receive([&](std::error_code ec, base::Bytes data) {
            status = ec;
            chunk = std::move(data);
        });
        // The handler went while the queue was full: its end comes now that the queue is empty.
        if (!status && from_application.end_after_queue.load(std::memory_order_acquire)) status = asio::error::eof;
        if (!status) {
            auto receive = from_application.async_receive(kTuple);
            auto [ec, data] = co_await std::move(receive);
            status = ec;
            chunk = std::move(data);
        }
        if (self->finished_) break;
        const TcpTime now = TcpClock::now();
        if (!*status) {
            self->ep_->on_app_data(std::move(chunk), now);
        } else if (*status == asio::error::eof ||
                   from_application.end_after_queue.load(std::memory_order_acquire)) {
            // The handler's clean end: after everything it queued.
            self->ep_->on_app_end(now);
        } else {
            // Its reset, or a close without an end: what the application was sent may be cut short.
            self->ep_->on_app_abort();
        }
        self->after_event();
    }
}

asio::awaitable<void> TcpConnTask::timer_half(std::shared_ptr<TcpConnTask> self) {
    while (!self->finished_) {
        self->armed_ = self->ep_->next_timer();
        self->timer_.expires_at(self->armed_ ? *self->armed_ : asio::steady_timer::time_point::max());
        auto wait = self->timer_.async_wait(kTuple);
        auto [ec] = co_await std::move(wait);
        if (self->finished_) break;
        if (ec) continue;  // re-armed for an earlier time
        self->ep_->on_timer(TcpClock::now());
        self->after_event();
    }
}

void TcpConnTask::after_event() {
    if (ep_->closed()) {
        finish();
        return;
    }
    if (send_waiting_ && (ep_->wants_data() || !ep_->send_open())) wake_.cancel();
    // The timer waits for the earliest deadline; a new earlier one re-arms it.
    auto next = ep_->next_timer();
    if (next && (!armed_ || *next < *armed_)) {
        armed_ = next;
        timer_.cancel();
    }
}

void TcpConnTask::finish() {
    if (finished_) return;
    finished_ = true;
    // Each side's wait ends: the segment channel's close wakes the receiving side, the
    // from-application channel's close and cancel wake the sending side and any handler write
    // waiting for room (which then fails: the connection is gone).
    start_.segments.channel().close();
    start_.from_application->close();
    start_.from_application->cancel();
    timer_.cancel();
    wake_.cancel();
    // The loop forgets the connection now rather than at the next segment for it, which may never come.
    if (start_.on_finished) start_.on_finished();
}

void TcpConnTask::send_packet(TunPacket packet) {
    if (egress_closed_) return;
    if (backlog_.empty() && start_.egress.try_send(packet)) return;
    backlog_.push_back(std::move(packet));
    if (!draining_) {
        draining_ = true;
        asio::co_spawn(strand_, drain_egress(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> TcpConnTask::drain_egress(std::shared_ptr<TcpConnTask> self) {
    while (!self->backlog_.empty()) {
        TunPacket next = self->backlog_.front();
        auto send = self->start_.egress.send(std::move(next));
        auto sent = co_await std::move(send);
        if (!sent) {
            // The device has gone: nothing carries packets any more.
            self->egress_closed_ = true;
            self->backlog_.clear();
            break;
        }
        self->backlog_.pop_front();
    }
    self->draining_ = false;
}

std::size_t TcpConnTask::receive_room() const {
    DataChannel& to_application = *start_.to_application;
    const std::size_t queued = to_application.queued_bytes.load(std::memory_order_relaxed);
    const std::size_t chunks = to_application.queued_chunks.load(std::memory_order_relaxed);
    // Each segment (or run) takes a chunk: the window also fits the chunks left, at one MSS each, so
    // that small segments meet a closing window rather than refusals inside it.
    const std::size_t chunk_room = (kToApplicationChunks - std::min(chunks, kToApplicationChunks)) * start_.mss;
    const std::size_t room = std::min(kToApplicationBytes - std::min(queued, kToApplicationBytes), chunk_room);
    if (room < kToApplicationBytes / 2) to_application.room_wanted.store(true, std::memory_order_release);
    return room;
}

void TcpConnTask::room_freed() {
    if (finished_ || !ep_) return;
    ep_->on_room();
    after_event();
}

Delivery TcpConnTask::deliver(base::ByteView data) {
    DataChannel& to_application = *start_.to_application;
    if (!to_application.is_open()) return Delivery::Gone;
    // Counted before it is sent, so the reader never takes off more than was added.
    const std::size_t before = to_application.queued_bytes.fetch_add(data.size(), std::memory_order_relaxed);
    to_application.queued_chunks.fetch_add(1, std::memory_order_relaxed);
    const std::error_code none;
    if (before + data.size() <= kToApplicationBytes &&
        to_application.try_send(none, base::Bytes(data.begin(), data.end()))) {
        return Delivery::Accepted;
    }
    to_application.queued_chunks.fetch_sub(1, std::memory_order_relaxed);
    to_application.queued_bytes.fetch_sub(data.size(), std::memory_order_relaxed);
    return to_application.is_open() ? Delivery::Full : Delivery::Gone;
}

void TcpConnTask::end_of_stream(bool reset) {
    DataChannel& to_application = *start_.to_application;
    if (!to_application.is_open()) return;
    const std::error_code end = reset ? std::error_code(asio::error::connection_reset) : std::error_code(asio::error::eof);
    if (to_application.try_send(end, base::Bytes{})) return;
    // Full: the end follows the data once the handler makes room.
    asio::co_spawn(strand_, send_end(shared_from_this(), end), asio::detached);
}

asio::awaitable<void> TcpConnTask::send_end(std::shared_ptr<TcpConnTask> self, std::error_code end) {
    auto send = self->start_.to_application->async_send(end, base::Bytes{}, kTuple);
    auto [ec] = co_await std::move(send);
    (void)ec;  // the handler went: nobody is left to tell
}

}  // namespace

void start_tcp_conn_task(TcpConnectionStart start, const asio::any_io_executor& executor, TcpTimings timings) {
    auto task = std::make_shared<TcpConnTask>(std::move(start), base::make_connection_strand(executor), timings);
    task->run();
}

}  // namespace zelp::tun
