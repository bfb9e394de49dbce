// Many threads launching commands and reading child streams at once, in a
// caller that holds thousands of descriptors: every result is right, and no
// descriptor or child is left behind (memory: the ASan build's leak check).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "launch/leak_check.h"

namespace {

constexpr int kThreads = 64;
constexpr int kHeldDescriptors = 4000;
constexpr int kClosedStatus = 256;  // the intermediate child's exit code 1

// Rounds per thread, scaled by the cores so that the run takes about 30 s:
// 250 on 2 cores (16,000 launches and streams in all), 1,000 from 8 cores
// on. A stream costs two processes, a launch one. PDC_STRESS_ROUNDS sets it
// (the long run of scripts/reliability-report.sh); sanitizer builds do a
// fifth.
int rounds_per_thread() {
    if (const char *env = std::getenv("PDC_STRESS_ROUNDS")) return std::max(1, std::atoi(env));
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    const unsigned cores = std::max(2u, usable);
    const int rounds = static_cast<int>(std::min(1000u, 125u * cores));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return rounds / 5;  // a sanitizer's fork costs about five times as much
#else
    return rounds;
#endif
}

// Each launch waits for processes to be scheduled, so a loaded machine
// stretches the run many times over (measured: 80 s alone, 360 s beside a
// suite at -j30): past this budget the threads stop after their current
// round, far within the test's timeout. Not with PDC_STRESS_ROUNDS.
constexpr auto kBudget = std::chrono::seconds(150);

struct Tally {
    std::atomic<long> launches{0}, streams{0}, wrong{0}, rounds{0};
    std::atomic<int> first_wrong_thread{-1};
    void fail(int t, const char *what, const std::string &got) {
        if (wrong++ == 0) {
            first_wrong_thread = t;
            std::fprintf(stderr, "thread %d: %s: \"%s\"\n", t, what, got.c_str());
        }
    }
};

std::string read_stream(FILE *f) {
    std::string text;
    while (const char *line = get_one_line_of_string(f)) {
        text += line;
        text += '\n';
    }
    return text;
}

void run_thread(int t, int rounds, std::chrono::steady_clock::time_point stop, Tally *tally) {
    const char *child = PDC_STRESS_CHILD;
    for (int r = 0; r < rounds; ++r, ++tally->rounds) {
        // Past the budget, stop at a round that has run every kind.
        if (r % 4 == 0 && r > 0 && std::chrono::steady_clock::now() > stop) break;
        const std::string word = std::to_string(t) + "." + std::to_string(r);
        switch (r % 4) {
        case 0: {  // a foreground run with its output on a pipe of ours
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) {
                tally->fail(t, "pipe", "");
                break;
            }
            const std::string code = std::to_string(r % 200);
            char *argv[] = {const_cast<char *>(child), const_cast<char *>("exit"),
                            const_cast<char *>(code.c_str()), nullptr};
            const int rc = duvo_execvp(-1, p[1], -1, nullptr, argv);
            close(p[1]);
            close(p[0]);
            if (rc != r % 200) tally->fail(t, "exit code", std::to_string(rc));
            ++tally->launches;
            break;
        }
        case 1: {  // a read stream
            FILE *f = duvo_popen("r", child, "echo", word.c_str(), nullptr);
            if (f == nullptr) {
                tally->fail(t, "popen r", "");
                break;
            }
            const std::string got = read_stream(f);
            if (got != word + "\n") tally->fail(t, "read", got);
            if (const int rc = duvo_pclose(f); rc != kClosedStatus)
                tally->fail(t, "pclose", std::to_string(rc));
            ++tally->streams;
            break;
        }
        case 2: {  // a two-way stream: a line written comes back
            FILE *f = duvo_popen("r+", child, "copy", nullptr);
            if (f == nullptr) {
                tally->fail(t, "popen r+", "");
                break;
            }
            std::fprintf(f, "%s\n", word.c_str());
            std::fflush(f);
            const char *line = get_one_line_of_string(f);
            const std::string got = line != nullptr ? line : "<end>";
            if (got != word) tally->fail(t, "copy", got);
            if (const int rc = duvo_pclose(f); rc != kClosedStatus)
                tally->fail(t, "pclose", std::to_string(rc));
            ++tally->streams;
            break;
        }
        default: {  // the command holds none of the caller's descriptors
            FILE *f = duvo_popen_pipe(child, "fds", nullptr);
            if (f == nullptr) {
                tally->fail(t, "popen_pipe", "");
                break;
            }
            const std::string got = read_stream(f);
            if (got != "0 1 2\n") tally->fail(t, "fds", got);
            if (const int rc = duvo_pclose_pipe(f); rc != kClosedStatus)
                tally->fail(t, "pclose_pipe", std::to_string(rc));
            ++tally->streams;
            break;
        }
        }
    }
}

TEST(Stress, SixtyFourThreadsLaunchAndReadWhileHoldingThousandsOfDescriptors) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = kHeldDescriptors + 1024;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min<rlim_t>(want, lim.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ASSERT_GE(lim.rlim_cur, want) << "the open-file limit is too low for this test";

    // Half of them inheritable: the children must still hold none.
    std::vector<int> held;
    for (int i = 0; i < kHeldDescriptors; ++i) {
        const int fd = open("/dev/null", O_RDONLY | (i % 2 ? O_CLOEXEC : 0));
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    const auto before = pdc::testing::open_fds();

    const int rounds = rounds_per_thread();
    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    const auto stop = std::getenv("PDC_STRESS_ROUNDS") != nullptr
                          ? std::chrono::steady_clock::time_point::max()
                          : start + kBudget;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run_thread, t, rounds, stop, &tally);
    for (auto &th : threads) th.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(tally.wrong.load(), 0) << "first in thread " << tally.first_wrong_thread.load();
    EXPECT_EQ(tally.launches + tally.streams, tally.rounds.load());
    EXPECT_GE(tally.rounds.load(), static_cast<long>(kThreads) * std::min(rounds, 4));
    EXPECT_EQ(pdc::testing::open_fds(), before);
    errno = 0;
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::printf("stress: threads=%d rounds=%d done=%ld launches=%ld streams=%ld wrong=%ld "
                "seconds=%.1f\n",
                kThreads, rounds, tally.rounds.load(), tally.launches.load(), tally.streams.load(),
                tally.wrong.load(), seconds);
    for (int fd : held) close(fd);
}

}  // namespace
