// The reconciliation against the private domain of thousands (5,000 users,
// 1,000 groups): every domain account has a local entry, 1% of them, then
// 10%, are deleted on the controller, and exactly those go, in a few
// directory searches.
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

    std::set<std::string> deleted;
    // Every 100th (1%), then nine more of every 100 (10% in all), each time
    // in one LDAP request.
    for (const int per_cent : {1, 10}) {
        SCOPED_TRACE(std::to_string(per_cent) + "% deleted");
        std::vector<std::string> request = {"dc", "ldbdel", "-H", "ldap://dc1.example.test",
                                            "-U", "Administrator%Adm1n#Example2026"};
        char name[32];
        for (int i = 0; i < 5000; ++i) {
            if (i % 100 >= per_cent) continue;
            std::snprintf(name, sizeof name, "user%05d", i);
            if (deleted.insert(std::string("EXAMPLE\\") + name).second)
                request.push_back(std::string("CN=") + name + ",CN=Users,DC=example,DC=test");
        }
        for (int i = 0; i < 1000; ++i) {
            if (i % 100 >= per_cent) continue;
            std::snprintf(name, sizeof name, "group%04d", i);
            if (deleted.insert(std::string("EXAMPLE\\") + name).second)
                request.push_back(std::string("CN=") + name + ",CN=Users,DC=example,DC=test");
        }
        const auto del = pdc::test::domain_control(request);
        ASSERT_EQ(del.status, 0) << del.output;
        ASSERT_TRUE(pdc::test::refresh_member_listed());
        pdcsim_events_clear();

        pdc::test::DirectorySearches searches;
        ASSERT_TRUE(searches.installed());
        EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
        const std::set<std::string> local_users = names_in("/etc/passwd"), local_groups = names_in("/etc/group");
        std::vector<std::string> wrong;
        for (const auto &u : users)
            if (local_users.count(u) != (deleted.count(u) ? 0u : 1u)) wrong.push_back(u);
        for (const auto &g : groups)
            if (local_groups.count(g) != (deleted.count(g) ? 0u : 1u)) wrong.push_back(g);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
        const auto events = pdcsim::events();
        // The first event's reason says which answer held an account back.
        EXPECT_TRUE(events.empty()) << events.size() << " events, first: " << events.front().message;
        // One search a side: at most 1,000 names a search.
        const size_t runs = searches.filters().size();
        std::printf("%d%% deleted (%zu accounts): %zu directory searches\n", per_cent, deleted.size(), runs);
        EXPECT_EQ(runs, 2u);
    }
}

}  // namespace
