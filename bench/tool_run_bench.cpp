// One internal tool run of the library (run_captured of /bin/echo hi: its
// keeper, the deadline, the captured output) against a bare posix_spawn +
// pipe + waitpid of the same command reading the same output, in three
// caller states: small, with 2 GiB of touched heap, and with 10,000 open
// descriptors. Prints the ratios (library / peer) after the run. Under
// valgrind (a forked keeper) the runs work but the figures mean nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "launch/captured_run.h"
#include "pair_bench.h"

extern char **environ;

namespace {

using namespace pdc_bench;

constexpr CallerState kStates[] = {
    {"small", false, 8},
    {"2GiB", true, 8},
    {"10000fds", false, 10000},
};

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

void BM_pair(benchmark::State &st, const CallerState *s) {
    enter(*s);
    time_pair(st, run_library, run_posix_spawn, "tool_run_us", "posix_spawn_us", "run failed");
}

}  // namespace

int main(int argc, char **argv) {
    raise_fd_limit();
    for (const CallerState &s : kStates)
        benchmark::RegisterBenchmark((std::string("tool_run/") + s.name).c_str(), BM_pair, &s)
            ->UseRealTime()
            ->MinTime(0.5)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter({{"tool run / posix_spawn + pipe + waitpid",
                             "tool_run/",
                             names_of(kStates),
                             "  %-10s %.3f\n"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
