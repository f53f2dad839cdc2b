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

}  // namespace zelp::base
