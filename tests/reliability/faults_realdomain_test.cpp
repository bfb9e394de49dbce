// The domain controller stopped while reconciliations and password checks
// run against the real Samba domain: no listed account is removed or
// retyped, and no password is accepted without the controller.
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "support/account_files.h"
#include "support/realdomain.h"

namespace {

using pdc::test::comment_of;
using pdc::test::add_user;

TEST(RealDomainFaults, ControllerStoppedMidOperationRemovesNothingListed) {
    PDC_REQUIRE_REAL_DOMAIN();
    // The two accounts carry different comments, "pdc" and "both", because the loop below compares
    // each one's text and would catch a retyping as well as a removal.
    add_user("EXAMPLE\\alice", 23001, "pdc");
    add_user("EXAMPLE\\bob", 23002, "both");
    ASSERT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    ASSERT_EQ(comment_of("EXAMPLE\\alice"), "pdc");

    // Atomic because the stopper thread writes it while the loop reads it.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopped = pdc::test::stop_controller();
    });
    int runs = 0, after_stop = 0, accepted_after_stop = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (after_stop < 3 && std::chrono::steady_clock::now() < give_up) {
        // Sampled before the two calls, so a run during which the controller goes down is not
        // counted as one after the stop. Only runs that began with the flag set raise after_stop.
        const bool was_stopped = stopped;
        Remove_Redundant_ADS_Remote_Accounts();
        const int check = PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0);
        EXPECT_EQ(comment_of("EXAMPLE\\alice"), "pdc") << "run " << runs;
        EXPECT_EQ(comment_of("EXAMPLE\\bob"), "both") << "run " << runs;
        ++runs;
        if (was_stopped) {
            ++after_stop;
            // Adds 1 for any status other than PDC_E_AUTH_FAILED, so an unexpected error counts
            // here just as an accepted password does.
            accepted_after_stop += check != PDC_E_AUTH_FAILED;
        }
    }
    // Joined before the assertion, since leaving the test with a joinable thread would end the
    // process.
    stopper.join();
    ASSERT_TRUE(stopped) << "the controller could not be stopped";
    EXPECT_EQ(after_stop, 3);
    EXPECT_EQ(accepted_after_stop, 0);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0), PDC_E_AUTH_FAILED);
    std::printf("faults: controller stopped after %d reconciliation runs in all\n", runs);
    EXPECT_TRUE(pdc::test::start_controller());
}

}  // namespace
