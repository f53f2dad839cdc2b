#pragma once
// What one stream has received and its application has not yet read, with the rules of what may be
// queued: nothing after an end or a reset, and no run of empty messages. No locking and no waiting:
// the multiplexer's core guards it and its driver does the waking.

#include <cstddef>
#include <optional>
#include <vector>

#include "base/bytes.hpp"

namespace zelp::mux {

enum class ReadStatus { Data, End, Reset };
struct StreamRead {
    StreamRead() = default;
    explicit StreamRead(ReadStatus s, base::Bytes d = {}) : status(s), data(std::move(d)) {}

    ReadStatus status =
        ReadStatus::Reset;  // one message, end of stream (FIN received) or reset (RST or connection end)
    base::Bytes data;       // Data only
};

class DeliveryQueue {
  public:
    // Queues one delivery; false when it is not queued (after an end or reset, or an empty message
    // right behind another). A server repeating FIN, sending data after it or flooding empty frames
    // could otherwise grow the queue without the byte accounting ever seeing it.
    bool push(StreamRead item);
    // The next item, if any. An End or Reset once taken is repeated by every later take.
    std::optional<StreamRead> take();
    // Forgets everything queued and refuses later deliveries (the reader is gone); returns the payload
    // bytes that were still queued.
    std::size_t discard();

    bool finished() const { return finished_; }  // an End or Reset was queued: nothing more is
    bool empty() const { return head_ == items_.size(); }

  private:
    std::vector<StreamRead> items_;  // FIFO from head_; capacity kept, so steady traffic allocates nothing
    std::size_t head_ = 0;           // first item not yet taken
    bool finished_ = false;          // an End or Reset is queued or was taken
    bool discarded_ = false;         // the reader is gone: nothing is queued any more
    std::optional<ReadStatus> terminal_;  // End or Reset once taken, repeated by later takes
};

}  // namespace zelp::mux
