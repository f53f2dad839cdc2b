#include "mux/mux_connection.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "base/channel.hpp"
#include "base/strand.hpp"
#include "cloak/cloak_record.hpp"
#include "mux/mux_core.hpp"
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

}  // namespace

namespace detail {

// Frames and inbound streams have constructors on purpose: GCC 12 destroys a braced aggregate
// temporary inside a co_await expression twice.
struct OutFrame {
    OutFrame() = default;
    OutFrame(std::uint32_t id, std::uint8_t f, base::Bytes p = {})
        : stream_id(id), flags(f), payload(std::move(p)) {}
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

// A stream as the driver holds it: the core's part (guarded by the connection's core lock) and the wait
// of the application's reader.
struct StreamState : CoreStream {
    explicit StreamState(const Strand& strand) : wake(strand, 1) {}
    void notify() { wake.try_send(std::error_code{}, true); }  // a full wake channel already holds a wake-up

    // "The queue changed." (A bare void(error_code) channel does not compile with this Asio.)
    base::Channel<void(std::error_code, bool)> wake;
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
          room(strand, 1),
          keepalive_timer(strand),
          flush_timer(strand),
          core(MuxCoreLimits{limit, opts.first_stream_id, kStreamBufferLimit, kConnectionBufferLimit},
               [s = strand] { return std::make_shared<StreamState>(s); }),
          stream_limit(limit) {}

    // The connection's one task: the reader, the writer and the keep-alive, all on the strand.
    static asio::awaitable<void> run(std::shared_ptr<Shared> self);
    // The dispatcher's end: first caller wins; runs on the strand.
    void end(std::optional<MuxError> reason);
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
    // Carries out what the core made of one frame; a stall waits here until a reader makes room.
    asio::awaitable<void> carry_out(FrameOutcome outcome);
    // Wakes the reader stalled on a byte limit (a spare wake-up is harmless: it asks the core again).
    void resume_reader() { room.try_send(std::error_code{}, true); }

    // The core's state as lock-free reads: the alive flag and the active count (call under core_mutex).
    void publish_core_state() {
        active.store(core.active_streams());
        if (core.retired()) retired.store(true);
    }
    // A handle let go of its stream: it leaves the core, and the reader goes on if it waited for it.
    void release(StreamState& state) {
        bool resume = false;
        {
            std::lock_guard lock(core_mutex);
            resume = core.release(state);
            publish_core_state();
        }
        if (resume && !context_stopped()) resume_reader();
    }

    // Once the context is stopped nothing runs any more: handles dropped while it is torn down (frames of
    // unfinished tasks) must not wake anyone, which would queue work on a context being destroyed.
    bool context_stopped() const { return io != nullptr && io->stopped(); }

    asio::io_context* io;                              // the context, when the executor is an io_context's
    Strand strand;                                     // the dispatcher's coroutines and the transport
    std::unique_ptr<cloak::CloakTransport> transport;  // touched by the dispatcher only
    MuxOptions options;                                // timer values
    base::SocketAddr peer;                             // copied for status output
    cloak::TlsMode mode;                               // likewise
    base::Channel<void(std::error_code, OutFrame)> outgoing;      // 64 frames
    base::Channel<void(std::error_code, base::Bytes)> control;    // 16 messages
    base::Channel<void(std::error_code, InboundStream)> inbound;  // 16 streams
    base::Channel<void(std::error_code, bool)> closed;            // closed when the dispatcher ends
    // Wakes the reader stalled on a byte limit; only the reader waits on it and nobody cancels that wait.
    base::Channel<void(std::error_code, bool)> room;
    asio::steady_timer keepalive_timer;  // the keep-alive tick
    asio::steady_timer flush_timer;      // bounds the flush after the last handle
    // Held while a send starts waiting and while end() fails the waiters and closes the queue, so that no
    // sender can start waiting in between and stay suspended for ever.
    std::mutex send_gate;

    std::mutex core_mutex;                  // guards core, held for one call at a time, never across a wait
    MuxCore core;                           // stream table, ids, byte accounting, stall
    std::uint16_t stream_limit;             // per connection
    std::atomic<std::uint32_t> active{0};   // the core's live streams, readable without the lock
    std::atomic<bool> alive{true};          // cleared when the dispatcher ends
    std::atomic<bool> handles_gone{false};  // the last handle was dropped
    std::atomic<bool> retired{false};       // no new streams (retired, or ids used up)
    mutable std::mutex reason_mutex;        // guards reason
    std::optional<MuxError> reason;         // why it ended
    // The writer's own: the frames of one burst, their headers and the pieces pointing at both.
    std::vector<OutFrame> write_batch;
    std::vector<std::array<std::uint8_t, kFrameHeaderSize>> write_headers;
    std::vector<cloak::FramePieces> write_pieces;
};

asio::awaitable<void> Shared::run(std::shared_ptr<Shared> self) {
    using namespace asio::experimental::awaitable_operators;
    // Each ends once end() has run: the reader with the transport, the writer with its queue, the
    // keep-alive with its timer.
    co_await (self->run_reader() && self->run_writer() && self->run_keepalive());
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
    std::vector<std::shared_ptr<CoreStream>> reset;
    {
        std::lock_guard lock(core_mutex);
        reset = core.end();
    }
    for (auto& stream : reset) static_cast<StreamState&>(*stream).notify();
    resume_reader();  // a reader stalled on a byte limit sees the end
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
    return MuxError::transport(
        cloak::TransportError::record(cloak::RecordError{cloak::RecordError::Kind::FrameTooLarge, size}));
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
        write_headers[i] =
            encode_frame_header({f.stream_id, f.flags, static_cast<std::uint32_t>(f.payload.size())});
    }
    write_pieces.clear();
    for (std::size_t i = 0; i < count; ++i)
        write_pieces.emplace_back(write_headers[i], write_batch[i].payload);
    co_return co_await transport->write_records(write_pieces);
}

asio::awaitable<void> Shared::run_keepalive() {
    KeepaliveSchedule schedule(std::chrono::steady_clock::now(), options.keepalive_period);
    for (;;) {
        keepalive_timer.expires_at(schedule.next());
        auto [ec] = co_await keepalive_timer.async_wait(kTuple);
        if (ec || !alive.load()) co_return;
        schedule.ticked(std::chrono::steady_clock::now());
        bool queued = co_await send(OutFrame(0, kFlagData));
        if (!queued) co_return;
    }
}

asio::awaitable<void> Shared::run_reader() {
    std::array<std::uint8_t, kFrameHeaderSize> header;
    while (alive.load()) {
        base::Bytes payload;
        auto length = co_await transport->read_record(header, payload);
        if (!length) {
            end(MuxError::transport(length.error()));
            co_return;
        }
        auto frame =
            decode_frame_header(base::ByteView(header).first(std::min(*length, header.size())), *length);
        if (!frame) {
            end(frame.error());
            co_return;
        }
        FrameOutcome outcome;
        {
            std::lock_guard lock(core_mutex);
            outcome = core.handle_frame(frame->stream_id, frame->flags, std::move(payload));
            if (outcome.kind == FrameOutcome::Kind::Accept) publish_core_state();  // one more live stream
        }
        if (outcome.kind == FrameOutcome::Kind::None) {
            // Delivered or ignored, the common case: no wait to carry out.
            if (outcome.wake) static_cast<StreamState&>(*outcome.wake).notify();
            continue;
        }
        co_await carry_out(std::move(outcome));
    }
}

asio::awaitable<void> Shared::carry_out(FrameOutcome outcome) {
    for (;;) {
        if (outcome.wake) static_cast<StreamState&>(*outcome.wake).notify();
        switch (outcome.kind) {
            case FrameOutcome::Kind::None:
                co_return;
            case FrameOutcome::Kind::Control: {
                auto [ec] =
                    co_await control.async_send(std::error_code{}, std::move(outcome.payload), kTuple);
                (void)ec;  // the queue is cancelled only by the end
                co_return;
            }
            case FrameOutcome::Kind::Refuse: {
                bool queued = co_await send(OutFrame(outcome.stream_id, kFlagRst));
                (void)queued;
                co_return;
            }
            case FrameOutcome::Kind::Accept: {
                auto state = std::static_pointer_cast<StreamState>(std::move(outcome.stream));
                if (inbound.try_send(std::error_code{}, InboundStream(outcome.stream_id, state))) co_return;
                // Nobody is taking inbound streams: refuse rather than stall the whole connection.
                release(*state);
                bool queued = co_await send(OutFrame(outcome.stream_id, kFlagRst));
                (void)queued;
                co_return;
            }
            case FrameOutcome::Kind::Stalled: {
                // Woken when a read or a drop makes room, or by the end.
                auto [ec, woken] = co_await room.async_receive(kTuple);
                (void)woken;
                if (ec || !alive.load()) co_return;
                std::lock_guard lock(core_mutex);
                outcome = core.resume();
                break;
            }
        }
    }
}

}  // namespace detail

// ---- MuxConnection ----

std::shared_ptr<MuxConnection> MuxConnection::start(std::unique_ptr<cloak::CloakTransport> transport,
                                                    std::uint16_t stream_limit, MuxOptions options) {
    auto shared = std::make_shared<detail::Shared>(std::move(transport), stream_limit, options);
    asio::co_spawn(shared->strand, detail::Shared::run(shared), asio::detached);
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

asio::awaitable<tl::expected<MuxStream, MuxError>> MuxConnection::open_mux_stream(
    base::ByteView open_payload) {
    detail::Shared& s = *shared_;
    tl::expected<std::shared_ptr<CoreStream>, MuxError> opened = tl::unexpected(MuxError::closed());
    {
        std::lock_guard lock(s.core_mutex);
        // An ended or retired connection refuses at once, even before that has reached the core; running
        // out of ids still says TooManyStreams.
        if (s.core.ids_exhausted() || (s.alive.load() && !s.retired.load())) opened = s.core.open_stream();
        s.publish_core_state();
    }
    if (!opened) co_return tl::unexpected(opened.error());
    auto state = std::static_pointer_cast<detail::StreamState>(std::move(*opened));
    std::uint32_t id = state->id;
    base::Bytes payload(open_payload.begin(), open_payload.end());
    bool queued = co_await s.send(detail::OutFrame(id, kFlagOpen, std::move(payload)));
    // Queued just before the connection ended, the OPEN (with the application's first bytes) may
    // already have reached the server: the stream is handed out and reads the connection's end as its
    // reset. Calling it Closed would make the open be retried elsewhere and the request sent twice.
    if (!queued) {
        s.release(*state);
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

bool MuxConnection::alive() const {
    return shared_->alive.load() && !shared_->retired.load();
}
void MuxConnection::retire() {
    shared_->retired.store(true);  // opens fail from here on, before the end has run
    {
        std::lock_guard lock(shared_->core_mutex);
        shared_->core.retire();
    }
    if (shared_->context_stopped()) return;
    // The end touches the transport and the timers: the dispatcher's strand does it.
    asio::post(shared_->strand, [s = shared_] { s->end(MuxError::closed()); });
}
std::uint32_t MuxConnection::active_streams() const {
    return shared_->active.load();
}
std::uint16_t MuxConnection::stream_limit() const {
    return shared_->stream_limit;
}
std::optional<MuxError> MuxConnection::end_reason() const {
    std::lock_guard lock(shared_->reason_mutex);
    return shared_->reason;
}
const base::SocketAddr& MuxConnection::peer() const {
    return shared_->peer;
}
cloak::TlsMode MuxConnection::mode() const {
    return shared_->mode;
}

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

MuxStream::~MuxStream() {
    release();
}

void MuxStream::reset() {
    fin_sent_ = false;  // an RST goes out whatever was sent before
    release();
}

void MuxStream::release() {
    if (!connection_) return;
    detail::Shared& s = *connection_->shared_;
    if (!fin_sent_ && !s.context_stopped()) {
        s.outgoing.try_send(std::error_code{},
                            detail::OutFrame(id_, kFlagRst));  // skipped when full or closed
    }
    s.release(*state_);
    state_.reset();
    connection_.reset();
}

asio::awaitable<StreamRead> MuxStream::read() {
    detail::Shared& s = *connection_->shared_;
    detail::StreamState& st = *state_;
    for (;;) {
        Taken taken;
        {
            std::lock_guard lock(s.core_mutex);
            taken = s.core.take(st);
        }
        if (taken.resume_reader) s.resume_reader();
        if (taken.item) co_return std::move(*taken.item);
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
