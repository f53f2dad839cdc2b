#include "dns/query_sockets.hpp"

#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/endpoint.hpp"
#include "base/os_error.hpp"
#include "base/secure_random.hpp"
#include "base/strand.hpp"
#include "dns/dns_message.hpp"

namespace zelp::dns {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kResponseBuffer = 1500;

using ReplyChannel = base::Channel<void(std::error_code, base::Bytes)>;

DnsError io_error(const std::error_code& ec) {
    return DnsError(DnsError::Kind::Io, base::os_error_text(ec));
}

std::uint16_t id_of(base::ByteView message) {
    return static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

void write_id(base::Bytes& message, std::uint16_t id) {
    message[0] = static_cast<std::uint8_t>(id >> 8);
    message[1] = static_cast<std::uint8_t>(id);
}

}  // namespace

struct QuerySockets::Waiting {
    Waiting(udp::endpoint to, const asio::any_io_executor& executor)
        : server(std::move(to)), reply(executor, 1) {}

    udp::endpoint server;  // only a datagram from this address and port can answer
    base::Bytes query;     // as sent: a response must carry its ID and question
    ReplyChannel reply;    // the response or the socket's error, sent once; a fresh one per query
};

struct QuerySockets::Socket {
    Socket(asio::any_io_executor loop_strand, udp::socket open)
        : strand(std::move(loop_strand)), socket(std::move(open)), fd(socket.native_handle()) {}

    asio::any_io_executor strand;  // the receive loop runs here, and every call on `socket` with it
    udp::socket socket;            // closed when the last holder (slot, loop, waiting query) lets go
    int fd;                        // sends go straight here, from any thread, while the holder is alive
    std::unordered_map<std::uint16_t, std::shared_ptr<Waiting>>
        waiting;  // by ID; guarded by the owner's mutex
};

// A query's place on a socket, given up (withdraw) when the exchange ends however it ends.
struct QuerySockets::Enlisted {
    Enlisted(std::shared_ptr<QuerySockets> owner_sockets, std::shared_ptr<Socket> on, std::uint16_t query_id,
             const Waiting* waiter)
        : owner(std::move(owner_sockets)), socket(std::move(on)), id(query_id), waiting(waiter) {}
    Enlisted(Enlisted&& other) noexcept
        : owner(std::move(other.owner)),
          socket(std::move(other.socket)),
          id(other.id),
          waiting(other.waiting) {}
    Enlisted& operator=(Enlisted&&) = delete;
    ~Enlisted() {
        if (owner) owner->withdraw(socket, id, waiting);
    }

    std::shared_ptr<QuerySockets> owner;  // empty once moved from
    std::shared_ptr<Socket> socket;       // held, so its descriptor stays open (and ours) while we send
    std::uint16_t id;                     // unique on `socket` while the query waits
    const Waiting* waiting;               // identifies the entry, which may already have been taken
};

// A receive loop's hold on its socket's slot: when the loop ends, or its frame is destroyed with its
// io_context before it ever ran, the slot is freed so that no later query waits on a socket nobody reads.
class QuerySockets::LoopTicket {
  public:
    LoopTicket(std::shared_ptr<QuerySockets> owner, std::shared_ptr<Socket> socket)
        : owner_(std::move(owner)), socket_(std::move(socket)) {}
    LoopTicket(LoopTicket&& other) noexcept
        : owner_(std::move(other.owner_)), socket_(std::move(other.socket_)) {}
    LoopTicket& operator=(LoopTicket&&) = delete;
    ~LoopTicket() {
        if (!owner_) return;
        std::lock_guard lock(owner_->mutex_);
        owner_->leave_slot(socket_);
    }

    QuerySockets& owner() const { return *owner_; }
    const std::shared_ptr<Socket>& socket() const { return socket_; }

  private:
    std::shared_ptr<QuerySockets> owner_;  // empty once moved from
    std::shared_ptr<Socket> socket_;
};

asio::awaitable<tl::expected<QuerySockets::Exchange, DnsError>> QuerySockets::exchange(
    base::Bytes query, base::SocketAddr server, std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    const udp::endpoint to = base::to_endpoint<udp>(server);
    auto waiting = std::make_shared<Waiting>(to, executor);
    auto enlisted = enlist(query, to, waiting, executor);
    if (!enlisted) co_return tl::unexpected(enlisted.error());

    ssize_t sent;
    do {
        sent = ::sendto(enlisted->socket->fd, query.data(), query.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        to.data(), static_cast<socklen_t>(to.size()));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) co_return tl::unexpected(io_error(std::error_code(errno, std::system_category())));

    // The timer wins or the reply does; the loser is cancelled and the reply channel never waited on
    // again (a receive cancelled while another thread sends into the channel can lose its wake-up).
    asio::steady_timer timer(executor, timeout);
    auto outcome = co_await (waiting->reply.async_receive(kTuple) || timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return tl::unexpected(DnsError(DnsError::Kind::TimedOut));
    auto [ec, response] = std::get<0>(std::move(outcome));
    if (ec) co_return tl::unexpected(io_error(ec));
    co_return Exchange(enlisted->id, std::move(response));
}

tl::expected<QuerySockets::Enlisted, DnsError> QuerySockets::enlist(base::Bytes& query,
                                                                    const udp::endpoint& server,
                                                                    std::shared_ptr<Waiting> waiting,
                                                                    const asio::any_io_executor& executor) {
    std::shared_ptr<Socket> fresh;  // opened here when the family had no socket
    for (;;) {
        const std::uint16_t id = base::secure_random_u16();
        std::shared_ptr<Socket> chosen;
        bool starts_loop = false;
        bool needs_socket = false;
        {
            std::lock_guard lock(mutex_);
            if (shut_down_) return tl::unexpected(io_error(asio::error::operation_aborted));
            std::shared_ptr<Socket>& slot = slot_for(server.protocol());
            if (!slot && fresh) {
                slot = std::move(fresh);
                starts_loop = true;
            }
            if (!slot) {
                needs_socket = true;
            } else if (!slot->waiting.contains(id)) {
                write_id(query, id);
                waiting->query = query;
                slot->waiting.emplace(id, waiting);
                chosen = slot;
            }
            // Otherwise the ID is taken on this socket: draw another.
        }
        if (chosen) {
            if (starts_loop) {
                asio::co_spawn(chosen->strand, receive_loop(LoopTicket(shared_from_this(), chosen)),
                               asio::detached);
            }
            return Enlisted(shared_from_this(), std::move(chosen), id, waiting.get());
        }
        if (needs_socket) {
            std::error_code ec;
            fresh = open_socket(server.protocol(), executor, ec);
            if (ec) return tl::unexpected(io_error(ec));
        }
    }
}

std::shared_ptr<QuerySockets::Socket> QuerySockets::open_socket(const udp& protocol,
                                                                const asio::any_io_executor& executor,
                                                                std::error_code& ec) {
    asio::any_io_executor strand = base::make_connection_strand(executor);
    udp::socket socket(strand);
    socket.open(protocol, ec);
    if (!ec) socket.bind(udp::endpoint(protocol, 0), ec);
    if (ec) return nullptr;
    return std::make_shared<Socket>(std::move(strand), std::move(socket));
}

void QuerySockets::withdraw(const std::shared_ptr<Socket>& socket, std::uint16_t id, const Waiting* waiting) {
    bool idle_and_open = false;
    {
        std::lock_guard lock(mutex_);
        auto it = socket->waiting.find(id);
        if (it == socket->waiting.end() || it->second.get() != waiting) return;  // answered or failed already
        socket->waiting.erase(it);
        idle_and_open = socket->waiting.empty() && (v4_ == socket || v6_ == socket);
    }
    // The loop is waiting for a datagram that nobody needs any more: wake it so that it can close.
    if (idle_and_open) wake_loop(socket);
}

bool QuerySockets::retire_if_idle(const std::shared_ptr<Socket>& socket) {
    std::lock_guard lock(mutex_);
    if (!socket->waiting.empty()) return false;
    leave_slot(socket);
    return true;
}

void QuerySockets::deliver(const std::shared_ptr<Socket>& socket, const udp::endpoint& from,
                           base::ByteView datagram) {
    if (datagram.size() < kHeaderSize) return;  // no header: it cannot name a query
    std::shared_ptr<Waiting> answered;
    {
        std::lock_guard lock(mutex_);
        auto it = socket->waiting.find(id_of(datagram));
        if (it == socket->waiting.end()) return;
        const Waiting& w = *it->second;
        if (from != w.server || !answers_question(w.query, datagram)) return;
        answered = std::move(it->second);
        socket->waiting.erase(it);
    }
    answered->reply.try_send(std::error_code{}, base::Bytes(datagram.begin(), datagram.end()));
}

void QuerySockets::fail_all(const std::shared_ptr<Socket>& socket, const std::error_code& ec) {
    std::vector<std::shared_ptr<Waiting>> failed;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, w] : socket->waiting) failed.push_back(std::move(w));
        socket->waiting.clear();
        leave_slot(socket);
    }
    for (const auto& w : failed) w->reply.try_send(ec, base::Bytes{});
}

void QuerySockets::shut_down() {
    std::vector<std::shared_ptr<Waiting>> failed;
    std::vector<std::shared_ptr<Socket>> open;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        for (std::shared_ptr<Socket>* slot : {&v4_, &v6_}) {
            if (!*slot) continue;
            for (auto& [id, w] : (*slot)->waiting) failed.push_back(std::move(w));
            (*slot)->waiting.clear();
            open.push_back(std::move(*slot));
            slot->reset();
        }
    }
    for (const auto& w : failed)
        w->reply.try_send(std::error_code(asio::error::operation_aborted), base::Bytes{});
    for (const auto& socket : open) wake_loop(socket);
}

void QuerySockets::wake_loop(const std::shared_ptr<Socket>& socket) {
    asio::post(socket->strand, [socket] {
        std::error_code ec;
        socket->socket.cancel(ec);
    });
}

std::shared_ptr<QuerySockets::Socket>& QuerySockets::slot_for(const udp& protocol) {
    return protocol == udp::v4() ? v4_ : v6_;
}

void QuerySockets::leave_slot(const std::shared_ptr<Socket>& socket) {
    if (v4_ == socket) v4_.reset();
    if (v6_ == socket) v6_.reset();
}

asio::awaitable<void> QuerySockets::receive_loop(LoopTicket ticket) {
    QuerySockets& self = ticket.owner();
    const std::shared_ptr<Socket>& socket = ticket.socket();
    std::array<std::uint8_t, kResponseBuffer> buffer;
    // The check and the receive it guards run in one step on the strand, so a wake-up posted after the
    // last query left always finds either this check still ahead or the receive to cancel.
    while (!self.retire_if_idle(socket)) {
        udp::endpoint from;
        auto [ec, n] = co_await socket->socket.async_receive_from(asio::buffer(buffer), from, kTuple);
        if (ec == asio::error::operation_aborted) continue;  // woken: look at the table again
        if (ec) {
            self.fail_all(socket, ec);
            co_return;
        }
        self.deliver(socket, from, base::ByteView(buffer.data(), n));
    }
}

}  // namespace zelp::dns
