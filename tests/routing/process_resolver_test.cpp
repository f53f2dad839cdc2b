#include "routing/process_resolver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "base/file.hpp"
#include "base/text.hpp"

extern char** environ;

namespace zelp::routing {
namespace {

using namespace std::chrono_literals;
using base::SocketAddr;

SocketAddr addr(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
    return SocketAddr(base::parse_ip(ip).value(), port, scope);
}

// Socket tables and a process list held in memory, counting how often each is read.
class FakeOwners : public platform::SocketOwners {
  public:
    std::map<std::pair<std::string, std::uint16_t>, std::uint32_t> sockets;  // (ip text, port) -> pid
    std::map<std::uint32_t, std::string> names;
    int table_reads = 0;
    int name_reads = 0;

    std::optional<std::uint32_t> owner_pid(const SocketAddr& local) override {
        ++table_reads;
        auto it = sockets.find({local.ip().to_string(), local.port()});
        if (it == sockets.end()) return std::nullopt;
        return it->second;
    }
    std::string process_name(std::uint32_t pid) override {
        ++name_reads;
        auto it = names.find(pid);
        return it == names.end() ? std::string() : it->second;
    }
};

struct CacheFixture {
    std::shared_ptr<FakeOwners> owners = std::make_shared<FakeOwners>();
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ProcessResolver resolver{owners, [this] { return now; }};
};

TEST(ProcessResolverCache, SocketAnswersLastTwoSecondsAndNamesFive) {
    CacheFixture f;
    f.owners->sockets = {{{"10.7.0.2", 5000}, 42}, {{"10.7.0.2", 5001}, 42}};
    f.owners->names = {{42, "Game.EXE"}};
    const ProcessInfo game{"game.exe", 42};

    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5000)), game);
    f.now += 1999ms;
    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5000)), game);
    EXPECT_EQ(f.owners->table_reads, 1);  // two look-ups within 2 s read the tables once

    f.now += 1ms;  // t = 2 s: the socket answer has expired, the name has not
    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5000)), game);
    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5001)), game);
    EXPECT_EQ(f.owners->table_reads, 3);
    EXPECT_EQ(f.owners->name_reads, 1);

    f.now += 3s;  // t = 5 s: the name has expired too
    f.owners->names[42] = "renamed.exe";
    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5001)), (ProcessInfo{"renamed.exe", 42}));
    EXPECT_EQ(f.owners->name_reads, 2);

    // The process ends: the cached answer stays for its 2 s, then none, which is cached as well.
    f.owners->sockets.clear();
    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5001)), (ProcessInfo{"renamed.exe", 42}));
    f.now += 2s;
    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5001)), std::nullopt);
    int reads = f.owners->table_reads;
    f.now += 1s;
    EXPECT_EQ(f.resolver.lookup_process(addr("10.7.0.2", 5001)), std::nullopt);
    EXPECT_EQ(f.owners->table_reads, reads);
}

TEST(ProcessResolverCache, Ipv6ScopeIsNotPartOfTheKey) {
    CacheFixture f;
    f.owners->sockets = {{{"fe80::1", 7000}, 7}};
    f.owners->names = {{7, "app"}};
    EXPECT_EQ(f.resolver.lookup_process(addr("fe80::1", 7000, 2)), (ProcessInfo{"app", 7}));
    EXPECT_EQ(f.resolver.lookup_process(addr("fe80::1", 7000, 3)), (ProcessInfo{"app", 7}));
    EXPECT_EQ(f.owners->table_reads, 1);
}

TEST(ProcessResolverCache, ExpiredAnswersDroppedOnlyAboveTheThreshold) {
    CacheFixture f;
    for (std::uint16_t port = 1; port <= 4000; ++port) f.resolver.lookup_process(addr("10.7.0.2", port));
    f.now += 3s;  // those 4000 have expired
    for (std::uint16_t port = 4001; port <= 4097; ++port) f.resolver.lookup_process(addr("10.7.0.2", port));
    EXPECT_EQ(f.resolver.cached_socket_answers(), 4097u);  // expired entries stay until the cache passes 4096
    f.resolver.lookup_process(addr("10.7.0.2", 5000));
    EXPECT_EQ(f.resolver.cached_socket_answers(), 98u);
}

// Real sockets and processes, named by the system's own tables.

struct BoundSocket {
    base::UniqueFd fd;
    SocketAddr local;
};

std::optional<BoundSocket> bind_socket(int type, const char* ip, bool listen_too = false,
                                       std::uint16_t port = 0) {
    auto address = base::parse_ip(ip).value();
    int family = address.is_v4() ? AF_INET : AF_INET6;
    base::UniqueFd fd(::socket(family, type, 0));  // no CLOEXEC: children inherit it
    if (!fd) return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len;
    if (address.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, address.bytes().data(), 4);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        std::memcpy(&sin6->sin6_addr, address.bytes().data(), 16);
        len = sizeof *sin6;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
    if (listen_too && ::listen(fd.get(), 4) != 0) return std::nullopt;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    std::uint16_t bound = ntohs(address.is_v4() ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return BoundSocket{std::move(fd), SocketAddr(address, bound)};
}

std::string own_name() {
    return base::ascii_lower(std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

TEST(ProcessResolverSystem, NamesSocketsOfThisProcess) {
    ProcessResolver resolver;
    const ProcessInfo self{own_name(), static_cast<std::uint32_t>(::getpid())};
    struct Case {
        int type;
        const char* ip;
        bool listen;
    };
    const Case cases[] = {{SOCK_STREAM, "127.0.0.1", true},
                          {SOCK_DGRAM, "127.0.0.1", false},
                          {SOCK_STREAM, "::1", true},
                          {SOCK_DGRAM, "::1", false}};
    for (const Case& c : cases) {
        auto s = bind_socket(c.type, c.ip, c.listen);
        if (!s && std::string(c.ip) == "::1") continue;  // no IPv6 loopback here
        ASSERT_TRUE(s) << c.ip;
        EXPECT_EQ(resolver.lookup_process(s->local), self) << s->local.to_string();
    }

    // The client end of an established connection.
    auto listener = bind_socket(SOCK_STREAM, "127.0.0.1", true);
    ASSERT_TRUE(listener);
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->local.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
    EXPECT_EQ(resolver.lookup_process(addr("127.0.0.1", ntohs(from.sin_port))), self);
}

TEST(ProcessResolverSystem, UnspecifiedBindingAndClosedSockets) {
    ProcessResolver resolver;
    auto any = bind_socket(SOCK_DGRAM, "0.0.0.0");
    ASSERT_TRUE(any);
    // A socket bound to 0.0.0.0 answers only for that address, not for a source on a real address.
    EXPECT_EQ(resolver.lookup_process(addr("127.0.0.1", any->local.port())), std::nullopt);
    EXPECT_EQ(resolver.lookup_process(any->local),
              (ProcessInfo{own_name(), static_cast<std::uint32_t>(::getpid())}));

    auto gone = bind_socket(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(gone);
    SocketAddr local = gone->local;
    gone->fd.reset();
    EXPECT_EQ(resolver.lookup_process(local), std::nullopt);
}

// A copy of a small program under a chosen name, started holding one inherited socket.
class NamedChild {
  public:
    // With `via_link`, the copy gets another name and the child is started through a link named `name`:
    // the kernel then names the process after the link, its executable after the copy.
    NamedChild(const std::filesystem::path& dir, const std::string& name, int inherited_fd,
               bool via_link = false) {
        path_ = dir / name;
        auto copy = via_link ? dir / "sleep-copy-with-a-long-name" : path_;
        std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
        if (via_link) {
            std::filesystem::remove(path_);
            std::filesystem::create_symlink(copy, path_);
        }
        std::string arg0 = name, arg1 = "60";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        int flags = ::fcntl(inherited_fd, F_GETFD);
        ::fcntl(inherited_fd, F_SETFD, flags & ~FD_CLOEXEC);
        if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~NamedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    std::filesystem::path path_;
    pid_t pid_ = -1;
};

struct TempDir {
    std::filesystem::path path =
        std::filesystem::path(testing::TempDir()) / ("zelp-procname-" + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(ProcessResolverSystem, NamesChildProcessesByExecutable) {
    TempDir dir;
    struct Case {
        const char* executable;
        bool via_link;
        const char* expected;  // comm keeps 15 bytes; longer names come from the executable's path
        int type;
        const char* ip;
    };
    const Case cases[] = {
        {"Game.EXE", false, "game.exe", SOCK_DGRAM, "127.0.0.1"},
        {"Marathon-Win64-Shipping.exe", false, "marathon-win64-shipping.exe", SOCK_STREAM, "127.0.0.1"},
        {"game-client.exe", false, "game-client.exe", SOCK_DGRAM, "::1"},
        // A short process name is the answer even when the executable file is named otherwise.
        {"Launcher.EXE", true, "launcher.exe", SOCK_DGRAM, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        auto s = bind_socket(c.type, c.ip, c.type == SOCK_STREAM);
        if (!s && std::string(c.ip) == "::1") continue;
        ASSERT_TRUE(s) << c.ip;
        NamedChild child(dir.path, c.executable, s->fd.get(), c.via_link);
        ASSERT_GT(child.pid(), 0) << c.executable;
        s->fd.reset();  // only the child holds the socket now
        ProcessResolver resolver;
        EXPECT_EQ(resolver.lookup_process(s->local),
                  (ProcessInfo{c.expected, static_cast<std::uint32_t>(child.pid())}))
            << c.executable;
    }
}

TEST(ProcessResolverSystem, TcpSocketAnswersBeforeUdpOnTheSamePort) {
    TempDir dir;
    // UDP first, then TCP on the same port: the UDP socket stays here, the TCP one goes to the child.
    auto udp = bind_socket(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(udp);
    auto tcp = bind_socket(SOCK_STREAM, "127.0.0.1", true, udp->local.port());
    ASSERT_TRUE(tcp);
    NamedChild child(dir.path, "tcp-owner", tcp->fd.get());
    ASSERT_GT(child.pid(), 0);
    tcp->fd.reset();
    ProcessResolver resolver;
    EXPECT_EQ(resolver.lookup_process(udp->local),
              (ProcessInfo{"tcp-owner", static_cast<std::uint32_t>(child.pid())}));
}

}  // namespace
}  // namespace zelp::routing
