// The library where a child cannot be made the usual way: a small client
// (valgrind_client.c) that runs each family of exports that starts a child
// gives every answer it gives as it is, under valgrind's memcheck (which
// finds no error in it: its exit code says so), and under seccomp filters
// that refuse a memory-sharing clone or a pidfd with EPERM or EINVAL.
// Inside the simulated appliance, with the real usermod and userdel, and an
// ntlm_auth that is killed for one user.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "pdcsim.h"
#include "support/account_files.h"
#include "support/clone_filter.h"
#include "support/sim_tools.h"

namespace {

constexpr char kNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
constexpr char kOutPath[] = "/tmp/pdc-valgrind-client.out";

struct ClientRun {
    std::string out;
    int status = -1;
};

[[maybe_unused]] ClientRun run(const std::string &command) {
    ClientRun r;
    FILE *p = popen(command.c_str(), "re");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

// The client's answers with its output on a pipe, under filter (none: 0
// bits refused) installed in its own process before it starts.
ClientRun run_filtered(unsigned refused, unsigned unless, int error) {
    ClientRun r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // LeakSanitizer stops the process's threads from a memory-sharing
        // clone of its own, which such a filter refuses (sanitizer builds).
        if ((refused & CLONE_VM) != 0) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (refused != 0 && !pdc::test::refuse_clone_flags(refused, unless, error)) _exit(125);
        execl(PDC_VALGRIND_CLIENT, PDC_VALGRIND_CLIENT, kOutPath, static_cast<char *>(nullptr));
        _exit(126);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

class ClientRuns : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
        pdc::test::reset_tools();
        pdc::test::wrap_system_tool(kNtlmAuth, "*bob*", "kill -KILL $$");
    }
    void TearDown() override { pdc::test::unwrap_system_tool(kNtlmAuth); }

    // The same appliance before each run: the reconciliation's account to
    // remove, the share list the sweep cuts, the listing.
    static void prepare() {
        pdc::test::add_user("EXAMPLE\\keep", 21001, "pdc");
        pdc::test::add_user("EXAMPLE\\gone", 21002, "pdc");
        pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\keep\n", 0);
        pdcsim_share_remove("Data");
        pdcsim_share_add("Data");
        for (const char *e : {"anna", "EXAMPLE\\alice", "@EXAMPLE\\team"})
            pdcsim_share_add_entry("Data", 'W', e);
        pdcsim_events_clear();
        unlink(kOutPath);  // duvo_exec appends
    }

    // The plain run's answers, checked.
    static ClientRun plain_run() {
        prepare();
        ClientRun plain = run_filtered(0, 0, 0);
        check_answers(plain);
        return plain;
    }

    static void check_answers(const ClientRun &plain) {
        ASSERT_EQ(plain.status, 0) << plain.out;
        EXPECT_NE(plain.out.find("password right 0\n"), std::string::npos) << plain.out;
        EXPECT_NE(plain.out.find("password wrong " + std::to_string(PDC_E_AUTH_FAILED) + "\n"),
                  std::string::npos);
        EXPECT_NE(plain.out.find("password after killed tool 0\n"), std::string::npos);
        EXPECT_NE(plain.out.find("user type 0\n"), std::string::npos);
        EXPECT_NE(plain.out.find("reconcile 0\n"), std::string::npos);
        EXPECT_NE(plain.out.find("sweep 0\n"), std::string::npos);
        EXPECT_NE(plain.out.find("controllers 2\n"), std::string::npos);
        EXPECT_NE(plain.out.find("SIGCHLD during the library's tool runs 0\n"), std::string::npos);
        EXPECT_NE(plain.out.find("duvo_exec text hi\n"), std::string::npos);
        EXPECT_NE(plain.out.find("duvo_exec killed 137\n"), std::string::npos);
        EXPECT_NE(plain.out.find("duvo_system pipeline 0\n"), std::string::npos);
        EXPECT_NE(plain.out.find("duvo_popen read streamed\n"), std::string::npos);
        EXPECT_NE(plain.out.find("duvo_pclose 256\n"), std::string::npos);
        EXPECT_NE(plain.out.find("duvo_exec not found 1\n"), std::string::npos);
        EXPECT_EQ(pdc::test::comment_of("EXAMPLE\\gone"), "(none)");
    }
};

struct Filter {
    const char *name;
    unsigned refused;
    unsigned unless;
    int error;
    friend void PrintTo(const Filter &f, std::ostream *os) { *os << f.name; }
};

class SeccompFilter : public ClientRuns, public ::testing::WithParamInterface<Filter> {};

TEST_P(SeccompFilter, EveryAnswerAsWithoutIt) {
    const ClientRun plain = plain_run();
    prepare();
    const Filter &f = GetParam();
    const ClientRun filtered = run_filtered(f.refused, f.unless, f.error);
    ASSERT_NE(filtered.status, 125 << 8) << "the filter could not be installed";
    EXPECT_EQ(filtered.status, 0);
    EXPECT_EQ(filtered.out, plain.out);
    EXPECT_EQ(pdc::test::comment_of("EXAMPLE\\gone"), "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Filters, SeccompFilter,
    ::testing::Values(Filter{"MemorySharingRefusedEperm", CLONE_VM, CLONE_THREAD, EPERM},
                      Filter{"MemorySharingRefusedEinval", CLONE_VM, CLONE_THREAD, EINVAL},
                      Filter{"PidfdRefusedEperm", CLONE_PIDFD, 0, EPERM},
                      Filter{"PidfdRefusedEinval", CLONE_PIDFD, 0, EINVAL}),
    [](const auto &p) { return std::string(p.param.name); });

#ifdef PDC_VALGRIND
class Valgrind : public ClientRuns {};

TEST_F(Valgrind, EveryAnswerAsWithoutItAndNoMemcheckError) {
    if (access(PDC_VALGRIND, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    const std::string client = PDC_VALGRIND_CLIENT;
    const ClientRun plain = plain_run();
    prepare();
    // The log goes to a file of its own: stdout holds the answers alone.
    const std::string log = "/tmp/pdc-valgrind.log";
    constexpr int kMemcheckError = 97;
    const ClientRun checked = run(std::string(PDC_VALGRIND) + " --quiet --error-exitcode=" +
                            std::to_string(kMemcheckError) +
                            " --leak-check=full --log-file=" +
                            log + " " + client + " " + kOutPath);
    std::string report;
    if (FILE *f = std::fopen(log.c_str(), "re")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) report.append(buf, n);
        std::fclose(f);
    }
    EXPECT_TRUE(WIFEXITED(checked.status)) << report;
    EXPECT_EQ(WEXITSTATUS(checked.status), 0) << "memcheck: " << report;
    EXPECT_EQ(checked.out, plain.out) << report;
    EXPECT_EQ(pdc::test::comment_of("EXAMPLE\\gone"), "(none)");
    EXPECT_EQ(report, "") << "valgrind wrote to its log";
}
#endif

}  // namespace
