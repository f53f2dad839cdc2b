#pragma once
// The local proxy port: one TCP listener for SOCKS5 and HTTP clients. Each connection is classified by
// its first byte, peeked so the handler still reads it, and handed to the SOCKS5 server or the HTTP
// proxy; /24s that keep sending what cannot be classified are shut out for a while.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "base/ip_addr.hpp"
#include "inbound/http_proxy.hpp"
#include "inbound/inbound_context.hpp"
#include "inbound/socks5_server.hpp"

namespace zelp::inbound {

struct InboundTimings {
    std::chrono::milliseconds classify{2000};  // the first byte must arrive within this
    // After an accept that failed for want of descriptors or memory: long enough for connections to
    // end and give theirs back, short enough that clients barely notice.
    std::chrono::milliseconds accept_pause{100};
    Socks5Timings socks5;
    HttpProxyTimings http;
};

// One accepted connection, from the backoff check to the handler's end and its error line.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, base::SocketAddr peer,
                                       std::shared_ptr<const InboundContext> ctx,
                                       InboundTimings timings = {});

// Accepts until accepting fails for good, with that error; each connection runs as its own task on a
// strand of its own. A shortage of descriptors or memory pauses the loop instead of ending it, an
// error of the one connection being accepted only skips it, and connections beyond the context's
// limits are closed at once.
asio::awaitable<std::error_code> run_accept_loop(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const InboundContext> ctx,
                                                 InboundTimings timings = {});

}  // namespace zelp::inbound
