// What the benches that time a library call against a peer in several
// caller states share: the caller states (touched heap, open descriptors),
// the alternating timing of a pair, and a reporter that prints the median
// ratios (library / peer) after the run.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pdc_bench {

inline constexpr std::size_t kHeapBytes = std::size_t{2} << 30;

inline std::vector<int> g_extra_fds;
inline void *g_heap = nullptr;

// Brings the process to `total` open descriptors (0, 1 and 2 included).
inline void hold_fds(int total) {
    while (3 + static_cast<int>(g_extra_fds.size()) < total)
        g_extra_fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    while (3 + static_cast<int>(g_extra_fds.size()) > total) {
        close(g_extra_fds.back());
        g_extra_fds.pop_back();
    }
}

inline void hold_heap(bool big) {
    if (big && g_heap == nullptr) {
        g_heap = mmap(nullptr, kHeapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
        if (g_heap == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        std::memset(g_heap, 1, kHeapBytes);  // every page touched
    } else if (!big && g_heap != nullptr) {
        munmap(g_heap, kHeapBytes);
        g_heap = nullptr;
    }
}

// A caller state a pair is timed in.
struct CallerState {
    const char *name;
    bool big_heap;
    int fds;
    bool output_file = false;  // the launch bench's runs write an output file
};

inline void enter(const CallerState &s) {
    hold_heap(s.big_heap);
    hold_fds(s.fds);
}

template <std::size_t N>
std::vector<const char *> names_of(const CallerState (&states)[N]) {
    std::vector<const char *> names;
    for (const CallerState &s : states) names.push_back(s.name);
    return names;
}

// Room for the 10,000-descriptor states where the hard limit allows it.
inline void raise_fd_limit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 10100 && rl.rlim_max >= 10100) {
        rl.rlim_cur = 10100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

inline double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Each iteration runs both (each returns 0 when it worked), in alternating
// order, so that a change of the machine's load during the run falls on
// both alike. Sets the two counters and "ratio".
template <class Ours, class Peer>
void time_pair(benchmark::State &st, Ours ours_fn, Peer peer_fn, const char *ours_counter,
               const char *peer_counter, const char *failure) {
    double ours = 0, peer = 0;
    bool ours_first = true;
    for (auto _ : st) {
        for (int k = 0; k < 2; ++k) {
            const bool is_ours = (k == 0) == ours_first;
            const double t0 = now_ns();
            const int rc = is_ours ? ours_fn() : peer_fn();
            const double t = now_ns() - t0;
            if (rc != 0) st.SkipWithError(failure);
            (is_ours ? ours : peer) += t;
        }
        ours_first = !ours_first;
    }
    const double n = static_cast<double>(st.iterations());
    st.counters[ours_counter] = ours / n / 1e3;
    st.counters[peer_counter] = peer / n / 1e3;
    st.counters["ratio"] = peer > 0 ? ours / peer : 0;
}

// One block of the summary: the benchmarks named prefix + each name.
struct RatioSection {
    const char *title;
    std::string prefix;
    std::vector<const char *> names;
    const char *row;  // printf format of a row: name, ratio
};

// Keeps the console output and prints each section's median ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<RatioSection> sections) : sections_(std::move(sections)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                auto it = r.counters.find("ratio");
                if (it != r.counters.end()) ratios_[r.run_name.function_name] = it->second;
            }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const RatioSection &section : sections_) {
            bool titled = false;
            for (const char *name : section.names) {
                auto it = ratios_.find(section.prefix + name);
                if (it == ratios_.end()) continue;
                if (!titled) std::printf("\n%s (median of the repetitions):\n", section.title);
                titled = true;
                std::printf(section.row, name, it->second);
            }
        }
    }

private:
    std::vector<RatioSection> sections_;
    std::map<std::string, double> ratios_;
};

}  // namespace pdc_bench
