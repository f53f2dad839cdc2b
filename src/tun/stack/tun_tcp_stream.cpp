#include "tun/stack/tun_tcp_stream.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

namespace zelp::tun {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What a write or shutdown reports once the task has gone: EPIPE, an application that went away.
std::error_code broken_pipe() {
    return asio::error::broken_pipe;
}

// Wakes a sender waiting for room as well as receivers (close() alone leaves senders suspended).
void close_channel(DataChannel& channel) {
    channel.close();
    channel.cancel();
}

}  // namespace

TunTcpStream::TunTcpStream(std::shared_ptr<DataChannel> app_to_handler,
                           std::shared_ptr<DataChannel> handler_to_app)
    : app_to_handler_(std::move(app_to_handler)), handler_to_app_(std::move(handler_to_app)) {}

TunTcpStream::TunTcpStream(TunTcpStream&& other) noexcept
    : app_to_handler_(std::move(other.app_to_handler_)),
      handler_to_app_(std::move(other.handler_to_app_)),
      current_(std::move(other.current_)),
      offset_(std::exchange(other.offset_, 0)),
      read_ended_(std::exchange(other.read_ended_, false)),
      write_ended_(std::exchange(other.write_ended_, false)) {}

TunTcpStream& TunTcpStream::operator=(TunTcpStream&& other) noexcept {
    if (this != &other) {
        end();
        app_to_handler_ = std::move(other.app_to_handler_);
        handler_to_app_ = std::move(other.handler_to_app_);
        current_ = std::move(other.current_);
        offset_ = std::exchange(other.offset_, 0);
        read_ended_ = std::exchange(other.read_ended_, false);
        write_ended_ = std::exchange(other.write_ended_, false);
    }
    return *this;
}

TunTcpStream::~TunTcpStream() {
    end();
}

void TunTcpStream::end() {
    if (app_to_handler_) {
        close_channel(*app_to_handler_);
        app_to_handler_.reset();
    }
    if (handler_to_app_) {
        // The end item keeps what is still queued. A full queue is never closed (that would drop what it
        // holds behind a clean end): the task ends the stream once it has taken the last chunk.
        if (!write_ended_) {
            handler_to_app_->end_after_queue.store(true, std::memory_order_release);
            const std::error_code eof = asio::error::eof;
            (void)handler_to_app_->try_send(eof, base::Bytes{});
        }
        handler_to_app_.reset();
    }
}

void TunTcpStream::abort() {
    if (app_to_handler_) {
        close_channel(*app_to_handler_);
        app_to_handler_.reset();
    }
    if (handler_to_app_) {
        // A reset needs no room: when the item does not fit, the close says it (the task reads a close
        // without an end as a reset).
        const std::error_code reset = asio::error::connection_reset;
        if (!handler_to_app_->try_send(reset, base::Bytes{})) close_channel(*handler_to_app_);
        handler_to_app_.reset();
    }
    write_ended_ = true;
}

std::size_t TunTcpStream::take_buffered(std::span<std::uint8_t> into) {
    std::size_t n = std::min(into.size(), current_.size() - offset_);
    if (n > 0) std::memcpy(into.data(), current_.data() + offset_, n);
    offset_ += n;
    return n;
}

void TunTcpStream::taken(const base::Bytes& chunk) {
    DataChannel& channel = *app_to_handler_;
    channel.queued_chunks.fetch_sub(1, std::memory_order_relaxed);
    const std::size_t left =
        channel.queued_bytes.fetch_sub(chunk.size(), std::memory_order_relaxed) - chunk.size();
    if (left <= kAppToHandlerBytes / 2 && channel.room_wanted.load(std::memory_order_relaxed) &&
        channel.room_wanted.exchange(false, std::memory_order_acquire)) {
        channel.on_room();
    }
}

// The next chunk if one is already queued; false when none is, or the end has come (then recorded).
bool TunTcpStream::take_queued_chunk() {
    bool got = false;
    app_to_handler_->try_receive([&](std::error_code ec, base::Bytes chunk) {
        if (ec) {
            read_ended_ = true;
            reset_seen_ = ec == asio::error::connection_reset;
            return;
        }
        taken(chunk);
        current_ = std::move(chunk);
        offset_ = 0;
        got = true;
    });
    if (!got && !read_ended_ && !app_to_handler_->is_open() && !app_to_handler_->ready()) read_ended_ = true;
    return got;
}

asio::awaitable<std::size_t> TunTcpStream::read(std::span<std::uint8_t> into) {
    if (into.empty() || !app_to_handler_) co_return 0;
    for (;;) {
        // Coalesce: the rest of the current chunk, then whatever else is already queued.
        std::size_t n = take_buffered(into);
        while (n < into.size() && !read_ended_ && take_queued_chunk()) n += take_buffered(into.subspan(n));
        if (n > 0 || read_ended_) co_return n;

        // Nothing buffered: wait for the next chunk.
        auto receive = app_to_handler_->async_receive(kTuple);
        auto [ec, chunk] = co_await std::move(receive);
        if (ec) {  // the end item, or the task gone (closed) or the read abandoned (cancelled)
            read_ended_ = true;
            reset_seen_ = ec == asio::error::connection_reset;
            co_return 0;
        }
        taken(chunk);
        current_ = std::move(chunk);
        offset_ = 0;
    }
}

// Moves what is buffered into `out`, up to `max` bytes, as read() does into a span.
void TunTcpStream::gather_buffered(base::Bytes& out, std::size_t max) {
    for (;;) {
        const std::size_t left = current_.size() - offset_;
        if (left > 0) {
            if (out.empty()) {
                if (offset_ == 0 && left <= max && !app_to_handler_->ready()) {
                    out = std::move(current_);  // the only chunk there is: no copy
                    current_.clear();
                    return;
                }
                out.reserve(max);
            }
            const std::size_t n = std::min(left, max - out.size());
            const auto from = current_.begin() + static_cast<std::ptrdiff_t>(offset_);
            out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
            offset_ += n;
        }
        if (out.size() == max || read_ended_ || !take_queued_chunk()) return;
    }
}

asio::awaitable<base::Bytes> TunTcpStream::read_message(std::size_t max) {
    base::Bytes out;
    if (max == 0 || !app_to_handler_) co_return out;
    for (;;) {
        gather_buffered(out, max);
        if (!out.empty() || read_ended_) co_return out;

        // Nothing buffered: wait for the next chunk.
        auto receive = app_to_handler_->async_receive(kTuple);
        auto [ec, chunk] = co_await std::move(receive);
        if (ec) {  // the end item, or the task gone (closed) or the read abandoned (cancelled)
            read_ended_ = true;
            reset_seen_ = ec == asio::error::connection_reset;
            co_return out;
        }
        taken(chunk);
        current_ = std::move(chunk);
        offset_ = 0;
    }
}

asio::awaitable<std::error_code> TunTcpStream::write(base::Bytes chunk) {
    if (!handler_to_app_ || write_ended_) co_return broken_pipe();
    if (chunk.empty()) co_return std::error_code{};
    DataChannel& channel = *handler_to_app_;
    const std::error_code none;
    if (channel.try_send(none, std::move(chunk))) co_return std::error_code{};
    // Full, or the task has gone (it closes its end and cancels any wait for room).
    if (!channel.is_open()) co_return broken_pipe();
    auto send = channel.async_send(none, std::move(chunk), kTuple);
    auto [ec] = co_await std::move(send);
    // Asio 1.22 completes a sender waiting for room without an error when the channel is closed and
    // then cancelled, and drops its item: a closed channel after the wait means the task has gone.
    if (ec || !channel.is_open()) co_return broken_pipe();
    co_return std::error_code{};
}

asio::awaitable<std::error_code> TunTcpStream::write(base::ByteView bytes) {
    base::Bytes chunk(bytes.begin(), bytes.end());
    auto write_chunk = write(std::move(chunk));  // named: no temporary inside co_await
    co_return co_await std::move(write_chunk);
}

asio::awaitable<std::error_code> TunTcpStream::shutdown() {
    if (write_ended_) co_return std::error_code{};
    if (!handler_to_app_) co_return broken_pipe();
    DataChannel& channel = *handler_to_app_;
    const std::error_code eof = asio::error::eof;
    if (!channel.try_send(eof, base::Bytes{})) {
        if (!channel.is_open()) co_return broken_pipe();
        auto send = channel.async_send(eof, base::Bytes{}, kTuple);
        auto [ec] = co_await std::move(send);
        if (ec || !channel.is_open()) co_return broken_pipe();  // see write()
    }
    write_ended_ = true;
    co_return std::error_code{};
}

}  // namespace zelp::tun
