// Start-up cost of the configuration: reading and validating the shipped file, and a large rule set.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "config/config_reader.hpp"
#include "config/validation.hpp"

namespace {

std::string deploy_config() {
    std::ifstream in(std::string(ZELP_SOURCE_DIR) + "/deploy/zelp-client.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void read_and_validate(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto parsed = zelp::config::parse_client_config(text);
        auto v = zelp::config::validate_config(std::move(*parsed), [](std::string_view) {});
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DeployConfig(benchmark::State& state) {
    read_and_validate(state, deploy_config());
}
BENCHMARK(BM_DeployConfig);

// A routing section with state.range(0) names in one rule, as large rule sets arrive in practice.
void BM_LargeRuleList(benchmark::State& state) {
    std::string text = deploy_config() +
                       "[routing]\ndefault_action = { kind = \"direct\" }\n[[routing.rules]]\n"
                       "action = { kind = \"block\" }\nmatch_domain_suffix = [\n";
    for (int i = 0; i < state.range(0); ++i) text += "  \"host" + std::to_string(i) + ".example.org\",\n";
    text += "]\n";
    read_and_validate(state, text);
}
BENCHMARK(BM_LargeRuleList)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
