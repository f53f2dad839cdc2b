// The split-DNS server's request path on arbitrary bytes: a well-formed answer or nothing, never a
// crash. The rules give every branch of the answer table without I/O (a direct name fails at once:
// the resolver has no server).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "dns/dns_message.hpp"
#include "split_dns/dns_server.hpp"

namespace {

using namespace zelp;

std::shared_ptr<split_dns::SplitDnsState> make_state() {
    config::RoutingConfig routing;
    routing.default_action = config::ActionConfig{"proxy", std::string("main")};
    config::RuleConfig block;
    block.action = config::ActionConfig{"block", std::nullopt};
    block.match_domain_suffix = {"b"};
    config::RuleConfig direct;
    direct.action = config::ActionConfig{"direct", std::nullopt};
    direct.match_domain_suffix = {"d"};
    routing.rules = {block, direct};
    std::vector<std::string> ids = {"main"};
    auto state = std::make_shared<split_dns::SplitDnsState>();
    state->rules =
        std::make_shared<routing::RuleSet>(routing::RuleSet::compile(routing, ids, {}, nullptr).value());
    state->pool = std::make_shared<split_dns::FakeIpPool>(16, 30);
    state->resolver = std::make_shared<dns::DirectResolver>(dns::DirectResolver::with_servers({}));
    return state;
}

asio::awaitable<void> answer(const split_dns::SplitDnsState* state, base::Bytes request) {
    auto response = co_await split_dns::answer_query(*state, request);
    if (!response) co_return;
    // Whatever is sent back is a response to this request with one well-formed question.
    auto q = dns::parse_question(*response);
    if (!q || response->size() < dns::kHeaderSize || (*response)[0] != request[0] ||
        (*response)[1] != request[1] || ((*response)[2] & 0x80) == 0 || (*response)[4] != 0 ||
        (*response)[5] != 1) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto state = make_state();
    static asio::io_context io;
    asio::co_spawn(io, answer(state.get(), base::Bytes(data, data + size)), asio::detached);
    io.restart();
    io.run();
    return 0;
}
