#pragma once
// End-to-end harness: child processes (the client, and later peers such as dnsmasq or s_server) with
// their standard error read line by line, deadlines, signals and exit statuses. The test binary lives
// in a private network namespace (see e2e_main.cpp), so every child does too.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelp::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enters a new network namespace with loopback up and verifies that loopback is the only interface.
// Must run before any thread starts. Aborts the process when isolation cannot be had.
void enter_private_network_namespace();

// Adds `ipv4` as a /32 on loopback so that a test can play a peer outside 127/8. Only documentation
// addresses (192.0.2.0/24, 198.51.100.0/24), and only inside the namespace this process entered:
// anything else aborts the process.
void add_loopback_address(const std::string& ipv4);

struct ExitStatus {
    bool exited = false;  // normal exit (code valid) rather than a signal
    int code = 0;         // exit code when exited
    int signal = 0;       // terminating signal otherwise

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::string to_string(const ExitStatus& s);
inline void PrintTo(const ExitStatus& s, std::ostream* os) {
    *os << to_string(s);
}
inline ExitStatus exit_code(int code) {
    return {true, code, 0};
}
// A client that finished start-up and was serving when the harness stopped it.
inline ExitStatus serving() {
    return {false, 0, 0};
}
// The last line of a successful start-up.
inline constexpr std::string_view kServingLinePrefix = "zelp-client routing default action: ";
inline ExitStatus killed_by(int sig) {
    return {false, 0, sig};
}

enum class StderrMode {
    Pipe,        // read by the harness
    Closed,      // the child starts without fd 2
    BrokenPipe,  // a pipe whose reading end is already closed
};

struct SpawnOptions {
    std::vector<std::string> argv;                                        // program and arguments
    std::filesystem::path cwd;                                            // empty: inherit
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (value) or unset (nullopt)
    StderrMode stderr_mode = StderrMode::Pipe;
};

class ChildProcess {
  public:
    explicit ChildProcess(SpawnOptions options);  // throws std::runtime_error when spawning fails
    ~ChildProcess();                              // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next complete line of standard error, without its line feed; nullopt at end of stream or
    // when the deadline passes first.
    std::optional<std::string> read_line(Clock::duration timeout);
    // Reads lines until one satisfies `match`; returns it, or nullopt on end of stream or deadline.
    std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                             Clock::duration timeout);
    std::optional<std::string> wait_for_line(std::string_view exact, Clock::duration timeout);
    // Every line read so far, in order.
    const std::vector<std::string>& lines() const { return lines_; }

    void send_signal(int sig);
    // Waits for the child to end; nullopt when the deadline passes first.
    std::optional<ExitStatus> wait_exit(Clock::duration timeout);
    // Reads standard error to its end and waits for the exit; the lines are in lines().
    std::optional<ExitStatus> finish(Clock::duration timeout);

  private:
    bool fill(Clock::time_point deadline);  // reads more bytes; false on EOF or deadline

    pid_t pid_ = -1;                    // the child
    int stderr_fd_ = -1;                // reading end of its stderr pipe, -1 when not captured
    bool eof_ = false;                  // stderr reached end of stream
    std::string buffer_;                // bytes read but not yet split into lines
    std::vector<std::string> lines_;    // lines handed out so far
    std::optional<ExitStatus> status_;  // once reaped
};

// A fresh directory removed with its content when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to `relative` (creating parent directories) and returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

  private:
    std::filesystem::path path_;
};

// A dnsmasq serving `hosts` (hosts-file lines) on 127.0.0.1:`port`, answering NXDOMAIN for any other
// name under .test and forwarding nothing. `extra` adds options (for example "--cname=a.test,b.test").
class Dnsmasq {
  public:
    Dnsmasq(std::uint16_t port, const std::string& hosts, const std::vector<std::string>& extra = {});
    // True once dnsmasq has read its hosts file and answers.
    bool ready() const { return ready_; }

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// The reference Zelp server on 127.0.0.1, at a port it picks; `args` come after --listen. Ready once
// it printed its listening line (and, in reality mode, its public key).
class ZelpPeer {
  public:
    explicit ZelpPeer(const std::vector<std::string>& args);
    std::uint16_t port() const { return port_; }
    const std::string& reality_public_key() const { return reality_public_key_; }  // hex, reality mode
    ChildProcess& process() { return *process_; }

  private:
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    std::string reality_public_key_;
};

// A TCP socket listening on 127.0.0.1 at a port the system picks (stored in `port`); throws on failure.
int listen_on_loopback(std::uint16_t& port);
// Whether a TCP connection to 127.0.0.1:port is accepted (it is closed at once).
bool connect_to_loopback(std::uint16_t port);
// Sends a SOCKS5 greeting (no authentication) to 127.0.0.1:port; the two-byte method choice, or
// what came before the connection closed or 5 s passed ("" when closed without a reply).
std::string socks5_greeting_reply(std::uint16_t port);
// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();

// A shell command's standard output and its wait status.
struct ShellResult {
    std::string out;
    int status = -1;
};
ShellResult run_shell(const std::string& command);

// The client binary under test and the repository it was built from.
std::filesystem::path client_binary();
std::filesystem::path peer_binary();
std::filesystem::path source_dir();

// Starts the client with `args` (after the program path) in `cwd`.
std::unique_ptr<ChildProcess> start_client(const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd,
                                           StderrMode mode = StderrMode::Pipe);

// Runs the client to its end, or, once it printed the last line of start-up, stops it and reports
// serving(); the lines it printed and how it ended.
struct ClientRun {
    std::vector<std::string> lines;
    std::optional<ExitStatus> status;
};
ClientRun run_client(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     Clock::duration timeout = 20s);

}  // namespace zelp::e2e
