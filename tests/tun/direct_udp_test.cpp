// Direct egress without a network of its own: which targets get a host route and which commands pin
// and unpin it (a scripted route tool), the bind fallback when the application's port is taken, and
// target resolution against a scripted DNS server on loopback.

#include "tun/egress/direct_udp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "base/endpoint.hpp"
#include "dns/dns_message.hpp"
#include "support/run_coroutine.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::tun {
namespace {

using namespace std::chrono_literals;
using testing_support::require;
// as_tuple makes each co_await hand back the error code alongside the result instead of throwing.
// This is how the DNS server loop below ends quietly once its socket is closed.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The parse result is dereferenced without a check, so only address literals that parse are passed
// in.
base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}

// A route tool that records each command and exits with `exit_code`.
struct ScriptedRoutes {
    // The command lambda captures this, so a ScriptedRoutes must stay where it was built and
    // outlive every DirectEgress that holds a copy of `tools`. In these tests each one lives in
    // the coroutine for the whole test.
    explicit ScriptedRoutes(int exit_code = 0) {
        tools = platform::RouteTools(
            [this, exit_code](
                const std::vector<std::string>& argv) -> tl::expected<platform::CommandOutput, std::string> {
                std::lock_guard lock(mutex);
                commands.push_back(platform::command_text(argv));
                // Every command reports the same exit code with empty output. ScriptedRoutes(2)
                // therefore makes each route command fail, and a default instance makes each one
                // succeed.
                return platform::CommandOutput{exit_code, "", ""};
            },
            platform::RouteTools::AdapterDns::Unmanaged);
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        // Swapping in an empty list drains the record, so each check sees only the commands run
        // since the previous call.
        return std::exchange(commands, {});
    }

    // A placeholder with no command, replaced in the constructor body before anything can run a
    // command.
    platform::RouteTools tools{nullptr, platform::RouteTools::AdapterDns::Unmanaged};
    std::mutex mutex;  // the pool thread records while the test reads
    std::vector<std::string> commands;
};

TEST(DirectUdpRoutes, NoRouteSet) {
    struct Case {
        const char* address;
        bool no_route;
    };
    const Case cases[] = {
        {"10.0.0.1", true},        {"10.255.255.255", true},   {"127.0.0.1", true},
        {"172.16.0.1", true},      {"172.31.255.254", true},   {"172.32.0.1", false},
        {"172.15.255.255", false}, {"192.168.1.20", true},     {"192.169.0.1", false},
        {"169.254.1.1", true},     {"224.0.0.251", true},      {"239.255.255.250", true},
        {"255.255.255.255", true}, {"255.255.255.254", false}, {"100.64.0.1", false},
        {"8.8.8.8", false},        {"198.51.100.53", false},   {"11.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(in_no_route_set(ip(c.address)), c.no_route) << c.address;
}

TEST(DirectUdpRoutes, PublicTargetsArePinnedForTheSocketsLife) {
    testing_support::run([]() -> asio::awaitable<void> {
        ScriptedRoutes routes;
        // Only this instance has a gateway to pin public routes through; no_gateway below has
        // none.
        DirectEgress egress{routes.tools, ip("192.0.2.1")};

        // Private: no route, and no gateway needed for it.
        DirectEgress no_gateway{routes.tools, std::nullopt};
        auto private_socket =
            co_await open_direct_udp_socket(no_gateway, base::SocketAddr(ip("192.168.1.20"), 53), 0);
        require(private_socket.has_value(), "private target opens");
        EXPECT_TRUE(private_socket->pinned_routes().empty());
        co_await private_socket->release();

        // Public without a gateway: refused before anything runs.
        auto stranded =
            co_await open_direct_udp_socket(no_gateway, base::SocketAddr(ip("203.0.113.53"), 53), 0);
        EXPECT_EQ(stranded.has_value() ? "opened" : stranded.error(),
                  "direct UDP public egress requires a physical gateway");
        // The private open and the refused public one ran no route command between them.
        EXPECT_TRUE(routes.taken().empty());

        auto pinned = co_await open_direct_udp_socket(egress, base::SocketAddr(ip("198.51.100.53"), 3478), 0);
        require(pinned.has_value(), "public target opens");
        // The pin is a replace, so an existing /32 for the target is overwritten rather than
        // making the command fail. Release deletes the same route through the same gateway.
        EXPECT_EQ(routes.taken(),
                  std::vector<std::string>{"ip route replace 198.51.100.53/32 via 192.0.2.1"});
        co_await pinned->release();
        EXPECT_EQ(routes.taken(), std::vector<std::string>{"ip route del 198.51.100.53/32 via 192.0.2.1"});

        // This is checked on the instance that has a gateway, so the refusal comes from the
        // address family alone.
        auto v6 = co_await open_direct_udp_socket(egress, base::SocketAddr(ip("2001:db8::1"), 53), 0);
        EXPECT_EQ(v6.has_value() ? "opened" : v6.error(), "direct UDP egress supports IPv4 targets only");
    });
}

TEST(DirectUdpRoutes, ARouteToolFailureIsTheError) {
    testing_support::run([]() -> asio::awaitable<void> {
        ScriptedRoutes routes(2);
        DirectEgress egress{routes.tools, ip("192.0.2.1")};
        // Every route leads into the device and the physical link is unknown: a TCP connect needs a pin.
        egress.device = "zt0";
        // Every lookup reports the TUN device as the outgoing link, and no physical link is set,
        // so the TCP connect below can only go through a pinned route.
        egress.route_link = [](const base::IpAddr&) { return std::optional<std::string>("zt0"); };
        auto failed = co_await open_direct_udp_socket(egress, base::SocketAddr(ip("198.51.100.53"), 53), 0);
        // A failing tool becomes the whole error, exit code and command line included. TCP reports
        // the same text behind its own prefix.
        EXPECT_EQ(failed.has_value() ? "opened" : failed.error(),
                  "command failed (exit 2): ip route replace 198.51.100.53/32 via 192.0.2.1");
        auto tcp = co_await connect_direct_tcp(egress, base::SocketAddr(ip("198.51.100.53"), 443));
        EXPECT_EQ(tcp.has_value() ? "connected" : tcp.error().display(),
                  "host route install failed: command failed (exit 2): ip route replace 198.51.100.53/32 via "
                  "192.0.2.1");
        auto v6 = co_await connect_direct_tcp(egress, base::SocketAddr(ip("2001:db8::1"), 443));
        EXPECT_EQ(v6.has_value() ? "connected" : v6.error().display(),
                  "direct egress supports IPv4 targets only");
    });
}

TEST(DirectUdpBind, ATakenSourcePortFallsBackToAnEphemeralOneWithOneLine) {
    asio::io_context io;
    // holder binds an ephemeral port on every address and keeps it for the whole test, so the
    // direct socket's bind to that port fails as already in use. io is never run; the socket only
    // has to exist.
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    const std::uint16_t taken = holder.local_endpoint().port();
    // stderr is captured from here until finish(), so the comparison below proves the fallback
    // writes exactly this one line and nothing else.
    testing_support::StderrCapture capture;
    std::uint16_t bound = 0;
    testing_support::run([&]() -> asio::awaitable<void> {
        ScriptedRoutes routes;
        DirectEgress egress{routes.tools, std::nullopt};
        auto direct = co_await open_direct_udp_socket(egress, base::SocketAddr(ip("127.0.0.1"), 9), taken);
        require(direct.has_value(), "opens on another port");
        // The port is read before release, while the socket is still open.
        bound = direct->socket().local_endpoint().port();
        co_await direct->release();
    });
    const std::string err = capture.finish();
    EXPECT_NE(bound, 0);
    EXPECT_NE(bound, taken);
    const std::string line = fmt::format(
        "tun-udp: direct UDP could not bind app source port {} (Address already in use (os error 98)); using "
        "an "
        "ephemeral physical UDP port\n",
        taken);
    EXPECT_EQ(err, line);
}

// A DNS server on loopback that answers every question with the records in `answers_hex`.
class ScriptedDns {
  public:
    // Bound to an ephemeral loopback port. serve() starts at once on the given executor and runs
    // until the destructor's close makes the pending receive fail.
    ScriptedDns(const asio::any_io_executor& ex, std::string answers_hex, std::uint8_t count)
        : socket_(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          answers_(std::move(answers_hex)),
          count_(count) {
        asio::co_spawn(ex, serve(), asio::detached);
    }
    ~ScriptedDns() {
        std::error_code ec;
        socket_.close(ec);
    }
    dns::DirectResolver resolver() const {
        // The resolver asks only this socket, and waits 2000 ms per query.
        return dns::DirectResolver::with_servers({base::from_endpoint(socket_.local_endpoint())}, 2000ms);
    }

  private:
    asio::awaitable<void> serve() {
        std::array<std::uint8_t, 512> buf;
        for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kTuple);
            if (ec) co_return;
            // Only the n bytes actually received form the request.
            base::Bytes request(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            auto q = dns::parse_question(request);
            // A request whose question does not parse gets no reply at all, so the client waits
            // out its timeout.
            if (!q) continue;
            base::Bytes out = dns::empty_response(request, *q, 0);
            // Bytes 6 and 7 of a DNS header hold ANCOUNT in network order. Only the low byte is
            // written, so count_ can announce up to 255 records.
            out[7] = count_;
            // Each pair of hex digits becomes one byte. The i + 1 bound drops a lone trailing
            // digit instead of reading past the string.
            for (std::size_t i = 0; i + 1 < answers_.size(); i += 2) {
                out.push_back(static_cast<std::uint8_t>(std::stoi(answers_.substr(i, 2), nullptr, 16)));
            }
            // Send errors are ignored; a client that gets no answer only sees its timeout.
            auto [sec, sent] = co_await socket_.async_send_to(asio::buffer(out), from, kTuple);
            (void)sec;
            (void)sent;
        }
    }

    asio::ip::udp::socket socket_;
    std::string answers_;  // answer records as hex, no spaces
    std::uint8_t count_;   // ANCOUNT
};

const std::string kAaaa = "c00c001c00010000003c001020010db8000000000000000000000001";  // 2001:db8::1
const std::string kA = "c00c000100010000003c0004c6336435";                             // 198.51.100.53

TEST(DirectUdpTarget, ResolvesToOneIpv4SocketAddress) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        ScriptedDns only_v6(ex, kAaaa, 1);
        // This server answers with the AAAA record first and the A record second, so resolution
        // has to pass over the IPv6 answer to reach the IPv4 one.
        ScriptedDns v4(ex, kAaaa + kA, 2);
        auto text = [](const tl::expected<base::SocketAddr, std::string>& r) {
            return r ? r->to_string() : "error: " + r.error();
        };

        auto literal = tqrdx::TargetAddr::from_ip(ip("198.51.100.7"), 5000);
        // A literal IPv4 target comes back unchanged with its port, with no query.
        EXPECT_EQ(text(co_await resolve_direct_target(v4.resolver(), literal)), "198.51.100.7:5000");
        auto v6_literal = tqrdx::TargetAddr::from_ip(ip("2001:db8::7"), 5000);
        EXPECT_EQ(text(co_await resolve_direct_target(v4.resolver(), v6_literal)),
                  "error: direct UDP egress supports IPv4 targets only");

        auto name = tqrdx::TargetAddr::from_domain("game.test", 27015);
        // The domain target's port is carried over to the resolved address.
        EXPECT_EQ(text(co_await resolve_direct_target(v4.resolver(), name)), "198.51.100.53:27015");
        EXPECT_EQ(text(co_await resolve_direct_target(only_v6.resolver(), name)),
                  "error: direct UDP: no IPv4 address for `game.test`");
    });
}

}  // namespace
}  // namespace zelp::tun
