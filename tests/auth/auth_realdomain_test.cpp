// The password check against the private Samba domain, with Samba's own
// ntlm_auth and wbinfo on the member NAS1.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "support/realdomain.h"

namespace {

namespace fs = std::filesystem;

// The check writes nothing in /tmp: no scratch directory, no scratch file.
bool scratch_dir_made() { return fs::exists(fs::symlink_status("/tmp/ad_auth")); }

// One login and the code expected from each entry point; a refusal is -19 from one and -503 from
// the other.
struct DomainCase {
    const char *name;
    const char *user;
    const char *password;
    int authenticate;
    int check;
    friend void PrintTo(const DomainCase &c, std::ostream *os) { *os << c.name; }
};

class RealDomainCheck : public ::testing::TestWithParam<DomainCase> {
protected:
    // The requirement stands in SetUp so that it is checked before any case sends a password to
    // the domain.
    void SetUp() override { PDC_REQUIRE_REAL_DOMAIN(); }
};

TEST_P(RealDomainCheck, GivesTheDomainsAnswer) {
    const DomainCase &c = GetParam();
    EXPECT_EQ(authenticate_remote_user(c.user, c.password), c.authenticate);
    EXPECT_EQ(PDC_Check_User_Password(c.user, c.password, 0), c.check);
    EXPECT_FALSE(scratch_dir_made());
}

// The bare and the qualified spelling of a name must give the same codes. The cases with
// "succeeded" or "Success" in name or password make sure that words typed by the caller are not
// taken for the tool's verdict.
INSTANTIATE_TEST_SUITE_P(
    Seed, RealDomainCheck,
    ::testing::Values(
        DomainCase{"RightPasswordBareName", "alice", "Alice#2026pw", 0, 0},
        DomainCase{"RightPasswordQualifiedName", "EXAMPLE\\alice", "Alice#2026pw", 0, 0},
        DomainCase{"WrongPassword", "alice", "Bob#2026pw", -19, -503},
        DomainCase{"WrongPasswordQualifiedName", "EXAMPLE\\bob", "Alice#2026pw", -19, -503},
        DomainCase{"MustChange", "carol", "Carol#2026pw", -222, -222},
        DomainCase{"MustChangeQualifiedName", "EXAMPLE\\carol", "Carol#2026pw", -222, -222},
        DomainCase{"Disabled", "dave", "Dave#2026pw", -19, -503},
        DomainCase{"DisabledWithSucceededPassword", "dave", "succeeded", -19, -503},
        DomainCase{"NoSuchUser", "nobody", "Alice#2026pw", -19, -503},
        DomainCase{"NoSuchUserSucceededInName", "xsucceededx", "pw", -19, -503},
        DomainCase{"NoSuchUserSucceededInBoth", "EXAMPLE\\xsucceededx", "succeeded", -19, -503},
        DomainCase{"NoSuchUserSuccessInBoth", "Success", "Success", -19, -503}),
    [](const auto &c) { return std::string(c.param.name); });

TEST(RealDomainController, StoppedControllerRefusesEvenTheRightPassword) {
    PDC_REQUIRE_REAL_DOMAIN();
    // The object stays in scope to the end of the test, so both checks run while it is held.
    pdc::test::ControllerStopped stopped;
    ASSERT_TRUE(stopped.stopped()) << "the controller could not be stopped";
    // The same credentials give 0 in the Seed cases, so the stopped controller is what turns them
    // into a refusal.
    EXPECT_EQ(PDC_Check_User_Password("alice", "Alice#2026pw", 0), -503);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), -503);
    EXPECT_FALSE(scratch_dir_made());
}

// An ntlm_auth that crashed gave no answer: Samba's wbinfo, asking the same
// winbindd, decides. A script that dies of SIGSEGV is mounted over
// ntlm_auth in this sandbox's own mount namespace.
TEST(RealDomainFallBack, CrashedNtlmAuthLeavesTheAnswerToWbinfo) {
    PDC_REQUIRE_REAL_DOMAIN();
    constexpr char kNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
    constexpr char kCrash[] = "/tmp/ntlm_auth-crashing";
    // $$ is the shell's own process id, so the script itself ends by the signal and never reaches
    // an exit status.
    std::ofstream(kCrash) << "#!/bin/sh\nkill -SEGV $$\n";
    ASSERT_EQ(chmod(kCrash, 0755), 0);
    // The bind mount lays the script over the existing path without changing the file beneath. It
    // needs the execute bit set above, as the mount shows the script's own mode.
    ASSERT_EQ(mount(kCrash, kNtlmAuth, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // These are EXPECTs and not ASSERTs, so that a failed check still reaches the umount2 below.
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Bob#2026pw", 0), -503);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\dave", "Dave#2026pw", 0), -503);
    EXPECT_EQ(PDC_Check_User_Password("nobody", "succeeded", 0), -503);
    EXPECT_EQ(umount2(kNtlmAuth, MNT_DETACH), 0);
    // The bare name is accepted again, now that the mount is gone and the path leads back to
    // Samba's ntlm_auth.
    EXPECT_EQ(PDC_Check_User_Password("alice", "Alice#2026pw", 0), 0);
}

}  // namespace
