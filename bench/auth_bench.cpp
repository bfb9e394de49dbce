// A successful domain password check beside one bare ntlm_auth run of the
// same user, in one run, against the real Samba domain of the simulated
// appliance. It touches the appliance's fixed paths, so it runs only there:
//
//   sim/sandbox/pdc-sandbox --real-domain -- build/release/bench/pdc_bench_auth
//
// Anywhere else it says why and exits 0. The last line gives the ratio of
// the check's mean time to the bare run's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Tavix_PDC.h"
#include "paths.h"
#include "pdcsim.h"

extern char **environ;

namespace {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "Alice#2026pw";
constexpr char kCheckName[] = "BM_PasswordCheck";
constexpr char kBareName[] = "BM_BareNtlmAuth";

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

void BM_PasswordCheck(benchmark::State &state) {
    for (auto _ : state) {
        if (PDC_Check_User_Password(kUser, kPassword, 0) != 0) {
            state.SkipWithError("the check failed");
            break;
        }
    }
}
BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareNtlmAuth(benchmark::State &state) {
    for (auto _ : state) {
        if (bare_ntlm_auth() != 0) {
            state.SkipWithError("ntlm_auth failed");
            break;
        }
    }
}
BENCHMARK(BM_BareNtlmAuth)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Keeps each benchmark's mean real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
                means_[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double mean(const char *name) const {
        auto it = means_.find(name);
        return it == means_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> means_;
};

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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double check = reporter.mean(kCheckName);
    const double bare = reporter.mean(kBareName);
    if (check > 0 && bare > 0) {
        std::printf("ratio check/bare ntlm_auth = %.3f (goal <= 1.2)\n", check / bare);
    }
    return 0;
}
