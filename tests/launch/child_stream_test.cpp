// Child streams: modes, the vector scan, the registry, the intermediate
// child's status and its end before the opener returns, and hygiene under
// many threads.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Tavix_PDC.h"
#include "launch/leak_check.h"

namespace {

using pdc::testing::LeakCheckedTest;
using pdc::testing::read_file;
using pdc::testing::read_file_when;

constexpr int kClosedStatus = 256;  // the intermediate child's exit code 1

class ChildStream : public LeakCheckedTest {};

std::string read_all(FILE *f) {
    std::string text;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

TEST_F(ChildStream, ReadStreamGivesTheOutputThenEnd) {
    FILE *f = duvo_popen_pipe("/bin/echo", "hi", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "hi\n");
    EXPECT_EQ(duvo_pclose_pipe(f), kClosedStatus);
}

TEST_F(ChildStream, WriteStreamFeedsTheCommand) {
    const std::string out = path("out");
    const std::string script = "cat > '" + out + "'";
    FILE *f = duvo_popen("w", "/bin/sh", "-c", script.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_GT(std::fputs("to the command\n", f), 0);
    EXPECT_EQ(duvo_pclose(f), kClosedStatus);
    EXPECT_EQ(read_file_when(out, "to the command\n"), "to the command\n");
    FILE *g = duvo_popen("w", "/bin/cat", nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_GT(std::fputs("discarded\n", g), 0);
    EXPECT_EQ(duvo_pclose(g), kClosedStatus);
}

class TwoWay : public ChildStream, public ::testing::WithParamInterface<const char *> {};

TEST_P(TwoWay, EchoesAFlushedLineBack) {
    FILE *f = duvo_popen(GetParam(), "/bin/cat", nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_GT(std::fputs("ping\n", f), 0);
    ASSERT_EQ(std::fflush(f), 0);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "ping\n");
    EXPECT_EQ(duvo_pclose(f), kClosedStatus);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoWay, ::testing::Values("r+", "w+", "+", "x+y"));

TEST_F(ChildStream, RefusedModesGiveNullAndOneEntryEach) {
    const std::string log = path("log");
    for (const char *mode : {"rw", "x", "re", ""})
        EXPECT_EQ(duvo_popen_log(mode, nullptr, log.c_str(), "/bin/echo", "hi", nullptr), nullptr)
            << '"' << mode << '"';
    EXPECT_EQ(duvo_popen(nullptr, "/bin/echo", nullptr), nullptr);
    std::string entry = "[ERROR] [" + std::to_string(getpid()) + "] create pipe fail: /bin/echo\n";
    EXPECT_EQ(read_file(log), entry + entry + entry + entry);
}

TEST_F(ChildStream, CommandThatCannotRunGivesAnEmptyStream) {
    const std::string log = path("log");
    FILE *missing = duvo_popen_log("r", nullptr, log.c_str(), "/nonexistent/program", nullptr);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(read_all(missing), "");
    EXPECT_EQ(duvo_pclose(missing), kClosedStatus);
    FILE *refused = duvo_popen_log("r", nullptr, log.c_str(), "ls", "|", "sh", nullptr);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(read_all(refused), "");
    EXPECT_EQ(duvo_pclose(refused), kClosedStatus);
    EXPECT_EQ(read_file(log), "") << "the launcher runs without a log here";
}

TEST_F(ChildStream, ErrorFileCollectsStandardError) {
    const std::string err = path("err");
    mode_t old = umask(022);
    for (const char *last : {static_cast<const char *>(nullptr), "/bin/cat"}) {
        FILE *f = duvo_popen_log("r", err.c_str(), nullptr, "/bin/sh", "-c", "echo oops >&2",
                                 last != nullptr ? "|" : nullptr, last, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_all(f), "");
        EXPECT_EQ(duvo_pclose(f), kClosedStatus);
    }
    umask(old);
    EXPECT_EQ(read_file_when(err, "oops\noops\n"), "oops\noops\n");
    struct stat st {};
    ASSERT_EQ(stat(err.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0754u);
}

// The openers scan the vector as the launcher does: "&" ends it, and a pipe
// marker before it makes a pipeline.
struct ScanCase {
    const char *name;
    std::vector<const char *> args;  // after the command
    const char *cmd;
    const char *reads;
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class VectorScan : public ChildStream, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(VectorScan, ReadsWhatTheCommandWrote) {
    const ScanCase &c = GetParam();
    std::vector<const char *> a = c.args;
    a.resize(6, nullptr);
    FILE *f = duvo_popen("r", c.cmd, a[0], a[1], a[2], a[3], a[4], a[5], nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), c.reads);
    EXPECT_EQ(duvo_pclose(f), kClosedStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, VectorScan,
    ::testing::Values(
        ScanCase{"MarkersOfTwoCharactersAreArguments", {"||", "&&"}, "/bin/echo", "|| &&\n"},
        ScanCase{"BackgroundMarkerEndsTheVector", {"a", "&", "b", "|", "sh"}, "/bin/echo", "a\n"},
        ScanCase{"EmptyCommandRunsNothing", {"/bin/echo", "x"}, "&", ""},
        ScanCase{"Pipeline", {"hi", "|", "/bin/cat"}, "/bin/echo", "hi\n"},
        ScanCase{"PipelineAfterTheBackgroundMarkerIsNotSeen", {"&", "|", "/bin/cat"}, "/bin/echo",
                 "\n"}),
    [](const ::testing::TestParamInfo<ScanCase> &tp) { return std::string(tp.param.name); });

// Whether a process other than this one has the pipe of stream f as its
// standard output.
bool other_process_writes_to(FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return false;
    const std::string pipe = "pipe:[" + std::to_string(st.st_ino) + "]";
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::atoi(e->d_name) == getpid()) continue;
        char target[64] = {};
        const std::string link = std::string("/proc/") + e->d_name + "/fd/1";
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && pipe == target) found = true;
    }
    closedir(proc);
    return found;
}

// The opener returns once the intermediate child has ended (it waits for it
// as vfork would), and a command without pipe markers has its standard
// streams by then: it has executed.
TEST_F(ChildStream, IntermediateChildHasEndedWhenTheOpenerReturns) {
    const std::string go = path("go");
    const std::string script = "while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo done";
    for (bool piped : {false, true}) {
        FILE *f = piped ? duvo_popen("r", "/bin/sh", "-c", script.c_str(), "|", "/bin/cat", nullptr)
                        : duvo_popen("r", "/bin/sh", "-c", script.c_str(), nullptr);
        ASSERT_NE(f, nullptr);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
        EXPECT_NE(info.si_pid, 0) << "no ended child; piped " << piped;
        EXPECT_EQ(info.si_code, CLD_EXITED);
        EXPECT_EQ(info.si_status, 1);
        if (!piped) {
            EXPECT_TRUE(other_process_writes_to(f)) << "the command has not started";
        }
        pdc::testing::write_file(go, "");
        EXPECT_EQ(read_all(f), "done\n");
        EXPECT_EQ(duvo_pclose(f), kClosedStatus);
        unlink(go.c_str());
    }
}

// A command without a pipe marker leads a session of its own, so a signal to
// the opener's process group never reaches it. The opener is a child of the
// test that leads its own group and outlives the signal it sends there.
TEST_F(ChildStream, CommandLeadsItsOwnSessionOutOfTheOpenersGroup) {
    // The opener's exit code: these bits, or 8 (no stream), 9 (no pid read).
    constexpr int kNotLeader = 1, kSignalled = 2;
    const pid_t opener = fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        setpgid(0, 0);
        struct sigaction survive {};
        survive.sa_handler = [](int) {};
        survive.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &survive, nullptr);
        FILE *f = duvo_popen("r+", "/bin/sh", "-c", "echo $$; read x; echo alive", nullptr);
        if (f == nullptr) _exit(8);
        char line[32] = {};
        if (std::fgets(line, sizeof line, f) == nullptr) _exit(9);
        const pid_t command = std::atoi(line);
        int code = getsid(command) == command ? 0 : kNotLeader;
        kill(0, SIGTERM);
        std::fputs("go\n", f);
        std::fflush(f);
        if (std::fgets(line, sizeof line, f) == nullptr || std::strcmp(line, "alive\n") != 0)
            code |= kSignalled;
        duvo_pclose(f);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(opener, &status, 0), opener);
    ASSERT_TRUE(WIFEXITED(status)) << "the opener was ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    ASSERT_LT(code, 8) << (code == 8 ? "no stream" : "no pid read from the command");
    EXPECT_FALSE(code & kNotLeader) << "the command leads no session of its own";
    EXPECT_FALSE(code & kSignalled) << "the signal to the opener's group reached the command";
}

TEST_F(ChildStream, CloseRefusesWhatItDidNotOpen) {
    EXPECT_EQ(duvo_pclose(nullptr), -1);
    EXPECT_EQ(duvo_pclose_pipe(nullptr), -1);
    const std::string p = path("plain");
    FILE *plain = std::fopen(p.c_str(), "w+");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(duvo_pclose(plain), -1);
    EXPECT_GT(std::fputs("still usable\n", plain), 0);
    EXPECT_EQ(std::fclose(plain), 0);
    EXPECT_EQ(read_file(p), "still usable\n");
}

TEST_F(ChildStream, ClosingTheMiddleOfThreeLeavesTheOthers) {
    FILE *a = duvo_popen_pipe("/bin/echo", "a", nullptr);
    FILE *b = duvo_popen_pipe("/bin/echo", "b", nullptr);
    FILE *c = duvo_popen_pipe("/bin/echo", "c", nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(duvo_pclose(b), kClosedStatus);
    EXPECT_EQ(duvo_pclose(b), -1) << "already unlinked";
    EXPECT_EQ(read_all(a), "a\n");
    EXPECT_EQ(read_all(c), "c\n");
    EXPECT_EQ(duvo_pclose(c), kClosedStatus);
    EXPECT_EQ(duvo_pclose(a), kClosedStatus);
}

TEST_F(ChildStream, LongRunningCommandDoesNotHoldUpTheClose) {
    const std::string go = path("go");
    // Bounded, and ends with the test's directory, so that it never outlives the test.
    const std::string script = "i=0; while [ ! -e '" + go + "' ] && [ -d '" + path("") +
                               "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done";
    FILE *f = duvo_popen("r", "/bin/sh", "-c", script.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    // The command only ends once the file exists, which is after the close.
    EXPECT_EQ(duvo_pclose(f), kClosedStatus);
    pdc::testing::write_file(go, "");
}

TEST_F(ChildStream, ManyThreadsOpenAndCloseAtOnce) {
    constexpr int kThreads = 12, kRounds = 15;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string word = std::to_string(t * 1000 + r);
                FILE *f = duvo_popen(t % 2 ? "r" : "r+", "/bin/echo", word.c_str(), nullptr);
                if (f == nullptr) {
                    ++wrong[t];
                    continue;
                }
                if (read_all(f) != word + "\n") ++wrong[t];
                if (duvo_pclose(f) != kClosedStatus) ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
