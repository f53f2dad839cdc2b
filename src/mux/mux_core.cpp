#include "mux/mux_core.hpp"

#include <algorithm>

#include "mux/zelp_frame.hpp"

namespace zelp::mux {

MuxCore::MuxCore(MuxCoreLimits limits, StreamFactory make_stream)
    : limits_(limits), make_stream_(std::move(make_stream)), next_id_(limits.first_stream_id | 1u) {
    if (!make_stream_) make_stream_ = [] { return std::make_shared<CoreStream>(); };
}

// ---- the application's side

tl::expected<std::shared_ptr<CoreStream>, MuxError> MuxCore::open_stream() {
    // Running out of ids is a local limit, not a failure of the server: it stays TooManyStreams.
    if (ids_exhausted_) return tl::unexpected(MuxError::too_many_streams());
    if (ended_ || retired_) return tl::unexpected(MuxError::closed());
    if (active_ >= limits_.stream_limit) return tl::unexpected(MuxError::too_many_streams());
    // Ids in use are skipped: the server may have opened an odd one, and a saturated counter repeats.
    std::uint32_t id = 0;
    for (;;) {
        std::uint32_t candidate = next_id_;
        next_id_ = next_id_ > 0xFFFFFFFFu - 2 ? 0xFFFFFFFFu : next_id_ + 2;
        if (!table_.contains(candidate)) {
            id = candidate;
            break;
        }
        if (candidate == 0xFFFFFFFFu) break;
    }
    if (id == 0) {
        ids_exhausted_ = true;
        retired_ = true;  // no id left: the pool must stop handing this connection out
        return tl::unexpected(MuxError::too_many_streams());
    }
    auto stream = make_stream_();
    stream->id = id;
    stream->registered = true;
    table_.emplace(id, stream);
    ++active_;
    return stream;
}

Taken MuxCore::take(CoreStream& stream) {
    Taken taken;
    taken.item = stream.queue.take();
    if (taken.item && taken.item->status == ReadStatus::Data && !taken.item->data.empty()) {
        unaccount(stream, taken.item->data.size());
        taken.resume_reader = stall_can_go_on();
    }
    return taken;
}

bool MuxCore::release(CoreStream& stream) {
    unregister(stream);
    if (active_ > 0) --active_;
    // What the reader never took no longer counts against the connection.
    unaccount(stream, stream.queue.discard());
    return stall_can_go_on();
}

// ---- the connection's reader

FrameOutcome MuxCore::handle_frame(std::uint32_t id, std::uint8_t flags, base::Bytes payload) {
    if (id == 0) {
        // Empty DATA is the server's keep-alive; other flags mean nothing on stream 0.
        if (!(flags & kFlagData) || payload.empty()) return FrameOutcome();
        FrameOutcome out(FrameOutcome::Kind::Control);
        out.payload = std::move(payload);
        return out;
    }
    if (flags & kFlagOpen) return handle_open(id);
    auto it = table_.find(id);
    if (it == table_.end()) return FrameOutcome();  // unknown ids are ignored without reply
    std::shared_ptr<CoreStream> stream = it->second;
    FrameOutcome out;
    if (flags & kFlagRst) {
        // Any payload is ignored. The slot stays taken until the handle is dropped.
        if (stream->queue.push(StreamRead(ReadStatus::Reset))) out.wake = stream;
        unregister(*stream);
        return out;
    }
    if (flags & kFlagData) return handle_data(std::move(stream), std::move(payload), (flags & kFlagFin) != 0);
    if ((flags & kFlagFin) && stream->queue.push(StreamRead(ReadStatus::End))) out.wake = std::move(stream);
    return out;
}

FrameOutcome MuxCore::handle_open(std::uint32_t id) {
    if (table_.contains(id)) return FrameOutcome();  // an id in use is not the server's to reopen
    if (active_ >= limits_.stream_limit) {
        FrameOutcome out(FrameOutcome::Kind::Refuse);
        out.stream_id = id;
        return out;
    }
    auto stream = make_stream_();
    stream->id = id;
    stream->registered = true;
    table_.emplace(id, stream);
    ++active_;
    FrameOutcome out(FrameOutcome::Kind::Accept);
    out.stream_id = id;
    out.stream = std::move(stream);
    return out;
}

FrameOutcome MuxCore::handle_data(std::shared_ptr<CoreStream> stream, base::Bytes payload, bool fin) {
    FrameOutcome out;
    // Data after the end is never handed out: drop it before it can hold the connection up.
    if (stream->queue.finished()) return out;
    std::size_t n = payload.size();
    if (!fits(*stream, n)) {
        // The whole connection waits: this is the flow control towards the server.
        stall_ = Stall{std::move(stream), std::move(payload), fin};
        return FrameOutcome(FrameOutcome::Kind::Stalled);
    }
    stream->buffered += n;
    buffered_ += n;
    bool queued = stream->queue.push(StreamRead(ReadStatus::Data, std::move(payload)));
    if (!queued) unaccount(*stream, n);
    if (fin) queued = stream->queue.push(StreamRead(ReadStatus::End)) || queued;
    if (queued) out.wake = std::move(stream);
    return out;
}

FrameOutcome MuxCore::resume() {
    if (!stall_) return FrameOutcome();
    if (!stall_->stream->registered) {
        stall_.reset();  // its reader is gone (or the connection ended): nobody will read it
        return FrameOutcome();
    }
    if (!fits(*stall_->stream, stall_->payload.size())) return FrameOutcome(FrameOutcome::Kind::Stalled);
    Stall stall = std::move(*stall_);
    stall_.reset();
    return handle_data(std::move(stall.stream), std::move(stall.payload), stall.fin);
}

std::vector<std::shared_ptr<CoreStream>> MuxCore::end() {
    ended_ = true;
    stall_.reset();
    std::vector<std::shared_ptr<CoreStream>> woken;
    woken.reserve(table_.size());
    for (auto& [id, stream] : table_) {
        stream->registered = false;
        if (stream->queue.push(StreamRead(ReadStatus::Reset))) woken.push_back(stream);
    }
    table_.clear();
    return woken;
}

// ---- helpers

bool MuxCore::fits(const CoreStream& stream, std::size_t n) const {
    return stream.buffered + n <= limits_.stream_buffer && buffered_ + n <= limits_.connection_buffer;
}

bool MuxCore::stall_can_go_on() const {
    return stall_ && (!stall_->stream->registered || fits(*stall_->stream, stall_->payload.size()));
}

void MuxCore::unaccount(CoreStream& stream, std::size_t n) {
    stream.buffered -= std::min(stream.buffered, n);
    buffered_ -= std::min(buffered_, n);
}

void MuxCore::unregister(CoreStream& stream) {
    if (!stream.registered) return;
    stream.registered = false;
    auto it = table_.find(stream.id);
    if (it != table_.end() && it->second.get() == &stream) table_.erase(it);
}

}  // namespace zelp::mux
