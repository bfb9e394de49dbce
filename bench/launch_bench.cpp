// duvo_exec of /bin/true against posix_spawn + waitpid of the same command,
// with the same stream wiring and every other descriptor closed, in several
// caller states: small or with 2 GiB of touched heap, with 8 or 10,000 open
// descriptors, and at 10,000 descriptors with an output file. Prints the
// ratio duvo_exec / posix_spawn for each state after the run.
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

double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Each iteration runs both, in alternating order, so that a change of the
// machine's load during the run falls on both alike.
void BM_launch(benchmark::State &st, const CallerState *s) {
    enter(*s);
    double duvo = 0, spawn = 0;
    bool duvo_first = true;
    for (auto _ : st) {
        for (int k = 0; k < 2; ++k) {
            const bool is_duvo = (k == 0) == duvo_first;
            double t0 = now_ns();
            int rc = is_duvo ? run_duvo_exec(*s) : run_posix_spawn(*s);
            double t = now_ns() - t0;
            if (rc != 0) st.SkipWithError("launch failed");
            (is_duvo ? duvo : spawn) += t;
        }
        duvo_first = !duvo_first;
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["duvo_exec_us"] = duvo / n / 1e3;
    st.counters["posix_spawn_us"] = spawn / n / 1e3;
    st.counters["ratio"] = spawn > 0 ? duvo / spawn : 0;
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
        std::printf("\nduvo_exec / posix_spawn (median of the repetitions):\n");
        for (const CallerState &s : kStates) {
            auto it = ratios_.find(std::string("launch/") + s.name);
            if (it != ratios_.end()) std::printf("  %-24s %.2f\n", s.name, it->second);
        }
    }

private:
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
    for (const CallerState &s : kStates) {
        benchmark::RegisterBenchmark((std::string("launch/") + s.name).c_str(), BM_launch, &s)
            ->UseRealTime()
            ->MinTime(0.3)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    hold_fds(3);
    hold_heap(false);
    unlink(g_out_path);
    return 0;
}
