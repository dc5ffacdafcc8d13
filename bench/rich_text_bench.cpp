// Formatted bodies at the size of the largest event a server takes: a numbered list of 13 000
// items and a quote of as many lines, converted as each rebuild of the rows converts them.
#include "zidaru-zozado/src/media/rich_text.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int items = 13000;

void convert(benchmark::State& state, const std::string& html) {
    for (auto _ : state) {
        auto text = pomeli::engine::drop_script_style(html);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(html.size()));
}

void BM_HtmlList13000(benchmark::State& state) {
    std::string html = "<ol>";
    for (int i = 0; i < items; ++i)
        html += "<li>x";
    convert(state, html);
}
BENCHMARK(BM_HtmlList13000)->Unit(benchmark::kMillisecond);

void BM_HtmlQuote13000(benchmark::State& state) {
    std::string html = "<blockquote>";
    for (int i = 0; i < items; ++i)
        html += "<i>x</i> <br>";
    convert(state, html);
}
BENCHMARK(BM_HtmlQuote13000)->Unit(benchmark::kMillisecond);

} // namespace
