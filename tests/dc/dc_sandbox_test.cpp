// The exported controller listing on the appliance's own paths, with the
// stand-in getDomainServers of the simulated appliance.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "support/sim_tools.h"

namespace {

std::string slurp(const char *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Names in /tmp that a listing may have left behind.
std::vector<std::string> dc_scratch_in_tmp() {
    std::vector<std::string> names;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, ".DCs", 4) == 0 ||
                (std::strncmp(e->d_name, "dcip_mapping", 12) == 0 && e->d_name[12] != '\0'))
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

class DcSandbox : public testing::Test {
protected:
    void SetUp() override {
        PDC_REQUIRE_SANDBOX();
        pdc::test::reset_tools();
        unlink("/tmp/dcip_mapping");
        unlink("/tmp/.DCs");
    }
    void TearDown() override {
        std::free(hosts_);
        std::free(shorts_);
    }
    char *hosts_ = nullptr;
    char *shorts_ = nullptr;
};

TEST_F(DcSandbox, ListsTheDomainsControllersAndMapsTheirAddresses) {
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, &shorts_), 2);
    EXPECT_STREQ(hosts_, "dc1.example.test");
    EXPECT_STREQ(hosts_ + PDC_DC_SLOT_SIZE, "dc2.example.test");
    EXPECT_STREQ(shorts_, "dc1");
    EXPECT_STREQ(shorts_ + PDC_DC_SLOT_SIZE, "dc2");

    const auto calls = pdc::test::tool_calls("getDomainServers");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"/usr/bin/getDomainServers", "k", "EXAMPLE"}));

    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "dc1.example.test=127.0.0.1\ndc2.example.test=127.0.0.2\n");
    char address[16] = "unchanged";
    EXPECT_EQ(get_dc_ip_mapping("DC2.Example.Test", address, sizeof address), 0);
    EXPECT_STREQ(address, "127.0.0.2");
    EXPECT_TRUE(dc_scratch_in_tmp().empty());
}

TEST_F(DcSandbox, ToolFindingNothingGivesZeroAndAnEmptyMap) {
    write_file("/tmp/dcip_mapping", "old.example.test=10.0.0.1\n");
    pdc::test::script_tool("getDomainServers", "k", "", 1, "no domain controller found\n");
    hosts_ = reinterpret_cast<char *>(1);
    shorts_ = reinterpret_cast<char *>(1);
    EXPECT_EQ(Get_Domain_Controller("NOWHERE", &hosts_, &shorts_), 0);
    EXPECT_EQ(hosts_, nullptr);
    EXPECT_EQ(shorts_, nullptr);
    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "");
    EXPECT_TRUE(dc_scratch_in_tmp().empty());
}

// Links planted at the fixed names in the world-writable /tmp are never
// followed, and text left at "/tmp/.DCs" is not read.
TEST_F(DcSandbox, PlantedFilesAtTheFixedNamesAreLeftAlone) {
    write_file("/etc/pdc_victim_map", "precious map target\n");
    write_file("/etc/pdc_victim_list", "precious list target\n");
    ASSERT_EQ(symlink("/etc/pdc_victim_map", "/tmp/dcip_mapping"), 0);
    ASSERT_EQ(symlink("/etc/pdc_victim_list", "/tmp/.DCs"), 0);

    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, &shorts_), 2);
    EXPECT_EQ(slurp("/etc/pdc_victim_map"), "precious map target\n");
    EXPECT_EQ(slurp("/etc/pdc_victim_list"), "precious list target\n");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/.DCs", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat("/tmp/dcip_mapping", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "dc1.example.test=127.0.0.1\ndc2.example.test=127.0.0.2\n");

    ASSERT_EQ(unlink("/tmp/.DCs"), 0);
    write_file("/tmp/.DCs", "target=stale.example.test\n");
    std::free(hosts_);
    std::free(shorts_);
    hosts_ = shorts_ = nullptr;
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, &shorts_), 2);
    EXPECT_STREQ(hosts_, "dc1.example.test");
    EXPECT_EQ(slurp("/tmp/.DCs"), "target=stale.example.test\n");
}

TEST_F(DcSandbox, LookupWithoutAMapOrWithNullArguments) {
    char address[16] = "unchanged";
    EXPECT_EQ(get_dc_ip_mapping("dc1.example.test", address, sizeof address), -1);
    EXPECT_STREQ(address, "unchanged");
    EXPECT_EQ(get_dc_ip_mapping(nullptr, address, sizeof address), PDC_E_RANGE);
    EXPECT_EQ(get_dc_ip_mapping("dc1", nullptr, 16), PDC_E_RANGE);
    EXPECT_EQ(Get_Domain_Controller(nullptr, &hosts_, &shorts_), PDC_E_RANGE);
    EXPECT_EQ(Get_Domain_Controller("EXAMPLE", nullptr, &shorts_), PDC_E_RANGE);
    EXPECT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, nullptr), PDC_E_RANGE);
    EXPECT_EQ(hosts_, nullptr);
    EXPECT_TRUE(pdc::test::tool_calls("getDomainServers").empty());
}

}  // namespace
