#pragma once
// Strands for per-connection tasks. Built over the io_context's own executor when there is one: a
// strand of that type fits inside any_io_executor's small buffer, so copying the executor (every
// asynchronous operation does) never allocates; a strand over any_io_executor would, on every operation.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <typeinfo>

namespace zelp::base {

using IoExecutor = asio::io_context::executor_type;

// The io_context's own executor beneath `ex` (through strands), if there is one. This Asio's target()
// casts without checking the type; target_type() is the check.
inline std::optional<IoExecutor> io_executor_of(const asio::any_io_executor& ex) {
    using IoStrand = asio::strand<IoExecutor>;
    using AnyStrand = asio::strand<asio::any_io_executor>;
    if (ex.target_type() == typeid(IoExecutor)) return *ex.target<IoExecutor>();
    if (ex.target_type() == typeid(IoStrand)) return ex.target<IoStrand>()->get_inner_executor();
    if (ex.target_type() == typeid(AnyStrand))
        return io_executor_of(ex.target<AnyStrand>()->get_inner_executor());
    return std::nullopt;
}

// A new strand on the same io_context as `ex`, held as an any_io_executor.
inline asio::any_io_executor make_connection_strand(const asio::any_io_executor& ex) {
    if (auto io = io_executor_of(ex)) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

}  // namespace zelp::base
