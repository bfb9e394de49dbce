// The line reader against the C library's getline on the same 32 MB of text,
// at 80 characters a line (served from the per-thread chunk), 4,094 (one
// full chunk), and 10,000 and 100,000 (assembled on the heap). Each
// iteration reads the whole text once with each, in alternating order, so
// that a change of the machine's load falls on both alike; the ratio is
// that of the two sides' medians. The text is read from a file (through the
// page cache, as the library reads its files) and from memory (fmemopen,
// where the reader's own work weighs most), and from the file again with a
// second thread alive: a process that has only ever had one thread reads
// without the stream's lock, getline takes it always. Prints the ratios at
// the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tavix_PDC.h"

namespace {

constexpr size_t kTextBytes = size_t{32} << 20;
constexpr long kLineLengths[] = {80, 4094, 10000, 100000};

std::string make_text(size_t line_len) {
    std::string line(line_len, 'x');
    for (size_t i = 0; i < line_len; i += 7) line[i] = static_cast<char>('a' + i % 26);
    line += '\n';
    std::string text;
    text.reserve(kTextBytes + line.size());
    while (text.size() < kTextBytes) text += line;
    return text;
}

struct Source {
    std::string text;
    char path[64] = "/tmp/pdc-text-bench-XXXXXX";
    bool made_file = false;
    bool have_file = false;

    explicit Source(size_t line_len) : text(make_text(line_len)) {
        const char *dir = std::getenv("TMPDIR");
        if (dir != nullptr && *dir != '\0')
            std::snprintf(path, sizeof path, "%s/pdc-text-bench-XXXXXX", dir);
        int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) return;
        made_file = true;
        have_file = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
    }
    ~Source() {
        if (made_file) unlink(path);
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    FILE *open(bool from_file) {
        return from_file ? std::fopen(path, "re") : fmemopen(text.data(), text.size(), "r");
    }
};

// One text (and file) for each line length, made once: the library's
// benchmark framework runs each benchmark several times.
Source &source_for(size_t line_len) {
    static std::map<size_t, std::unique_ptr<Source>> sources;
    std::unique_ptr<Source> &s = sources[line_len];
    if (!s) s = std::make_unique<Source>(line_len);
    return *s;
}

double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads every line once; the sum of the first characters keeps the reads.
size_t read_all_ours(FILE *fp) {
    size_t sum = 0;
    while (const char *line = get_one_line_of_string(fp)) sum += static_cast<unsigned char>(*line);
    return sum;
}

// getline keeps its buffer across the whole run: its best case.
char *g_getline_buf = nullptr;
size_t g_getline_cap = 0;

size_t read_all_getline(FILE *fp) {
    size_t sum = 0;
    while (getline(&g_getline_buf, &g_getline_cap, fp) >= 0)
        sum += static_cast<unsigned char>(*g_getline_buf);
    return sum;
}

// A second thread that waits for the whole run: from then on the process
// is no longer single-threaded, and every stream read takes its lock.
void start_second_thread() {
    static const bool started = [] {
        std::thread([] {
            for (;;) pause();
        }).detach();
        return true;
    }();
    (void)started;
}

void BM_lines(benchmark::State &st, bool from_file, bool threaded) {
    if (threaded) start_second_thread();
    const size_t len = static_cast<size_t>(st.range(0));
    Source &src = source_for(len);
    if (from_file && !src.have_file) {
        st.SkipWithError("cannot write the text file");
        return;
    }
    std::vector<double> ours, peer;
    bool ours_first = true;
    for (auto _ : st) {
        for (int k = 0; k < 2; ++k) {
            const bool is_ours = (k == 0) == ours_first;
            FILE *fp = src.open(from_file);
            if (fp == nullptr) {
                st.SkipWithError("cannot open the text");
                return;
            }
            const double t0 = now_ns();
            size_t sum = is_ours ? read_all_ours(fp) : read_all_getline(fp);
            const double t = now_ns() - t0;
            benchmark::DoNotOptimize(sum);
            std::fclose(fp);
            (is_ours ? ours : peer).push_back(t);
        }
        ours_first = !ours_first;
    }
    const double mo = median(ours), mp = median(peer);
    st.counters["ours_ms"] = mo / 1e6;
    st.counters["getline_ms"] = mp / 1e6;
    st.counters["ratio"] = mp > 0 ? mo / mp : 0;
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 2 *
                         static_cast<int64_t>(src.text.size()));
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            auto it = r.counters.find("ratio");
            if (it != r.counters.end() && !r.error_occurred)
                ratios_[r.run_name.function_name + "/" + r.run_name.args] = it->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nget_one_line_of_string / getline (ratio of the medians of alternating passes,"
            " median of 3 runs; goal <= 1.1; file_threaded: with a second thread alive, so"
            " that both take the stream's lock):\n");
        for (const char *kind : {"file", "memory", "file_threaded"})
            for (long len : kLineLengths) {
                auto it = ratios_.find(std::string("lines/") + kind + "/" + std::to_string(len));
                if (it != ratios_.end())
                    std::printf("  %-13s %6ld characters a line  %.3f\n", kind, len, it->second);
            }
    }

private:
    std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char **argv) {
    // The threaded rows last: a process never becomes single-threaded again.
    struct Kind {
        const char *name;
        bool from_file, threaded;
    };
    for (const Kind k : {Kind{"lines/file", true, false}, Kind{"lines/memory", false, false},
                         Kind{"lines/file_threaded", true, true}}) {
        auto *b = benchmark::RegisterBenchmark(k.name, BM_lines, k.from_file, k.threaded);
        for (long len : kLineLengths) b->Arg(len);
        b->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(
            benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::free(g_getline_buf);
    return 0;
}
