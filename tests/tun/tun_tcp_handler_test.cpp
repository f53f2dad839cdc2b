// The TUN TCP handler's decisions: the target a destination stands for (the IPv6 guard, fake
// addresses mapped back to names), how each route is carried, which failures are printed, and whole
// handler runs that end without a relay (blocked, no name, no gateway, no upstream) with the lines
// they print and the stream ended towards the application.

#include "tun/tcp/tun_tcp_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/command.hpp"
#include "routing/routing_fixture.hpp"
#include "support/run_coroutine.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::tun {
namespace {

using routing::RouteTarget;
using testing_support::require;
using testing_support::ScopedEnv;
using testing_support::StderrCapture;
using namespace routing::testing_fixture;

// Dereferences the parse result unchecked, so it is only given literals that parse.
base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}

// Gives every listed name a fake address from a fresh pool; a failed assignment fails the test
// with that name.
std::shared_ptr<split_dns::SplitDnsState> split_dns_with(std::initializer_list<const char*> names) {
    auto state = std::make_shared<split_dns::SplitDnsState>();
    state->pool = std::make_shared<split_dns::FakeIpPool>();
    for (const char* n : names) EXPECT_TRUE(state->pool->assign(n)) << n;
    return state;
}

TEST(TunTcpTarget, GuardThenFakeAddressesBackToNames) {
    auto dns = split_dns_with({"video.example"});
    // fake is the address that "video.example" maps back from.
    const base::IpAddr fake = dns->pool->assign("video.example").value();
    struct Case {
        const char* name;
        base::SocketAddr destination;
        const split_dns::SplitDnsState* state;
        std::optional<tqrdx::TargetAddr> target;
        std::optional<std::string> line;
    };
    // An IPv4 address passes through unchanged, a fake address with a name becomes that name with
    // the same port, and a fake address with no name or no split DNS state gives no target and
    // prints nothing; only IPv6 gives a printed line.
    const std::vector<Case> cases = {
        {"IPv4 as it is",
         {ip("192.0.2.7"), 443},
         dns.get(),
         tqrdx::TargetAddr::from_ip(ip("192.0.2.7"), 443),
         {}},
        {"fake address with a name",
         {fake, 8443},
         dns.get(),
         tqrdx::TargetAddr::from_domain("video.example", 8443),
         {}},
        {"fake address without a name", {ip("198.19.200.1"), 443}, dns.get(), std::nullopt, std::nullopt},
        {"fake range without split DNS", {fake, 443}, nullptr, std::nullopt, std::nullopt},
        {"just outside the fake range",
         {ip("198.20.0.1"), 80},
         dns.get(),
         tqrdx::TargetAddr::from_ip(ip("198.20.0.1"), 80),
         {}},
        {"IPv6 guard",
         {ip("2001:db8::1"), 443},
         dns.get(),
         std::nullopt,
         "tun-tcp: drop IPv6 flow 2001:db8::1:443 because ZELP egress is IPv4-only"},
    };
    for (const Case& c : cases) {
        // Both the target and the line to print are compared, so a case that drops a flow must
        // also print exactly its line or none.
        TunTcpTarget t = tun_tcp_target(c.destination, c.state);
        EXPECT_EQ(t.target, c.target) << c.name;
        EXPECT_EQ(t.line, c.line) << c.name;
    }
}

TEST(TunTcpPlan, EachRouteAndTheSplitDirectCases) {
    using K = session::RoutePlan::Kind;
    const RouteTarget block{RouteTarget::Kind::Block, {}};
    const RouteTarget direct{RouteTarget::Kind::Direct, {}};
    const RouteTarget tunnel{RouteTarget::Kind::Tunnel, "backup"};
    using Plan = std::tuple<K, std::string, std::string, std::string>;  // kind, upstream, purpose, error
    struct Case {
        const char* name;
        RouteTarget route;
        bool split_direct;
        bool gateway;
        Plan plan;
    };
    // A tunnel route keeps its own upstream whatever split_direct is; a direct route goes around
    // the device only with split_direct and a gateway, fails without the gateway, and without
    // split_direct goes through the tunnel over the default upstream "main".
    const std::vector<Case> cases = {
        {"block", block, true, true, {K::Block, "", "", ""}},
        {"tunnel", tunnel, true, true, {K::Tunnel, "backup", "tun: open stream", ""}},
        {"tunnel, no split_direct", tunnel, false, false, {K::Tunnel, "backup", "tun: open stream", ""}},
        {"direct around the device", direct, true, true, {K::Direct, "", "", ""}},
        {"direct without a gateway",
         direct,
         true,
         false,
         {K::Fail, "", "", "tun: split_direct enabled but physical gateway is unknown"}},
        {"direct carried through the tunnel",
         direct,
         false,
         true,
         {K::Tunnel, "main", "tun: open stream (direct-to-tunnel)", ""}},
    };
    config::ValidatedConfig cfg;
    cfg.default_upstream = "main";
    // An empty client map: these cases only plan and never open a stream.
    const upstream::UpstreamClientMap no_clients;
    for (const Case& c : cases) {
        session::RoutePlan p =
            session::plan_route(c.route, tun_direct_policy(c.split_direct, c.gateway), cfg, no_clients);
        // The open purpose is read only for tunnel plans; for other kinds the empty string is
        // compared.
        Plan got{p.kind, p.upstream, p.kind == K::Tunnel ? std::string(tun_open_purpose(p)) : "", p.error};
        EXPECT_EQ(got, c.plan) << c.name;
    }
}

TEST(TunTcpErrorLine, PeerGoneAndDispatcherClosedOnlyWhenVerbose) {
    using base::ConnError;
    using base::ConnErrorKind;
    auto os = [](std::errc e) { return ConnError::from_os(std::make_error_code(e)); };
    struct Case {
        ConnError error;
        bool noise;
    };
    // Resets, aborts, broken pipes and a closed multiplexer count as noise, printed only when
    // verbose; a refusal, a missing pool and a refused connection are always printed.
    const Case cases[] = {
        {os(std::errc::connection_reset), true},
        {os(std::errc::connection_aborted), true},
        {os(std::errc::broken_pipe), true},
        {mux::MuxError::closed().conn_error().behind("tun: open stream: tunnel(main) failed"), true},
        {ConnError(ConnErrorKind::Refused, "tun: split_direct enabled but physical gateway is unknown"),
         false},
        {ConnError::io("tun: open stream: no pool for upstream `main`"), false},
        {os(std::errc::connection_refused), false},
    };
    for (const Case& c : cases) {
        const std::string text = c.error.display();
        // When verbose, every error is printed as "tun tcp: " followed by its display text.
        EXPECT_EQ(tun_tcp_error_line(c.error, true), std::string("tun tcp: ") + text) << text;
        EXPECT_EQ(tun_tcp_error_line(c.error, false),
                  c.noise ? std::nullopt : std::optional<std::string>(std::string("tun tcp: ") + text))
            << text;
    }
}

// The sockets of the device's applications: port 40001 belongs to blocked.exe, 40003 to game.exe,
// others to nobody known. Port 40009 is one of this client's own direct sockets, still connecting.
class FakeOwners : public platform::SocketOwners {
  public:
    std::optional<std::uint32_t> owner_pid(const base::SocketAddr& local) override {
        if (local.ip() != ip("10.7.0.2")) return std::nullopt;
        if (local.port() == 40001) return 7;
        if (local.port() == 40003) return 8;
        return std::nullopt;
    }
    // An unknown pid gives an empty name.
    std::string process_name(std::uint32_t pid) override {
        if (pid == 7) return "blocked.exe";
        if (pid == 8) return "game.exe";
        return "";
    }
};

// Whole handler runs against a context with no upstream pools: every connection ends before a relay.
struct HandlerCase {
    const char* name;
    const char* destination;    // IPv4, or a name that gets a fake address first
    std::uint16_t source_port;  // names the owner of the application's socket (FakeOwners)
    bool split_direct;
    const char* lines;  // what the handler prints, verbose route lines off
    bool reset;         // the application's connection ends with a reset, not a FIN
};

// Two upstreams are configured but the client map is empty, so any connection that reaches a
// tunnel fails with "no pool for upstream `main`".
std::shared_ptr<TunTcpContext> context_for(std::shared_ptr<split_dns::SplitDnsState> dns, bool split_direct) {
    auto cfg = std::make_shared<config::ValidatedConfig>();
    for (const char* id : {"main", "backup"}) {
        config::UpstreamConfig u;
        u.id = id;
        cfg->settings.upstreams.push_back(u);
    }
    cfg->default_upstream = "main";
    auto routing = routing_of({rule().suffix({"blocked.test"}).to("block"),
                               rule().process({"blocked.exe"}).to("block"), rule().cidr({"192.0.2.0/24"})});
    auto ctx = std::make_shared<TunTcpContext>();
    ctx->config = cfg;
    ctx->clients = std::make_shared<upstream::UpstreamClientMap>();
    ctx->rules = std::make_shared<routing::RuleSet>(
        routing::RuleSet::compile(routing, upstream_ids(), {}, nullptr).value());
    ctx->split_dns = std::move(dns);
    ctx->gameboost =
        std::make_shared<gameboost::GameBoostPolicy>(std::set<std::string>{"game.exe"}, false, false);
    ctx->processes = std::make_shared<routing::ProcessResolver>(std::make_shared<FakeOwners>());
    ctx->counters = std::make_shared<base::TransportCounters>();
    ctx->split_direct = split_direct;  // no egress: the physical gateway is unknown
    return ctx;
}

TEST(TunTcpHandler, ConnectionsThatEndBeforeARelay) {
    // Cases that never tried to carry the connection (no name, blocked) end with a clean EOF and
    // at most a route line; every case that tried and failed ends with a reset and an error line.
    const std::vector<HandlerCase> cases = {
        {"fake address without a name", "198.18.77.1", 40002, false, "", false},
        {"blocked name behind a fake address", "ads.blocked.test", 40002, false,
         "route ads.blocked.test:80 -> block\n", false},
        {"blocked process", "203.0.113.9", 40001, false, "route 203.0.113.9:80 -> block\n", false},
        // A connection that could not be carried is reset: a clean end would say the far side closed.
        {"direct without a gateway", "192.0.2.7", 40002, true,
         "route 192.0.2.7:80 -> direct\ntun tcp: tun: split_direct enabled but physical gateway is unknown\n",
         true},
        {"direct carried through the tunnel", "192.0.2.7", 40002, false,
         "route 192.0.2.7:80 -> direct\ntun tcp: tun: open stream (direct-to-tunnel): no pool for upstream "
         "`main`\n",
         true},
        {"proxied, upstream unavailable", "203.0.113.9", 40003, false,
         "tun tcp: tun: open stream: no pool for upstream `main`\n", true},
        {"this client's own direct socket back through the device", "203.0.113.9", 40009, false,
         "tun tcp: refused a connection to 203.0.113.9:80 from this client's own direct socket (its route "
         "leads "
         "back into the device)\n",
         true},
    };
    for (const HandlerCase& c : cases) {
        testing_support::run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto dns = split_dns_with({});
            std::optional<base::IpAddr> address = base::parse_ipv4(c.destination);
            // A name gets a fake address from this case's pool, which the handler must map back to
            // the name.
            if (!address) address = dns->pool->assign(c.destination).value();
            auto ctx = context_for(dns, c.split_direct);
            // No gateway is given, so the direct case with split_direct fails in planning.
            auto egress = std::make_shared<DirectEgress>(DirectEgress{
                platform::RouteTools(platform::run_command, platform::RouteTools::AdapterDns::Unmanaged),
                std::nullopt});
            // Marking port 40009 as connecting is what makes a connection from that source port
            // count as this client's own direct socket.
            egress->connecting->add(40009);
            ctx->egress = egress;
            // The test keeps both channels so it can check the application's end after the handler
            // returns.
            auto app_to_handler = std::make_shared<DataChannel>(ex, kAppToHandlerChunks);
            auto handler_to_app = std::make_shared<DataChannel>(ex, kHandlerToAppChunks);
            NewTcpConnection connection(
                TunTcpStream(app_to_handler, handler_to_app), Ipv4Endpoint{to_u32(*address), 80},
                Ipv4Endpoint{0x0A070002, c.source_port});  // from 10.7.0.2 on the device

            std::string printed;
            {
                ScopedEnv env("ZELP_VERBOSE_ROUTES", std::nullopt);
                StderrCapture cap;
                auto handler = run_tun_tcp_handler(ctx, std::move(connection));
                co_await std::move(handler);
                printed = cap.finish();
            }
            EXPECT_EQ(printed, c.lines) << c.name;
            // The application's end: its data is refused from now on, and the handler's end item waits.
            EXPECT_FALSE(app_to_handler->try_send(std::error_code{}, base::Bytes{1}));
            std::error_code end;
            // The end item is taken as an error code: eof for a clean end, connection_reset when
            // the connection could not be carried.
            handler_to_app->try_receive([&](std::error_code ec, base::Bytes) { end = ec; });
            const std::error_code expected =
                c.reset ? std::error_code(asio::error::connection_reset) : std::error_code(asio::error::eof);
            EXPECT_EQ(end, expected) << c.name;
        });
    }
}

TEST(TcpAcceptLoop, NamesEachConnectionsProcessAndEndsWithTheQueue) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto ctx = context_for(split_dns_with({}), false);
        // Both connections are queued before the loop starts, well within the queue's 8 slots.
        auto queue = std::make_shared<NewTcpConnectionChannel>(ex, 8);
        std::vector<std::shared_ptr<DataChannel>> written_by_handlers;
        // 40001 belongs to blocked.exe and is blocked; 40002 has no known owner and goes to the
        // default upstream, which has no pool.
        for (const std::uint16_t port : {std::uint16_t{40001}, std::uint16_t{40002}}) {
            auto app_to_handler = std::make_shared<DataChannel>(ex, kAppToHandlerChunks);
            auto handler_to_app = std::make_shared<DataChannel>(ex, kHandlerToAppChunks);
            written_by_handlers.push_back(handler_to_app);
            NewTcpConnection connection(TunTcpStream(app_to_handler, handler_to_app),
                                        Ipv4Endpoint{to_u32(ip("203.0.113.9")), 80},
                                        Ipv4Endpoint{0x0A070002, port});
            require(queue->try_send(std::error_code{}, std::move(connection)), "queued");
        }

        ScopedEnv env("ZELP_VERBOSE_ROUTES", std::nullopt);
        StderrCapture cap;
        auto loop_ended = std::make_shared<bool>(false);
        // The completion handler sets the flag however the loop ends, with or without an
        // exception.
        asio::co_spawn(ex, run_tcp_accept_loop(queue, ctx),
                       [loop_ended](std::exception_ptr) { *loop_ended = true; });
        // The handlers run on strands of their own; each ends its stream when it is done.
        std::size_t ended = 0;
        asio::steady_timer pause(ex);
        // Polls every millisecond, up to 2000 times, until each handler's end item has been
        // received.
        for (int i = 0; i < 2000 && ended < written_by_handlers.size(); ++i) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::use_awaitable);
            for (auto& handler_to_app : written_by_handlers) {
                handler_to_app->try_receive([&](std::error_code ec, base::Bytes) {
                    // Both eof and reset count, since the blocked connection ends cleanly and the
                    // failed one with a reset.
                    ended += ec == asio::error::eof || ec == asio::error::connection_reset;
                });
            }
        }
        EXPECT_EQ(ended, 2u);
        queue->close();  // only now: a close drops what the queue still holds
        for (int i = 0; i < 1000 && !*loop_ended; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(*loop_ended);
        const std::string blocked = "route 203.0.113.9:80 -> block\n";
        const std::string failed = "tun tcp: tun: open stream: no pool for upstream `main`\n";
        std::string printed = cap.finish();
        // The two handlers run concurrently, so their lines may be printed in either order.
        EXPECT_TRUE(printed == blocked + failed || printed == failed + blocked) << printed;
    });
}

}  // namespace
}  // namespace zelp::tun
