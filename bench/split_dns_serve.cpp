// The split-DNS server alone, answering every name with a fake address (all names are proxied), for
// load tests: split_dns_serve --listen 127.0.0.1:5300 [--threads N]. Runs until killed.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/endpoint.hpp"
#include "split_dns/dns_server.hpp"

// --threads N runs io on N−1 workers plus the main thread, so 0 and 1 both mean the main thread
// alone. Because the default action proxies to "main", every name is proxied.
int main(int argc, char** argv) {
    using namespace zelp;
    std::string listen = "127.0.0.1:5300";
    unsigned threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--listen") == 0) listen = argv[i + 1];
        if (std::strcmp(argv[i], "--threads") == 0) threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    auto at = base::parse_socket_addr(listen);
    if (!at) {
        std::fprintf(stderr, "bad --listen %s\n", listen.c_str());
        return 2;
    }
    config::RoutingConfig routing;
    routing.default_action = config::ActionConfig{"proxy", std::string("main")};
    std::vector<std::string> ids = {"main"};
    auto state = std::make_shared<split_dns::SplitDnsState>();
    state->rules =
        std::make_shared<routing::RuleSet>(routing::RuleSet::compile(routing, ids, {}, nullptr).value());
    state->pool = std::make_shared<split_dns::FakeIpPool>(65536, 30);
    state->resolver = std::make_shared<dns::DirectResolver>(dns::DirectResolver::with_servers({}));

    asio::io_context io;
    // UDP and TCP are bound to the same parsed address.
    asio::ip::udp::socket udp(io, base::to_endpoint<asio::ip::udp>(*at));
    asio::ip::tcp::acceptor tcp(io, base::to_endpoint<asio::ip::tcp>(*at));
    // Spawning on a strand keeps serve's own handlers from running concurrently when several
    // threads run io.
    asio::co_spawn(asio::make_strand(io), split_dns::serve(std::move(udp), std::move(tcp), state),
                   asio::detached);
    std::fprintf(stderr, "split_dns_serve listening on %s\n", at->to_string().c_str());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    // run() returns only when io runs out of work, so with serve pending the process runs until
    // killed.
    io.run();
    for (auto& t : workers) t.join();
}
