#pragma once
// The task of one TCP connection from an application into the TUN device: runs the TCP endpoint over
// the connection's queues. Segments from the ingress loop and the handler's chunks go in; packets go
// straight to the device's outbound queue and the application's data to the handler. One coroutine
// awaits the receiving side, the sending side and the endpoint's timer, all on one strand, so the
// endpoint needs no lock.

#include <asio/any_io_executor.hpp>

#include "tun/stack/tcp_connection_start.hpp"
#include "tun/stack/tcp_endpoint.hpp"

namespace zelp::tun {

// Starts the task on a strand of `executor`. It ends once the connection is closed (after the linger,
// a reset or a handshake that never completed) and what it still owed has gone out; its channels are
// released then.
void start_tcp_conn_task(TcpConnectionStart start, const asio::any_io_executor& executor,
                         TcpTimings timings = TcpTimings());

}  // namespace zelp::tun
