// The controller listing against the private Samba domain: the real DNS
// records of EXAMPLE.TEST through the appliance's getDomainServers.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Tavix_PDC.h"
#include "support/realdomain.h"

namespace {

// The parameter is the domain name, so one body covers both spellings instantiated below.
class DcRealDomain : public testing::TestWithParam<const char *> {};

TEST_P(DcRealDomain, ControllerIsListedWithItsShortNameAndAddress) {
    PDC_REQUIRE_REAL_DOMAIN();
    char *hosts = nullptr;
    char *shorts = nullptr;
    const int n = Get_Domain_Controller(GetParam(), &hosts, &shorts);
    ASSERT_GE(n, 1);
    int found = -1;
    for (int i = 0; i < n; ++i) {
        // Both results are flat buffers of fixed-width slots, PDC_DC_SLOT_SIZE bytes apart. The
        // search goes by name because the domain may list several controllers in any order, and
        // the index it finds picks the matching slot in shorts.
        if (std::strcmp(hosts + i * PDC_DC_SLOT_SIZE, pdc::test::kDomainController) == 0) found = i;
    }
    ASSERT_GE(found, 0) << "first listed: " << hosts;
    EXPECT_STREQ(shorts + found * PDC_DC_SLOT_SIZE, "dc1");
    std::free(hosts);
    std::free(shorts);

    // Sixteen bytes hold the longest dotted IPv4 address: 15 characters and the NUL.
    char address[16] = "unchanged";
    EXPECT_EQ(get_dc_ip_mapping("DC1.EXAMPLE.TEST", address, sizeof address), 0);
    EXPECT_STREQ(address, pdc::test::kDomainControllerAddress);

    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d)) EXPECT_NE(std::strncmp(e->d_name, ".DCs", 4), 0) << e->d_name;
        closedir(d);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DcRealDomain, testing::Values("EXAMPLE.TEST", "EXAMPLE"),
                         [](const auto &p) {
                             // A dot marks the realm form, so "EXAMPLE.TEST" becomes Realm and
                             // "EXAMPLE" becomes Workgroup.
                             return std::string(std::strchr(p.param, '.') ? "Realm" : "Workgroup");
                         });

}  // namespace
