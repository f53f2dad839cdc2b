#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "mux/mux_connection.hpp"
#include "upstream/timing.hpp"

namespace zelp::upstream {

// One task per session: a ping every interval (the first at once) with a big-endian counter from 1, and
// the matching pong within the deadline, or the session is retired with one line and its connection
// ended, with every stream on it. The task holds the connection only while a ping is out, so dropping
// the session still closes it.
void start_heartbeat(asio::any_io_executor executor, std::string upstream_id,
                     const std::shared_ptr<mux::MuxConnection>& mux, const UpstreamTimings& timings);

}  // namespace zelp::upstream
