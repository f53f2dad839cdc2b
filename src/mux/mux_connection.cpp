#include "mux/mux_connection.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <typeinfo>
#include <vector>
#include <mutex>
#include <unordered_map>

#include "base/channel.hpp"
#include "base/strand.hpp"
#include "cloak/cloak_record.hpp"
#include "mux/zelp_frame.hpp"

namespace zelp::mux {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Frames already queued go out together, up to these limits: the record layer then fills whole
// records and writes a burst with one system call.
constexpr std::size_t kWriteBatchFrames = 32;
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
using Strand = asio::any_io_executor;  // holding a strand

using base::io_executor_of;
using base::make_connection_strand;

asio::io_context* io_context_of(const asio::any_io_executor& ex) {
    auto io = io_executor_of(ex);
    return io ? &asio::query(*io, asio::execution::context) : nullptr;
}

// Adds n to `counter` unless the sum would pass `limit`.
bool try_add(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit) {
    std::size_t current = counter.load(std::memory_order_relaxed);
    do {
        if (current + n > limit) return false;
    } while (!counter.compare_exchange_weak(current, current + n, std::memory_order_acq_rel));
    return true;
}

// Subtracts n, never going below zero.
void saturating_sub(std::atomic<std::size_t>& counter, std::size_t n) {
    std::size_t current = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(current, current > n ? current - n : 0, std::memory_order_acq_rel)) {
    }
}

}  // namespace

namespace detail {

// Frames, deliveries and inbound streams have constructors on purpose: GCC 12 destroys a braced
// aggregate temporary inside a co_await expression twice.
struct OutFrame {
    OutFrame() = default;
    OutFrame(std::uint32_t id, std::uint8_t f, base::Bytes p = {}) : stream_id(id), flags(f), payload(std::move(p)) {}
    static OutFrame wake() {
        OutFrame f;
        f.wake_only = true;
        return f;
    }

    std::uint32_t stream_id = 0;  // destination stream
    std::uint8_t flags = 0;       // DATA, OPEN, FIN, RST
    base::Bytes payload;          // moved in by the producer
    bool wake_only = false;       // no frame: tells the writer to look at `handles_gone`
};

// A FIFO over one vector whose capacity is kept, so steady traffic allocates nothing.
class DeliveryQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    bool back_is_empty_data() const {
        return !empty() && items_.back().status == ReadStatus::Data && items_.back().data.empty();
    }
    void push(StreamRead item) { items_.push_back(std::move(item)); }
    StreamRead pop() {
        StreamRead item = std::move(items_[head_++]);
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return item;
    }
    // Payload bytes still queued; then forgets them all.
    std::size_t clear() {
        std::size_t bytes = 0;
        for (std::size_t i = head_; i < items_.size(); ++i) bytes += items_[i].data.size();
        items_.clear();
        head_ = 0;
        return bytes;
    }

private:
    std::vector<StreamRead> items_;
    std::size_t head_ = 0;  // first item not yet taken
};

struct StreamState {
    explicit StreamState(const Strand& strand) : wake(strand, 1) {}

    enum class Delivery { Queued, Ignored, ReaderGone };
    // Queues one delivery. After an end or reset nothing more is queued: a server repeating FIN or
    // sending data after it could otherwise grow the queue without bound.
    Delivery deliver(StreamRead item) {
        {
            std::lock_guard lock(mutex);
            if (reader_gone) return Delivery::ReaderGone;
            if (finished) return Delivery::Ignored;
            // An empty message is a signal (a connect confirmation), not data: one in a row is enough,
            // or empty frames would queue without the byte accounting ever seeing them.
            if (item.status == ReadStatus::Data && item.data.empty() && queue.back_is_empty_data()) {
                return Delivery::Ignored;
            }
            if (item.status != ReadStatus::Data) finished = true;
            queue.push(std::move(item));
        }
        wake.try_send(std::error_code{}, true);  // a full wake channel already holds a wake-up
        return Delivery::Queued;
    }

    std::mutex mutex;                   // guards queue, reader_gone, finished, terminal
    DeliveryQueue queue;                // delivered, not yet read (unbounded; bytes are accounted)
    bool reader_gone = false;           // the MuxStream was dropped
    bool finished = false;              // an End or Reset is queued: the last delivery
    std::optional<ReadStatus> terminal; // End or Reset once read, repeated by later reads
    // "The queue changed." (A bare void(error_code) channel does not compile with this Asio.)
    base::Channel<void(std::error_code, bool)> wake;
    std::atomic<std::size_t> buffered{0};  // payload bytes delivered but unread
};

struct InboundStream {
    InboundStream() = default;
    InboundStream(std::uint32_t i, std::shared_ptr<StreamState> s) : id(i), state(std::move(s)) {}

    std::uint32_t id = 0;
    std::shared_ptr<StreamState> state;
};

struct Shared : std::enable_shared_from_this<Shared> {
    Shared(std::unique_ptr<cloak::CloakTransport> t, std::uint16_t limit, MuxOptions opts)
        : io(io_context_of(t->executor())),
          strand(make_connection_strand(t->executor())),
          transport(std::move(t)),
          options(opts),
          peer(transport->peer()),
          mode(transport->mode()),
          outgoing(strand, kOutgoingQueueFrames),
          control(strand, kControlQueueMessages),
          inbound(strand, kInboundQueueStreams),
          closed(strand, 1),
          keepalive_timer(strand),
          flush_timer(strand),
          next_id(opts.first_stream_id | 1u),
          stream_limit(limit) {}

    // The dispatcher's end: first caller wins; runs on the strand.
    void end(std::optional<MuxError> reason);
    void spawn();
    // Queues one outgoing frame, waiting for room; false once the connection has ended (or the wait was
    // cancelled). Every waiting send goes through here, so end() can fail them all.
    asio::awaitable<bool> send(OutFrame frame);
    // After the last handle is gone, queued frames get this long to leave before the connection closes.
    void arm_flush_deadline();
    asio::awaitable<void> run_writer();
    static bool fits_record(const OutFrame& frame);
    static MuxError oversized_frame_error(const OutFrame& frame);
    // Moves frames already waiting in the queue into write_batch, up to the batch limits, without waiting.
    void take_waiting_frames();
    // Writes the first `count` frames of write_batch as one burst of records.
    asio::awaitable<tl::expected<void, cloak::TransportError>> write_frames(std::size_t count);
    asio::awaitable<void> run_keepalive();
    asio::awaitable<void> run_reader();
    asio::awaitable<void> handle_frame(std::uint32_t id, std::uint8_t flags, base::Bytes payload,
                                       asio::steady_timer& retry_timer);
    asio::awaitable<void> deliver_data(std::uint32_t id, std::shared_ptr<StreamState> state, base::Bytes payload,
                                       asio::steady_timer& retry_timer);
    std::shared_ptr<StreamState> find(std::uint32_t id) {
        std::lock_guard lock(table_mutex);
        auto it = table.find(id);
        return it == table.end() ? nullptr : it->second;
    }
    bool in_table(std::uint32_t id, const StreamState* state) {
        std::lock_guard lock(table_mutex);
        auto it = table.find(id);
        return it != table.end() && it->second.get() == state;
    }
    void remove(std::uint32_t id, const StreamState* state) {
        std::lock_guard lock(table_mutex);
        auto it = table.find(id);
        if (it != table.end() && it->second.get() == state) table.erase(it);
    }
    bool reserve_stream_slot() {
        std::uint32_t current = active.load(std::memory_order_relaxed);
        do {
            if (current >= stream_limit) return false;
        } while (!active.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
        return true;
    }
    void release_stream_slot() {
        std::uint32_t current = active.load(std::memory_order_relaxed);
        while (current > 0 && !active.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
        }
    }
    // Frees the bytes of one message taken by a reader or dropped.
    void unaccount(StreamState& state, std::size_t n) {
        saturating_sub(state.buffered, n);
        saturating_sub(buffered, n);
    }

    // Once the context is stopped nothing runs any more: handles dropped while it is torn down (frames of
    // unfinished tasks) must not wake anyone, which would queue work on a context being destroyed.
    bool context_stopped() const { return io != nullptr && io->stopped(); }

    asio::io_context* io;                                // the context, when the executor is an io_context's
    Strand strand;                                       // the dispatcher's coroutines and the transport
    std::unique_ptr<cloak::CloakTransport> transport;    // touched by the dispatcher only
    MuxOptions options;                                  // timer values
    base::SocketAddr peer;                               // copied for status output
    cloak::TlsMode mode;                                 // likewise
    base::Channel<void(std::error_code, OutFrame)> outgoing;       // 64 frames
    base::Channel<void(std::error_code, base::Bytes)> control;     // 16 messages
    base::Channel<void(std::error_code, InboundStream)> inbound;   // 16 streams
    base::Channel<void(std::error_code, bool)> closed;  // closed when the dispatcher ends
    asio::steady_timer keepalive_timer;                  // the 15 s tick
    asio::steady_timer flush_timer;                      // bounds the flush after the last handle
    // Held while a send starts waiting and while end() fails the waiters and closes the queue, so that no
    // sender can start waiting in between and stay suspended for ever.
    std::mutex send_gate;

    std::mutex table_mutex;                                              // guards table
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> table;  // registered streams
    std::uint32_t next_id;                                               // odd ids, saturating (table_mutex)
    std::atomic<std::uint32_t> active{0};                                // live streams
    std::uint16_t stream_limit;                                          // per connection
    std::atomic<std::size_t> buffered{0};                                // delivered, unread bytes
    std::atomic<bool> alive{true};                                       // cleared when the dispatcher ends
    std::atomic<bool> handles_gone{false};                               // the last handle was dropped
    std::atomic<bool> retired{false};                                    // no new streams (retired, or ids used up)
    std::atomic<bool> ids_exhausted{false};                              // every odd id was handed out
    mutable std::mutex reason_mutex;                                     // guards reason
    std::optional<MuxError> reason;                                      // why it ended
    // The writer's own: the frames of one burst, their headers and the pieces pointing at both.
    std::vector<OutFrame> write_batch;
    std::vector<std::array<std::uint8_t, kFrameHeaderSize>> write_headers;
    std::vector<cloak::FramePieces> write_pieces;
};

void Shared::spawn() {
    auto self = shared_from_this();
    asio::co_spawn(strand, [self]() { return self->run_writer(); }, asio::detached);
    asio::co_spawn(strand, [self]() { return self->run_keepalive(); }, asio::detached);
    asio::co_spawn(strand, [self]() { return self->run_reader(); }, asio::detached);
}

void Shared::end(std::optional<MuxError> why) {
    if (!alive.exchange(false)) return;
    {
        std::lock_guard lock(reason_mutex);
        reason = std::move(why);
    }
    {
        // Waiting senders fail now, later ones at once: writers and opens return Closed.
        std::lock_guard gate(send_gate);
        outgoing.cancel();
        outgoing.close();
    }
    inbound.close();
    keepalive_timer.cancel();
    flush_timer.cancel();
    transport->close();
    // The control consumer must not miss messages already queued: wake it with an empty message (control
    // messages are never empty) instead of closing the queue, which would discard them.
    control.cancel();
    control.try_send(std::error_code{}, base::Bytes{});
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams;
    {
        std::lock_guard lock(table_mutex);
        streams.swap(table);
    }
    for (auto& [id, state] : streams) state->deliver(StreamRead(ReadStatus::Reset));
    closed.close();
}

asio::awaitable<bool> Shared::send(OutFrame frame) {
    auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(std::error_code)>(
        [this](auto handler, OutFrame f) {
            std::lock_guard gate(send_gate);  // the channel posts completions, never runs them here
            outgoing.async_send(std::error_code{}, std::move(f), std::move(handler));
        },
        kTuple, std::move(frame));
    co_return !ec;
}

void Shared::arm_flush_deadline() {
    if (!alive.load()) return;
    flush_timer.expires_after(options.flush_deadline);
    flush_timer.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->end(std::nullopt);  // the server stopped reading: give up on what is queued
    });
}

asio::awaitable<void> Shared::run_writer() {
    for (;;) {
        if (handles_gone.load() && !outgoing.ready()) {
            end(std::nullopt);
            co_return;
        }
        auto [ec, frame] = co_await outgoing.async_receive(kTuple);
        if (ec) {
            end(std::nullopt);
            co_return;
        }
        write_batch.clear();
        if (!frame.wake_only) write_batch.push_back(std::move(frame));
        take_waiting_frames();
        if (write_batch.empty()) continue;
        // A frame too large for a record ends the connection; the frames queued before it still go.
        std::size_t good = 0;
        while (good < write_batch.size() && fits_record(write_batch[good])) ++good;
        if (good > 0) {
            auto written = co_await write_frames(good);
            if (!written) {
                end(MuxError::transport(written.error()));
                co_return;
            }
        }
        if (good < write_batch.size()) {
            end(oversized_frame_error(write_batch[good]));
            co_return;
        }
        write_batch.clear();  // the payloads go now, not when the next frame comes
    }
}

bool Shared::fits_record(const OutFrame& frame) {
    return frame.payload.size() <= kMaxFramePayload &&
           kFrameHeaderSize + frame.payload.size() <= cloak::kMaxCloakRecordBody;
}

MuxError Shared::oversized_frame_error(const OutFrame& frame) {
    if (frame.payload.size() > kMaxFramePayload) return MuxError::payload_too_large(frame.payload.size());
    // A valid frame that no record can carry: the record layer's own error, as when it refuses one.
    std::size_t size = kFrameHeaderSize + frame.payload.size();
    return MuxError::transport(cloak::TransportError::record(cloak::RecordError{cloak::RecordError::Kind::FrameTooLarge, size}));
}

void Shared::take_waiting_frames() {
    std::size_t bytes = 0;
    for (const OutFrame& f : write_batch) bytes += f.payload.size();
    while (write_batch.size() < kWriteBatchFrames && bytes < kWriteBatchBytes) {
        bool taken = outgoing.try_receive([&](std::error_code ec, OutFrame f) {
            if (ec || f.wake_only) return;
            bytes += f.payload.size();
            write_batch.push_back(std::move(f));
        });
        if (!taken) break;
    }
}

asio::awaitable<tl::expected<void, cloak::TransportError>> Shared::write_frames(std::size_t count) {
    // The headers are all encoded before the piece list points into them.
    write_headers.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const OutFrame& f = write_batch[i];
        write_headers[i] = encode_frame_header({f.stream_id, f.flags, static_cast<std::uint32_t>(f.payload.size())});
    }
    write_pieces.clear();
    for (std::size_t i = 0; i < count; ++i) write_pieces.emplace_back(write_headers[i], write_batch[i].payload);
    co_return co_await transport->write_records(write_pieces);
}

asio::awaitable<void> Shared::run_keepalive() {
    // Missed ticks are delayed, not bunched: the next one comes a full period after a late one.
    auto next = std::chrono::steady_clock::now() + options.keepalive_period;
    for (;;) {
        keepalive_timer.expires_at(next);
        auto [ec] = co_await keepalive_timer.async_wait(kTuple);
        if (ec || !alive.load()) co_return;
        next = std::max(next, std::chrono::steady_clock::now()) + options.keepalive_period;
        bool queued = co_await send(OutFrame(0, kFlagData));
        if (!queued) co_return;
    }
}

asio::awaitable<void> Shared::run_reader() {
    std::array<std::uint8_t, kFrameHeaderSize> header;
    asio::steady_timer retry_timer(strand);
    while (alive.load()) {
        base::Bytes payload;
        auto length = co_await transport->read_record(header, payload);
        if (!length) {
            end(MuxError::transport(length.error()));
            co_return;
        }
        auto frame = decode_frame_header(base::ByteView(header).first(std::min(*length, header.size())), *length);
        if (!frame) {
            end(frame.error());
            co_return;
        }
        co_await handle_frame(frame->stream_id, frame->flags, std::move(payload), retry_timer);
    }
}

asio::awaitable<void> Shared::handle_frame(std::uint32_t id, std::uint8_t flags, base::Bytes payload,
                                           asio::steady_timer& retry_timer) {
    if (id == 0) {
        // Empty DATA is the server's keep-alive; other flags mean nothing on stream 0.
        if ((flags & kFlagData) && !payload.empty()) {
            co_await control.async_send(std::error_code{}, std::move(payload), kTuple);
        }
        co_return;
    }
    if (flags & kFlagOpen) {
        if (find(id)) co_return;  // an id in use is not the server's to reopen
        if (!reserve_stream_slot()) {
            co_await send(OutFrame(id, kFlagRst));
            co_return;
        }
        auto state = std::make_shared<StreamState>(strand);
        {
            std::lock_guard lock(table_mutex);
            table.emplace(id, state);
        }
        if (!inbound.try_send(std::error_code{}, InboundStream{id, state})) {
            // Nobody is taking inbound streams: refuse rather than stall the whole connection.
            remove(id, state.get());
            release_stream_slot();
            co_await send(OutFrame(id, kFlagRst));
        }
        co_return;
    }
    std::shared_ptr<StreamState> state = find(id);
    if (!state) co_return;  // unknown ids are ignored without reply
    if (flags & kFlagRst) {
        state->deliver(StreamRead(ReadStatus::Reset));
        remove(id, state.get());
        co_return;
    }
    if (flags & kFlagData) {
        co_await deliver_data(id, state, std::move(payload), retry_timer);
        if (flags & kFlagFin) state->deliver(StreamRead(ReadStatus::End));
        co_return;
    }
    if (flags & kFlagFin) state->deliver(StreamRead(ReadStatus::End));
}

asio::awaitable<void> Shared::deliver_data(std::uint32_t id, std::shared_ptr<StreamState> state, base::Bytes payload,
                                           asio::steady_timer& retry_timer) {
    {
        // Data after the end is never handed out: drop it before it can hold the connection up.
        std::lock_guard lock(state->mutex);
        if (state->finished) co_return;
    }
    std::size_t n = payload.size();
    for (;;) {
        if (try_add(state->buffered, n, kStreamBufferLimit)) {
            if (try_add(buffered, n, kConnectionBufferLimit)) break;
            saturating_sub(state->buffered, n);
        }
        {
            std::lock_guard lock(state->mutex);
            if (state->reader_gone) co_return;
        }
        if (!in_table(id, state.get())) co_return;
        // The whole connection waits: this is the flow control towards the server.
        retry_timer.expires_after(options.accounting_retry);
        co_await retry_timer.async_wait(kTuple);
        if (!alive.load()) co_return;
    }
    switch (state->deliver(StreamRead(ReadStatus::Data, std::move(payload)))) {
        case StreamState::Delivery::Queued:
            break;
        case StreamState::Delivery::Ignored:
            unaccount(*state, n);
            break;
        case StreamState::Delivery::ReaderGone:
            unaccount(*state, n);
            remove(id, state.get());
            break;
    }
}

}  // namespace detail

// ---- MuxConnection ----

std::shared_ptr<MuxConnection> MuxConnection::start(std::unique_ptr<cloak::CloakTransport> transport,
                                                     std::uint16_t stream_limit, MuxOptions options) {
    auto shared = std::make_shared<detail::Shared>(std::move(transport), stream_limit, options);
    shared->spawn();
    return std::make_shared<MuxConnection>(std::move(shared));
}

MuxConnection::MuxConnection(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

MuxConnection::~MuxConnection() {
    // Frames already queued are still written; then the writer ends the connection.
    shared_->handles_gone.store(true);
    if (shared_->context_stopped()) return;
    shared_->outgoing.try_send(std::error_code{}, detail::OutFrame::wake());
    asio::post(shared_->strand, [s = shared_] { s->arm_flush_deadline(); });
}

asio::awaitable<tl::expected<MuxStream, MuxError>> MuxConnection::open_mux_stream(base::ByteView open_payload) {
    detail::Shared& s = *shared_;
    // Running out of ids is a local limit, not a failure of the server: it stays TooManyStreams.
    if (s.ids_exhausted.load()) co_return tl::unexpected(MuxError::too_many_streams());
    if (!s.alive.load() || s.retired.load()) co_return tl::unexpected(MuxError::closed());
    if (!s.reserve_stream_slot()) co_return tl::unexpected(MuxError::too_many_streams());
    auto state = std::make_shared<detail::StreamState>(s.strand);
    std::uint32_t id = 0;
    {
        // Ids in use are skipped: the server may have opened an odd one, and a saturated counter repeats.
        std::lock_guard lock(s.table_mutex);
        for (;;) {
            std::uint32_t candidate = s.next_id;
            s.next_id = s.next_id > 0xFFFFFFFFu - 2 ? 0xFFFFFFFFu : s.next_id + 2;
            if (!s.table.contains(candidate)) {
                id = candidate;
                break;
            }
            if (candidate == 0xFFFFFFFFu) break;
        }
        if (id != 0) s.table.emplace(id, state);
    }
    if (id == 0) {
        s.ids_exhausted.store(true);
        s.retired.store(true);  // no id left: the pool must stop handing this connection out
        s.release_stream_slot();
        co_return tl::unexpected(MuxError::too_many_streams());
    }
    base::Bytes payload(open_payload.begin(), open_payload.end());
    bool queued = co_await s.send(detail::OutFrame(id, kFlagOpen, std::move(payload)));
    // Queued just before the connection ended, the OPEN (with the application's first bytes) may
    // already have reached the server: the stream is handed out and reads the connection's end as its
    // reset. Calling it Closed would make the open be retried elsewhere and the request sent twice.
    if (!queued) {
        s.remove(id, state.get());
        s.release_stream_slot();
        co_return tl::unexpected(MuxError::closed());
    }
    co_return MuxStream(shared_from_this(), id, std::move(state));
}

asio::awaitable<tl::expected<void, MuxError>> MuxConnection::send_control(base::ByteView message) {
    base::Bytes payload(message.begin(), message.end());
    bool queued = co_await shared_->send(detail::OutFrame(0, kFlagData, std::move(payload)));
    if (!queued) {
        co_return tl::unexpected(MuxError::closed());
    }
    co_return tl::expected<void, MuxError>{};
}

asio::awaitable<std::optional<base::Bytes>> MuxConnection::recv_control() {
    detail::Shared& s = *shared_;
    // After the end, messages queued before it are still handed out; then nothing.
    std::optional<base::Bytes> got;
    if (s.control.try_receive([&](std::error_code ec, base::Bytes b) {
            if (!ec) got = std::move(b);
        })) {
        if (got && !got->empty()) co_return got;
        co_return std::nullopt;
    }
    if (!s.alive.load()) co_return std::nullopt;
    auto [ec, message] = co_await s.control.async_receive(kTuple);
    if (ec || message.empty()) co_return std::nullopt;
    co_return message;
}

asio::awaitable<std::optional<MuxStream>> MuxConnection::accept_stream() {
    auto [ec, inbound] = co_await shared_->inbound.async_receive(kTuple);
    if (ec) co_return std::nullopt;
    co_return MuxStream(shared_from_this(), inbound.id, std::move(inbound.state));
}

asio::awaitable<void> MuxConnection::wait_closed() {
    if (!shared_->alive.load()) co_return;
    co_await shared_->closed.async_receive(kTuple);
}

bool MuxConnection::alive() const { return shared_->alive.load() && !shared_->retired.load(); }
void MuxConnection::retire() {
    shared_->retired.store(true);  // opens fail from here on, before the end has run
    if (shared_->context_stopped()) return;
    // The end touches the transport and the timers: the dispatcher's strand does it.
    asio::post(shared_->strand, [s = shared_] { s->end(MuxError::closed()); });
}
std::uint32_t MuxConnection::active_streams() const { return shared_->active.load(); }
std::uint16_t MuxConnection::stream_limit() const { return shared_->stream_limit; }
std::optional<MuxError> MuxConnection::end_reason() const {
    std::lock_guard lock(shared_->reason_mutex);
    return shared_->reason;
}
const base::SocketAddr& MuxConnection::peer() const { return shared_->peer; }
cloak::TlsMode MuxConnection::mode() const { return shared_->mode; }

// ---- MuxStream ----

MuxStream::MuxStream(std::shared_ptr<MuxConnection> connection, std::uint32_t id,
                     std::shared_ptr<detail::StreamState> state)
    : connection_(std::move(connection)), id_(id), state_(std::move(state)) {}

MuxStream::MuxStream(MuxStream&& other) noexcept
    : connection_(std::move(other.connection_)),
      id_(other.id_),
      state_(std::move(other.state_)),
      fin_sent_(other.fin_sent_) {}

MuxStream& MuxStream::operator=(MuxStream&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::move(other.connection_);
        id_ = other.id_;
        state_ = std::move(other.state_);
        fin_sent_ = other.fin_sent_;
    }
    return *this;
}

MuxStream::~MuxStream() { release(); }

void MuxStream::reset() {
    fin_sent_ = false;  // an RST goes out whatever was sent before
    release();
}

void MuxStream::release() {
    if (!connection_) return;
    detail::Shared& s = *connection_->shared_;
    if (!fin_sent_ && !s.context_stopped()) {
        s.outgoing.try_send(std::error_code{}, detail::OutFrame(id_, kFlagRst));  // skipped when full or closed
    }
    std::size_t unread = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->reader_gone = true;
        unread = state_->queue.clear();
    }
    // What the reader never took no longer counts against the connection.
    s.unaccount(*state_, unread);
    s.remove(id_, state_.get());
    s.release_stream_slot();
    state_.reset();
    connection_.reset();
}

asio::awaitable<StreamRead> MuxStream::read() {
    detail::StreamState& st = *state_;
    for (;;) {
        {
            std::lock_guard lock(st.mutex);
            if (st.terminal) co_return StreamRead(*st.terminal);
            if (!st.queue.empty()) {
                StreamRead item = st.queue.pop();
                if (item.status == ReadStatus::Data) {
                    connection_->shared_->unaccount(st, item.data.size());
                } else {
                    st.terminal = item.status;
                }
                co_return item;
            }
        }
        co_await st.wake.async_receive(kTuple);
    }
}

asio::awaitable<tl::expected<void, MuxError>> MuxStream::write(base::ByteView data) {
    if (data.empty()) co_return tl::expected<void, MuxError>{};
    co_return co_await write(base::Bytes(data.begin(), data.end()));
}

asio::awaitable<tl::expected<void, MuxError>> MuxStream::write(base::Bytes&& data) {
    if (data.empty()) co_return tl::expected<void, MuxError>{};
    // Refused here rather than by the dispatcher, where it would end every stream of the connection.
    if (data.size() > kMaxStreamWrite) co_return tl::unexpected(MuxError::payload_too_large(data.size()));
    bool queued = co_await connection_->shared_->send(detail::OutFrame(id_, kFlagData, std::move(data)));
    if (!queued) {
        co_return tl::unexpected(MuxError::closed());
    }
    co_return tl::expected<void, MuxError>{};
}

bool MuxStream::try_write(base::Bytes& data) {
    if (data.empty() || data.size() > kMaxStreamWrite) return false;
    detail::Shared& s = *connection_->shared_;
    detail::OutFrame frame(id_, kFlagData, std::move(data));
    bool queued = false;
    {
        std::lock_guard gate(s.send_gate);  // as in send(): never racing the end's cancel and close
        queued = s.outgoing.try_send(std::error_code{}, std::move(frame));  // moved from only when queued
    }
    if (!queued) data = std::move(frame.payload);
    return queued;
}

asio::awaitable<tl::expected<void, MuxError>> MuxStream::shutdown() {
    if (fin_sent_) co_return tl::expected<void, MuxError>{};
    bool queued = co_await connection_->shared_->send(detail::OutFrame(id_, kFlagFin));
    if (!queued) {
        co_return tl::unexpected(MuxError::closed());
    }
    fin_sent_ = true;
    co_return tl::expected<void, MuxError>{};
}

}  // namespace zelp::mux
