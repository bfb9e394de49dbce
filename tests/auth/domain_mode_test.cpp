// Domain mode from the Samba switch and Samba's "security", read from a
// temporary configuration through the stand-in host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "pdcsim.h"

namespace {

// One configuration and the mode expected from it: the value given for the Samba switch, the text
// of the configuration file, and the answer.
struct ModeCase {
    const char *name;
    int samba_enabled;
    const char *conf;  // nullptr: no configuration file at all
    bool expected;
    friend void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }
};

class DomainMode : public ::testing::TestWithParam<ModeCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-auth-smbconf-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is needed; the test writes or removes the file by its path.
        close(fd);
        conf_ = tmpl;
        pdcsim_fault_clear_all();
        pdcsim_journal_clear();
    }
    void TearDown() override {
        pdcsim_fault_clear_all();
        unlink(conf_.c_str());
    }
    std::string journal() {
        // The returned text belongs to the caller and is released with free; a null result reads
        // as an empty journal.
        std::unique_ptr<char, decltype(&free)> text(pdcsim_journal_read(), &free);
        return text ? text.get() : "";
    }
    std::string conf_;
};

TEST_P(DomainMode, FollowsTheSwitchAndTheSecurityValue) {
    const ModeCase &c = GetParam();
    if (c.conf != nullptr) {
        std::ofstream(conf_) << c.conf;
    } else {
        unlink(conf_.c_str());
    }
    ASSERT_EQ(pdcsim_fault_set("Get_Profile_Boolean", c.samba_enabled), 0);
    // The journal is cleared once more after the setup, so that it holds only what the call under
    // test did.
    pdcsim_journal_clear();

    EXPECT_EQ(pdc::domain_security_in_force(conf_.c_str()), c.expected);

    // With the switch off the configuration must not even be opened for its value: 0 expects no
    // Get_Private_Profile_String entry, 1 expects one.
    const bool read_conf = journal().find("Get_Private_Profile_String") != std::string::npos;
    EXPECT_EQ(read_conf, c.samba_enabled != 0) << journal();
}

// Only a missing value or "user" in any letter case means no domain mode. "users" gives true,
// which shows that the whole value is compared and not its beginning, and a value outside [global]
// does not count.
INSTANTIATE_TEST_SUITE_P(
    Settings, DomainMode,
    ::testing::Values(
        ModeCase{"SambaOffIgnoresSecurity", 0, "[global]\nsecurity = ads\n", false},
        ModeCase{"SecurityUser", 1, "[global]\nsecurity = user\n", false},
        ModeCase{"SecurityUserUpperCase", 1, "[global]\nsecurity = USER\n", false},
        ModeCase{"SecurityUserMixedCase", 1, "[global]\nsecurity = User\n", false},
        ModeCase{"SecurityMissing", 1, "[global]\nworkgroup = EXAMPLE\n", false},
        ModeCase{"SecurityInAnotherSection", 1, "[global]\n[other]\nsecurity = ads\n", false},
        ModeCase{"NoConfiguration", 1, nullptr, false},
        ModeCase{"SecurityAds", 1, "[global]\nsecurity = ads\n", true},
        ModeCase{"SecurityDomain", 1, "[global]\nworkgroup = EXAMPLE\nsecurity = domain\n", true},
        ModeCase{"SecurityUserPrefixIsNotUser", 1, "[global]\nsecurity = users\n", true}),
    [](const auto &c) { return std::string(c.param.name); });

}  // namespace
