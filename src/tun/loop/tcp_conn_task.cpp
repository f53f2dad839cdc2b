#include "tun/loop/tcp_conn_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/strand.hpp"
#include "tun/stack/tcp_endpoint.hpp"

namespace zelp::tun {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Segments handled before the one ACK that answers them all.
constexpr int kSegmentBurst = 64;

using platform::TunPacket;

class TcpConnTask : public std::enable_shared_from_this<TcpConnTask>, private TcpEndpointIo {
  public:
    TcpConnTask(TcpConnectionStart start, asio::any_io_executor strand, TcpTimings timings)
        : start_(std::move(start)),
          strand_(std::move(strand)),
          timings_(timings),
          timer_(strand_),
          wake_(strand_),
          owed_wake_(strand_, asio::steady_timer::time_point::max()) {}

    // The task's whole life, on its strand: sends the SYN-ACK, then awaits its halves until the
    // connection has closed and what it still owed has gone.
    static asio::awaitable<void> run(std::shared_ptr<TcpConnTask> self);

  private:
    void begin();
    // Each runs until the task finishes; the halves hold no reference of their own: run() outlives them.
    asio::awaitable<void> receive_half();
    asio::awaitable<void> send_half();
    asio::awaitable<void> timer_half();
    // What the task still owes once a queue was full: its packets behind a full device queue (sent
    // in order, also after the connection closed) and the end of the application's stream behind a
    // full handler queue.
    asio::awaitable<void> drain_egress();
    asio::awaitable<void> send_end();
    asio::awaitable<void> wait_owed();

    // TcpEndpointIo
    void send_packet(TunPacket packet) override;
    Delivery deliver(base::ByteView data) override;
    std::size_t receive_room() const override;
    void end_of_stream(bool reset) override;

    void handle_segment(const SegmentDelivery& delivery, TcpTime now) {
        ep_->on_segment(delivery.segment, now);
    }
    void room_freed();
    // After anything the endpoint did: wake whoever can now go on, or wind everything up.
    void after_event();
    void finish();

    TcpConnectionStart start_;
    asio::any_io_executor strand_;
    TcpTimings timings_;
    std::optional<TcpEndpoint> ep_;
    asio::steady_timer timer_;      // the endpoint's next timer
    std::optional<TcpTime> armed_;  // what timer_ waits for; none: nothing to wait for
    asio::steady_timer wake_;       // the sending side's wait for window or a state change
    bool send_waiting_ = false;
    asio::steady_timer owed_wake_;   // never expires: cancelled when something is owed, or at the end
    std::deque<TunPacket> backlog_;  // packets waiting for room on the device's queue, in order
    bool egress_closed_ = false;
    std::optional<std::error_code> end_owed_;  // the end item the handler's full queue refused
    bool finished_ = false;
};

asio::awaitable<void> TcpConnTask::run(std::shared_ptr<TcpConnTask> self) {
    self->begin();
    // Named first: no temporary inside co_await. None of them is ever cancelled (each ends by itself
    // once the task finishes), so the group waits for all.
    auto receiving = asio::co_spawn(self->strand_, self->receive_half(), asio::experimental::deferred);
    auto sending = asio::co_spawn(self->strand_, self->send_half(), asio::experimental::deferred);
    auto timing = asio::co_spawn(self->strand_, self->timer_half(), asio::experimental::deferred);
    auto draining = asio::co_spawn(self->strand_, self->drain_egress(), asio::experimental::deferred);
    auto ending = asio::co_spawn(self->strand_, self->send_end(), asio::experimental::deferred);
    auto halves = asio::experimental::make_parallel_group(
        std::move(receiving), std::move(sending), std::move(timing), std::move(draining), std::move(ending));
    auto all = halves.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto done = co_await std::move(all);
    (void)done;
}

void TcpConnTask::begin() {
    const TcpEndpointParams params{start_.tuple,     start_.isn,
                                   start_.first_ack, start_.mss,
                                   start_.local_mss, start_.peer_window_shift,
                                   timings_,         start_.segmentation_offload};
    TcpEndpointIo& io = *this;
    // The handler's reads reopen a window that was closing: the application hears of it at once
    // rather than at its next window probe.
    start_.app_to_handler->on_room = [weak = weak_from_this()] {
        if (auto task = weak.lock()) asio::post(task->strand_, [task] { task->room_freed(); });
    };
    ep_.emplace(params, io, TcpClock::now());
    after_event();
}

asio::awaitable<void> TcpConnTask::receive_half() {
    SegmentChannel& segments = start_.segments.channel();
    while (!finished_) {
        auto receive = segments.async_receive(kTuple);
        auto [ec, first] = co_await std::move(receive);
        if (finished_) break;
        const TcpTime now = TcpClock::now();
        if (ec) {
            ep_->on_segments_closed();
            after_event();
            break;
        }
        segments.queued_bytes.fetch_sub(first.packet.size(), std::memory_order_relaxed);
        handle_segment(first, now);
        // Whatever else has arrived is handled before the one ACK for all of it.
        bool closed = false;
        for (int n = 1; n < kSegmentBurst && !ep_->closed(); ++n) {
            bool got = false;
            segments.try_receive([&](std::error_code rec, SegmentDelivery next) {
                got = true;
                if (rec) {
                    closed = true;
                } else {
                    segments.queued_bytes.fetch_sub(next.packet.size(), std::memory_order_relaxed);
                    handle_segment(next, now);
                }
            });
            if (!got || closed) break;
        }
        if (closed) ep_->on_segments_closed();
        ep_->flush(now);
        after_event();
    }
}

asio::awaitable<void> TcpConnTask::send_half() {
    DataChannel& handler_to_app = *start_.handler_to_app;
    while (!finished_ && ep_->send_open()) {
        if (!ep_->wants_data()) {
            // Waiting for the handshake, for window, or for the FIN to be sent: woken by after_event.
            send_waiting_ = true;
            wake_.expires_at(asio::steady_timer::time_point::max());
            auto wait = wake_.async_wait(kTuple);
            auto [woken] = co_await std::move(wait);
            (void)woken;  // expired or cancelled alike: look again
            send_waiting_ = false;
            continue;
        }
        std::optional<std::error_code> status;
        base::Bytes chunk;
        handler_to_app.try_receive([&](std::error_code ec, base::Bytes data) {
            status = ec;
            chunk = std::move(data);
        });
        // The handler went while the queue was full: its end comes now that the queue is empty.
        if (!status && handler_to_app.end_after_queue.load(std::memory_order_acquire))
            status = asio::error::eof;
        if (!status) {
            auto receive = handler_to_app.async_receive(kTuple);
            auto [ec, data] = co_await std::move(receive);
            status = ec;
            chunk = std::move(data);
        }
        if (finished_) break;
        const TcpTime now = TcpClock::now();
        if (!*status) {
            ep_->on_app_data(std::move(chunk), now);
        } else if (*status == asio::error::eof ||
                   handler_to_app.end_after_queue.load(std::memory_order_acquire)) {
            // The handler's clean end: after everything it queued.
            ep_->on_app_end(now);
        } else {
            // Its reset, or a close without an end: what the application was sent may be cut short.
            ep_->on_app_abort();
        }
        after_event();
    }
}

asio::awaitable<void> TcpConnTask::timer_half() {
    while (!finished_) {
        armed_ = ep_->next_timer();
        timer_.expires_at(armed_ ? *armed_ : asio::steady_timer::time_point::max());
        auto wait = timer_.async_wait(kTuple);
        auto [ec] = co_await std::move(wait);
        if (finished_) break;
        if (ec) continue;  // re-armed for an earlier time
        ep_->on_timer(TcpClock::now());
        after_event();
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
    // Each half's wait ends: the segment channel's close wakes the receiving side, the
    // handler-to-app channel's close and cancel wake the sending side and any handler write
    // waiting for room (which then fails: the connection is gone). What is still owed goes on.
    start_.segments.channel().close();
    start_.handler_to_app->close();
    start_.handler_to_app->cancel();
    timer_.cancel();
    wake_.cancel();
    owed_wake_.cancel();
    // The loop forgets the connection now rather than at the next segment for it, which may never come.
    if (start_.on_finished) start_.on_finished();
}

// Sleeps until owed_wake_ is cancelled: something is owed now, or the task finished.
asio::awaitable<void> TcpConnTask::wait_owed() {
    auto wait = owed_wake_.async_wait(kTuple);
    auto [woken] = co_await std::move(wait);
    (void)woken;
}

void TcpConnTask::send_packet(TunPacket packet) {
    if (egress_closed_) return;
    if (backlog_.empty() && start_.egress.try_send(packet)) return;
    backlog_.push_back(std::move(packet));
    if (backlog_.size() == 1) owed_wake_.cancel();
}

asio::awaitable<void> TcpConnTask::drain_egress() {
    for (;;) {
        if (backlog_.empty()) {
            if (finished_) co_return;
            co_await wait_owed();
            continue;
        }
        TunPacket next = backlog_.front();
        auto send = start_.egress.send(std::move(next));
        auto sent = co_await std::move(send);
        if (!sent) {
            // The device has gone: nothing carries packets any more.
            egress_closed_ = true;
            backlog_.clear();
            co_return;
        }
        backlog_.pop_front();
    }
}

std::size_t TcpConnTask::receive_room() const {
    DataChannel& app_to_handler = *start_.app_to_handler;
    const std::size_t queued = app_to_handler.queued_bytes.load(std::memory_order_relaxed);
    const std::size_t chunks = app_to_handler.queued_chunks.load(std::memory_order_relaxed);
    // Each segment (or run) takes a chunk: the window also fits the chunks left, at one MSS each, so
    // that small segments meet a closing window rather than refusals inside it.
    const std::size_t chunk_room = (kAppToHandlerChunks - std::min(chunks, kAppToHandlerChunks)) * start_.mss;
    const std::size_t room = std::min(kAppToHandlerBytes - std::min(queued, kAppToHandlerBytes), chunk_room);
    if (room < kAppToHandlerBytes / 2) app_to_handler.room_wanted.store(true, std::memory_order_release);
    return room;
}

void TcpConnTask::room_freed() {
    if (finished_ || !ep_) return;
    ep_->on_room();
    after_event();
}

Delivery TcpConnTask::deliver(base::ByteView data) {
    DataChannel& app_to_handler = *start_.app_to_handler;
    if (!app_to_handler.is_open()) return Delivery::Gone;
    // Counted before it is sent, so the reader never takes off more than was added.
    const std::size_t before = app_to_handler.queued_bytes.fetch_add(data.size(), std::memory_order_relaxed);
    app_to_handler.queued_chunks.fetch_add(1, std::memory_order_relaxed);
    const std::error_code none;
    if (before + data.size() <= kAppToHandlerBytes &&
        app_to_handler.try_send(none, base::Bytes(data.begin(), data.end()))) {
        return Delivery::Accepted;
    }
    app_to_handler.queued_chunks.fetch_sub(1, std::memory_order_relaxed);
    app_to_handler.queued_bytes.fetch_sub(data.size(), std::memory_order_relaxed);
    return app_to_handler.is_open() ? Delivery::Full : Delivery::Gone;
}

void TcpConnTask::end_of_stream(bool reset) {
    DataChannel& app_to_handler = *start_.app_to_handler;
    if (!app_to_handler.is_open()) return;
    const std::error_code end =
        reset ? std::error_code(asio::error::connection_reset) : std::error_code(asio::error::eof);
    if (app_to_handler.try_send(end, base::Bytes{})) return;
    // Full: the end follows the data once the handler makes room.
    end_owed_ = end;
    owed_wake_.cancel();
}

asio::awaitable<void> TcpConnTask::send_end() {
    // The endpoint ends the stream at most once, and before the task finishes.
    while (!end_owed_) {
        if (finished_) co_return;
        co_await wait_owed();
    }
    auto send = start_.app_to_handler->async_send(*end_owed_, base::Bytes{}, kTuple);
    auto [ec] = co_await std::move(send);
    (void)ec;  // the handler went: nobody is left to tell
}

}  // namespace

void start_tcp_conn_task(TcpConnectionStart start, const asio::any_io_executor& executor,
                         TcpTimings timings) {
    auto strand = base::make_connection_strand(executor);
    auto task = std::make_shared<TcpConnTask>(std::move(start), strand, timings);
    asio::co_spawn(strand, TcpConnTask::run(std::move(task)), asio::detached);
}

}  // namespace zelp::tun
