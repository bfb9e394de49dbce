// The caller's process state changes no answer of the library's own tool
// runs: whatever the caller does with SIGCHLD, the exported operations give
// the answers they give by default, and the caller gets no SIGCHLD for
// them. The system tools run as the launchers do (exit code, 128 + signal),
// with their output on /dev/null, and a deadline that ends a hanging one.
// Inside the simulated appliance with the real usermod and userdel.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "launch/captured_run.h"
#include "pdcsim.h"
#include "support/account_files.h"
#include "support/sim_tools.h"

namespace {

using namespace std::chrono_literals;
using pdc::test::add_user;
using pdc::test::comment_of;

std::atomic<int> g_sigchld_seen{0};

void reap_every_child(int) {
    const int saved = errno;
    g_sigchld_seen.fetch_add(1);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

void count_sigchld(int) { g_sigchld_seen.fetch_add(1); }

struct Disposition {
    const char *name;
    void (*handler)(int);
    int flags;
};

const Disposition kDispositions[] = {
    {"Default", SIG_DFL, 0},
    {"Ignored", SIG_IGN, 0},
    {"NoChildWait", SIG_DFL, SA_NOCLDWAIT},
    {"ReapingHandler", reap_every_child, SA_RESTART},
    {"CountingHandler", count_sigchld, 0},
};

// A caller state as the parameter, in a sandbox with default tools.
template <class State>
class InSandbox : public ::testing::TestWithParam<State> {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX();
        pdcsim_fault_clear_all();
        pdc::test::reset_tools();
        pdcsim_events_clear();
    }
};

class CallerState : public InSandbox<Disposition> {
protected:
    void set_disposition() {
        struct sigaction sa {};
        sa.sa_handler = GetParam().handler;
        sa.sa_flags = GetParam().flags;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, &old_);
        g_sigchld_seen = 0;
    }
    void TearDown() override { sigaction(SIGCHLD, &old_, nullptr); }
    struct sigaction old_ {};
};

TEST_P(CallerState, EveryOperationGivesItsDefaultAnswer) {
    add_user("EXAMPLE\\keep", 21001, "pdc");
    add_user("EXAMPLE\\gone", 21002, "pdc");
    add_user("EXAMPLE\\bulk", 21003, "pdc");
    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\keep\nEXAMPLE\\bulk\n", 0);
    set_disposition();

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0);
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0), PDC_E_AUTH_FAILED);
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\carol", "Carol#2026pw", 0), -222);
    }
    EXPECT_EQ(Set_NAS_User_Type("anna", 3), 0);
    EXPECT_EQ(comment_of("anna"), "both");
    EXPECT_EQ(remove_user("EXAMPLE\\gone"), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\gone"), "(none)");
    char *hosts = nullptr, *shorts = nullptr;
    EXPECT_EQ(Get_Domain_Controller("EXAMPLE", &hosts, &shorts), 2);
    std::free(hosts);
    std::free(shorts);
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\keep"), "pdc");
    EXPECT_GE(Remove_All_PDC_Users(), 0);
    EXPECT_EQ(comment_of("EXAMPLE\\bulk"), "(none)");
    EXPECT_TRUE(pdcsim::events().empty()) << "a removal that worked was reported as failed";
    EXPECT_EQ(g_sigchld_seen.load(), 0) << "a SIGCHLD of the library's reached the caller";
}

INSTANTIATE_TEST_SUITE_P(Dispositions, CallerState, ::testing::ValuesIn(kDispositions),
                         [](const auto &p) { return std::string(p.param.name); });

// A daemon may run with its standard descriptors closed: the library's own
// pipes and /dev/null then take numbers 0-2, and must still reach each tool
// as its 0-2 (a dup2 onto itself keeps close-on-exec). Nothing is printed
// while they are closed: the answers are compared once they are back.
using ClosedStandardDescriptors = InSandbox<std::vector<int>>;

TEST_P(ClosedStandardDescriptors, EveryOperationGivesItsDefaultAnswer) {
    add_user("EXAMPLE\\keep", 21001, "pdc");
    add_user("EXAMPLE\\gone", 21002, "pdc");
    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\keep\n", 0);
    std::fflush(nullptr);
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd : GetParam()) close(fd);

    const int right = PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0);
    const int wrong = PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0);
    const int type = Set_NAS_User_Type("anna", 3);
    const std::string anna = comment_of("anna");  // before the reconciliation makes her local
    const int removed = remove_user("EXAMPLE\\gone");
    char *hosts = nullptr, *shorts = nullptr;
    const int controllers = Get_Domain_Controller("EXAMPLE", &hosts, &shorts);
    std::free(hosts);
    std::free(shorts);
    const int reconciled = Remove_Redundant_ADS_Remote_Accounts();
    const std::string out_path = std::string(::testing::TempDir()) + "closed-std-out";
    unlink(out_path.c_str());
    const int exec_rc = duvo_exec(out_path.c_str(), nullptr, nullptr, "/bin/echo", "hi", nullptr);
    char line[16] = "";
    int stream_rc = -2;
    if (FILE *f = duvo_popen("r", "/bin/echo", "piped", nullptr)) {
        if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
        stream_rc = duvo_pclose(f);
    }
    // What the library leaves at 0-2 is its business no longer: it owns none.
    int open_after = 0;
    for (int fd : GetParam()) open_after += fcntl(fd, F_GETFD) != -1;

    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    EXPECT_EQ(right, 0);
    EXPECT_EQ(wrong, PDC_E_AUTH_FAILED);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(anna, "both");
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(comment_of("EXAMPLE\\gone"), "(none)");
    EXPECT_EQ(controllers, 2);
    EXPECT_EQ(reconciled, 0);
    EXPECT_EQ(comment_of("EXAMPLE\\keep"), "pdc");
    EXPECT_EQ(exec_rc, 0);
    EXPECT_EQ(pdc::test::read_file(out_path.c_str()), "hi\n");
    unlink(out_path.c_str());
    EXPECT_STREQ(line, "piped\n");
    EXPECT_EQ(stream_rc, 256);  // the intermediate child's exit 1, as for every stream
    EXPECT_EQ(open_after, 0) << "the library left a descriptor at a closed standard number";
    EXPECT_TRUE(pdcsim::events().empty());
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStandardDescriptors,
                         ::testing::Values(std::vector<int>{0}, std::vector<int>{1, 2},
                                           std::vector<int>{0, 1, 2}),
                         [](const auto &p) {
                             std::string name = "Fd";
                             for (int fd : p.param) name += std::to_string(fd);
                             return name;
                         });

class SystemTools : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
        pdcsim_fault_clear_all();
        pdc::test::reset_tools();
    }
    void TearDown() override {
        pdc::set_system_tool_limits_for_tests(nullptr);
        for (const char *tool : {"/usr/sbin/usermod", "/usr/sbin/userdel"})
            pdc::test::unwrap_system_tool(tool);
    }
};

// A hanging tool meets the deadline: SIGTERM, and SIGKILL after the grace
// when it ignores that. It counts as failed; the account is as it was.
TEST_F(SystemTools, HangingToolIsEndedAtTheDeadline) {
    static constexpr pdc::QuietLimits kShort{1s, 1s};
    pdc::set_system_tool_limits_for_tests(&kShort);
    const std::string before = comment_of("anna");
    for (const char *action : {"exec sleep 1000", "trap '' TERM; while :; do sleep 0.1; done"}) {
        pdc::test::wrap_system_tool("/usr/sbin/usermod", "-c", action);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Set_NAS_User_Type("anna", 2), PDC_E_TOOL) << action;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 10s);
        EXPECT_EQ(comment_of("anna"), before);
        std::printf("system tools: usermod (%s) ended after %.1f s\n", action,
                    std::chrono::duration<double>(took).count());
    }
}

TEST_F(SystemTools, OutputIsNotCappedAndTheResultIsTheLaunchers) {
    // 100 KiB of output before the real work: nothing reads it, nothing cuts it.
    pdc::test::wrap_system_tool("/usr/sbin/usermod", "-c",
                                "head -c 102400 /dev/zero; head -c 102400 /dev/zero >&2");
    EXPECT_EQ(Set_NAS_User_Type("anna", 2), 0);
    EXPECT_EQ(comment_of("anna"), "pdc");

    add_user("EXAMPLE\\term", 21010, "pdc");
    pdc::test::wrap_system_tool("/usr/sbin/userdel", "*", "kill -TERM $$");
    EXPECT_EQ(remove_user("EXAMPLE\\term"), 128 + SIGTERM);
}

}  // namespace
