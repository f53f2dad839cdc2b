#include "dns/direct_resolver.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/os_error.hpp"
#include "base/strand.hpp"
#include "dns/dns_message.hpp"
#include "dns/lookup_table.hpp"
#include "dns/query_sockets.hpp"

namespace zelp::dns {

struct ResolverState {
    ResolverState(std::vector<base::SocketAddr> list, std::chrono::milliseconds timeout)
        : servers(std::move(list)),
          attempt_timeout(timeout),
          lookups(DirectResolver::kMaxLookupsInFlight),
          sockets(QuerySockets::create()) {}

    const std::vector<base::SocketAddr> servers;      // asked in this order
    const std::chrono::milliseconds attempt_timeout;  // wait for a response, per server
    LookupTable lookups;                              // questions in flight and who waits for them
    std::shared_ptr<QuerySockets> sockets;            // what every query goes out over
};

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Addresses = std::vector<base::IpAddr>;
using Attempt = tl::expected<Addresses, DnsError>;

// One server, one query over the shared sockets.
asio::awaitable<Attempt> ask_server(QuerySockets& sockets, const base::SocketAddr& server,
                                    const std::string& name, std::uint16_t qtype,
                                    std::chrono::milliseconds timeout) {
    // The ID is set when the query goes out: a fresh one from the system's cryptographic generator for
    // every attempt, as an ID anyone could predict would let them forge replies.
    auto query = encode_query(0, name, qtype);
    if (!query) co_return tl::unexpected(query.error());
    auto exchanged = co_await sockets.exchange(std::move(*query), server, timeout);
    if (!exchanged) co_return tl::unexpected(exchanged.error());
    auto addresses = parse_answer_addresses(exchanged->response, exchanged->id, qtype);
    if (!addresses) co_return tl::unexpected(addresses.error());
    if (addresses->empty()) co_return tl::unexpected(DnsError(DnsError::Kind::NotFound));
    co_return std::move(*addresses);
}

// Each server in order, one attempt each; the last failure is the lookup's.
asio::awaitable<Attempt> ask_in_order(const ResolverState& state, const std::string& name,
                                      std::uint16_t qtype) {
    std::optional<DnsError> last;
    for (const base::SocketAddr& server : state.servers) {
        Attempt result = co_await ask_server(*state.sockets, server, name, qtype, state.attempt_timeout);
        if (result) co_return std::move(*result);
        last = std::move(result.error());
    }
    co_return tl::unexpected(last.value_or(DnsError(DnsError::Kind::NoServers)));
}

// A lookup's entry in the table: finished with its result, or, when the task's frame is destroyed with
// its io_context before it could finish (even before it ever ran), taken out so the cap does not leak.
class LookupTicket {
  public:
    LookupTicket(std::shared_ptr<ResolverState> state, LookupTable::Key key)
        : state_(std::move(state)), key_(std::move(key)) {}
    LookupTicket(LookupTicket&& other) noexcept
        : state_(std::move(other.state_)), key_(std::move(other.key_)) {}
    LookupTicket& operator=(LookupTicket&&) = delete;
    ~LookupTicket() {
        if (state_) state_->lookups.abandon(key_);
    }

    const ResolverState& state() const { return *state_; }
    void finish(const Attempt& result) {
        state_->lookups.finish(key_, result);
        state_.reset();
    }

  private:
    std::shared_ptr<ResolverState> state_;  // empty once finished or moved from
    LookupTable::Key key_;
};

// Runs apart from the callers, so that one who gives up does not end the lookup for the others.
asio::awaitable<void> run_lookup(LookupTicket ticket, std::string name, std::uint16_t qtype) {
    Attempt result = co_await ask_in_order(ticket.state(), name, qtype);
    ticket.finish(result);
}

}  // namespace

std::vector<base::SocketAddr> builtin_dns_servers() {
    auto at = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return base::SocketAddr(base::IpAddr::v4({a, b, c, d}), 53);
    };
    return {at(9, 9, 9, 9), at(77, 88, 8, 8), at(8, 8, 8, 8), at(1, 1, 1, 1)};
}

DirectResolver::DirectResolver(const std::optional<std::string>& upstream_direct) {
    std::vector<base::SocketAddr> builtin = builtin_dns_servers();
    std::optional<base::SocketAddr> configured;
    if (upstream_direct) configured = base::parse_socket_addr(*upstream_direct);
    std::vector<base::SocketAddr> servers{configured ? *configured : builtin.front()};
    for (std::size_t i = 1; i < builtin.size(); ++i) {
        if (std::find(servers.begin(), servers.end(), builtin[i]) == servers.end())
            servers.push_back(builtin[i]);
    }
    state_ = std::make_shared<ResolverState>(std::move(servers), kAttemptTimeout);
}

DirectResolver::DirectResolver(std::vector<base::SocketAddr> servers,
                               std::chrono::milliseconds attempt_timeout)
    : state_(std::make_shared<ResolverState>(std::move(servers), attempt_timeout)) {}

DirectResolver DirectResolver::with_servers(std::vector<base::SocketAddr> servers,
                                            std::chrono::milliseconds attempt_timeout) {
    return DirectResolver(std::move(servers), attempt_timeout);
}

DirectResolver::~DirectResolver() {
    if (state_) state_->sockets->shut_down();
}

DirectResolver& DirectResolver::operator=(DirectResolver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->sockets->shut_down();
        state_ = std::move(other.state_);
    }
    return *this;
}

const std::vector<base::SocketAddr>& DirectResolver::servers() const {
    return state_->servers;
}

asio::awaitable<tl::expected<std::vector<base::IpAddr>, DnsError>> DirectResolver::resolve(
    std::string name, std::uint16_t qtype) const {
    std::shared_ptr<ResolverState> state = state_;
    auto executor = co_await asio::this_coro::executor;
    LookupTable::Key key(name, qtype);
    auto joined = state->lookups.join(key, executor);
    if (!joined) co_return tl::unexpected(joined.error());
    if (joined->starts_lookup) {
        asio::co_spawn(base::make_connection_strand(executor),
                       run_lookup(LookupTicket(state, std::move(key)), std::move(name), qtype),
                       asio::detached);
    }
    auto [ec, result] = co_await joined->result->async_receive(kTuple);
    if (ec) co_return tl::unexpected(DnsError(DnsError::Kind::Io, base::os_error_text(ec)));
    co_return std::move(result);
}

}  // namespace zelp::dns
