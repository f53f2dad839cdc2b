#pragma once
// The race between a requested upstream and its fallback. An open on the requested upstream that is
// still waiting for its session after fallback_race_delay (a server whose packets are dropped holds a
// connect for its whole deadline) gets a second open on the fallback, and the first stream wins.
//
// Only one side sends its stream open, so the application's first bytes, which ride in it, never reach
// two servers: a side takes the claim before it opens, and a side that finds the claim taken stands
// down. A connect in progress is never cut short: it ends on its own deadline, its session joins its
// pool for later opens, and its failure counts on its upstream's breaker like any other connect's. So a
// dead upstream still trips its breaker, and later opens go straight to the fallback without waiting.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "upstream/open_stream.hpp"

namespace zelp::upstream {

using OpenResult = tl::expected<OpenedStream, base::ConnError>;

// What a side that stands down returns; never shown, the other side's outcome is the answer.
inline base::ConnError stood_down() {
    return base::ConnError::cancelled("stood down: the other upstream of the race opens the stream");
}

namespace detail {
struct ClaimState;
}

// One side's right to send its stream open. Without a race a side always has it.
class OpenClaim {
  public:
    OpenClaim() = default;
    OpenClaim(std::shared_ptr<detail::ClaimState> state, int side) : state_(std::move(state)), side_(side) {}

    // Takes the claim unless the other side holds it: true when this side may send its open.
    bool take() const;
    // The other side holds the claim: this side will not open, so it need not try again.
    bool lost() const;

  private:
    std::shared_ptr<detail::ClaimState> state_;  // shared by the two sides; none without a race
    int side_ = 0;                               // which side this is
};

// The open on one upstream, as the pooled and the dedicated operations do it.
using SingleOpen = asio::awaitable<OpenResult> (*)(UpstreamClient&, const std::string&, const base::Bytes&,
                                                   OpenClaim);

struct RaceSide {
    enum class State { NotStarted, Running, Opened, Failed, StoodDown };
    State state = State::NotStarted;
    OpenResult result = tl::unexpected(base::ConnError::cancelled());  // the stream, or the error (Failed)
};

struct RaceOutcome {
    bool gave_up = false;  // the caller cancelled: both sides were cancelled too, and record nothing
    RaceSide
        requested;  // Opened, Failed or StoodDown; Failed before the delay leaves the fallback NotStarted
    RaceSide fallback;
};

// Opens on `requested`; when that is not done after its fallback_race_delay, logs `overdue_line` and
// opens on `fallback` too. Returns once a side has opened its stream, or neither can any more. Runs on
// a strand of its own.
asio::awaitable<RaceOutcome> race_fallback(std::shared_ptr<UpstreamClient> requested,
                                           std::shared_ptr<UpstreamClient> fallback, std::string purpose,
                                           base::Bytes open, SingleOpen single, std::string overdue_line);

}  // namespace zelp::upstream
