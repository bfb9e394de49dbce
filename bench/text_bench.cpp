// The line reader against the C library's getline, on the same streams:
// short lines (served from the per-thread chunk) and long lines (assembled
// on the heap chunk by chunk).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Tavix_PDC.h"

namespace {

std::string make_text(size_t line_len, size_t lines) {
    std::string line(line_len, 'x');
    std::string text;
    text.reserve((line_len + 1) * lines);
    for (size_t i = 0; i < lines; ++i) text += line + "\n";
    return text;
}

size_t lines_for(size_t line_len) { return line_len >= 4096 ? 64 : 4096; }

void BM_get_one_line_of_string(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::string text = make_text(len, lines_for(len));
    for (auto _ : state) {
        FILE *fp = fmemopen(text.data(), text.size(), "r");
        while (const char *line = get_one_line_of_string(fp)) benchmark::DoNotOptimize(line);
        std::fclose(fp);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_getline_peer(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::string text = make_text(len, lines_for(len));
    char *buf = nullptr;
    size_t cap = 0;
    for (auto _ : state) {
        FILE *fp = fmemopen(text.data(), text.size(), "r");
        while (getline(&buf, &cap, fp) >= 0) benchmark::DoNotOptimize(buf);
        std::fclose(fp);
    }
    std::free(buf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_get_one_line_of_string)->Arg(80)->Arg(4094)->Arg(10000)->Arg(100000);
BENCHMARK(BM_getline_peer)->Arg(80)->Arg(4094)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
