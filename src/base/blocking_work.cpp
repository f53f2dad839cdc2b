#include "base/blocking_work.hpp"

#include <algorithm>
#include <thread>

namespace zelp::base {

asio::thread_pool& blocking_pool() {
    // Route commands of several pins may wait at once; a few threads per core keep them from queueing
    // behind each other.
    static auto* pool = new asio::thread_pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

void settle_blocking_work(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (detail::blocking_jobs_in_flight().load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace detail {
std::atomic<int>& blocking_jobs_in_flight() {
    static std::atomic<int> jobs{0};
    return jobs;
}
}  // namespace detail

}  // namespace zelp::base
