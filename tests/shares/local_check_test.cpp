// The sweeps' indexed snapshot answers as the per-name look-up does, also
// when the host's compare_string is not a byte compare.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "accounts/accounts.h"
#include "pdcsim.h"
#include "shares/local_check.h"

namespace {

class LocalCheckTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-check-XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        std::ofstream(path_) << "root:x:0:0::/root:/bin/sh\nanna:x:1001:100::/:/bin/sh\n"
                                "EXAMPLE\\carl:x:1002:100::/:/bin/sh\n";
        pdcsim_fault_clear_all();
    }
    void TearDown() override {
        pdcsim_fault_clear_all();
        if (!path_.empty()) unlink(path_.c_str());
    }
    std::string path_;
};

TEST_P(LocalCheckTest, AnswersAsThePerNameLookup) {
    // Every name compares equal: a name absent from the file is local too.
    if (GetParam()) {
        ASSERT_EQ(pdcsim_fault_set("compare_string", 0), 0);
    }
    pdc::LocalCheck check;
    ASSERT_EQ(check.load(pdc::AccountFile::kUsers, path_.c_str()), pdc::ReadState::kRead);
    for (const char *name : {"anna", "ANNA", "EXAMPLE\\carl", "nosuch", "", "anna", "nosuch"}) {
        EXPECT_EQ(check.contains(name), pdc::is_local_name(pdc::AccountFile::kUsers, path_.c_str(), name))
            << '"' << name << '"';
    }
    EXPECT_EQ(check.contains(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Compare, LocalCheckTest, ::testing::Bool(),
                         [](const auto &p) { return std::string(p.param ? "all_equal" : "exact"); });

TEST(LocalCheck, UnreadableFileIsNotLocalAndSaysSo) {
    pdc::LocalCheck check;
    EXPECT_EQ(check.load(pdc::AccountFile::kGroups, "/nonexistent/group"), pdc::ReadState::kUnreadable);
    EXPECT_FALSE(check.readable());
    EXPECT_EQ(check.contains("root"), 0);
}

}  // namespace
