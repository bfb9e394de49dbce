// duvo_exec of /bin/true against posix_spawn + waitpid of the same command,
// with the same stream wiring and every other descriptor closed, in several
// caller states: small or with 2 GiB of touched heap, with 8 or 10,000 open
// descriptors, and at 10,000 descriptors with an output file. And a child
// stream, duvo_popen of /bin/echo hi read to the end and closed, against the
// C library's popen + pclose of the same command, small and with 2 GiB of
// touched heap. Prints the ratios (library / peer) for each state after the
// run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Tavix_PDC.h"

extern char **environ;

namespace {

constexpr std::size_t kHeapBytes = std::size_t{2} << 30;

struct CallerState {
    const char *name;
    bool big_heap;
    int fds;
    bool output_file;
};

constexpr CallerState kStreamStates[] = {
    {"small", false, 8, false},
    {"2GiB", true, 8, false},
};

constexpr CallerState kStates[] = {
    {"small/8fds", false, 8, false},
    {"small/10000fds", false, 10000, false},
    {"small/10000fds+outfile", false, 10000, true},
    {"2GiB/8fds", true, 8, false},
    {"2GiB/10000fds", true, 10000, false},
};

std::vector<int> g_extra_fds;
void *g_heap = nullptr;
char g_out_path[] = "/tmp/pdc-launch-bench-XXXXXX";

// Brings the process to `total` open descriptors (0, 1 and 2 included).
void hold_fds(int total) {
    while (3 + static_cast<int>(g_extra_fds.size()) < total)
        g_extra_fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    while (3 + static_cast<int>(g_extra_fds.size()) > total) {
        close(g_extra_fds.back());
        g_extra_fds.pop_back();
    }
}

void hold_heap(bool big) {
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

void enter(const CallerState &s) {
    hold_heap(s.big_heap);
    hold_fds(s.fds);
}

int run_duvo_exec(const CallerState &s) {
    return duvo_exec(s.output_file ? g_out_path : nullptr, nullptr, nullptr, "/bin/true", nullptr);
}

// Wired as duvo_exec wires it: the output file is opened by the parent, the
// other streams go to /dev/null, every other descriptor is closed.
int run_posix_spawn(const CallerState &s) {
    char arg0[] = "/bin/true";
    char *argv[] = {arg0, nullptr};
    int out = -1;
    if (s.output_file) out = open(g_out_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0774);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    if (out >= 0) close(out);
    return status;
}

// Reads the stream to its end; false when it did not give "hi\n".
bool read_hi(FILE *f) {
    char buf[64];
    std::size_t total = 0, n;
    while ((n = std::fread(buf + total, 1, sizeof buf - total, f)) > 0) total += n;
    return total == 3 && std::memcmp(buf, "hi\n", 3) == 0;
}

int run_duvo_popen(const CallerState &) {
    FILE *f = duvo_popen("r", "/bin/echo", "hi", nullptr);
    if (f == nullptr) return -1;
    const bool ok = read_hi(f);
    return duvo_pclose(f) == 256 && ok ? 0 : -1;
}

int run_libc_popen(const CallerState &) {
    FILE *f = popen("/bin/echo hi", "r");
    if (f == nullptr) return -1;
    const bool ok = read_hi(f);
    return pclose(f) == 0 && ok ? 0 : -1;
}

double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Pair {
    int (*ours)(const CallerState &);
    int (*peer)(const CallerState &);
    const char *ours_counter;
    const char *peer_counter;
};

constexpr Pair kLaunchPair{run_duvo_exec, run_posix_spawn, "duvo_exec_us", "posix_spawn_us"};
constexpr Pair kStreamPair{run_duvo_popen, run_libc_popen, "duvo_popen_us", "popen_us"};

// Each iteration runs both, in alternating order, so that a change of the
// machine's load during the run falls on both alike.
void BM_pair(benchmark::State &st, const CallerState *s, const Pair *pair) {
    enter(*s);
    double ours = 0, peer = 0;
    bool ours_first = true;
    for (auto _ : st) {
        for (int k = 0; k < 2; ++k) {
            const bool is_ours = (k == 0) == ours_first;
            double t0 = now_ns();
            int rc = is_ours ? pair->ours(*s) : pair->peer(*s);
            double t = now_ns() - t0;
            if (rc != 0) st.SkipWithError("launch failed");
            (is_ours ? ours : peer) += t;
        }
        ours_first = !ours_first;
    }
    const double n = static_cast<double>(st.iterations());
    st.counters[pair->ours_counter] = ours / n / 1e3;
    st.counters[pair->peer_counter] = peer / n / 1e3;
    st.counters["ratio"] = peer > 0 ? ours / peer : 0;
}

// Keeps the console output and remembers each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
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
        print("duvo_exec / posix_spawn", "launch/", kStates);
        print("duvo_popen / popen", "popen/", kStreamStates);
    }

private:
    template <std::size_t N>
    void print(const char *title, const char *prefix, const CallerState (&states)[N]) const {
        bool titled = false;
        for (const CallerState &s : states) {
            auto it = ratios_.find(prefix + std::string(s.name));
            if (it == ratios_.end()) continue;
            if (!titled) std::printf("\n%s (median of the repetitions):\n", title);
            titled = true;
            std::printf("  %-24s %.2f\n", s.name, it->second);
        }
    }

    std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char **argv) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 10100 && rl.rlim_max >= 10100) {
        rl.rlim_cur = 10100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    int tmp = mkostemp(g_out_path, O_CLOEXEC);
    if (tmp >= 0) close(tmp);
    auto add = [](const std::string &name, const CallerState *s, const Pair *pair) {
        benchmark::RegisterBenchmark(name.c_str(), BM_pair, s, pair)
            ->UseRealTime()
            ->MinTime(0.3)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    };
    for (const CallerState &s : kStates) add(std::string("launch/") + s.name, &s, &kLaunchPair);
    for (const CallerState &s : kStreamStates) add(std::string("popen/") + s.name, &s, &kStreamPair);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    hold_fds(3);
    hold_heap(false);
    unlink(g_out_path);
    return 0;
}
