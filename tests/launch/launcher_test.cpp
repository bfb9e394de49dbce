// duvo_execvp and run_vector_literally: exit codes, markers, the interpreter
// test of pipeline stages, the launch log, descriptor wiring and hygiene, and
// the signal safety of every kind of child (child streams' included).
#include "launch/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tavix_PDC.h"
#include "launch/leak_check.h"

namespace pdc {
namespace {

using testing::LeakCheckedTest;
using testing::read_file;
using testing::read_file_when;
using testing::reap_all;
using testing::write_file;

constexpr const char *kProbe = PDC_PROBE;

// A writable copy of a vector of literals, remembering the original pointers.
struct Vec {
    explicit Vec(std::vector<std::string> args) : text(std::move(args)) {
        for (auto &s : text) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char **get() { return ptrs.data(); }
    // The vector as it reads now, up to its first null element.
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        for (char *p : ptrs) {
            if (p == nullptr) break;
            out.emplace_back(p);
        }
        return out;
    }
    std::vector<std::string> text;
    std::vector<char *> ptrs;
};

std::string log_line(const char *level, int pid, const std::string &text) {
    return "[" + std::string(level) + "] [" + std::to_string(pid) + "] " + text + "\n";
}

std::string read_stream(FILE *f) {
    std::string text;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

class Launcher : public LeakCheckedTest {
protected:
    int open_out(const char *name) {
        return open(path(name).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
};

// ---- exit codes, for both entry points -----------------------------------

struct ExitCase {
    const char *name;
    std::vector<std::string> argv;
    int expected;
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ExitCodes : public Launcher, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, DuvoExecvp) {
    Vec v(GetParam().argv);
    EXPECT_EQ(duvo_execvp(-1, -1, -1, nullptr, v.get()), GetParam().expected);
}

TEST_P(ExitCodes, RunVectorLiterally) {
    Vec v(GetParam().argv);
    EXPECT_EQ(run_vector_literally(v.get(), -1, -1, -1), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodes,
    ::testing::Values(ExitCase{"True", {"/bin/true"}, 0},
                      ExitCase{"False", {"/bin/false"}, 1},
                      ExitCase{"FoundThroughPath", {"true"}, 0},
                      ExitCase{"MissingProgram", {"/nonexistent/program"}, 1},
                      ExitCase{"ExitSeven", {"/bin/sh", "-c", "exit 7"}, 7},
                      ExitCase{"Terminated", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
                      ExitCase{"Killed", {"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL}),
    [](const ::testing::TestParamInfo<ExitCase> &tp) { return std::string(tp.param.name); });

TEST_F(Launcher, NoCommandGivesMinusOneAndLogsWithoutAChild) {
    const std::string log = path("log");
    const int me = static_cast<int>(getpid());
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), nullptr), -1);
    Vec empty({});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), empty.get()), -1);
    Vec amp({"&", "/bin/true"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), amp.get()), -1);
    const std::string entry = log_line("WARN", me, "cannot execvp NULL command");
    EXPECT_EQ(read_file(log), entry + entry + entry);
    EXPECT_EQ(run_vector_literally(nullptr, -1, -1, -1), -1);
    const char *none[] = {nullptr};
    EXPECT_EQ(run_vector_literally(none, -1, -1, -1), -1);
}

TEST_F(Launcher, WaitIsRepeatedWhenASignalInterruptsIt) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);  // no SA_RESTART
    itimerval t{};
    t.it_value.tv_usec = 50 * 1000;
    t.it_interval.tv_usec = 20 * 1000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
    Vec v({"/bin/sh", "-c", "sleep 0.3; exit 5"});
    int rc = duvo_execvp(-1, -1, -1, nullptr, v.get());
    const char *lit[] = {"/bin/sh", "-c", "sleep 0.2; exit 6", nullptr};
    int rc2 = run_vector_literally(lit, -1, -1, -1);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(rc2, 6);
}

TEST_F(Launcher, FailedWaitGivesMinusOne) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
    Vec v({"/bin/true"});
    int rc = duvo_execvp(-1, -1, -1, nullptr, v.get());
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(rc, -1);
}

// ---- markers and the vector after the call --------------------------------

TEST_F(Launcher, DoubleMarkersAndLiteralMarkersAreArguments) {
    int out = open_out("out");
    Vec v({kProbe, "args", "||", "&&", "|x"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, nullptr, v.get()), 0);
    const char *lit[] = {kProbe, "args", "|", "&", nullptr};
    EXPECT_EQ(run_vector_literally(lit, -1, out, -1), 0);
    close(out);
    EXPECT_EQ(read_file(path("out")), "||\n&&\n|x\n|\n&\n");
}

TEST_F(Launcher, TrailingPipeMarkerLeavesNoCommand) {
    const std::string log = path("log");
    Vec v({"ls", "|"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), v.get()), -1);
    EXPECT_EQ(v.reads(), (std::vector<std::string>{"ls", "&"}));
    EXPECT_EQ(read_file(log), log_line("WARN", getpid(), "cannot execvp NULL command"));
}

TEST_F(Launcher, BackgroundRunReturnsAtOnceInANewSession) {
    const std::string go = path("go");
    int out = open_out("out");
    Vec v({kProbe, "wait", go, "&", "/bin/false"});
    // The probe waits for a file that does not exist yet: a foreground wait
    // would never return.
    EXPECT_EQ(duvo_execvp(-1, out, -1, nullptr, v.get()), 0);
    EXPECT_EQ(v.reads(), (std::vector<std::string>{kProbe, "wait", go}));
    EXPECT_EQ(v.ptrs[3], nullptr);
    Vec s({kProbe, "session", go, "&"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, nullptr, s.get()), 0);
    write_file(go, "");
    EXPECT_EQ(reap_all(), 2);
    close(out);
    EXPECT_EQ(read_file(path("out")), "leader\n");
}

TEST_F(Launcher, ScanStopsAtTheBackgroundMarker) {
    const std::string log = path("log");
    int out = open_out("out");
    Vec v({kProbe, "args", "a", "&", "b", "|", "sh"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, log.c_str(), v.get()), 0);
    EXPECT_EQ(v.text[5], "|");
    EXPECT_EQ(v.ptrs[5], v.text[5].data());
    reap_all();
    close(out);
    EXPECT_EQ(read_file(path("out")), "a\n");
    EXPECT_EQ(read_file(log), "");
}

// ---- pipelines -------------------------------------------------------------

TEST_F(Launcher, PipelineFeedsEachCommandTheOneBefore) {
    int out = open_out("out");
    Vec v({"/bin/echo", "hi", "|", kProbe, "copy", "|", "/bin/cat"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, nullptr, v.get()), 0);
    EXPECT_EQ(v.reads(), (std::vector<std::string>{"/bin/echo", "hi", "|", kProbe, "copy", "&",
                                                   "/bin/cat"}));
    close(out);
    reap_all();
    EXPECT_EQ(read_file(path("out")), "hi\n");
}

TEST_F(Launcher, PipelineResultIsTheLastCommands) {
    Vec v({"/bin/echo", "|", "/bin/false"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, nullptr, v.get()), 1);
    Vec w({"/bin/false", "|", "/bin/true"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, nullptr, w.get()), 0);
    reap_all();
}

TEST_F(Launcher, InterpreterAfterAPipeIsRefusedAndLogged) {
    const std::string log = path("log");
    const std::string ran = path("ran");
    const int me = static_cast<int>(getpid());
    Vec v({"/bin/sh", "-c", "echo x > " + ran, "|", "sh"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), v.get()), 1);
    EXPECT_EQ(read_file(log), log_line("WARN", me, "insecure exec pipeline sh"));
    reap_all();
    EXPECT_EQ(read_file_when(ran, "x\n"), "x\n") << "the left-hand part still runs";

    write_file(log, "");
    Vec w({"ls", "|", "grep", "x", "|", "/usr/bin/python3"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), w.get()), 1);
    reap_all();
    EXPECT_EQ(read_file(log), log_line("WARN", me, "insecure exec pipeline /usr/bin/python3"));
}

TEST_F(Launcher, InnerStagesLogTheirOwnLaunchersPid) {
    const std::string log = path("log");
    int out = open_out("out");
    // bash is refused in the child that becomes cat, which made the inner call.
    Vec v({"/bin/echo", "hi", "|", "bash", "|", "/bin/cat"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, log.c_str(), v.get()), 0);
    reap_all();
    close(out);
    const std::string text = read_file(log);
    int pid = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "[WARN] [%d] insecure exec pipeline bash\n", &pid), 1)
        << text;
    EXPECT_EQ(text, log_line("WARN", pid, "insecure exec pipeline bash"));
    EXPECT_NE(pid, getpid());
    EXPECT_EQ(read_file(path("out")), "");
}

TEST_F(Launcher, EmptyLeftHandPartIsLoggedByTheChild) {
    const std::string log = path("log");
    int out = open_out("out");
    Vec v({"|", kProbe, "copy"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, log.c_str(), v.get()), 0);
    close(out);
    EXPECT_EQ(read_file(path("out")), "");
    int pid = 0;
    const std::string text = read_file(log);
    ASSERT_EQ(std::sscanf(text.c_str(), "[WARN] [%d] cannot execvp NULL command\n", &pid), 1);
    EXPECT_EQ(text, log_line("WARN", pid, "cannot execvp NULL command"));
    EXPECT_NE(pid, getpid());
}

TEST_F(Launcher, QuietRunLeavesAnEmptyLog) {
    const std::string log = path("log");
    Vec v({"/bin/echo", "hi", "|", "/bin/cat"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), v.get()), 0);
    reap_all();
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    write_file(log, "kept\n");
    Vec w({"/bin/true"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, log.c_str(), w.get()), 0);
    EXPECT_EQ(read_file(log), "kept\n");
}

// ---- the interpreter pattern ----------------------------------------------

struct PatternCase {
    const char *subject;
    bool allowed;
};

void PrintTo(const PatternCase &c, std::ostream *os) { *os << '"' << c.subject << '"'; }

class InterpreterPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(InterpreterPattern, Decides) {
    EXPECT_EQ(interpreter_pattern_allows(GetParam().subject), GetParam().allowed)
        << GetParam().subject;
}

INSTANTIATE_TEST_SUITE_P(
    Subjects, InterpreterPattern,
    ::testing::Values(PatternCase{"/bin/sh", false}, PatternCase{"sh", false},
                      PatternCase{"bash", false}, PatternCase{"ksh93", false},
                      PatternCase{"/bin/busybox", false}, PatternCase{"php", false},
                      PatternCase{"x.sh", false}, PatternCase{"my-sh", false},
                      PatternCase{"/usr/bin/python3", false},
                      PatternCase{"/opt/python2.7/bin/tool", false},
                      PatternCase{"dash", true}, PatternCase{"shell", true},
                      PatternCase{"cpython", true}, PatternCase{"bash5", true},
                      PatternCase{"SH", true}, PatternCase{"/usr/bin/php7", true},
                      PatternCase{"/bin/grep", true}, PatternCase{"", true}),
    [](const ::testing::TestParamInfo<PatternCase> &tp) {
        std::string name = tp.param.allowed ? "Allows_" : "Refuses_";
        for (const char *c = tp.param.subject; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name + std::to_string(tp.index);
    });

TEST(InterpreterPatternState, FreedPatternRefusesEverything) {
    free_interpreter_pattern();
    free_interpreter_pattern();
    EXPECT_FALSE(interpreter_pattern_allows("/bin/grep"));
    compile_interpreter_pattern();
    EXPECT_TRUE(interpreter_pattern_allows("/bin/grep"));
}

// ---- descriptors ------------------------------------------------------------

TEST_F(Launcher, StreamsGoWhereTheyAreSent) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "secret\n", 7), 7);
    close(in[1]);
    int out = open_out("out");
    int err = open_out("err");
    const char *copy[] = {kProbe, "copy", nullptr};
    EXPECT_EQ(run_vector_literally(copy, in[0], out, err), 0);
    close(in[0]);
    Vec streams({kProbe, "streams"});
    EXPECT_EQ(duvo_execvp(-1, out, err, nullptr, streams.get()), 0);
    Vec hidden({kProbe, "streams"});
    EXPECT_EQ(duvo_execvp(-1, -1, -1, nullptr, hidden.get()), 0);
    close(err);
    close(out);
    EXPECT_EQ(read_file(path("out")), "secret\nout\n");
    EXPECT_EQ(read_file(path("err")), "err\n");
}

// Sources that already sit in 0..2 (here the caller's own 1 and 2,
// swapped) must not be overwritten by the wiring of an earlier stream.
TEST_F(Launcher, SourcesInStandardSlotsAreNotClobbered) {
    const std::string a = path("a"), b = path("b");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fa = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fb = open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fa, 1);
        dup2(fb, 2);
        fcntl(2, F_SETFD, FD_CLOEXEC);  // the child must still get it
        const char *argv[] = {kProbe, "streams", nullptr};
        _exit(run_vector_literally(argv, -1, 2, 1));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(a), "err\n");
    EXPECT_EQ(read_file(b), "out\n");
}

TEST_F(Launcher, ChildHoldsNothingAboveTwoWhileTheCallerHoldsHundreds) {
    std::vector<int> extra;
    for (int i = 0; i < 400; ++i) extra.push_back(open("/dev/null", O_RDONLY));  // inheritable
    int out = open_out("out");
    Vec plain({kProbe, "fds"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, nullptr, plain.get()), 0);
    Vec piped({"/bin/true", "|", kProbe, "fds"});
    EXPECT_EQ(duvo_execvp(-1, out, -1, nullptr, piped.get()), 0);
    const char *lit[] = {kProbe, "fds", nullptr};
    EXPECT_EQ(run_vector_literally(lit, extra.back(), out, extra.front()), 0);
    std::string streamed;
    for (FILE *f : {duvo_popen("r", kProbe, "fds", nullptr),
                    duvo_popen("r+", kProbe, "fds", nullptr),
                    duvo_popen("r", "/bin/true", "|", kProbe, "fds", nullptr)}) {
        ASSERT_NE(f, nullptr);
        streamed += read_stream(f);
        EXPECT_EQ(duvo_pclose(f), 256);
    }
    reap_all();
    close(out);
    for (int fd : extra) close(fd);
    EXPECT_EQ(read_file(path("out")), "0 1 2\n0 1 2\n0 1 2\n");
    EXPECT_EQ(streamed, "0 1 2\n0 1 2\n0 1 2\n");
}

// ---- signals -----------------------------------------------------------------

// Every command gets the caller's mask back just before exec, also those that
// a forked pipeline stage or a child stream's intermediate child starts while
// its own mask is all blocked. Each "probe blocked" prints one mask line.
struct MaskCase {
    const char *name;
    std::vector<std::string> argv;
    enum { kExecvp, kLiteral, kStream } how;
    int probes;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }

class CommandMask : public Launcher, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(CommandMask, IsTheCallers) {
    const MaskCase &c = GetParam();
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
    int out = open_out("out");
    int rc = -1;
    std::string streamed;
    Vec v(c.argv);
    if (c.how == MaskCase::kExecvp) {
        rc = duvo_execvp(-1, out, -1, nullptr, v.get());
    } else if (c.how == MaskCase::kLiteral) {
        rc = run_vector_literally(v.get(), -1, out, -1);
    } else {
        std::vector<char *> a = v.ptrs;
        a.resize(8, nullptr);
        FILE *f = duvo_popen("r", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], nullptr);
        if (f != nullptr) {
            streamed = read_stream(f);
            rc = duvo_pclose(f) == 256 ? 0 : -1;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    reap_all();
    close(out);
    EXPECT_EQ(rc, 0);
    std::string expected;
    for (int i = 0; i < c.probes; ++i) expected += "0000000000000200\n";
    EXPECT_EQ(streamed + read_file(path("out")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, CommandMask,
    ::testing::Values(
        MaskCase{"Plain", {kProbe, "blocked"}, MaskCase::kExecvp, 1},
        MaskCase{"Literal", {kProbe, "blocked"}, MaskCase::kLiteral, 1},
        MaskCase{"EveryStageOfAPipeline",
                 {kProbe, "blocked", "|", kProbe, "blocked", "copy", "|", kProbe, "blocked",
                  "copy"},
                 MaskCase::kExecvp, 3},
        MaskCase{"Stream", {kProbe, "blocked"}, MaskCase::kStream, 1},
        MaskCase{"EveryStageOfAStreamPipeline",
                 {kProbe, "blocked", "|", kProbe, "blocked", "copy"}, MaskCase::kStream, 2}),
    [](const ::testing::TestParamInfo<MaskCase> &tp) { return std::string(tp.param.name); });

// What the counting handler saw, kept in memory shared with every child.
struct HandlerRuns {
    pid_t caller;
    std::atomic<long> in_caller;
    std::atomic<long> in_children;
    std::atomic<long> bad_results;
    std::atomic<bool> leaked;
};

HandlerRuns *g_runs = nullptr;

void count_handler_run(int) {
    const int saved = errno;
    auto &runs = getpid() == g_runs->caller ? g_runs->in_caller : g_runs->in_children;
    runs.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
}

// A command's result while SIGUSR1 may end it: 0, or killed by the signal
// (with its default action, which is what it gets once reset).
bool ran_or_took_the_signal(int rc) { return rc == 0 || rc == 128 + SIGUSR1; }

// Runs body in a forked caller that leads a process group of its own, with
// the counting handler on SIGUSR1 and SIGCHLD, while a thread of that caller
// sends SIGUSR1 to the group without pause: to the caller and to every child
// still in the group, each new one included. body returns how many results
// were wrong. The caller also checks that nothing was left behind.
template <typename Body>
void run_in_signal_storm(Body body, long &in_caller, long &in_children, long &bad, bool &leaked) {
    void *mem = mmap(nullptr, sizeof(HandlerRuns), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    g_runs = new (mem) HandlerRuns{};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        g_runs->caller = getpid();
        struct sigaction sa {};
        sa.sa_handler = count_handler_run;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, nullptr);
        sigaction(SIGCHLD, &sa, nullptr);
        const std::set<int> fds_before = testing::open_fds();
        std::atomic<bool> stop{false};
        std::thread storm([&] {
            sigset_t mine;
            sigemptyset(&mine);
            sigaddset(&mine, SIGUSR1);
            sigaddset(&mine, SIGCHLD);
            pthread_sigmask(SIG_BLOCK, &mine, nullptr);  // the handler runs on the launching thread
            while (!stop.load(std::memory_order_relaxed)) kill(0, SIGUSR1);
        });
        // The runs start once the storm has reached this caller (bounded: a
        // storm that never comes fails on in_caller below).
        for (int i = 0; i < 10000 && g_runs->in_caller == 0; ++i) usleep(1000);
        g_runs->bad_results = body();
        stop = true;
        storm.join();
        int status;
        errno = 0;
        const bool child_left = waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD;
        g_runs->leaked = child_left || testing::open_fds() != fds_before;
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    in_caller = g_runs->in_caller;
    in_children = g_runs->in_children;
    bad = g_runs->bad_results;
    leaked = g_runs->leaked;
    munmap(mem, sizeof(HandlerRuns));
    g_runs = nullptr;
}

// Runs body in the storm and checks what the storm's tests all promise.
template <typename Body>
void expect_no_handler_runs_in_children(Body body) {
    long in_caller = 0, in_children = 0, bad = 0;
    bool leaked = true;
    run_in_signal_storm(body, in_caller, in_children, bad, leaked);
    EXPECT_EQ(in_children, 0) << "the caller's handler ran in a child";
    EXPECT_GT(in_caller, 0) << "no signal reached the caller";
    EXPECT_EQ(bad, 0);
    EXPECT_FALSE(leaked) << "a child or a descriptor was left behind";
}

TEST_F(Launcher, NoHandlerOfTheCallerRunsInAChildDuringASignalStorm) {
    constexpr int kRounds = 100;
    expect_no_handler_runs_in_children([] {
        long wrong = 0;
        for (int r = 0; r < kRounds; ++r) {
            // Plain and pipeline streams; what they carry may be cut short
            // when the signal ends a command.
            for (FILE *f : {duvo_popen("r", "/bin/echo", "hi", nullptr),
                            duvo_popen("r", "/bin/echo", "hi", "|", "/bin/cat", nullptr)}) {
                if (f == nullptr) {
                    ++wrong;
                    continue;
                }
                read_stream(f);
                if (duvo_pclose(f) != 256) ++wrong;
            }
            Vec two({"/bin/echo", "hi", "|", "/bin/cat"});
            if (!ran_or_took_the_signal(duvo_execvp(-1, -1, -1, nullptr, two.get()))) ++wrong;
            Vec three({"/bin/echo", "hi", "|", "/bin/cat", "|", "/bin/cat"});
            if (!ran_or_took_the_signal(duvo_execvp(-1, -1, -1, nullptr, three.get())))
                ++wrong;
        }
        return wrong;
    });
}

TEST_F(Launcher, NoHandlerOfTheCallerRunsInAPlainRunsChild) {
    constexpr int kRounds = 200;
    expect_no_handler_runs_in_children([] {
        long wrong = 0;
        const char *lit[] = {"/bin/true", nullptr};
        for (int r = 0; r < kRounds; ++r) {
            Vec v({"/bin/true"});
            if (!ran_or_took_the_signal(duvo_execvp(-1, -1, -1, nullptr, v.get()))) ++wrong;
            if (!ran_or_took_the_signal(run_vector_literally(lit, -1, -1, -1))) ++wrong;
        }
        return wrong;
    });
}

// ---- close_fds_from, tier by tier -------------------------------------------

// Runs closer in a forked child holding a few extra descriptors; the child
// exits 0 when exactly the descriptors from 5 up are gone.
template <typename F>
int closes_from_five(F closer) {
    pid_t pid = fork();
    if (pid == 0) {
        int low[3], high[40];
        for (int &fd : low) fd = open("/dev/null", O_RDONLY);
        for (int &fd : high) fd = open("/dev/null", O_RDONLY);
        if (dup2(low[0], 3) < 0 || dup2(low[1], 4) < 0 || dup2(low[2], 900) < 0) _exit(2);
        closer();
        for (int fd = 0; fd < 5; ++fd)
            if (fcntl(fd, F_GETFD) < 0) _exit(3);
        for (int fd = 5; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) >= 0) _exit(4);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(Launcher, CloseFdsFromClosesEverythingAbove) {
    EXPECT_EQ(closes_from_five([] { close_fds_from(5); }), 0);
}

TEST_F(Launcher, ListingTierClosesEverythingAbove) {
    EXPECT_EQ(closes_from_five([] {
                  if (!close_fds_listed_in("/proc/self/fd", 5)) _exit(5);
              }),
              0);
}

TEST_F(Launcher, ListingTierWithoutAListingClosesNothing) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(close_fds_listed_in("/nonexistent/fd", 0));
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    close(fd);
}

// ---- threads -----------------------------------------------------------------

TEST_F(Launcher, SixteenThreadsLaunchAtOnce) {
    constexpr int kThreads = 16, kRounds = 20;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string file = path("t") + std::to_string(t);
            int out = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            const std::string code = "exit " + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                Vec v({"/bin/sh", "-c", "echo " + std::to_string(t) + "; " + code});
                if (duvo_execvp(-1, out, -1, nullptr, v.get()) != t) ++wrong[t];
                const std::string word = std::to_string(t * 100 + r);
                const char *lit[] = {kProbe, "args", word.c_str(), nullptr};
                if (run_vector_literally(lit, -1, -1, -1) != 0) ++wrong[t];
            }
            close(out);
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        std::string expected;
        for (int r = 0; r < kRounds; ++r) expected += std::to_string(t) + "\n";
        EXPECT_EQ(read_file(path("t") + std::to_string(t)), expected);
    }
}

}  // namespace
}  // namespace pdc
