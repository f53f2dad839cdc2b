#pragma once
// The multiplexer's protocol state, without I/O, locks or clock: the stream table and its ids, the
// per-connection stream limit, the byte accounting of what was delivered but not yet read, the stall
// that is our flow control towards the server, and the bookkeeping of ends and resets. Frames go in,
// outcomes come out (what to send, what to hand over, whom to wake); the driver (MuxConnection) does
// the I/O and the waiting, and holds one lock around every call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "mux/delivery_queue.hpp"
#include "mux/mux_error.hpp"

namespace zelp::mux {

inline constexpr std::size_t kStreamBufferLimit = 1'048'576;
inline constexpr std::size_t kConnectionBufferLimit = 16'777'216;

struct MuxCoreLimits {
    std::uint16_t stream_limit = 8;                          // live streams, ours and the server's
    std::uint32_t first_stream_id = 1;                       // made odd
    std::size_t stream_buffer = kStreamBufferLimit;          // delivered, unread bytes per stream
    std::size_t connection_buffer = kConnectionBufferLimit;  // the same over all streams
};

// One stream as the core keeps it. The driver derives its own type from it (adding the wait of the
// application's reader) and gives the core a factory, so every stream the core holds is of that type.
struct CoreStream {
    std::uint32_t id = 0;      // as registered
    DeliveryQueue queue;       // delivered, not yet read
    std::size_t buffered = 0;  // payload bytes in `queue`
    bool registered = false;   // in the stream table: frames for its id reach it
};

// What the driver does after a received frame (or after a stall ended). Constructors on purpose: the
// driver keeps these across co_await, and GCC 12 mishandles braced aggregate temporaries there.
struct FrameOutcome {
    enum class Kind {
        None,     // nothing beyond `wake`
        Control,  // push `payload` to the control queue (waiting for room)
        Refuse,   // send RST on `stream_id`: an inbound stream over the limit
        Accept,   // hand `stream` to accept_stream(); when nobody can take it, release it and refuse it
        Stalled,  // over a byte limit: read no further record until resume() delivers the frame
    };
    FrameOutcome() = default;
    explicit FrameOutcome(Kind k) : kind(k) {}

    Kind kind = Kind::None;              // what to do
    std::uint32_t stream_id = 0;         // Refuse, Accept
    base::Bytes payload;                 // Control
    std::shared_ptr<CoreStream> stream;  // Accept: the new stream
    std::shared_ptr<CoreStream> wake;    // has a new delivery: wake its reader
};

// What a reader took from its stream, and whether that ends the connection's stall.
struct Taken {
    std::optional<StreamRead> item;  // nothing queued yet: wait for a wake-up
    bool resume_reader = false;      // the stalled frame now fits: wake the connection's reader
};

class MuxCore {
  public:
    using StreamFactory = std::function<std::shared_ptr<CoreStream>()>;
    explicit MuxCore(MuxCoreLimits limits, StreamFactory make_stream = {});

    // ---- the application's side
    // Registers a stream under the next free odd id. TooManyStreams at the limit or once the ids are
    // used up (the connection is then retired: it must leave the pool); Closed after the end or retire.
    tl::expected<std::shared_ptr<CoreStream>, MuxError> open_stream();
    // The next delivery for the stream's reader; what it takes no longer counts against the limits.
    Taken take(CoreStream& stream);
    // The stream's handle is gone (or its OPEN could not be queued, or nobody accepted it): it leaves the
    // table, its slot is free and its unread bytes stop counting. True when that ends the stall.
    bool release(CoreStream& stream);
    // No new streams from here on.
    void retire() { retired_ = true; }

    // ---- the connection's reader
    FrameOutcome handle_frame(std::uint32_t id, std::uint8_t flags, base::Bytes payload);
    // Tries the stalled frame again: delivered (or dropped, its stream gone) or still Stalled.
    FrameOutcome resume();
    // The connection ended: every registered stream reads a reset and leaves the table, the stalled
    // frame is dropped, and opens fail with Closed. Returns the streams to wake.
    std::vector<std::shared_ptr<CoreStream>> end();

    bool stalled() const { return stall_.has_value(); }
    bool ended() const { return ended_; }
    bool retired() const { return retired_; }
    bool ids_exhausted() const { return ids_exhausted_; }
    std::uint32_t active_streams() const { return active_; }
    std::size_t buffered() const { return buffered_; }
    const MuxCoreLimits& limits() const { return limits_; }

  private:
    // A DATA frame held back until its bytes fit the limits.
    struct Stall {
        std::shared_ptr<CoreStream> stream;  // where it goes
        base::Bytes payload;                 // the data
        bool fin = false;                    // an end of stream follows it
    };

    FrameOutcome handle_open(std::uint32_t id);
    FrameOutcome handle_data(std::shared_ptr<CoreStream> stream, base::Bytes payload, bool fin);
    bool fits(const CoreStream& stream, std::size_t n) const;
    bool stall_can_go_on() const;
    void unaccount(CoreStream& stream, std::size_t n);
    void unregister(CoreStream& stream);

    MuxCoreLimits limits_;                                                  // as configured
    StreamFactory make_stream_;                                             // the driver's stream type
    std::unordered_map<std::uint32_t, std::shared_ptr<CoreStream>> table_;  // registered streams
    std::uint32_t next_id_;                                                 // odd, saturating at 0xFFFFFFFF
    std::uint32_t active_ = 0;                                              // live streams (handles held)
    std::size_t buffered_ = 0;                                              // delivered, unread bytes
    std::optional<Stall> stall_;                                            // the frame waiting for room
    bool ended_ = false;                                                    // the connection ended
    bool retired_ = false;                                                  // no new streams
    bool ids_exhausted_ = false;                                            // every odd id was handed out
};

// Keep-alive ticks of one period. Missed ticks are delayed, not bunched: the next one comes a full
// period after a late one.
class KeepaliveSchedule {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    KeepaliveSchedule(TimePoint start, Duration period) : next_(start + period), period_(period) {}

    TimePoint next() const { return next_; }
    // The tick planned for next() fired at `now`.
    void ticked(TimePoint now) { next_ = (now > next_ ? now : next_) + period_; }

  private:
    TimePoint next_;   // the next tick is due
    Duration period_;  // between ticks
};

}  // namespace zelp::mux
