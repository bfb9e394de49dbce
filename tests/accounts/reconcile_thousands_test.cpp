// The reconciliation against the private domain of thousands (5,000 users,
// 1,000 groups): every domain account has a local entry, 1% of them are
// deleted on the controller, and exactly those go.
#include "Tavix_PDC.h"
#include "host/host.h"
#include "pdcsim.h"
#include "support/realdomain.h"
#include "support/sim_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/account_files.h"

namespace {

// The workgroup's lines of `wbinfo -u` or `-g`, as the real tool prints them.
std::vector<std::string> listing(const char *option) {
    std::vector<std::string> out;
    const std::string cmd = std::string(pdc::test::kRealWbinfo) + " " + option;
    FILE *p = ::popen(cmd.c_str(), "re");
    if (p == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (s.rfind("EXAMPLE\\", 0) == 0) out.push_back(s);
    }
    ::pclose(p);
    return out;
}

std::set<std::string> names_in(const char *file) {
    std::set<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.insert(line.substr(0, line.find(':')));
    return out;
}

// Local entries of type 2 for every name, written in one go.
void write_local_entries(const std::vector<std::string> &users, const std::vector<std::string> &groups) {
    std::ofstream passwd("/etc/passwd", std::ios::app), shadow("/etc/shadow", std::ios::app);
    for (size_t i = 0; i < users.size(); ++i) {
        passwd << users[i] << ":x:" << 30000 + i << ":100:pdc:/nonexistent:/bin/false\n";
        shadow << users[i] << ":*:19000:0:99999:7:::\n";
    }
    std::ofstream group("/etc/group", std::ios::app), gshadow("/etc/gshadow", std::ios::app);
    std::ofstream types("/etc/config/pdcgroup", std::ios::app);
    for (size_t i = 0; i < groups.size(); ++i) {
        group << groups[i] << ":x:" << 40000 + i << ":\n";
        gshadow << groups[i] << ":!::\n";
        types << groups[i] << " = 2\n";
    }
}

TEST(Thousands, RemovesExactlyWhatTheControllerDeleted) {
    PDC_REQUIRE_REAL_DOMAIN();
    ASSERT_TRUE(pdc::test::in_sandbox());
    const std::vector<std::string> users = listing("-u"), groups = listing("-g");
    ASSERT_GE(users.size(), 5000u) << "not the domain of thousands";
    ASSERT_GE(groups.size(), 1000u);
    write_local_entries(users, groups);

    // 1% of each deleted on the controller, in one LDAP request.
    std::vector<std::string> request = {"dc", "ldbdel", "-H", "ldap://dc1.example.test",
                                        "-U", "Administrator%Adm1n#Example2026"};
    std::set<std::string> deleted;
    char name[32];
    for (int i = 7; i < 5000; i += 100) {
        std::snprintf(name, sizeof name, "user%05d", i);
        request.push_back(std::string("CN=") + name + ",CN=Users,DC=example,DC=test");
        deleted.insert(std::string("EXAMPLE\\") + name);
    }
    for (int i = 7; i < 1000; i += 100) {
        std::snprintf(name, sizeof name, "group%04d", i);
        request.push_back(std::string("CN=") + name + ",CN=Users,DC=example,DC=test");
        deleted.insert(std::string("EXAMPLE\\") + name);
    }
    const auto del = pdc::test::domain_control(request);
    ASSERT_EQ(del.status, 0) << del.output;
    ASSERT_TRUE(pdc::test::refresh_member(true));
    pdcsim_events_clear();

    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    const std::set<std::string> local_users = names_in("/etc/passwd"), local_groups = names_in("/etc/group");
    std::vector<std::string> wrong;
    for (const auto &u : users)
        if (local_users.count(u) != (deleted.count(u) ? 0u : 1u)) wrong.push_back(u);
    for (const auto &g : groups)
        if (local_groups.count(g) != (deleted.count(g) ? 0u : 1u)) wrong.push_back(g);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
    EXPECT_TRUE(pdcsim::events().empty());
}

}  // namespace
