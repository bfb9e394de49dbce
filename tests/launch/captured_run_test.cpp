// The bounded, captured run: what it captures and feeds, and that a tool
// which hangs, floods, dies or leaves a grandchild behind gives no answer
// (or its true answer) within its limit, leaving no child or descriptor.
// Every case runs with the pidfd wait and with the polling fallback.
#include "launch/captured_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "launch/leak_check.h"

namespace pdc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LeakCheckedTest;

constexpr RunLimits kQuick{30s, 1 * kMiB};
// Generous against a loaded machine, yet far below what a hung tool costs.
constexpr auto kMargin = 5s;

struct Sh {
    explicit Sh(std::string script) : text(std::move(script)) {}
    const char *const *argv() {
        ptrs = {"/bin/sh", "-c", text.c_str(), nullptr};
        return ptrs.data();
    }
    std::string text;
    std::vector<const char *> ptrs;
};

class CapturedRunTest : public LeakCheckedTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        captured_run_use_pidfd(GetParam());
    }
    void TearDown() override {
        captured_run_use_pidfd(true);
        LeakCheckedTest::TearDown();
    }

    CapturedRun sh(const std::string &script, RunLimits limits = kQuick,
                   ErrorStream error = ErrorStream::kDiscard, const std::string *input = nullptr) {
        Sh cmd(script);
        RunRequest req;
        req.argv = cmd.argv();
        req.error = error;
        req.limits = limits;
        if (input != nullptr) {
            req.input = input->data();
            req.input_size = input->size();
        }
        return run_captured(req);
    }
};

std::string text_of(const CapturedText &t) { return std::string(t.c_str(), t.size); }

TEST_P(CapturedRunTest, CapturesOutputAndExitCode) {
    CapturedRun r = sh("printf 'one\\ntwo'; exit 3");
    EXPECT_TRUE(r.exited_with(3));
    EXPECT_EQ(text_of(r.out), "one\ntwo");
    EXPECT_STREQ(r.out.c_str(), "one\ntwo");

    CapturedRun quiet = sh("true");
    EXPECT_TRUE(quiet.exited_with(0));
    EXPECT_EQ(quiet.out.size, 0u);
    EXPECT_STREQ(quiet.out.c_str(), "");
}

TEST_P(CapturedRunTest, ErrorStreamIsDiscardedMergedOrCapturedApart) {
    const std::string script = "echo out; echo err >&2; echo out2";
    CapturedRun discarded = sh(script, kQuick, ErrorStream::kDiscard);
    EXPECT_EQ(text_of(discarded.out), "out\nout2\n");
    EXPECT_EQ(discarded.err.size, 0u);

    CapturedRun merged = sh(script, kQuick, ErrorStream::kMerge);
    EXPECT_EQ(text_of(merged.out), "out\nerr\nout2\n");

    CapturedRun apart = sh(script, kQuick, ErrorStream::kCapture);
    EXPECT_EQ(text_of(apart.out), "out\nout2\n");
    EXPECT_EQ(text_of(apart.err), "err\n");
}

TEST_P(CapturedRunTest, FeedsInputThenEndOfInput) {
    const std::string input = "secret line\nsecond\n";
    CapturedRun r = sh("cat; echo end", kQuick, ErrorStream::kDiscard, &input);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(text_of(r.out), input + "end\n");

    // Without input the command reads an empty /dev/null and never waits.
    CapturedRun none = sh("cat; echo end");
    EXPECT_EQ(text_of(none.out), "end\n");

    const std::string empty;
    CapturedRun empty_input = sh("cat; echo end", kQuick, ErrorStream::kDiscard, &empty);
    EXPECT_EQ(text_of(empty_input.out), "end\n");
}

TEST_P(CapturedRunTest, MarkersAndOddArgumentsArePlainWords) {
    const char *const argv[] = {"/bin/echo", "|", "&", "a b", nullptr};
    RunRequest req;
    req.argv = argv;
    req.limits = kQuick;
    CapturedRun r = run_captured(req);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(text_of(r.out), "| & a b\n");
}

TEST_P(CapturedRunTest, KeepsBinaryOutputWhole) {
    CapturedRun r = sh("printf 'a\\000b\\377'");
    ASSERT_TRUE(r.exited_with(0));
    EXPECT_EQ(text_of(r.out), std::string("a\0b\377", 4));
}

TEST_P(CapturedRunTest, LargeOutputWithinTheCapIsReadToItsEnd) {
    // Several pipe-fulls: the reader must keep up while the command runs.
    CapturedRun r = sh("head -c 3000000 /dev/zero | tr '\\0' x", RunLimits{30s, 3000000});
    ASSERT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out.size, 3000000u);
    EXPECT_EQ(std::string(r.out.c_str(), 3), "xxx");
}

// A fixture whose cases each run with the keeper's pidfd wait and with its
// polling fallback.
template <typename Case>
class BothWaits : public LeakCheckedTest,
                  public ::testing::WithParamInterface<std::tuple<Case, bool>> {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        captured_run_use_pidfd(std::get<1>(this->GetParam()));
    }
    void TearDown() override {
        captured_run_use_pidfd(true);
        LeakCheckedTest::TearDown();
    }
    const Case &the_case() const { return std::get<0>(this->GetParam()); }
};

// Each case of a table, with each wait.
template <typename Case, std::size_t N>
auto with_both_waits(const Case (&cases)[N]) {
    return ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool());
}

struct BothWaitsName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &p) const {
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) ? "_pidfd" : "_polling");
    }
};

struct NoAnswerCase {
    const char *name;
    const char *script;
    RunLimits limits;
    RunOutcome outcome = RunOutcome::kNoAnswer;
};

class CapturedRunNoAnswer : public BothWaits<NoAnswerCase> {};

TEST_P(CapturedRunNoAnswer, GivesNoAnswerWithinTheLimit) {
    const NoAnswerCase &c = the_case();
    Sh cmd(c.script);
    RunRequest req;
    req.argv = cmd.argv();
    req.error = ErrorStream::kMerge;
    req.limits = c.limits;
    const auto start = Clock::now();
    CapturedRun r = run_captured(req);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_LT(took, c.limits.deadline + kMargin);
    // The fixture's teardown checks that the child was reaped and nothing leaked.
}

const NoAnswerCase kNoAnswerCases[] = {
    {"NeverEnds", "exec sleep 1000", {400ms, kMiB}, RunOutcome::kTimedOut},
    {"NeverEndsIgnoringTerm", "trap '' TERM; while :; do sleep 1; done", {400ms, kMiB}, RunOutcome::kTimedOut},
    {"EndsJustAfterTheLimit", "sleep 1; echo late", {700ms, kMiB}, RunOutcome::kTimedOut},
    {"ClosesItsOutputButGoesOn", "exec >/dev/null 2>&1; exec sleep 1000", {400ms, kMiB}, RunOutcome::kTimedOut},
    {"PrintsPastTheCap", "head -c 70000 /dev/zero", {30s, 65536}},
    {"FloodsForever", "exec cat /dev/zero", {30s, kMiB}},
    {"PrintsPastTheCapOnErrorToo", "head -c 40000 /dev/zero; head -c 40000 /dev/zero >&2",
     {30s, 65536}},
    {"KilledBySignal", "echo partial; kill -KILL $$", {30s, kMiB}},
    {"EndedByTerm", "kill -TERM $$; sleep 5", {30s, kMiB}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CapturedRunNoAnswer, with_both_waits(kNoAnswerCases), BothWaitsName());

TEST_P(CapturedRunTest, OutputOfExactlyTheCapIsAnAnswer) {
    CapturedRun r = sh("head -c 65536 /dev/zero", RunLimits{30s, 65536});
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out.size, 65536u);
}

TEST_P(CapturedRunTest, GrandchildHoldingThePipeNeitherExtendsTheRunNorAddsOutput) {
    const auto start = Clock::now();
    // The grandchild keeps stdout open for 30 s and writes 3 s after its
    // parent ended, long after the run has looked at what the pipe held.
    CapturedRun r = sh("(sleep 3; echo late; sleep 30) & echo early", RunLimits{60s, kMiB},
                       ErrorStream::kMerge);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(text_of(r.out), "early\n");
    EXPECT_LT(took, 20s);
    // The grandchild is not ours to reap: it was reparented when the shell ended.
}

TEST_P(CapturedRunTest, ProgramThatCannotBeExecutedExitsWithOne) {
    const char *const argv[] = {"/nonexistent/tool", nullptr};
    RunRequest req;
    req.argv = argv;
    req.limits = kQuick;
    CapturedRun r = run_captured(req);
    EXPECT_TRUE(r.exited_with(1));
}

TEST_P(CapturedRunTest, BadRequestsStartNothing) {
    RunRequest req;
    req.limits = kQuick;
    EXPECT_EQ(run_captured(req).outcome, RunOutcome::kNotStarted);

    const char *const empty[] = {nullptr};
    req.argv = empty;
    EXPECT_EQ(run_captured(req).outcome, RunOutcome::kNotStarted);

    const char *const argv[] = {"/bin/true", nullptr};
    req.argv = argv;
    std::string big(kMaxRunInput + 1, 'x');
    req.input = big.data();
    req.input_size = big.size();
    EXPECT_EQ(run_captured(req).outcome, RunOutcome::kNotStarted);

    req.input = nullptr;
    req.input_size = 3;
    EXPECT_EQ(run_captured(req).outcome, RunOutcome::kNotStarted);
}

TEST_P(CapturedRunTest, PacketPipeIsReadToItsEndAfterTheCommandEnded) {
    // One packet a write, all still unread when the command exits: each
    // read of a packet pipe gives one packet, however much was asked for.
    CapturedRun r = sh("exec perl -e 'use Fcntl; fcntl(STDOUT, F_SETFL, O_DIRECT) or die;"
                       " syswrite(STDOUT, sprintf(\"EXAMPLE\\\\user%04d\\n\", $_)) for 1..200'");
    ASSERT_TRUE(r.exited_with(0));
    std::string want;
    for (int i = 1; i <= 200; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "EXAMPLE\\user%04d\n", i);
        want += line;
    }
    EXPECT_EQ(text_of(r.out), want);
}

TEST_P(CapturedRunTest, ToolIsNotTheCallersChild) {
    CapturedRun r = sh("echo $PPID");
    ASSERT_TRUE(r.exited_with(0));
    EXPECT_NE(std::atoi(r.out.c_str()), static_cast<int>(getpid()));
}

// ---- the caller's SIGCHLD disposition changes no answer -------------------

std::atomic<int> g_sigchld_seen{0};

void count_sigchld(int) { g_sigchld_seen.fetch_add(1); }

// The usual zombie reaper of a daemon.
void reap_every_child(int) {
    const int saved = errno;
    g_sigchld_seen.fetch_add(1);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

struct Disposition {
    const char *name;
    void (*handler)(int);
    int flags;
    bool keeps_own_children;  // false: the kernel reaps the caller's own children
};

const Disposition kDispositions[] = {
    {"Default", SIG_DFL, 0, true},
    {"Ignored", SIG_IGN, 0, false},
    {"NoChildWait", SIG_DFL, SA_NOCLDWAIT, false},
    {"ReapingHandler", reap_every_child, SA_RESTART, false},
    // As a daemon that learns of its child's end by SIGCHLD and then blocks
    // in wait() for it: a SIGCHLD of the library's would leave it blocked.
    {"CountingHandlerThatWaitsLater", count_sigchld, 0, true},
};

class CallerSigchld : public BothWaits<Disposition> {
protected:
    void SetUp() override {
        BothWaits::SetUp();
        const Disposition &d = the_case();
        struct sigaction sa {};
        sa.sa_handler = d.handler;
        sa.sa_flags = d.flags;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, &old_);
        g_sigchld_seen = 0;
    }
    void TearDown() override {
        sigaction(SIGCHLD, &old_, nullptr);
        BothWaits::TearDown();
    }
    struct sigaction old_ {};
};

TEST_P(CallerSigchld, GivesTheSameAnswersAndLeavesTheCallersChildrenAlone) {
    const Disposition &d = the_case();
    // The caller's own child, which ends only when told.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
        _exit(7);
    }
    close(gate[0]);

    constexpr int kThreads = 4;
    constexpr int kRuns = 10;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRuns; ++i) {
                const char *const argv[] = {"/bin/sh", "-c", "echo hi; exit 3", nullptr};
                RunRequest req;
                req.argv = argv;
                req.limits = kQuick;
                const CapturedRun r = run_captured(req);
                if (!r.exited_with(3) || text_of(r.out) != "hi\n") ++wrong;
                const char *const quiet[] = {"/bin/sh", "-c", "echo hi; exit 4", nullptr};
                if (run_quiet(quiet, QuietLimits{30s, 1s}) != 4) ++wrong;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_sigchld_seen.load(), 0) << "a SIGCHLD of the library's reached the caller";

    close(gate[1]);
    int status = 0;
    const pid_t r = waitpid(own, &status, 0);
    if (d.keeps_own_children) {
        ASSERT_EQ(r, own);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
        EXPECT_EQ(g_sigchld_seen.load(), d.handler == count_sigchld ? 1 : 0);
    } else {
        // The caller's own choice: the kernel or its handler took the child.
        if (r != own) {
            EXPECT_EQ(errno, ECHILD);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dispositions, CallerSigchld, with_both_waits(kDispositions), BothWaitsName());

// Signals arriving all the while (handlers without SA_RESTART interrupt
// every wait and read of the run) change no answer either.
TEST_P(CapturedRunTest, SignalStormChangesNoAnswer) {
    struct sigaction sa {}, old_usr1{}, old_chld{};
    sa.sa_handler = count_sigchld;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_usr1);
    sigaction(SIGCHLD, &sa, &old_chld);
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        while (!stop) {
            kill(getpid(), SIGUSR1);
            kill(getpid(), SIGCHLD);
            std::this_thread::sleep_for(50us);
        }
    });
    int wrong = 0;
    for (int i = 0; i < 30; ++i) {
        CapturedRun r = sh("head -c 100000 /dev/zero; exit 5", RunLimits{30s, kMiB});
        if (!r.exited_with(5) || r.out.size != 100000u) ++wrong;
        const char *const quiet[] = {"/bin/sh", "-c", "exit 6", nullptr};
        if (run_quiet(quiet, QuietLimits{30s, 1s}) != 6) ++wrong;
    }
    stop = true;
    storm.join();
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);
    EXPECT_EQ(wrong, 0);
}

// ---- system tools: output on /dev/null, the launchers' result convention --

struct QuietCase {
    const char *name;
    const char *script;
    QuietLimits limits;
    int result;
    std::chrono::milliseconds at_least;
};

class QuietRun : public BothWaits<QuietCase> {};

TEST_P(QuietRun, GivesTheLaunchersResult) {
    const QuietCase &c = the_case();
    Sh cmd(c.script);
    const auto start = Clock::now();
    EXPECT_EQ(run_quiet(cmd.argv(), c.limits), c.result);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.limits.deadline + c.limits.grace + kMargin);
}

const QuietCase kQuietCases[] = {
    {"ExitCode", "exit 9", {30s, 1s}, 9, 0ms},
    // Output goes to /dev/null: no cap, nothing read, the work done.
    {"PrintsALot", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 0", {30s, 1s}, 0,
     0ms},
    {"EndedBySignal", "kill -TERM $$", {30s, 1s}, 128 + SIGTERM, 0ms},
    {"DeadlineEndsItWithTerm", "exec sleep 1000", {400ms, 5s}, 128 + SIGTERM, 400ms},
    {"IgnoresTermKilledAfterTheGrace", "trap '' TERM; while :; do sleep 0.05; done", {300ms, 500ms},
     128 + SIGKILL, 800ms},
    {"CannotBeExecuted", "exec /nonexistent/tool", {30s, 1s}, 127, 0ms},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuietRun, with_both_waits(kQuietCases), BothWaitsName());

TEST_P(CapturedRunTest, QuietRunOfNothingIsNotStarted) {
    const char *const none[] = {nullptr};
    EXPECT_EQ(run_quiet(none, QuietLimits{30s, 1s}), -1);
    EXPECT_EQ(run_quiet(nullptr, QuietLimits{30s, 1s}), -1);
    const char *const missing[] = {"/nonexistent/tool", nullptr};
    EXPECT_EQ(run_quiet(missing, QuietLimits{30s, 1s}), 1);  // as the launchers: exec failed
}

// A helper the tool leaves behind writes long after: /dev/null takes it,
// where a pipe closed by the library would have killed it with SIGPIPE.
TEST_P(CapturedRunTest, HelperLeftBehindCanStillWrite) {
    const std::string mark = path("helper-done");
    Sh cmd("(sleep 0.3; head -c 100000 /dev/zero; echo done >" + mark + ") & exit 0");
    EXPECT_EQ(run_quiet(cmd.argv(), QuietLimits{30s, 1s}), 0);
    EXPECT_EQ(pdc::testing::read_file_when(mark, "done\n"), "done\n");
}

TEST_P(CapturedRunTest, ConcurrentRunsKeepToTheirOwnPipes) {
    constexpr int kThreads = 16;
    constexpr int kRuns = 20;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string word = "t" + std::to_string(t) + "r" + std::to_string(i);
                const char *const argv[] = {"/bin/echo", word.c_str(), nullptr};
                RunRequest req;
                req.argv = argv;
                req.limits = kQuick;
                CapturedRun r = run_captured(req);
                if (!r.exited_with(0) || text_of(r.out) != word + "\n") ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Waits, CapturedRunTest, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "pidfd" : "polling"; });

}  // namespace
}  // namespace pdc

// ---- What the pipes still hold when the command ends ----------------------
// The thread that runs the command is held (in a signal handler) from the
// moment the command has started until its keeper has reported the end and
// exited; only then, with the thread held, does the command fill its
// enlarged pipe and exit. So everything it wrote is still in the pipe when
// the run sees its end, on every run: the run must read all of it, from a
// byte stream or one packet per write (every read of a packet pipe then
// short of what it asked for but one), and output past the cap is no answer.

namespace pdc {
namespace {

constexpr int kProbeCannotEnlarge = 77;

struct EndCase {
    const char *name;
    int fd;              // the stream the command fills: 1, or 2 (captured apart)
    std::size_t bytes;
    std::size_t packet;  // 0: one write of everything; else packets of this size
    std::size_t cap;
    bool answers;        // exited 0 and every byte captured; else no answer
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

// What "probe flood" writes.
std::string flood_text(std::size_t n) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = alphabet[i % 36];
    return text;
}

// The held thread says so on g_held_ack and waits for a byte on
// g_held_release: async-signal-safe calls only.
int g_held_ack = -1;
int g_held_release = -1;

void hold_here(int) {
    const int saved = errno;
    char c = 0;
    (void)!write(g_held_ack, &c, 1);
    while (read(g_held_release, &c, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

// Holds the calling thread while a command written by command() starts,
// writes and ends. Every wait is bounded, and the thread is let go on every
// path: held() says whether all happened in that order.
class ReaderHeld {
public:
    explicit ReaderHeld(const std::string &dir)
        : keeper_file_(dir + "/keeper"), go_file_(dir + "/go"), reader_(syscall(SYS_gettid)) {
        int ack[2], release[2];
        if (pipe2(ack, O_CLOEXEC) != 0) return;
        if (pipe2(release, O_CLOEXEC) != 0) {
            close(ack[0]);
            close(ack[1]);
            return;
        }
        ack_read_ = ack[0];
        g_held_ack = ack[1];
        g_held_release = release[0];
        release_write_ = release[1];
        struct sigaction sa {};
        sa.sa_handler = hold_here;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &saved_);
        holder_ = std::thread([this] { held_ = hold(); });
    }
    ~ReaderHeld() {
        if (holder_.joinable()) holder_.join();
        if (release_write_ < 0) return;
        sigaction(SIGUSR1, &saved_, nullptr);
        for (int *fd : {&ack_read_, &g_held_ack, &g_held_release, &release_write_}) {
            close(*fd);
            *fd = -1;
        }
    }
    ReaderHeld(const ReaderHeld &) = delete;
    ReaderHeld &operator=(const ReaderHeld &) = delete;

    // The shell text that announces the keeper, waits for the hold, then
    // runs `then` in its place.
    std::string command(const std::string &then) const {
        return "echo $PPID >'" + keeper_file_ + "' && " PDC_PROBE " wait '" + go_file_ +
               "' && exec " + then;
    }
    bool held() {
        if (holder_.joinable()) holder_.join();
        return held_;
    }

private:
    static constexpr int kTries = 20000;  // of 1 ms: 20 s for each step

    bool hold() {
        // The command has started once it names its keeper (its parent).
        long keeper = 0;
        for (int i = 0; i < kTries && keeper == 0; ++i) {
            const std::string text = testing::read_file(keeper_file_);
            if (!text.empty() && text.back() == '\n') keeper = std::atol(text.c_str());
            else usleep(1000);
        }
        const std::string stat = "/proc/" + std::to_string(keeper) + "/stat";
        bool ok = keeper > 0 && syscall(SYS_tgkill, getpid(), reader_, SIGUSR1) == 0;
        pollfd ack = {ack_read_, POLLIN, 0};
        ok = ok && poll(&ack, 1, kTries) == 1;
        // From here the reader may hold any lock of this process (malloc's):
        // system calls only, on what was prepared above.
        const int go = open(go_file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ok = ok && go >= 0;
        if (go >= 0) close(go);
        // The keeper exits right after its report: a zombie (its reaper is
        // the held thread) means the end is there to be seen.
        bool reported = false;
        for (int i = 0; ok && i < kTries && !reported; ++i) {
            char buf[512];
            const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
            if (fd >= 0) close(fd);
            buf[n > 0 ? n : 0] = '\0';
            const char *paren = std::strrchr(buf, ')');
            reported = paren != nullptr && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X');
            if (!reported) usleep(1000);
        }
        const char c = 1;
        (void)!write(release_write_, &c, 1);  // kept in the pipe, should the hold come late
        return ok && reported;
    }

    const std::string keeper_file_, go_file_;
    const long reader_;
    int ack_read_ = -1;
    int release_write_ = -1;
    struct sigaction saved_ {};
    std::thread holder_;
    bool held_ = false;
};

class CapturedRunAtItsEnd : public BothWaits<EndCase> {};

TEST_P(CapturedRunAtItsEnd, TakesAllThePipesHeld) {
    const EndCase &c = the_case();
    ReaderHeld hold(dir_);
    Sh cmd(hold.command(PDC_PROBE " flood " + std::to_string(c.fd) + " " +
                        std::to_string(c.bytes) + " " + std::to_string(c.packet)));
    RunRequest req;
    req.argv = cmd.argv();
    req.error = c.fd == 2 ? ErrorStream::kCapture : ErrorStream::kDiscard;
    req.limits = RunLimits{30s, c.cap};
    CapturedRun r = run_captured(req);
    ASSERT_TRUE(hold.held()) << "the run was not held while the command wrote and ended";
    if (r.exited_with(kProbeCannotEnlarge))
        GTEST_SKIP() << "a pipe cannot be enlarged to hold " << c.bytes << " bytes here";
    if (!c.answers) {
        EXPECT_EQ(r.outcome, RunOutcome::kNoAnswer)
            << "exited " << r.exit_code << " with " << r.out.size + r.err.size << " bytes";
        return;
    }
    ASSERT_TRUE(r.exited_with(0)) << "outcome " << static_cast<int>(r.outcome) << ", exit code "
                                  << r.exit_code;
    const CapturedText &got = c.fd == 2 ? r.err : r.out;
    EXPECT_EQ(got.size, c.bytes);
    EXPECT_TRUE(text_of(got) == flood_text(c.bytes)) << "the captured bytes differ";
}

// A default pipe holds 64 KiB (16 packets); each case writes far more, most
// of it still in the pipe when the command ends.
const EndCase kEndCases[] = {
    {"MiBInOneWrite", 1, kMiB, 0, 2 * kMiB, true},
    {"MiBInOneWriteOnItsErrorStream", 2, kMiB, 0, 2 * kMiB, true},
    {"ExactlyTheCapInOneWrite", 1, kMiB, 0, kMiB, true},
    {"PastTheCapInOneWrite", 1, kMiB, 0, kMiB - 1, false},
    {"PacketPerWrite", 1, 200 * 100, 100, kMiB, true},
    {"PacketPerWriteOnItsErrorStream", 2, 200 * 100, 100, kMiB, true},
    {"PacketsToExactlyTheCap", 1, 200 * 100, 100, 200 * 100, true},
    {"PacketsPastTheCap", 1, 200 * 100, 100, 200 * 100 - 1, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, CapturedRunAtItsEnd, with_both_waits(kEndCases), BothWaitsName());

}  // namespace
}  // namespace pdc
