// The multiplexer's core stepped directly with frames: no sockets, no threads, no clock. Byte limits are
// made small where the test is about what happens at a limit, so a few bytes show it.

#include "mux/mux_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mux/zelp_frame.hpp"

namespace zelp::mux {
namespace {

using namespace std::chrono_literals;
using Kind = FrameOutcome::Kind;
using Reads = std::vector<std::pair<ReadStatus, std::string>>;

base::Bytes text(std::string_view s) {
    return base::Bytes(s.begin(), s.end());
}

std::shared_ptr<CoreStream> open(MuxCore& core) {
    auto s = core.open_stream();
    if (!s) throw std::runtime_error("open: " + s.error().display());
    return *s;
}

// Everything the stream's reader can take now, up to and including an end or reset.
Reads drain(MuxCore& core, CoreStream& s) {
    Reads got;
    for (;;) {
        Taken t = core.take(s);
        if (!t.item) return got;
        got.emplace_back(t.item->status, base::as_chars(t.item->data));
        if (t.item->status != ReadStatus::Data) return got;
    }
}

// ---- ids and the stream limit

TEST(MuxCore, OddIdsUpToTheLimitAndASlotFreedByARelease) {
    // MuxCoreLimits{8, 1} caps the connection at 8 open streams and starts local ids at 1, as the
    // loop and the refused ninth open show.
    MuxCore core(MuxCoreLimits{8, 1});
    std::vector<std::shared_ptr<CoreStream>> streams;
    for (std::uint32_t i = 0; i < 8; ++i) {
        streams.push_back(open(core));
        // Local ids step by two from the first id, so the eight opens get 1, 3, 5, and so on up to
        // 15.
        EXPECT_EQ(streams.back()->id, 1 + 2 * i);
    }
    auto ninth = core.open_stream();
    EXPECT_EQ(ninth.error().display(), "per-connection stream limit reached");
    EXPECT_EQ(core.active_streams(), 8u);

    core.release(*streams[0]);
    EXPECT_EQ(core.active_streams(), 7u);
    // The id counter keeps climbing after a release: the freed slot allows a ninth open, but it
    // gets 17, not the released 1.
    EXPECT_EQ(open(core)->id, 17u);
    // The released id is gone from the table: frames for it are ignored.
    EXPECT_EQ(core.handle_frame(1, kFlagData, text("late")).wake, nullptr);
}

TEST(MuxCore, OpensSkipIdsInUseAndRetireWhenTheIdsRunOut) {
    MuxCore core(MuxCoreLimits{8, 1});
    // The peer opens id 3 before any local open. The local opens that follow skip it: 1 is taken
    // first, then 5, because 3 is already in the table.
    FrameOutcome server_open = core.handle_frame(3, kFlagOpen, {});  // an odd id we would choose next
    EXPECT_EQ(server_open.kind, Kind::Accept);
    EXPECT_EQ(open(core)->id, 1u);
    EXPECT_EQ(open(core)->id, 5u);

    // Starting at 0xFFFFFFFD, the ids run out after two opens: the counter stops at 0xFFFFFFFF
    // instead of wrapping past it to low ids.
    MuxCore near_end(MuxCoreLimits{8, 0xFFFFFFFDu});
    EXPECT_EQ(open(near_end)->id, 0xFFFFFFFDu);
    EXPECT_EQ(open(near_end)->id, 0xFFFFFFFFu);
    // The counter saturated on an id in use: none is left, and the connection must leave the pool.
    EXPECT_EQ(near_end.open_stream().error().kind(), MuxError::Kind::TooManyStreams);
    EXPECT_TRUE(near_end.retired());
    // Retiring the connection leaves the two open streams counted and usable; it only blocks new
    // opens.
    EXPECT_EQ(near_end.active_streams(), 2u);
    near_end.end();
    // Unlike the plain ended core in the next test, which reports "dispatcher closed", this one
    // still reports id exhaustion as TooManyStreams after end().
    EXPECT_EQ(near_end.open_stream().error().kind(), MuxError::Kind::TooManyStreams) << "still a local limit";
}

TEST(MuxCore, RetiredOrEndedRefusesOpensAsClosed) {
    // A retired core and an ended core both refuse opens with the same closed error. Neither of
    // them has any streams open.
    MuxCore retired(MuxCoreLimits{8, 1});
    retired.retire();
    EXPECT_EQ(retired.open_stream().error().display(), "dispatcher closed");
    MuxCore ended(MuxCoreLimits{8, 1});
    ended.end();
    EXPECT_EQ(ended.open_stream().error().display(), "dispatcher closed");
}

TEST(MuxCore, ServerOpensWithinTheLimitOnly) {
    // A limit of one stream is shared by streams the peer opens (even ids here) and streams opened
    // locally.
    MuxCore core(MuxCoreLimits{1, 1});
    FrameOutcome first = core.handle_frame(2, kFlagOpen, {});
    EXPECT_EQ(first.kind, Kind::Accept);
    EXPECT_EQ(first.stream_id, 2u);
    EXPECT_EQ(first.stream->id, 2u);
    // A repeated open for a live id gets neither an accept nor a refusal.
    EXPECT_EQ(core.handle_frame(2, kFlagOpen, {}).kind, Kind::None) << "an id in use is not reopened";
    FrameOutcome over = core.handle_frame(4, kFlagOpen, {});
    EXPECT_EQ(over.kind, Kind::Refuse);
    // The refusal carries the id so the caller can answer the peer for that stream, even though no
    // stream object was made.
    EXPECT_EQ(over.stream_id, 4u);
    // The peer's stream fills the single slot, so a local open is refused too.
    EXPECT_EQ(core.open_stream().error().kind(), MuxError::Kind::TooManyStreams);
    // Nobody accepted it: released, its slot is free again.
    core.release(*first.stream);
    EXPECT_EQ(core.handle_frame(4, kFlagOpen, {}).kind, Kind::Accept);
}

// ---- received frames

TEST(MuxCore, WhatEachFrameDelivers) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::string>> frames;  // flags, payload, all on stream 1
        Reads expected;
    };
    // Each case sends its frames to stream 1 and lists everything a reader then takes. In the
    // collapse case, five frames give three items: the first two empty frames queue one empty
    // Data, then "x", then the last two empties queue one more.
    const std::vector<Case> cases = {
        {"data then FIN",
         {{kFlagData, "one"}, {kFlagFin, ""}},
         {{ReadStatus::Data, "one"}, {ReadStatus::End, ""}}},
        {"data and FIN in one frame",
         {{kFlagData | kFlagFin, "last words"}},
         {{ReadStatus::Data, "last words"}, {ReadStatus::End, ""}}},
        {"RST, payload ignored", {{kFlagRst, "payload ignored"}}, {{ReadStatus::Reset, ""}}},
        {"empty data collapses to one",
         {{kFlagData, ""}, {kFlagData, ""}, {kFlagData, "x"}, {kFlagData, ""}, {kFlagData, ""}},
         {{ReadStatus::Data, ""}, {ReadStatus::Data, "x"}, {ReadStatus::Data, ""}}},
        {"nothing after FIN",
         {{kFlagFin, ""}, {kFlagFin, ""}, {kFlagData, "after the end"}, {kFlagRst, ""}},
         {{ReadStatus::End, ""}}},
        {"nothing after RST",
         {{kFlagRst, ""}, {kFlagData, "after"}, {kFlagFin, ""}},
         {{ReadStatus::Reset, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MuxCore core(MuxCoreLimits{8, 1});
        auto s = open(core);
        for (const auto& [flags, payload] : c.frames) {
            FrameOutcome out = core.handle_frame(1, flags, text(payload));
            // No frame on a registered stream asks the caller to reply or to accept anything.
            EXPECT_EQ(out.kind, Kind::None);
        }
        EXPECT_EQ(drain(core, *s), c.expected);
        // The check runs only for cases that end in End or Reset. A trailing Data item is consumed
        // once and not repeated.
        if (c.expected.back().first != ReadStatus::Data) {
            // An end or reset, once read, is what every later read gets.
            Taken again = core.take(*s);
            EXPECT_TRUE(again.item.has_value() && again.item->status == c.expected.back().first);
        }
        // Payloads dropped after FIN or RST never entered the count, and drained bytes left it, so
        // the connection total returns to zero.
        EXPECT_EQ(core.buffered(), 0u) << "bytes dropped or read still count";
    }
}

TEST(MuxCore, ControlStreamAndUnknownIds) {
    MuxCore core(MuxCoreLimits{8, 1});
    // On stream 0, an empty DATA frame produces no outcome, and a non-DATA frame is ignored even
    // when it carries a payload.
    EXPECT_EQ(core.handle_frame(0, kFlagData, {}).kind, Kind::None);              // the server's keep-alive
    EXPECT_EQ(core.handle_frame(0, kFlagFin, text("ignored")).kind, Kind::None);  // not DATA
    FrameOutcome control = core.handle_frame(0, kFlagData,
                                             text("\x11"
                                                  "pong"));
    // A DATA frame on stream 0 with a payload is handed to the caller as Control, with its bytes
    // passed through unchanged.
    EXPECT_EQ(control.kind, Kind::Control);
    EXPECT_EQ(base::as_chars(control.payload),
              "\x11"
              "pong");
    // A frame for an id that is not in the table is dropped silently: no reply and no stream to
    // wake.
    FrameOutcome unknown = core.handle_frame(99, kFlagData, text("nobody"));
    EXPECT_EQ(unknown.kind, Kind::None);  // no reply
    EXPECT_EQ(unknown.wake, nullptr);
}

TEST(MuxCore, DeliveriesWakeTheirStreamOnlyWhenSomethingWasQueued) {
    MuxCore core(MuxCoreLimits{8, 1});
    auto s = open(core);
    EXPECT_EQ(core.handle_frame(1, kFlagData, text("a")).wake, s);
    EXPECT_EQ(core.handle_frame(1, kFlagFin, {}).wake, s);
    // The second FIN queues nothing after the first one's End, so no stream is woken. A waiting
    // reader would gain nothing from being woken.
    EXPECT_EQ(core.handle_frame(1, kFlagFin, {}).wake, nullptr);
}

TEST(MuxCore, RstUnregistersButKeepsTheSlotUntilTheHandleGoes) {
    MuxCore core(MuxCoreLimits{1, 1});
    auto s = open(core);
    // After an RST the stream leaves the id table, but its handle still holds one of the stream
    // slots.
    core.handle_frame(1, kFlagRst, {});
    EXPECT_FALSE(s->registered);
    EXPECT_EQ(core.active_streams(), 1u);
    // The limit is 1 and the reset stream's slot is not yet freed, so a peer open is refused.
    EXPECT_EQ(core.handle_frame(1, kFlagOpen, {}).kind, Kind::Refuse) << "the slot is still taken";
    core.release(*s);
    EXPECT_EQ(core.active_streams(), 0u);
}

TEST(MuxCore, EndResetsEveryRegisteredStreamAfterWhatWasQueued) {
    MuxCore core(MuxCoreLimits{8, 1});
    auto a = open(core);
    auto b = open(core);
    auto finished = open(core);
    core.handle_frame(a->id, kFlagData, text("queued"));
    core.handle_frame(finished->id, kFlagFin, {});
    // end() returns the streams it queued a reset on. Stream "finished" already has End queued and
    // is skipped, so two are returned.
    auto woken = core.end();
    EXPECT_EQ(woken.size(), 2u) << "the stream that already ended is not woken";
    // The reset is queued behind data that was already waiting, so the reader still gets "queued"
    // first.
    EXPECT_EQ(drain(core, *a), (Reads{{ReadStatus::Data, "queued"}, {ReadStatus::Reset, ""}}));
    EXPECT_EQ(drain(core, *b), (Reads{{ReadStatus::Reset, ""}}));
    EXPECT_EQ(drain(core, *finished), (Reads{{ReadStatus::End, ""}}));
    EXPECT_TRUE(core.ended());
    EXPECT_EQ(core.active_streams(), 3u) << "slots are freed by the handles";
}

// ---- byte accounting and the stall

TEST(MuxCore, AnUnreadStreamStallsTheConnectionAtOneMebibyte) {
    MuxCore core(MuxCoreLimits{8, 1});
    auto s = open(core);
    // With only two limit fields, the per-stream buffer limit defaults to 1 MiB (1,048,576 bytes).
    const base::Bytes chunk(65000, 0xAB);
    // 16 frames of 65,000 bytes fit 1 MiB; the 17th would pass it.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(core.handle_frame(1, kFlagData, chunk).kind, Kind::None);
    // 16 × 65,000 = 1,040,000 bytes are queued; adding 65,000 more would give 1,105,000, which is
    // over the limit. The frame is held back rather than queued, and the connection reports
    // Stalled.
    EXPECT_EQ(core.handle_frame(1, kFlagData, chunk).kind, Kind::Stalled);
    EXPECT_TRUE(core.stalled());
    EXPECT_EQ(s->buffered, 16u * 65000);
    // While the held frame still does not fit, resume() keeps reporting the stall.
    EXPECT_EQ(core.resume().kind, Kind::Stalled) << "nothing was read yet";

    // One read makes room: the reader is told to go on, and the held frame is delivered.
    Taken first = core.take(*s);
    EXPECT_EQ(first.item->data.size(), 65000u);
    // The read leaves 975,000 bytes, and 975,000 + 65,000 = 1,040,000 fits, so take flags that the
    // reader may continue.
    EXPECT_TRUE(first.resume_reader);
    FrameOutcome resumed = core.resume();
    EXPECT_EQ(resumed.kind, Kind::None);
    EXPECT_EQ(resumed.wake, s);
    EXPECT_FALSE(core.stalled());
    // The held frame now counts, so the total is back to 16 frames' worth.
    EXPECT_EQ(s->buffered, 16u * 65000);
    std::size_t got = 0;
    while (auto t = core.take(*s).item) got += t->data.size();
    EXPECT_EQ(got, 16u * 65000);
    EXPECT_EQ(core.buffered(), 0u);
}

TEST(MuxCore, ReadsWakeTheStalledReaderOnlyOnceTheFrameFits) {
    // The third and fourth fields set the per-stream limit to 100 bytes and the connection limit
    // to 1000 bytes. Ten 10-byte frames fill the stream exactly.
    MuxCore core(MuxCoreLimits{8, 1, 100, 1000});
    auto s = open(core);
    for (int i = 0; i < 10; ++i) core.handle_frame(1, kFlagData, base::Bytes(10, 1));
    EXPECT_EQ(core.handle_frame(1, kFlagData | kFlagFin, base::Bytes(25, 2)).kind, Kind::Stalled);
    EXPECT_FALSE(core.take(*s).resume_reader) << "10 bytes free, 25 needed";
    EXPECT_FALSE(core.take(*s).resume_reader);
    // Each take frees 10 bytes. The held frame needs 25: 90 + 25 and 80 + 25 are over 100, but 70
    // + 25 = 95 fits on the third take.
    EXPECT_TRUE(core.take(*s).resume_reader);
    EXPECT_EQ(core.resume().kind, Kind::None);
    Reads rest = drain(core, *s);
    // The FIN sent with the held data was held with it, so End comes after the held payload and is
    // not lost.
    EXPECT_EQ(rest.size(), 7u + 1 + 1) << "7 old messages, the held one, and its FIN";
    EXPECT_EQ(rest.back().first, ReadStatus::End);
}

// 3 streams of 100 bytes hold up a connection limited to 250: the stall ends when a stream is read, its
// handle is dropped, or the connection ends.
TEST(MuxCore, ConnectionLimitStallsUntilAStreamIsReadDroppedOrTheConnectionEnds) {
    enum class Release { Read, Drop, DropTheStalledStream, End };
    for (Release how : {Release::Read, Release::Drop, Release::DropTheStalledStream, Release::End}) {
        SCOPED_TRACE(static_cast<int>(how));
        // The connection limit is 250 and each stream's is 1000. The third 100-byte frame would
        // bring the total to 300, so it stalls. Any case that brings the total down to 150 or less
        // lets it through.
        MuxCore core(MuxCoreLimits{8, 1, 1000, 250});
        auto a = open(core);
        auto b = open(core);
        auto c = open(core);
        EXPECT_EQ(core.handle_frame(a->id, kFlagData, base::Bytes(100, 1)).kind, Kind::None);
        EXPECT_EQ(core.handle_frame(b->id, kFlagData, base::Bytes(100, 2)).kind, Kind::None);
        EXPECT_EQ(core.handle_frame(c->id, kFlagData, base::Bytes(100, 3)).kind, Kind::Stalled);
        EXPECT_EQ(core.buffered(), 200u);
        switch (how) {
            case Release::Read:
                EXPECT_TRUE(core.take(*a).resume_reader);
                EXPECT_EQ(core.resume().wake, c);
                // Reading a's 100 bytes brings the total to 100, and the held 100 are then added
                // to give 200.
                EXPECT_EQ(core.buffered(), 200u);
                break;
            case Release::Drop:
                EXPECT_TRUE(core.release(*b)) << "its unread bytes stop counting";
                EXPECT_EQ(core.resume().wake, c);
                // Dropping b takes its 100 unread bytes out of the total. The held frame for c
                // then fits.
                EXPECT_EQ(core.buffered(), 200u);
                break;
            case Release::DropTheStalledStream:
                EXPECT_TRUE(core.release(*c));
                // The held frame belonged to the released stream, so it is discarded: there is
                // nothing to deliver and no one to wake. The 200 bytes of a and b remain.
                EXPECT_EQ(core.resume().kind, Kind::None);  // dropped: nobody will read it
                EXPECT_EQ(core.buffered(), 200u);
                break;
            case Release::End:
                core.end();
                EXPECT_FALSE(core.stalled());
                EXPECT_EQ(core.resume().kind, Kind::None);
                // Ending the connection clears the stall without delivering the held frame, so c's
                // reader sees only the reset.
                EXPECT_EQ(drain(core, *c), (Reads{{ReadStatus::Reset, ""}}));
                break;
        }
        EXPECT_FALSE(core.stalled());
    }
}

TEST(MuxCore, DroppedUnreadStreamsReleaseTheConnectionBudget) {
    // A limit of 20 streams leaves room for 17. With only two fields, the connection byte limit
    // defaults to 16 MiB (16,777,216 bytes).
    MuxCore core(MuxCoreLimits{20, 1});
    std::vector<std::shared_ptr<CoreStream>> unread;
    for (int i = 0; i < 16; ++i) unread.push_back(open(core));
    auto last = open(core);
    const base::Bytes chunk(65000, 0xAB);
    // 16 streams hold 16 × 16 × 65,000 bytes, just under the connection's 16 MiB.
    for (const auto& s : unread) {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(core.handle_frame(s->id, kFlagData, chunk).kind, Kind::None);
    }
    // 137,216 bytes are left: two more frames fit, the third waits.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(core.handle_frame(last->id, kFlagData, chunk).kind, Kind::None);
    EXPECT_EQ(core.handle_frame(last->id, kFlagData, chunk).kind, Kind::Stalled);
    for (const auto& s : unread) core.release(*s);  // never read; their bytes stop counting
    // Only the last stream's two frames, 130,000 bytes, still count.
    EXPECT_EQ(core.buffered(), 2u * 65000);
    EXPECT_EQ(core.resume().wake, last);
    // Frames 3 through 15 go to the same stream, bringing it to 16 frames, 1,040,000 bytes. That
    // is under its 1 MiB limit and far under the connection's limit.
    for (int i = 3; i < 16; ++i) EXPECT_EQ(core.handle_frame(last->id, kFlagData, chunk).kind, Kind::None);
    EXPECT_EQ(last->buffered, 16u * 65000);
}

// ---- keep-alive

TEST(MuxCore, KeepaliveTicksArePeriodicAndLateTicksAreDelayedNotBunched) {
    using TimePoint = KeepaliveSchedule::TimePoint;
    const TimePoint t0{};
    // The schedule starts at t0 with a 15-second period.
    KeepaliveSchedule schedule(t0, 15s);
    EXPECT_EQ(schedule.next(), t0 + 15s);  // never before a full period
    schedule.ticked(t0 + 15s);
    EXPECT_EQ(schedule.next(), t0 + 30s);
    // The next tick is set one period after the actual firing time, 52 + 15 = 67, not at the
    // missed 45. A late tick therefore never causes catch-up ticks in quick succession.
    schedule.ticked(t0 + 52s);  // fired late: the next one is a full period after it
    EXPECT_EQ(schedule.next(), t0 + 67s);
    schedule.ticked(t0 + 67s);
    EXPECT_EQ(schedule.next(), t0 + 82s);
}

}  // namespace
}  // namespace zelp::mux
