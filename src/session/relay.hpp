#pragma once
// The one half-closing relay between two ends of a connection: a client's socket, a direct socket, a
// multiplexed stream, a TUN connection. Each direction copies until its source ends, then ends the
// other end's sending side, and the other direction goes on until it ends too. A reset or a failure
// in either direction ends both and resets both ends: neither may take a cut-short stream for a clean
// end. An optional idle watchdog ends a relay on which nothing moved for too long.
//
// An end is any type with:
//   asio::awaitable<tl::expected<Received, base::ConnError>> receive();   // the next bytes, End or Reset
//   asio::awaitable<tl::expected<void, base::ConnError>> send(Chunk&);   // all of it, in order
//   asio::awaitable<tl::expected<void, base::ConnError>> end_sending();  // the other side sees our end
//   void abort();                                                         // reset, at once
// Both directions and the watchdog run on the caller's executor, which must be a strand.

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "base/bytes.hpp"
#include "base/conn_error.hpp"
#include "base/transport_counters.hpp"

namespace zelp::session {

// Bytes moving through a relay: a buffer the source handed over (moved on without a copy), or a view
// into the source's own buffer, valid until its next receive.
struct Chunk {
    Chunk() = default;
    Chunk(Chunk&&) = default;
    Chunk& operator=(Chunk&&) = default;
    Chunk(const Chunk&) = delete;  // a copy's view would still point into the original's buffer
    Chunk& operator=(const Chunk&) = delete;

    base::Bytes owned;
    base::ByteView view;

    static Chunk of(base::Bytes bytes) {
        Chunk c;
        c.owned = std::move(bytes);
        c.view = c.owned;
        return c;
    }
    static Chunk over(base::ByteView bytes) {
        Chunk c;
        c.view = bytes;
        return c;
    }
    std::size_t size() const { return view.size(); }
    // The bytes as a buffer of their own: the source's, or a copy of the view.
    base::Bytes take() {
        if (!owned.empty() && owned.data() == view.data() && owned.size() == view.size())
            return std::move(owned);
        return base::Bytes(view.begin(), view.end());
    }
    // The first `n` bytes only.
    void keep_first(std::size_t n) { view = view.first(n); }
};

struct Received {
    enum class Status { Data, End, Reset };
    Received(Status s, Chunk c) : status(s), chunk(std::move(c)) {}

    Status status;
    Chunk chunk;  // Data

    static Received data(Chunk c) { return Received(Status::Data, std::move(c)); }
    static Received end() { return Received(Status::End, Chunk()); }
    static Received reset() { return Received(Status::Reset, Chunk()); }
};

// How a relay ended without a failure of its own.
enum class RelayEnd {
    Finished,  // both directions reached their end: each side saw the other's clean end
    Reset,     // a side reset: the other side was reset too
};
using RelayOutcome = tl::expected<RelayEnd, base::ConnError>;

// Of `n` bytes the first end sent, how many may go on (the rest is dropped), or why the relay ends.
// Used by a front whose client may send only a bounded request body.
using SendLimit = std::function<tl::expected<std::size_t, base::ConnError>(base::ByteView)>;

struct RelayOptions {
    RelayOptions() = default;  // a constructor: GCC 12 destroys a braced aggregate inside co_await twice

    // The process's counters: bytes from `a` to `b` count as sent, from `b` to `a` as received.
    base::TransportCounters* counters = nullptr;
    // Counted once at the end rather than as each chunk goes (direct sockets).
    bool count_at_end = false;
    // Delivered to `a` before anything `b` sends.
    std::optional<base::Bytes> b_first;
    SendLimit a_to_b_limit;
    // No byte in either direction for this long ends the relay with a timeout.
    std::optional<std::chrono::steady_clock::duration> idle;
};

namespace relay_detail {

struct Stop {
    bool stopped = false;
    std::optional<base::ConnError> error;  // none: ended by a reset, no failure of ours
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    int running = 2;                         // directions not yet at their end
    asio::steady_timer* watchdog = nullptr;  // the idle watchdog's timer while it waits
};
struct Stopped : std::exception {};

// The first direction to stop records why and throws, which makes the operator running both cancel
// the other; that one's own failure (the cancellation) comes later and records nothing.
[[noreturn]] inline void stop(Stop& s, std::optional<base::ConnError> why) {
    if (!s.stopped) {
        s.stopped = true;
        s.error = std::move(why);
    }
    throw Stopped{};
}

struct Count {
    base::TransportCounters* counters;
    base::Counter counter;
    bool at_end;
    std::uint64_t total = 0;

    void add(std::size_t n) {
        if (counters == nullptr) return;
        if (at_end) {
            total += n;
        } else {
            counters->add(counter, n);
        }
    }
    void settle() {
        if (counters != nullptr && at_end) counters->add(counter, total);
    }
};

template <class From, class To>
asio::awaitable<void> transfer(From& from, To& to, Count& count, const SendLimit& limit, Stop& s) {
    for (;;) {
        auto got = co_await from.receive();
        if (!got) stop(s, std::move(got.error()));
        switch (got->status) {
            case Received::Status::Reset:
                stop(s, std::nullopt);  // the side reset: so does the other, and the relay ends
            case Received::Status::End: {
                auto ended = co_await to.end_sending();
                if (!ended) stop(s, std::move(ended.error()));
                // The last direction to end lets the watchdog go.
                if (--s.running == 0 && s.watchdog != nullptr) s.watchdog->cancel();
                co_return;
            }
            case Received::Status::Data:
                break;
        }
        Chunk& chunk = got->chunk;
        if (limit) {
            auto keep = limit(chunk.view);
            if (!keep) stop(s, std::move(keep.error()));
            if (*keep == 0) continue;
            chunk.keep_first(*keep);
        }
        s.last_activity = std::chrono::steady_clock::now();
        const std::size_t n = chunk.size();
        auto sent = co_await to.send(chunk);
        if (!sent) stop(s, std::move(sent.error()));
        count.add(n);
        s.last_activity = std::chrono::steady_clock::now();
    }
}

template <class To>
asio::awaitable<void> deliver_first(To& to, base::Bytes first, Count& count, Stop& s) {
    if (first.empty()) co_return;
    Chunk chunk = Chunk::of(std::move(first));
    const std::size_t n = chunk.size();
    auto sent = co_await to.send(chunk);
    if (!sent) stop(s, std::move(sent.error()));
    count.add(n);
}

template <class From, class To>
asio::awaitable<void> transfer_after(From& from, To& to, Count& count, std::optional<base::Bytes> first,
                                     Stop& s) {
    if (first) co_await deliver_first(to, std::move(*first), count, s);
    const SendLimit no_limit;  // named: no temporary inside co_await
    co_await transfer(from, to, count, no_limit, s);
}

// Stops the relay once nothing has moved for `idle` (moved forward by each chunk); returns when both
// directions have ended or it is cancelled.
asio::awaitable<void> watchdog(std::chrono::steady_clock::duration idle, Stop& s);

// Runs both directions (and the watchdog) to their ends: the first stop ends the others.
asio::awaitable<RelayOutcome> both_ways(asio::awaitable<void> one, asio::awaitable<void> other,
                                        std::optional<std::chrono::steady_clock::duration> idle, Stop& s);

}  // namespace relay_detail

// Copies between `a` and `b` until both directions have ended, a side reset, or a direction failed
// (the error is returned). After a reset or a failure both ends have been aborted.
template <class A, class B>
asio::awaitable<RelayOutcome> relay(A& a, B& b, RelayOptions options) {
    using namespace relay_detail;
    Stop s;
    Count up{options.counters, base::Counter::DataBytesSent, options.count_at_end};
    Count down{options.counters, base::Counter::DataBytesReceived, options.count_at_end};
    auto a_to_b = transfer(a, b, up, options.a_to_b_limit, s);  // named: no temporary inside co_await
    auto b_to_a = transfer_after(b, a, down, std::move(options.b_first), s);
    RelayOutcome outcome = co_await both_ways(std::move(a_to_b), std::move(b_to_a), options.idle, s);
    up.settle();
    down.settle();
    if (!outcome || *outcome == RelayEnd::Reset) {
        a.abort();
        b.abort();
    }
    co_return outcome;
}

}  // namespace zelp::session
