// One internal tool run of the library (run_captured of /bin/echo hi: its
// keeper, the deadline, the captured output) against a bare posix_spawn +
// pipe + waitpid of the same command reading the same output, in three
// caller states: small, with 2 GiB of touched heap, and with 10,000 open
// descriptors. Prints the ratios (library / peer) after the run. Under
// valgrind (a forked keeper) the runs work but the figures mean nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "launch/captured_run.h"

extern char **environ;

namespace {

constexpr std::size_t kHeapBytes = std::size_t{2} << 30;

struct CallerState {
    const char *name;
    bool big_heap;
    int fds;
};

constexpr CallerState kStates[] = {
    {"small", false, 8},
    {"2GiB", true, 8},
    {"10000fds", false, 10000},
};

std::vector<int> g_extra_fds;
void *g_heap = nullptr;

void enter(const CallerState &s) {
    if (s.big_heap && g_heap == nullptr) {
        g_heap = mmap(nullptr, kHeapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
        if (g_heap == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        std::memset(g_heap, 1, kHeapBytes);  // every page touched
    } else if (!s.big_heap && g_heap != nullptr) {
        munmap(g_heap, kHeapBytes);
        g_heap = nullptr;
    }
    while (3 + static_cast<int>(g_extra_fds.size()) < s.fds)
        g_extra_fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    while (3 + static_cast<int>(g_extra_fds.size()) > s.fds) {
        close(g_extra_fds.back());
        g_extra_fds.pop_back();
    }
}

const char *const kArgv[] = {"/bin/echo", "hi", nullptr};

int run_library() {
    pdc::RunRequest request;
    request.argv = kArgv;
    request.limits = pdc::kPasswordToolLimits;
    const pdc::CapturedRun run = pdc::run_captured(request);
    return run.exited_with(0) && run.out.size == 3 && std::memcmp(run.out.c_str(), "hi\n", 3) == 0
               ? 0
               : -1;
}

int run_posix_spawn() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, kArgv[0], &fa, nullptr, const_cast<char *const *>(kArgv),
                               environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[64];
    std::size_t total = 0;
    ssize_t n;
    while ((n = read(fds[0], buf + total, sizeof buf - total)) > 0 ||
           (n < 0 && errno == EINTR))
        if (n > 0) total += static_cast<std::size_t>(n);
    close(fds[0]);
    if (rc != 0) return -1;
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status == 0 && total == 3 && std::memcmp(buf, "hi\n", 3) == 0 ? 0 : -1;
}

double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Each iteration runs both, in alternating order, so that a change of the
// machine's load during the run falls on both alike.
void BM_pair(benchmark::State &st, const CallerState *s) {
    enter(*s);
    double ours = 0, peer = 0;
    bool ours_first = true;
    for (auto _ : st) {
        for (int k = 0; k < 2; ++k) {
            const bool is_ours = (k == 0) == ours_first;
            const double t0 = now_ns();
            const int rc = is_ours ? run_library() : run_posix_spawn();
            const double t = now_ns() - t0;
            if (rc != 0) st.SkipWithError("run failed");
            (is_ours ? ours : peer) += t;
        }
        ours_first = !ours_first;
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["tool_run_us"] = ours / n / 1e3;
    st.counters["posix_spawn_us"] = peer / n / 1e3;
    st.counters["ratio"] = peer > 0 ? ours / peer : 0;
}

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
        std::printf("\ntool run / posix_spawn + pipe + waitpid (median of the repetitions):\n");
        for (const CallerState &s : kStates) {
            auto it = ratios_.find(std::string("tool_run/") + s.name);
            if (it != ratios_.end()) std::printf("  %-10s %.3f\n", s.name, it->second);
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
    for (const CallerState &s : kStates)
        benchmark::RegisterBenchmark((std::string("tool_run/") + s.name).c_str(), BM_pair, &s)
            ->UseRealTime()
            ->MinTime(0.5)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
