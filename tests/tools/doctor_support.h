// Running `pdcctl doctor` from a test and reading its JSON answer; shared by
// the simulated appliance's tests and those against the private domain.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace doctor_test {

using namespace std::chrono_literals;

// The doctor's stated bound (tools/doctor.h).
inline constexpr auto kDoctorLimit = 20s;

struct Result {
    int status = -1;
    std::string out;
    std::chrono::duration<double> took{};
};

// pdcctl ARGS, run through the command `prefix` when one is given (such as
// prlimit with its options).
inline Result pdcctl(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(PDCCTL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    Result r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start pdcctl";
        return r;
    }
    // A doctor that blocks (on a FIFO, say) is killed well past its own
    // bound, and the test fails instead of hanging.
    char buf[4096];
    bool killed = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = start + 3 * kDoctorLimit - std::chrono::steady_clock::now();
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (ms <= 0 || poll(&p, 1, ms) == 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (r.out.size() < (1u << 20)) r.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    EXPECT_FALSE(killed) << "pdcctl did not end within " << 3 * kDoctorLimit.count() << " s";
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.took = std::chrono::steady_clock::now() - start;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

struct ProbeResult {
    std::string state;  // "ok", "fail" or "not-checked"
    std::string code;
    bool ok = false;
    std::string detail, advice;
};

// The probes of `pdcctl --json doctor`, by name; fails the test when the
// output is not the one object of the expected shape.
inline std::map<std::string, ProbeResult> probes_of(const std::string &json) {
    std::map<std::string, ProbeResult> out;
    static const std::regex whole(
        R"(^\{"ok":(true|false),"failed":([0-9]+),"not_checked":([0-9]+),"seconds":[0-9.]+,"limit_seconds":20,"probes":\[(.*)\]\}\n$)");
    static const std::regex one(
        R"re(\{"name":"([^"\\]*)","state":"(ok|fail|not-checked)","code":"([a-z0-9-]+)","ok":(true|false),"detail":"((?:[^"\\]|\\.)*)","advice":"((?:[^"\\]|\\.)*)"\},?)re");
    std::smatch m;
    if (!std::regex_match(json, m, whole)) {
        ADD_FAILURE() << "not the doctor's JSON: " << json;
        return out;
    }
    const std::string list = m[4];
    size_t consumed = 0;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), one); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << "stray text in " << list;
        consumed = static_cast<size_t>(it->position() + it->length());
        ProbeResult p{(*it)[2], (*it)[3], (*it)[4] == "true", (*it)[5], (*it)[6]};
        EXPECT_EQ(p.ok, p.state == "ok") << (*it)[1];
        out[(*it)[1]] = p;
    }
    EXPECT_EQ(consumed, list.size()) << list;
    int failed = 0, not_checked = 0;
    for (auto &[n, p] : out) {
        failed += p.state == "fail";
        not_checked += p.state == "not-checked";
        // A failure always says what to do.
        if (p.state == "fail") {
            EXPECT_FALSE(p.advice.empty()) << n;
        }
    }
    EXPECT_EQ(m[1] == "true", failed == 0);
    EXPECT_EQ(std::stoi(m[2]), failed);
    EXPECT_EQ(std::stoi(m[3]), not_checked);
    return out;
}

inline std::set<std::string> in_state(const std::map<std::string, ProbeResult> &probes, const std::string &state) {
    std::set<std::string> s;
    for (auto &[name, p] : probes)
        if (p.state == state) s.insert(name);
    return s;
}
inline std::set<std::string> failing(const std::map<std::string, ProbeResult> &probes) {
    return in_state(probes, "fail");
}
inline std::set<std::string> not_checked(const std::map<std::string, ProbeResult> &probes) {
    return in_state(probes, "not-checked");
}

// The peak memory of the test program and of its largest child (a pdcctl
// or a tool it ran), printed at the end and held to a bound: a snapshot that
// grew with what lies in /tmp, or a read that grew with a planted file,
// shows here first.
class PeakMemory : public ::testing::Environment {
public:
    static constexpr long kBoundKiB = 256 * 1024;
    void TearDown() override {
        rusage self{}, children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        std::printf("peak memory: test program %ld KiB, largest child %ld KiB (bound %ld KiB)\n", self.ru_maxrss,
                    children.ru_maxrss, kBoundKiB);
        EXPECT_LT(self.ru_maxrss, kBoundKiB);
        EXPECT_LT(children.ru_maxrss, kBoundKiB);
    }
};
inline ::testing::Environment *const kPeakMemory = ::testing::AddGlobalTestEnvironment(new PeakMemory);

}  // namespace doctor_test
