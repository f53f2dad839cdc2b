#pragma once
// The UDP sockets that one resolver's queries share: one per address family, opened when a query needs
// it and closed once no query waits on it, so a burst of lookups holds a descriptor or two instead of
// one per lookup. A response is matched to its query by the server's address and port, the 16-bit ID
// (unique among the queries waiting on that socket) and the question; anything else is dropped.
//
// One receive loop per open socket is the socket's only reader; it runs while queries wait and ends
// when none do. Sends go straight to the descriptor, so no Asio object is touched from two threads.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "dns/dns_error.hpp"

namespace zelp::dns {

class QuerySockets : public std::enable_shared_from_this<QuerySockets> {
  public:
    // A response and the ID its query went out with.
    struct Exchange {
        Exchange(std::uint16_t query_id, base::Bytes bytes) : id(query_id), response(std::move(bytes)) {}
        std::uint16_t id;      // the ID the query was sent with
        base::Bytes response;  // the datagram that answered it
    };

    static std::shared_ptr<QuerySockets> create() {
        return std::shared_ptr<QuerySockets>(new QuerySockets());
    }

    // Sends `query` (an encode_query message; its ID is replaced by a fresh random one) to `server` and
    // waits up to `timeout` after the send. Fails with TimedOut, or with Io when the socket cannot be
    // opened, the send or the receive fails, or the resolver is gone.
    asio::awaitable<tl::expected<Exchange, DnsError>> exchange(base::Bytes query, base::SocketAddr server,
                                                               std::chrono::milliseconds timeout);

    // Fails every waiting query and lets the sockets close; later exchanges fail at once.
    void shut_down();

  private:
    QuerySockets() = default;

    struct Socket;    // one open socket and the queries waiting on it
    struct Waiting;   // one query waiting for its response
    struct Enlisted;  // where a query waits: its socket and ID
    class LoopTicket;

    // Puts a query on its family's socket (opening the socket, and starting its loop, when there is none).
    tl::expected<Enlisted, DnsError> enlist(base::Bytes& query, const asio::ip::udp::endpoint& server,
                                            std::shared_ptr<Waiting> waiting,
                                            const asio::any_io_executor& executor);
    std::shared_ptr<Socket> open_socket(const asio::ip::udp& protocol, const asio::any_io_executor& executor,
                                        std::error_code& ec);
    // A query gives up (timeout, send failure, its caller cancelled): off the table, and the loop told
    // to look again when the table is empty.
    void withdraw(const std::shared_ptr<Socket>& socket, std::uint16_t id, const Waiting* waiting);
    // The loop's check before each receive: with nothing waiting, the socket leaves its slot for good.
    bool retire_if_idle(const std::shared_ptr<Socket>& socket);
    void deliver(const std::shared_ptr<Socket>& socket, const asio::ip::udp::endpoint& from,
                 base::ByteView datagram);
    void fail_all(const std::shared_ptr<Socket>& socket, const std::error_code& ec);
    std::shared_ptr<Socket>& slot_for(const asio::ip::udp& protocol);
    void leave_slot(const std::shared_ptr<Socket>& socket);  // mutex_ held
    // Makes a socket's receive loop look at its table again: a cancel run on the loop's strand, the only
    // place that touches the socket object; after the loop has ended it does nothing.
    static void wake_loop(const std::shared_ptr<Socket>& socket);

    static asio::awaitable<void> receive_loop(LoopTicket ticket);

    std::mutex mutex_;  // guards the slots, shut_down_ and every socket's table; map operations only
    std::shared_ptr<Socket> v4_;  // the IPv4 socket while queries use it
    std::shared_ptr<Socket> v6_;  // the IPv6 socket while queries use it
    bool shut_down_ = false;      // the resolver is gone
};

}  // namespace zelp::dns
