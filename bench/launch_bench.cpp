// duvo_exec of /bin/true against posix_spawn + waitpid of the same command,
// with the same stream wiring and every other descriptor closed, in several
// caller states: small or with 2 GiB of touched heap, with 8 or 10,000 open
// descriptors, and at 10,000 descriptors with an output file. And a child
// stream, duvo_popen of /bin/echo hi read to the end and closed, against the
// C library's popen + pclose of the same command, small and with 2 GiB of
// touched heap. Prints the ratios (library / peer) for each state after the
// run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Tavix_PDC.h"
#include "pair_bench.h"

extern char **environ;

namespace {

using namespace pdc_bench;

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

char g_out_path[] = "/tmp/pdc-launch-bench-XXXXXX";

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

struct Pair {
    int (*ours)(const CallerState &);
    int (*peer)(const CallerState &);
    const char *ours_counter;
    const char *peer_counter;
};

constexpr Pair kLaunchPair{run_duvo_exec, run_posix_spawn, "duvo_exec_us", "posix_spawn_us"};
constexpr Pair kStreamPair{run_duvo_popen, run_libc_popen, "duvo_popen_us", "popen_us"};

void BM_pair(benchmark::State &st, const CallerState *s, const Pair *pair) {
    enter(*s);
    time_pair(
        st, [&] { return pair->ours(*s); }, [&] { return pair->peer(*s); }, pair->ours_counter,
        pair->peer_counter, "launch failed");
}

}  // namespace

int main(int argc, char **argv) {
    raise_fd_limit();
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
    RatioReporter reporter(
        {{"duvo_exec / posix_spawn", "launch/", names_of(kStates), "  %-24s %.2f\n"},
         {"duvo_popen / popen", "popen/", names_of(kStreamStates), "  %-24s %.2f\n"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    hold_fds(3);
    hold_heap(false);
    unlink(g_out_path);
    return 0;
}
