// The split-DNS answer path's building blocks: parse the question, build a one-record A answer.

#include <benchmark/benchmark.h>

#include "dns/dns_message.hpp"

namespace {

using namespace zelp;

base::Bytes query_for(const char* name) {
    return dns::encode_query(0x1234, name, dns::kTypeA).value();
}

void BM_ParseQuestionAndAnswer(benchmark::State& state) {
    base::Bytes query = query_for("www.example.com");
    base::IpAddr fake[] = {base::IpAddr::v4({198, 18, 0, 42})};
    for (auto _ : state) {
        auto q = dns::parse_question(query);
        base::Bytes response = dns::answer_response(query, *q, fake, 30);
        benchmark::DoNotOptimize(response.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseQuestionAndAnswer);

// A long name: most of the cost is the label walk.
void BM_ParseQuestionLongName(benchmark::State& state) {
    base::Bytes query = query_for("a-rather-long-label.with.several.parts.cdn.edge.example-provider.net");
    for (auto _ : state) {
        auto q = dns::parse_question(query);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseQuestionLongName);

}  // namespace
