// The library under valgrind's memcheck: a small client (valgrind_client.c)
// that runs each family of exports that starts a child gives every answer it
// gives without valgrind, and memcheck finds no error in it (its exit code
// says so). Inside the simulated appliance, with the real usermod and
// userdel, and an ntlm_auth that is killed for one user.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "pdcsim.h"
#include "support/account_files.h"
#include "support/sim_tools.h"

namespace {

constexpr char kNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
constexpr int kMemcheckError = 97;
constexpr char kOutPath[] = "/tmp/pdc-valgrind-client.out";

struct ClientRun {
    std::string out;
    int status = -1;
};

ClientRun run(const std::string &command) {
    ClientRun r;
    FILE *p = popen(command.c_str(), "re");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

class Valgrind : public ::testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES();
        if (access(PDC_VALGRIND, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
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
};

TEST_F(Valgrind, EveryAnswerAsWithoutItAndNoMemcheckError) {
    const std::string client = PDC_VALGRIND_CLIENT;
    prepare();
    const ClientRun plain = run(client + " " + kOutPath + " 2>&1");
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_NE(plain.out.find("password right 0\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("password wrong " + std::to_string(PDC_E_AUTH_FAILED) + "\n"),
              std::string::npos);
    EXPECT_NE(plain.out.find("password after killed tool 0\n"), std::string::npos);
    EXPECT_NE(plain.out.find("reconcile 0\n"), std::string::npos);
    EXPECT_NE(plain.out.find("duvo_exec killed 137\n"), std::string::npos);
    EXPECT_NE(plain.out.find("duvo_popen read streamed\n"), std::string::npos);
    EXPECT_EQ(pdc::test::comment_of("EXAMPLE\\gone"), "(none)");

    prepare();
    // The log goes to a file of its own: stdout holds the answers alone.
    const std::string log = "/tmp/pdc-valgrind.log";
    const ClientRun checked = run(std::string(PDC_VALGRIND) + " --quiet --error-exitcode=" +
                            std::to_string(kMemcheckError) +
                            " --leak-check=full --errors-for-leak-kinds=definite --log-file=" +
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

}  // namespace
