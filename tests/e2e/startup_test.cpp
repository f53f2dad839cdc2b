// Start-up of the real client: the configuration path, the build line, warnings, the summary line,
// the single "Error: " line and the exit status.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace zelp::e2e {
namespace {

// Every run's first output line. expect_run prepends it to each expected list, so callers list
// only what follows it. BadInputEndsInOneErrorLine compares it on its own as lines[0].
const std::string kBuildLine = "zelp-client build_id=2026-05-31-squad-direct-game-udp-v20";

// Builds one complete [[upstreams]] table, so concatenating two calls gives two upstreams. Nothing
// listens at the server address, and uuid "u" is rejected at warm-up, so every start from it ends
// in the warm-up failure lines.
std::string upstream(const std::string& id) {
    return "[[upstreams]]\nid = \"" + id +
           "\"\nserver = \"127.0.0.1:8443\"\nsni = \"localhost\"\nuuid = \"u\"\n";
}

// Every upstream() above is pinned to its literal address.
std::string pinned(const std::string& id) {
    return "upstream `" + id + "` pinned to [127.0.0.1:8443]";
}

// The expected config line with every setting at the value a config that omits it gets; only tun
// and default_upstream vary. GoodConfigurationsPrintWarningsThenTheSummary patches the gpu field
// in the returned text rather than adding a parameter.
std::string summary(const std::string& default_upstream, const std::string& tun = "false") {
    return "zelp-client config: native_udp_enabled=false, native_udp_game_realtime_enabled=false, "
           "game_services_direct_by_default=true, gameboost_requires_explicit_opt_in=true, "
           "game_policy_version=marathon_scoped_native_v12, native_udp_max_payload=1200, "
           "native_udp_oversized_policy=log, game_p2p_fallback_policy=balanced, game_p2p_no_reply_packets=3, "
           "game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, block_udp_443_quic=false, "
           "gpu_offload_experimental=false, tun_enabled=" +
           tun + ", default_upstream=" + default_upstream;
}

// The pool warm-up after the summary: nothing listens, and "u" is no UUID.
std::vector<std::string> warm_up_fails(const std::vector<std::string>& ids) {
    // Expects one failure line per id, in order, then one total line. For {"a"} that is two lines,
    // the last ending "across 1 upstream(s)", since the count comes from ids.size().
    std::vector<std::string> lines;
    for (const auto& id : ids) {
        lines.push_back("upstream `" + id +
                        "`: pool warmup skipped (will retry on demand): invalid UUID: expected 32 "
                        "hex chars (with or without hyphens)");
    }
    lines.push_back("zelp-client warm pool: 0 pre-handshaked Lorvane connection(s) across " +
                    std::to_string(ids.size()) + " upstream(s)");
    return lines;
}

// The last two lines of a start-up: the inbound's address and the default action.
std::vector<std::string> inbound_lines(const std::string& default_action,
                                       const std::string& listen = "127.0.0.1:1080") {
    return {"zelp-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on " + listen,
            "zelp-client routing default action: " + default_action};
}

// Runs the client on `text` as c.toml: the build line, then exactly `after_build_line`, then `status`
// (0: it started and was serving).
void expect_run(const std::string& text, int status, const std::vector<std::string>& after_build_line) {
    // A fresh directory per call, so no c.toml or other file leaks from one case into the next.
    TempDir dir;
    dir.write("c.toml", text);
    ClientRun run = run_client({"--config", "c.toml"}, dir.path());
    // A status of 0 means the client must still be running, not that it exited with 0. Streaming
    // the config text names the failing case in the report.
    EXPECT_EQ(run.status, status == 0 ? serving() : exit_code(status)) << text;
    std::vector<std::string> expected{kBuildLine};
    // The build line always comes first, so after_build_line holds only the lines after it.
    expected.insert(expected.end(), after_build_line.begin(), after_build_line.end());
    EXPECT_EQ(run.lines, expected) << text;
}

// Opened in binary mode so the shipped file reaches the temp directory byte for byte.
std::string read_source_file(const std::string& relative) {
    std::ifstream in(source_dir() / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// No arguments and the temp directory as working directory: the client must find the relative
// default path deploy/zelp-client.toml there.
TEST(Startup, DefaultPathIsReadFromTheCurrentDirectory) {
    TempDir dir;
    dir.write("deploy/zelp-client.toml", read_source_file("deploy/zelp-client.toml"));
    ClientRun run = run_client({}, dir.path());
    EXPECT_EQ(run.status, serving());
    // The shipped file's upstream is the demo peer of scripts/run; here nothing listens there.
    std::vector<std::string> expected{
        kBuildLine,
        pinned("local"),
        summary("local"),
        "upstream `local`: all 1 pinned IP(s) failed \u2014 performing fresh DNS lookup",
        "upstream `local`: pool warmup skipped (will retry on demand): transport I/O: "
        "Connection refused (os error 111)",
        "zelp-client warm pool: 0 pre-handshaked Lorvane connection(s) across 1 upstream(s)"};
    // The inbound lines come last, after the warm-pool total. proxy(local) is the shipped file's
    // default action.
    for (auto& l : inbound_lines("proxy(local)")) expected.push_back(l);
    EXPECT_EQ(run.lines, expected);
}

// Without a config file the run stops after the build line with the read error and status 1.
TEST(Startup, MissingDefaultFile) {
    TempDir dir;
    ClientRun run = run_client({}, dir.path());
    EXPECT_EQ(run.status, exit_code(1));
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{kBuildLine,
                                        "Error: failed to read config \"deploy/zelp-client.toml\": No "
                                        "such file or directory (os error 2)"}));
}

// All cases share one directory, and each file names a different upstream, so the default_upstream
// in the summary shows which file was read.
TEST(Startup, ConfigOptionTable) {
    TempDir dir;
    dir.write("deploy/zelp-client.toml", upstream("from-default"));
    dir.write("a.toml", upstream("from-a"));
    dir.write("b.toml", upstream("from-b"));
    // A file literally named "--config". The case {"--config", "--config", "b.toml"} only passes
    // if the second token is taken as the path.
    dir.write("--config", upstream("from-option-name"));
    struct Case {
        std::vector<std::string> args;
        std::string default_upstream;
    };
    // By the expected upstreams: a bare --config and the --config=b.toml form both fall back to
    // the default file. Of two --config options the first wins. The verbose flag and the trailing
    // extra argument do not stop an absolute path being read.
    const Case cases[] = {
        {{"--config", "a.toml"}, "from-a"},
        {{"--config"}, "from-default"},
        {{"--config=b.toml"}, "from-default"},
        {{"--config", "a.toml", "--config", "b.toml"}, "from-a"},
        {{"--config", "--config", "b.toml"}, "from-option-name"},
        {{"--verbose", "--config", (dir.path() / "b.toml").string(), "extra"}, "from-b"},
    };
    // Every case must start and serve, so each expects the full start-up sequence for its one
    // upstream.
    for (const Case& c : cases) {
        ClientRun run = run_client(c.args, dir.path());
        EXPECT_EQ(run.status, serving()) << testing::PrintToString(c.args);
        std::vector<std::string> expected{kBuildLine, pinned(c.default_upstream),
                                          summary(c.default_upstream)};
        for (auto& l : warm_up_fails({c.default_upstream})) expected.push_back(l);
        for (auto& l : inbound_lines("proxy(" + c.default_upstream + ")")) expected.push_back(l);
        EXPECT_EQ(run.lines, expected) << testing::PrintToString(c.args);
    }
}

// Each rejected configuration: the build line, its warnings, exactly one "Error: " line, status 1.
TEST(Startup, ConfigurationErrorTable) {
    struct Case {
        std::string text;
        std::vector<std::string> after_build_line;
    };
    // The same deprecation text is printed for the legacy-field case that fails, and it appears
    // again in GoodConfigurationsPrintWarningsThenTheSummary.
    const std::string legacy_warning =
        "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit "
        "upstream "
        "`default`.  Migrate to the [[upstreams]] array.";
    // Warnings print before the error, and the error is always the last line. For
    // pool_max_streams_per_conn, 300 fits a u16 but fails the 1..=256 check, while 70000 exceeds
    // 65535 and fails at parse time with a position. "Drop" fails because variant names are
    // case-sensitive.
    const Case cases[] = {
        {"",
         {"Error: \"config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
          "`server`/`sni`/`uuid` fields\""}},
        {"server = \"h\"\n",
         {legacy_warning, "Error: \"legacy config: `sni` is required when server is set\""}},
        {"socks5_listen = \"127.0.0.1:1081\"\n" + upstream("a") + upstream("b"),
         {"warn: `socks5_listen` is deprecated; using 127.0.0.1:1081 as the unified port. Migrate to "
          "`mixed_listen` in "
          "the next config update.",
          "Error: \"config: more than one upstream configured but `default_upstream` is not set.  Pick one "
          "of: "
          "[\\\"a\\\", \\\"b\\\"]\""}},
        {upstream("r") + "mode = \"reality\"\n",
         {"Error: \"upstream `r`: mode = \\\"reality\\\" requires `masquerade_domain`\""}},
        {"[tun]\nenabled = true\n[dns]\n" + upstream("a"),
         {"Error: \"config: [tun].enabled = true requires dns.listen on port 53, got `127.0.0.1:5353`; "
          "Windows adapter "
          "DNS cannot specify a custom port\""}},
        {"pool_max_streams_per_conn = 300\n" + upstream("a"),
         {"Error: \"pool_max_streams_per_conn must be in 1..=256\""}},
        {"pool_max_streams_per_conn = 70000\n" + upstream("a"),
         {"Error: failed to parse config \"c.toml\": invalid value: integer `70000`, expected u16 at line 1, "
          "column 29"}},
        {"native_udp_oversized_policy = \"Drop\"\n",
         {"Error: failed to parse config \"c.toml\": unknown variant `Drop`, expected `log` or `drop` at "
          "line 1, column "
          "31"}},
        {"[dns]\nlisten_addr = \"127.0.0.1:53\"\n",
         {"Error: failed to parse config \"c.toml\": unknown field `listen_addr`, expected one of `listen`, "
          "`upstream_direct`, `upstream_proxy`, `fake_ip_capacity`, `fake_ip_ttl_secs`, `fake_direct`, "
          "`split_direct_real_dns` at line 2, column 1"}},
        {"[[upstreams]]\nid = \"a\"\nserver = \"s\"\nsni = \"n\"\n",
         {"Error: failed to parse config \"c.toml\": missing field `uuid` at line 1, column 1"}},
        {"[routing]\nstrict = true\n",
         {"Error: failed to parse config \"c.toml\": missing field `default_action` at line 1, column 1"}},
    };
    // Status 1 for every case: none of these reaches the summary line.
    for (const Case& c : cases) expect_run(c.text, 1, c.after_build_line);
}

// The first case is the minimum: one upstream gives only the pin line and the summary before
// warm-up.
TEST(Startup, GoodConfigurationsPrintWarningsThenTheSummary) {
    struct Case {
        std::string text;
        std::vector<std::string> after_build_line;
    };
    const Case cases[] = {
        {upstream("a"), {pinned("a"), summary("a")}},
        {"mixed_listen = \"127.0.0.1:1\"\nsocks5_listen = \"127.0.0.1:2\"\ngpu_offload_experimental = "
         "true\n" +
             upstream("a"),
         {"warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`",
          pinned("a"),
          "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses "
          "CPU "
          "crypto for latency/stability",
          [] {
              // The literal "gpu_offload_experimental=false" is 24 + 6 = 30 characters, which is
              // the span the replace swaps for the true form.
              std::string s = summary("a");
              return s.replace(s.find("gpu_offload_experimental=false"), 30, "gpu_offload_experimental=true");
          }()}},
        {"server = \"192.0.2.1\"\nsni = \"n\"\nuuid = \"u\"\n",
         {"warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit "
          "upstream "
          "`default`.  Migrate to the [[upstreams]] array.",
          "upstream `default` pinned to [192.0.2.1:443]", summary("default")}},
    };
    for (const Case& c : cases) {
        auto lines = c.after_build_line;
        // The legacy case has no `id = "a"` text and is lowered into the implicit upstream named
        // default, which is why it falls through to "default".
        std::string id = c.text.find("id = \"a\"") != std::string::npos ? "a" : "default";
        for (auto& l : warm_up_fails({id})) lines.push_back(l);
        // Only the case that sets mixed_listen listens elsewhere; its socks5_listen value is
        // ignored, as its warning says.
        std::string listen =
            c.text.find("mixed_listen") != std::string::npos ? "127.0.0.1:1" : "127.0.0.1:1080";
        for (auto& l : inbound_lines("proxy(" + id + ")", listen)) lines.push_back(l);
        // Status 0: each good config must still be serving after its last line.
        expect_run(c.text, 0, lines);
    }
}

// Geosite files and the GeoIP database load before the rules compile; any failure is
// the one Error line, in quoted form.
TEST(Startup, RoutingLoadAndCompileErrors) {
    // A direct default action, so the last expected line of a good start reads "routing default
    // action: direct".
    const std::string head = upstream("a") + "[routing]\ndefault_action = { kind = \"direct\" }\n";
    struct Case {
        std::string routing;  // after the [routing] header and default action
        std::string error;    // "" for a good start
    };
    // The cases that fail all fail after the summary. A rule tagged ads with no geosite file
    // declaring it fails as unknown. "Proxy" with a capital fails as an action kind. Under strict,
    // A.test is taken as the same suffix as a.test, so rule #1 is reported unreachable.
    const Case cases[] = {
        {"geosite_files = [\"lists/ads.txt\"]\n[[routing.rules]]\nmatch_geosite = [\"ads\"]\n"
         "action = { kind = \"block\" }\n",
         ""},
        {"geosite_files = [\"lists/missing.txt\"]\n",
         "Error: \"routing: failed to load geosite `lists/missing.txt`: read: No such file or directory (os "
         "error 2)\""},
        {"geosite_files = [\"lists/ads.txt\", \"lists/bad.txt\"]\n",
         "Error: \"routing: failed to load geosite `lists/bad.txt`: line 2: invalid regex: missing ): (x\""},
        {"geoip_db_path = \"lists/ads.txt\"\n",
         "Error: \"routing: failed to load geoip `lists/ads.txt`: The MaxMind DB file contains invalid "
         "metadata\""},
        {"[[routing.rules]]\nmatch_geosite = [\"ads\"]\naction = { kind = \"block\" }\n",
         "Error: \"routing: match_geosite references unknown tag `ads`\""},
        {"[[routing.rules]]\nmatch_cidr = [\"10.0.0.0/8\"]\naction = { kind = \"Proxy\", upstream = \"a\" "
         "}\n",
         "Error: \"routing: unknown action kind `Proxy`\""},
        {"strict = true\n[[routing.rules]]\nmatch_domain_suffix = [\"a.test\"]\naction = { kind = \"block\" "
         "}\n"
         "[[routing.rules]]\nmatch_domain_suffix = [\"A.test\"]\naction = { kind = \"direct\" }\n",
         "Error: \"routing: rule #1 is unreachable: domain_suffix `a.test` already claimed\""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("lists/ads.txt", "ads.example\nregex:^ad[0-9]+\n");
        dir.write("lists/bad.txt", "# the next line is wrong\nregex:(x\n");
        dir.write("c.toml", head + c.routing);
        ClientRun run = run_client({"--config", "c.toml"}, dir.path());
        // Unlike configuration errors, routing errors come after the pin and summary lines, so
        // those are expected first in both branches.
        std::vector<std::string> expected{kBuildLine, pinned("a"), summary("a")};
        // An empty error string marks the one case that loads and compiles, which then runs the
        // full warm-up and inbound sequence.
        if (!c.error.empty()) {
            expected.push_back(c.error);
        } else {
            for (auto& l : warm_up_fails({"a"})) expected.push_back(l);
            for (auto& l : inbound_lines("direct")) expected.push_back(l);
        }
        EXPECT_EQ(run.lines, expected) << c.routing;
        // Status is checked after the lines, so a mismatch shows the printed output first.
        EXPECT_EQ(run.status, c.error.empty() ? serving() : exit_code(1)) << c.routing;
    }
}

// Hostile files end in one clear error line, never a crash.
TEST(Startup, BadInputEndsInOneErrorLine) {
    TempDir dir;
    std::string garbage;
    // 4096 generated bytes; the expected error shows the read stage rejects them as not UTF-8
    // before parsing.
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
    // 200000 opening brackets, far past the parser's nesting limit. The file is never closed, yet
    // the depth error must come first.
    std::string nested_arrays = "a = " + std::string(200000, '[');
    std::string deep_key;
    // 500000 "k." pieces plus the final k make a header of 500001 parts, against a limit of 64.
    for (int i = 0; i < 500000; ++i) deep_key += "k.";
    struct Case {
        std::string name;
        std::string bytes;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"garbage.toml", garbage,
         "Error: failed to read config \"garbage.toml\": stream did not contain valid UTF-8"},
        {"text.toml", "\x01\x02 = = [[", "Error: failed to parse config \"text.toml\": "},
        {"nested.toml", nested_arrays,
         "Error: failed to parse config \"nested.toml\": Error while parsing value: "
         "exceeded maximum nested value depth"},
        {"deepkey.toml", "[" + deep_key + "k]\n",
         "Error: failed to parse config \"deepkey.toml\": dotted key has more than 64 parts"},
        {"big.toml", std::string(65u << 20, ' '),
         "Error: failed to read config \"big.toml\": file is larger than 64 MiB"},
    };
    for (const Case& c : cases) {
        dir.write(c.name, c.bytes);
        ClientRun run = run_client({"--config", c.name}, dir.path());
        EXPECT_EQ(run.status, exit_code(1)) << c.name;
        // Exactly two lines, the build line and one error. ASSERT ends the case before lines[1] is
        // read if fewer came.
        ASSERT_EQ(run.lines.size(), 2u) << c.name;
        EXPECT_EQ(run.lines[0], kBuildLine);
        // rfind with position 0 returns 0 only when the line starts with the prefix. The text.toml
        // case fixes only the prefix, since the parser's own message follows it.
        EXPECT_EQ(run.lines[1].rfind(c.error_prefix, 0), 0u) << run.lines[1];
    }
}

// Without a usable standard error the client behaves exactly the same, lines are just lost.
TEST(Startup, MissingOrBrokenStderrChangesNothing) {
    TempDir dir;
    dir.write("good.toml", upstream("a"));
    // Both kinds of unusable standard error run the same serve-then-fail pair.
    for (StderrMode mode : {StderrMode::Closed, StderrMode::BrokenPipe}) {
        auto good = start_client({"--config", "good.toml"}, dir.path(), mode);
        // It starts and serves: its inbound port answers.
        bool answered = false;
        // Polls the inbound port every 20 ms for up to 20 s, because the client prints nothing the
        // test could wait for.
        for (auto until = Clock::now() + 20s; !answered && Clock::now() < until;) {
            answered = connect_to_loopback(1080);
            if (!answered) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(answered);
        // A zero-second wait that reports no exit proves the client is still running after
        // answering.
        EXPECT_EQ(good->wait_exit(0s), std::nullopt);  // still running
        // Drops the serving client before the run with a missing file starts.
        good.reset();
        auto bad = start_client({"--config", "missing.toml"}, dir.path(), mode);
        // The missing config must still give exit status 1 even though its error line cannot be
        // written.
        EXPECT_EQ(bad->wait_exit(20s), exit_code(1));
    }
}

}  // namespace
}  // namespace zelp::e2e
