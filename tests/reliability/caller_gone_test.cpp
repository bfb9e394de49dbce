// What becomes of a tool run when its caller goes away in the middle of it.
// A system tool (the real usermod and userdel, made slow by a wrapper that
// waits before it runs them) finishes its work whole; a hung question tool
// ends as soon as the caller is gone, and by its own deadline when the
// caller is only stopped or a forked copy holds the caller's ends. Nothing
// of the run is left afterwards.
//
// Each row runs in a witness process that is a child subreaper: whatever the
// run leaves behind comes to it, so once it has no child left nothing is.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "launch/captured_run.h"
#include "support/account_files.h"
#include "support/sim_tools.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPidFile[] = "/tmp/pdc-caller-gone-tool.pid";
constexpr char kCopyPidFile[] = "/tmp/pdc-caller-gone-copy.pid";
constexpr char kNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
constexpr auto kQuestionDeadline = 1s;

enum class CallerEnd {
    kKilled,
    kOtherThreadExits,
    kExecs,
    kStopped,
    kForkedCopyThenKilled,
    kGroupInterrupted,  // as a terminal's interrupt or hang-up reaches its foreground group
    kGroupKilled,       // SIGKILL to the caller's group: the keeper goes with it
};
enum class Work { kUsermod, kUserdel, kHungQuestion };

struct Row {
    const char *name;
    CallerEnd end;
    Work work;
    friend void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }
};

// What the witness saw, written back through a pipe.
struct Seen {
    double tool_gone_s = -1;   // from the caller's end to the tool's
    double tool_ran_s = -1;    // from the tool's start to its end
    double all_gone_s = -1;    // from the tool's end until the witness had no child left
    int caller_status = -1;    // a stopped caller's own exit status, after it went on
};

pid_t read_pid(const char *path) {
    std::ifstream in(path);
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : 0;
}

bool running(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

pid_t wait_for_tool() {
    for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
        if (pid_t pid = read_pid(kPidFile); pid > 0) return pid;
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

// [caller] Runs the row's work; for a question, the outcome is the exit code.
[[noreturn]] void run_work(Work work) {
    int rc = -1;
    switch (work) {
        case Work::kUsermod: rc = Set_NAS_User_Type("anna", 3); break;
        case Work::kUserdel: rc = remove_user("EXAMPLE\\gone"); break;
        case Work::kHungQuestion: {
            const char *const argv[] = {kNtlmAuth, "--username=EXAMPLE\\bob", nullptr};
            pdc::RunRequest request;
            request.argv = argv;
            request.limits = {std::chrono::duration_cast<std::chrono::milliseconds>(
                                  kQuestionDeadline),
                              64 * 1024};
            rc = static_cast<int>(pdc::run_captured(request).outcome);
            break;
        }
    }
    _exit(rc & 0xff);
}

// [caller] Another thread of the caller ends it its own way once the tool runs.
[[noreturn]] void run_caller(const Row &row) {
    std::thread ender([&row] {
        if (wait_for_tool() == 0) _exit(120);
        std::this_thread::sleep_for(300ms);
        if (row.end == CallerEnd::kOtherThreadExits) std::exit(0);
        if (row.end == CallerEnd::kExecs) {
            char arg0[] = "/bin/true";
            char *argv[] = {arg0, nullptr};
            execv(arg0, argv);
            _exit(121);
        }
        if (row.end == CallerEnd::kForkedCopyThenKilled) {
            // A pre-forking daemon's worker: a copy that holds every end.
            if (fork() == 0) {
                std::ofstream(kCopyPidFile) << getpid() << "\n";
                sleep(60);
                _exit(0);
            }
        }
    });
    ender.detach();
    run_work(row.work);
}

// [witness] Reaps what it can without waiting.
void reap_some() {
    while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
    }
}

[[noreturn]] void run_witness(const Row &row, int report_fd) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Seen seen;
    const bool own_group =
        row.end == CallerEnd::kGroupInterrupted || row.end == CallerEnd::kGroupKilled;
    const pid_t caller = fork();
    if (caller == 0) {
        if (own_group) setpgid(0, 0);
        run_caller(row);
    }
    if (own_group) setpgid(caller, caller);
    const pid_t tool = wait_for_tool();
    const auto started = Clock::now();
    std::this_thread::sleep_for(300ms);
    if (row.end == CallerEnd::kKilled) kill(caller, SIGKILL);
    if (row.end == CallerEnd::kStopped) kill(caller, SIGSTOP);
    if (row.end == CallerEnd::kGroupInterrupted) kill(-caller, SIGINT);
    if (row.end == CallerEnd::kGroupKilled) kill(-caller, SIGKILL);
    if (row.end == CallerEnd::kForkedCopyThenKilled) {
        for (const auto until = Clock::now() + 5s; read_pid(kCopyPidFile) == 0 && Clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        kill(caller, SIGKILL);
    }
    const auto ended = Clock::now();
    while (tool > 0 && running(tool) && Clock::now() < ended + 20s) {
        reap_some();
        std::this_thread::sleep_for(5ms);
    }
    const auto tool_gone = Clock::now();
    seen.tool_gone_s = seconds(tool_gone - ended);
    seen.tool_ran_s = seconds(tool_gone - started);
    if (row.end == CallerEnd::kStopped) {
        kill(caller, SIGCONT);
        int status = 0;
        waitpid(caller, &status, 0);
        seen.caller_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (pid_t copy = read_pid(kCopyPidFile); copy > 0) kill(copy, SIGKILL);
    for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
        if (waitpid(-1, nullptr, WNOHANG | __WALL) < 0 && errno == ECHILD) {
            seen.all_gone_s = seconds(Clock::now() - tool_gone);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    (void)!write(report_fd, &seen, sizeof seen);
    _exit(0);
}

class CallerGone : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
        pdc::test::reset_tools();
        unlink(kPidFile);
        unlink(kCopyPidFile);
        // The real tools, once the wrapper has waited: their work is whole or none.
        const std::string note = std::string("echo $$ >") + kPidFile;
        pdc::test::wrap_system_tool("/usr/sbin/usermod", "*", note + "; sleep 1.5");
        pdc::test::wrap_system_tool("/usr/sbin/userdel", "*", note + "; sleep 1.5");
        pdc::test::wrap_system_tool(kNtlmAuth, "*bob*", note + "; exec sleep 1000");
        ASSERT_EQ(Set_NAS_User_Type("anna", 2), 0);
        unlink(kPidFile);
        pdc::test::add_user("EXAMPLE\\gone", 21020, "pdc");
    }
    void TearDown() override {
        for (const char *tool : {"/usr/sbin/usermod", "/usr/sbin/userdel", kNtlmAuth})
            pdc::test::unwrap_system_tool(tool);
    }
};

TEST_P(CallerGone, SystemToolFinishesQuestionEndsNothingIsLeft) {
    const Row &row = GetParam();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t witness = fork();
    if (witness == 0) {
        close(fds[0]);
        run_witness(row, fds[1]);
    }
    close(fds[1]);
    Seen seen;
    const bool got = read(fds[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    close(fds[0]);
    waitpid(witness, nullptr, 0);
    ASSERT_TRUE(got) << "the witness gave no report";
    std::printf("%s: tool gone %.2f s after the caller's end (ran %.2f s), the rest %.2f s later\n",
                row.name, seen.tool_gone_s, seen.tool_ran_s, seen.all_gone_s);

    EXPECT_GE(seen.all_gone_s, 0) << "something of the run was still running 20 s on";
    EXPECT_LT(seen.all_gone_s, 1.0);
    const double deadline = std::chrono::duration<double>(kQuestionDeadline).count();
    switch (row.work) {
        case Work::kUsermod:
            EXPECT_GE(seen.tool_ran_s, 1.4) << "usermod was cut off";
            EXPECT_EQ(pdc::test::comment_of("anna"), "both");
            break;
        case Work::kUserdel:
            EXPECT_GE(seen.tool_ran_s, 1.4) << "userdel was cut off";
            EXPECT_EQ(pdc::test::comment_of("EXAMPLE\\gone"), "(none)");
            EXPECT_EQ(pdc::test::read_file("/etc/shadow").find("EXAMPLE\\gone:"), std::string::npos);
            break;
        case Work::kHungQuestion:
            if (row.end == CallerEnd::kStopped || row.end == CallerEnd::kForkedCopyThenKilled) {
                // 0.3 s of the deadline had gone when the caller ended.
                EXPECT_GE(seen.tool_ran_s, deadline - 0.05);
                EXPECT_LT(seen.tool_ran_s, deadline + 0.5);
            } else {
                EXPECT_LT(seen.tool_gone_s, 0.5) << "the question outlived its caller";
            }
            break;
    }
    if (row.end == CallerEnd::kStopped) {
        EXPECT_EQ(seen.caller_status, row.work == Work::kHungQuestion
                                          ? static_cast<int>(pdc::RunOutcome::kTimedOut)
                                          : 0);
    }
}

const Row kRows[] = {
    {"UsermodCallerKilled", CallerEnd::kKilled, Work::kUsermod},
    {"UsermodOtherThreadExits", CallerEnd::kOtherThreadExits, Work::kUsermod},
    {"UsermodCallerExecs", CallerEnd::kExecs, Work::kUsermod},
    {"UsermodCallerStopped", CallerEnd::kStopped, Work::kUsermod},
    {"UsermodCallerGroupInterrupted", CallerEnd::kGroupInterrupted, Work::kUsermod},
    {"UserdelCallerKilled", CallerEnd::kKilled, Work::kUserdel},
    {"UserdelOtherThreadExits", CallerEnd::kOtherThreadExits, Work::kUserdel},
    {"UserdelCallerExecs", CallerEnd::kExecs, Work::kUserdel},
    {"UserdelForkedCopyThenKilled", CallerEnd::kForkedCopyThenKilled, Work::kUserdel},
    {"UserdelCallerGroupInterrupted", CallerEnd::kGroupInterrupted, Work::kUserdel},
    {"UsermodCallerGroupKilled", CallerEnd::kGroupKilled, Work::kUsermod},
    {"QuestionCallerKilled", CallerEnd::kKilled, Work::kHungQuestion},
    {"QuestionOtherThreadExits", CallerEnd::kOtherThreadExits, Work::kHungQuestion},
    {"QuestionCallerExecs", CallerEnd::kExecs, Work::kHungQuestion},
    {"QuestionCallerStoppedPastDeadline", CallerEnd::kStopped, Work::kHungQuestion},
    {"QuestionForkedCopyThenKilled", CallerEnd::kForkedCopyThenKilled, Work::kHungQuestion},
};

INSTANTIATE_TEST_SUITE_P(Rows, CallerGone, ::testing::ValuesIn(kRows),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
