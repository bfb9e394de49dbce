// pdcctl doctor against the private Samba domain: with the domain up every
// probe holds, the clock compared with the controller's; with the controller
// stopped the doctor names the links that broke, within its bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/realdomain.h"
#include "tools/doctor_support.h"

namespace {

using namespace doctor_test;

TEST(DoctorRealDomain, HoldsWithTheDomainUpAndNamesTheControllerStopped) {
    PDC_REQUIRE_REAL_DOMAIN();
    // The controller map, as the appliance keeps it.
    ASSERT_EQ(pdcctl({"dcs", pdc::test::kDomainRealm}).status, 0);

    Result up = pdcctl({"--json", "doctor"});
    auto probes = probes_of(up.out);
    EXPECT_EQ(up.status, 0) << up.out;
    EXPECT_TRUE(failing(probes).empty()) << up.out;
    EXPECT_NE(probes["winbind"].detail.find("succeeded"), std::string::npos) << probes["winbind"].detail;
    EXPECT_NE(probes["trust"].detail.find("succeeded"), std::string::npos) << probes["trust"].detail;
    EXPECT_NE(probes["controllers"].detail.find(pdc::test::kDomainController), std::string::npos)
        << probes["controllers"].detail;
    // Samba's net asked the controller for its time.
    EXPECT_NE(probes["clock"].detail.find("s off the controller's clock"), std::string::npos)
        << probes["clock"].detail;
    std::printf("doctor, domain up (%.1f s):\n%s\n", up.took.count(), pdcctl({"doctor"}).out.c_str());

    pdc::test::ControllerStopped stopped;
    ASSERT_TRUE(stopped.stopped());
    Result down = pdcctl({"--json", "doctor"});
    probes = probes_of(down.out);
    EXPECT_EQ(down.status, 1) << down.out;
    EXPECT_LT(down.took, kDoctorLimit);
    // winbindd still runs, no controller answers it, and the controllers'
    // DNS went with the controller.
    EXPECT_EQ(failing(probes), (std::set<std::string>{"winbind", "trust", "controllers"})) << down.out;
    EXPECT_NE(probes["winbind"].detail.find("no domain controller answers winbindd"), std::string::npos)
        << probes["winbind"].detail;
    std::printf("doctor, controller stopped (%.1f s):\n%s\n", down.took.count(), pdcctl({"doctor"}).out.c_str());
}

}  // namespace
