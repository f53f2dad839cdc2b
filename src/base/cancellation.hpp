#pragma once
// Telling a caller that gave up from a failure. A coroutine whose caller cancelled it must not count a
// failure, trip a breaker or print a failure line: it stops quietly.
//
// Read the state as `gave_up(co_await asio::this_coro::cancellation_state)`: that await never throws,
// while awaiting another awaitable after a cancellation throws operation_aborted (the default of
// this_coro::throw_if_cancelled), which library entry points turn back into an error value.

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace zelp::base {

inline bool gave_up(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// The exception that a cancelled coroutine meets at its next await.
inline bool is_cancellation(const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

}  // namespace zelp::base
