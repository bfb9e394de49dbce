// A successful domain password check beside one bare ntlm_auth run of the
// same user, in one run, against the real Samba domain of the simulated
// appliance. It touches the appliance's fixed paths, so it runs only there:
//
//   sim/domain/pdc-domain start build/rd build/rd-cache
//   PDC_REAL_DOMAIN=$PWD/build/rd \
//     sim/sandbox/pdc-sandbox --real-domain -- build/release/bench/pdc_bench_auth
//   sim/domain/pdc-domain stop build/rd
//
// Anywhere else it says why and exits 0. The last line gives the ratio of
// the check's median time to the bare run's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "paths.h"
#include "pdcsim.h"

extern char **environ;

namespace {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "Alice#2026pw";

// ntlm_auth as a caller would run it by hand: password on standard input,
// output discarded. Returns its exit status, or -1.
int bare_ntlm_auth() {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    std::string feed = std::string(kPassword) + "\n";
    if (write(in[1], feed.data(), feed.size()) != static_cast<ssize_t>(feed.size())) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    close(in[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "ntlm_auth";
    std::string user_arg = std::string("--username=") + kUser;
    char *argv[] = {arg0, user_arg.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, pdc::paths::kNtlmAuth, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_of(int (*run)(), int *result) {
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    *result = run();
    clock_gettime(CLOCK_MONOTONIC, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

int library_check() { return PDC_Check_User_Password(kUser, kPassword, 0); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double g_ratio = 0;

// Each iteration runs one check and one bare ntlm_auth, in turns of order, so
// that the machine's changing load weighs on both sides alike; the ratio is
// that of the two sides' medians.
void BM_CheckBesideBareNtlmAuth(benchmark::State &state) {
    std::vector<double> check, bare;
    bool check_first = true;
    for (auto _ : state) {
        int check_rc = 0, bare_rc = 0;
        double c = 0, b = 0;
        if (check_first) {
            c = seconds_of(library_check, &check_rc);
            b = seconds_of(bare_ntlm_auth, &bare_rc);
        } else {
            b = seconds_of(bare_ntlm_auth, &bare_rc);
            c = seconds_of(library_check, &check_rc);
        }
        check_first = !check_first;
        if (check_rc != 0 || bare_rc != 0) {
            state.SkipWithError(check_rc != 0 ? "the check failed" : "ntlm_auth failed");
            break;
        }
        check.push_back(c);
        bare.push_back(b);
        state.SetIterationTime(c + b);
    }
    const double mc = median(check), mb = median(bare);
    state.counters["check_ms"] = mc * 1e3;
    state.counters["bare_ms"] = mb * 1e3;
    state.counters["ratio"] = mb > 0 ? mc / mb : 0;
    g_ratio = mb > 0 ? mc / mb : 0;
}
BENCHMARK(BM_CheckBesideBareNtlmAuth)
    ->UseManualTime()
    ->MinTime(8.0)
    ->Unit(benchmark::kMillisecond);

// Why the benchmark cannot run here, or nullptr.
const char *why_not_here() {
    if (pdcsim_in_sandbox() == 0) {
        return "not inside the simulated appliance (run it under pdc-sandbox --real-domain)";
    }
    if (const char *reason = std::getenv("PDC_REAL_DOMAIN_SKIP")) return reason;
    if (std::getenv("PDC_REAL_DOMAIN") == nullptr) return "the sandbox has no real domain";
    if (bare_ntlm_auth() != 0) return "ntlm_auth does not accept alice";
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *reason = why_not_here()) {
        std::printf("auth benchmark skipped: %s\n", reason);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ratio > 0) std::printf("ratio check/bare ntlm_auth = %.3f (goal <= 1.2)\n", g_ratio);
    return 0;
}
