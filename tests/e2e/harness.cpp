/*
 * Builds the end-to-end harness. It moves the process into its own network namespace with only
 * loopback, spawns child programs with stdin and stdout on /dev/null and stderr optionally piped
 * back, and reads that stderr line by line against deadlines. ChildProcess drives this: the
 * constructor spawns, read_line and wait_for_line pull the pipe through buffer_ into lines_,
 * wait_exit and finish reap the child and cache status_, and the destructor kills whatever was not
 * reaped. Dnsmasq and ZelpPeer wrap a ChildProcess and wait for a startup line.
 * add_loopback_address only works after enter_private_network_namespace has run in the same
 * process.
 */
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelp::e2e {

namespace {

// std::_Exit ends the process with status 2 without running destructors, atexit handlers or
// GoogleTest teardown, so a setup failure stops everything at once.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "e2e harness: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

void write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) die(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
}

// A new network namespace starts with lo down. Reading the flags first and OR-ing in IFF_UP keeps
// every other flag as it was.
void bring_loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) die(fmt::format("socket: {}", std::strerror(errno)));
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die(fmt::format("SIOCGIFFLAGS lo: {}", std::strerror(errno)));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die(fmt::format("SIOCSIFFLAGS lo: {}", std::strerror(errno)));
    ::close(s);
}

// Dies if any interface other than lo is visible, which is how a namespace that was not actually
// entered shows up.
void verify_only_loopback() {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) die(fmt::format("if_nameindex: {}", std::strerror(errno)));
    for (auto* i = list; i->if_index != 0; ++i) {
        if (std::strcmp(i->if_name, "lo") != 0)
            die(fmt::format("interface {} visible: not isolated", i->if_name));
    }
    ::if_freenameindex(list);
}

// Read by add_loopback_address, which refuses to touch lo until this is true.
bool in_private_namespace = false;  // set once this process entered its own network namespace

// The pointers alias the strings' buffers, so the strings must outlive the result and stay
// unmodified. The trailing nullptr ends the array as argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

void enter_private_network_namespace() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) die(fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno)));
    } else {
        // Without root, a user namespace of our own grants the rights over the new network namespace.
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        // Unsharing both at once gives this process full capabilities inside the new user
        // namespace, which owns the new network namespace.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            die(fmt::format("unshare(CLONE_NEWUSER|CLONE_NEWNET): {}", std::strerror(errno)));
        }
        // An unprivileged process must deny setgroups before the kernel lets it write gid_map.
        // Each map sends id 0 inside to the caller's single outside id, so the process is root
        // only within the namespace.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", fmt::format("0 {} 1", uid));
        write_file("/proc/self/gid_map", fmt::format("0 {} 1", gid));
    }
    // lo must be up before any test binds loopback addresses; the check that follows confirms the
    // isolation.
    bring_loopback_up();
    verify_only_loopback();
    in_private_namespace = true;
}

void add_loopback_address(const std::string& ipv4) {
    if (!in_private_namespace) die("add_loopback_address outside the private network namespace");
    verify_only_loopback();
    in_addr a{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &a) != 1) die(fmt::format("not an IPv4 address: {}", ipv4));
    const std::uint32_t net = ntohl(a.s_addr) & 0xFFFFFF00u;
    if (net != 0xC0000200u && net != 0xC6336400u) die(fmt::format("{} is not a documentation address", ipv4));
    // stderr is piped so that finish can drain it to EOF before waiting, with ten seconds for the
    // whole run.
    ChildProcess ip({{"ip", "address", "add", ipv4 + "/32", "dev", "lo"}, {}, {}, StderrMode::Pipe});
    auto status = ip.finish(10s);
    // An empty optional, meaning ip had not exited in time, also differs from exit_code(0) and
    // dies as "no exit".
    if (status != exit_code(0)) {
        die(fmt::format("ip address add {}: {}", ipv4, status ? to_string(*status) : "no exit"));
    }
}

std::string to_string(const ExitStatus& s) {
    if (s.exited) return fmt::format("exit code {}", s.code);
    // A status that neither exited nor carries a signal number prints as "serving".
    if (s.signal == 0) return "serving";
    return fmt::format("signal {}", s.signal);
}

ChildProcess::ChildProcess(SpawnOptions options) {
    int fds[2] = {-1, -1};
    // The pipe is only made when stderr is not to be closed. O_CLOEXEC keeps the read end out of
    // the child, and dup2 onto descriptor 2 gives the child a copy without that flag.
    if (options.stderr_mode != StderrMode::Closed && ::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.stderr_mode == StderrMode::Closed) {
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    }
    // argv entries and relative paths the child opens resolve against cwd, because the child
    // changes directory before exec.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // Any inherited variable whose name appears in options.env is dropped. Only names with a value
    // are appended afterwards, so a pair like {"HOME", nullopt} removes HOME, and {"HOME", "/x"}
    // replaces it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& change : options.env) replaced |= change.first == name;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env.push_back(name + "=" + *value);
    }
    // argv and envp point into options.argv and env, which both outlive the posix_spawnp call
    // below.
    auto argv = c_strings(options.argv);
    auto envp = c_strings(env);

    // Signals ignored by the test runner would otherwise be inherited; the client sets its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Resetting SIGPIPE to its default means a child writing to a closed pipe gets the signal
    // instead of an inherited ignore.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    // posix_spawnp searches PATH when argv[0] has no slash. rc is an error number, not errno,
    // which is why strerror(rc) is used.
    int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its write end, so the read end sees EOF once the child and anything it
    // passed descriptor 2 to have closed it.
    if (fds[1] >= 0) ::close(fds[1]);
    if (rc != 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        throw std::runtime_error(fmt::format("spawn {}: {}", options.argv[0], std::strerror(rc)));
    }
    if (options.stderr_mode == StderrMode::Pipe) {
        stderr_fd_ = fds[0];
    } else {
        // With the read end closed, a child write to stderr fails with EPIPE and, with SIGPIPE at
        // default, raises the signal. eof_ makes fill return false at once.
        if (fds[0] >= 0) ::close(fds[0]);  // BrokenPipe: nobody will ever read
        eof_ = true;
    }
}

// An unreaped child is killed and then reaped with a blocking waitpid, so none outlives the object
// or remains a zombie.
ChildProcess::~ChildProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

// Returns true only when bytes were appended. A passed deadline, a poll timeout or error, or a
// read of zero or less all return false, and only the read case sets eof_. Truncation to
// milliseconds turns a deadline under 1 ms away into a zero-timeout poll.
bool ChildProcess::fill(Clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    struct pollfd p {
        stderr_fd_, POLLIN, 0
    };
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(stderr_fd_, buf, sizeof buf);
    if (got <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(got));
    return true;
}

// The timeout bounds the whole call, not each read. From a buffer holding "a\nb" it returns "a"
// and keeps "b"; once EOF is reached, the next call returns "b" even without a line feed. Each
// returned line is also appended to lines_.
std::optional<std::string> ChildProcess::read_line(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            lines_.push_back(line);
            return line;
        }
        if (!fill(deadline)) {
            if (eof_ && !buffer_.empty()) {  // a last line without its line feed
                std::string line = std::move(buffer_);
                buffer_.clear();
                lines_.push_back(line);
                return line;
            }
            return std::nullopt;
        }
    }
}

// Non-matching lines are consumed and stay only in lines_. The remaining time shrinks on each call
// until fill sees a negative span and returns false.
std::optional<std::string> ChildProcess::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                       Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (auto line = read_line(deadline - Clock::now())) {
        if (match(*line)) return line;
    }
    return std::nullopt;
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view exact, Clock::duration timeout) {
    return wait_for_line([exact](std::string_view l) { return l == exact; }, timeout);
}

// Does nothing once the child is reaped, so a pid the kernel may have reused is never signalled.
void ChildProcess::send_signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

// Polls with WNOHANG every 5 ms until reaped or the deadline passes. The status is cached in
// status_, so later calls return it without waiting.
std::optional<ExitStatus> ChildProcess::wait_exit(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!status_) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? exit_code(WEXITSTATUS(st)) : killed_by(WTERMSIG(st));
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

// stderr is drained to EOF first, because a child blocked writing into a full pipe could not exit.
// Waiting then gets only the time left over.
std::optional<ExitStatus> ChildProcess::finish(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (read_line(deadline - Clock::now())) {
    }
    return wait_exit(deadline - Clock::now());
}

TempDir::TempDir() {
    std::random_device rd;
    // The pid plus 32 random bits in hex keeps directories of concurrent runs apart.
    path_ = std::filesystem::temp_directory_path() / fmt::format("zelp-e2e-{}-{:08x}", ::getpid(), rd());
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view bytes) const {
    auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return full;
}

Dnsmasq::Dnsmasq(std::uint16_t port, const std::string& hosts, const std::vector<std::string>& extra) {
    auto hosts_file = dir_.write("hosts", hosts);
    SpawnOptions opts;
    opts.argv = {"/usr/sbin/dnsmasq",
                 "--no-daemon",
                 "--conf-file=/dev/null",
                 "--no-hosts",
                 "--no-resolv",
                 "--addn-hosts=" + hosts_file.string(),
                 "--listen-address=127.0.0.1",
                 "--bind-interfaces",
                 "--port=" + std::to_string(port),
                 "--local=/test/",
                 "--user=root",
                 "--group=root",
                 "--pid-file="};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(std::move(opts));
    ready_ = process_->wait_for_line([](std::string_view l) { return l.starts_with("dnsmasq: read "); }, 10s)
                 .has_value();
}

ZelpPeer::ZelpPeer(const std::vector<std::string>& args) {
    SpawnOptions opts;
    opts.argv = {peer_binary().string(), "--listen", "127.0.0.1:0"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(std::move(opts));
    constexpr std::string_view kListening = "zelp-peer listening on 127.0.0.1:";
    auto line = process_->wait_for_line([&](std::string_view l) { return l.starts_with(kListening); }, 10s);
    if (!line) throw std::runtime_error("zelp-peer did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(kListening.size())));
    // The key line is only awaited when that option was passed; otherwise reality_public_key_
    // stays as constructed.
    if (std::find(args.begin(), args.end(), "--reality-private-key") != args.end()) {
        constexpr std::string_view kKey = "zelp-peer reality public key ";
        auto key = process_->wait_for_line([&](std::string_view l) { return l.starts_with(kKey); }, 10s);
        if (!key) throw std::runtime_error("zelp-peer did not print its reality key");
        reality_public_key_ = key->substr(kKey.size());
    }
}

// A one-shot check that something accepts TCP on loopback at port; the socket is closed either
// way.
bool connect_to_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Binds loopback port 0 and reports the kernel's choice through port. The caller owns the returned
// listening descriptor.
int listen_on_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error(fmt::format("loopback listener: {}", std::strerror(errno)));
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Sends a SOCKS5 greeting offering only the no-authentication method and reads at most two bytes,
// with a five-second receive timeout. The result is empty when connect or write fails or the
// server closes without replying, and shorter than two bytes if it closes mid-reply. The read size
// shrinks with the reply so the total never exceeds two.
std::string socks5_greeting_reply(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval five{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, "\x05\x01\x00", 3) == 3) {
        char buf[2];
        ssize_t n;
        while (reply.size() < 2 && (n = ::read(fd, buf, sizeof buf - reply.size())) > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// Binds an ephemeral port and closes it at once, returning the number for a child process to bind.
std::uint16_t free_loopback_port() {
    std::uint16_t port = 0;
    ::close(listen_on_loopback(port));
    return port;
}

// popen runs the command through /bin/sh and collects all of its standard output. status is the
// raw wait status from pclose, so exit code 1 reads as 256, and only a clean exit compares equal
// to 0.
ShellResult run_shell(const std::string& command) {
    ShellResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

// These paths come from macros defined at build time.
std::filesystem::path client_binary() {
    return ZELP_CLIENT_BINARY;
}
std::filesystem::path peer_binary() {
    return ZELP_PEER_BINARY;
}
std::filesystem::path source_dir() {
    return ZELP_SOURCE_DIR;
}

std::unique_ptr<ChildProcess> start_client(const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd, StderrMode mode) {
    SpawnOptions opts;
    opts.argv.push_back(client_binary().string());
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = cwd;
    opts.stderr_mode = mode;
    return std::make_unique<ChildProcess>(std::move(opts));
}

// If the serving line appears, the child is killed and the run is recorded as serving(). Otherwise
// the run gets whatever finish returns, which is empty if the child is still alive when the time
// runs out. The timeout is spent once waiting and again in finish, so a run can take up to about
// twice it. lines holds every stderr line read.
ClientRun run_client(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     Clock::duration timeout) {
    auto child = start_client(args, cwd);
    ClientRun run;
    auto last =
        child->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, timeout);
    if (last) {
        // Started: it would serve until stopped.
        child->send_signal(SIGKILL);
        child->finish(timeout);
        run.status = serving();
    } else {
        run.status = child->finish(timeout);
    }
    run.lines = child->lines();
    return run;
}

}  // namespace zelp::e2e
