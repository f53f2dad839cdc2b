/*
 * Holds a stream's undelivered reads as a vector consumed from head_. push stops accepting items
 * after an End or Reset, or after discard. take hands items out and makes the taken End or Reset
 * sticky.
 */
#include "mux/delivery_queue.hpp"

namespace zelp::mux {

bool DeliveryQueue::push(StreamRead item) {
    if (discarded_ || finished_) return false;
    // An empty message is a signal (a connect confirmation), not data: one in a row is enough.
    if (item.status == ReadStatus::Data && item.data.empty() && !empty() &&
        items_.back().status == ReadStatus::Data && items_.back().data.empty()) {
        return false;
    }
    if (item.status != ReadStatus::Data) finished_ = true;
    items_.push_back(std::move(item));
    return true;
}

std::optional<StreamRead> DeliveryQueue::take() {
    if (terminal_) return StreamRead(*terminal_);
    if (empty()) return std::nullopt;
    StreamRead item = std::move(items_[head_++]);
    if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // Later takes return this status without touching items_.
    if (item.status != ReadStatus::Data) terminal_ = item.status;
    return item;
}

std::size_t DeliveryQueue::discard() {
    std::size_t bytes = 0;
    for (std::size_t i = head_; i < items_.size(); ++i) bytes += items_[i].data.size();
    items_.clear();
    head_ = 0;
    discarded_ = true;
    return bytes;
}

}  // namespace zelp::mux
