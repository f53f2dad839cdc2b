#pragma once
// Bounded queues between tasks: Asio's concurrent channel, with a ring buffer in place of its default
// std::deque so that a channel in steady use allocates nothing (a deque frees and allocates blocks as
// items pass through).

#include <asio/any_io_executor.hpp>
#include <asio/experimental/basic_concurrent_channel.hpp>
#include <asio/experimental/channel_traits.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace zelp::base {

// FIFO over a vector of slots that grows to the largest fill it has seen and then stays.
template <class T>
class RingBuffer {
  public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void push_back(T&& item) { emplace(std::move(item)); }
    void push_back(const T& item) { emplace(item); }
    T& front() { return *slots_[head_]; }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void clear() {
        while (count_ > 0) pop_front();
        head_ = 0;
    }

  private:
    template <class U>
    void emplace(U&& item) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()].emplace(std::forward<U>(item));
        ++count_;
    }
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;  // capacity
    std::size_t head_ = 0;                 // oldest item
    std::size_t count_ = 0;                // items held
};

template <class... Signatures>
struct RingChannelTraits : asio::experimental::channel_traits<Signatures...> {
    template <class... NewSignatures>
    struct rebind {
        using other = RingChannelTraits<NewSignatures...>;
    };
    template <class Element>
    struct container {
        using type = RingBuffer<Element>;
    };
};

template <class Signature>
using Channel =
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, RingChannelTraits<>, Signature>;

}  // namespace zelp::base
