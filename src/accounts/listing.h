// The domain's account listing as the reconciliation reads it, and the
// reconciliation's whole sequence (pings, listings, walks). Part of pdc_walk:
// the library and pdcctl's dry run run this same sequence, each with its own
// tool runs and actions in ReconcileOps.
#pragma once

#include <cstddef>

#include "accounts/walk.h"
#include "base/owners.h"
#include "launch/captured_run.h"

namespace pdc {

// The reconciliation's tool runs: `wbinfo -P` around the listings, and the
// listings themselves (`wbinfo -u`, `wbinfo -g`).
inline constexpr RunLimits kPingLimits{std::chrono::seconds(30), 64 * kKiB};
inline constexpr RunLimits kListingLimits{std::chrono::seconds(300), 64 * kMiB};

using WorkgroupReader = int (*)(char *buf);  // Get_Samba3_Workgroup_Name's shape

// The longest listed name a slot takes; a longer line names an account that
// no slot can hold.
inline constexpr std::size_t kMaxListedName = 256;

// Takes the lines of the tool's text (size bytes) that name an account of
// `workgroup` (the text before the first backslash, letter case aside) into
// a new list of slots (*out, null when none). One line is one name: a line
// longer than kMaxListedName is left out of the slots, and kept whole in
// *long_names when that is given; a line is read up to its first NUL byte,
// as a C string is.
// The count of slots, or -10 when memory ran out (*out null then).
int parse_remote_listing(const char *text, std::size_t size, const char *workgroup, char **out,
                         LongNames *long_names = nullptr) noexcept;

// Reads one run of the listing tool: taken only when the tool exited 0 within
// its limits and its whole output was read; otherwise -1 (-10 when the
// capture could not grow). Then the workgroup is read (its error returned)
// and the lines parsed as parse_remote_listing does. *out is stored on every
// path.
int read_listing_run(const CapturedRun &run, WorkgroupReader workgroup, char **out,
                     LongNames *long_names = nullptr) noexcept;

// What one reconciliation runs and acts through. Kinds: 0 users, 1 groups.
struct ReconcileOps {
    bool (*controller_answers)();              // `wbinfo -P` exited 0 within kPingLimits
    CapturedRun (*list)(int kind);             // `wbinfo -u` / `-g` within kListingLimits
    int (*local_list)(int kind, char **out);   // Get_NAS_User_List_Ex / Get_NAS_Group_List_Ex
    WorkgroupReader workgroup;
    const WalkOps *walk[2];
};

// Remove_Redundant_ADS_Remote_Accounts's sequence: ping, list users, list
// groups, ping; then for users, then groups: the local list, the walk with
// the listed names no slot holds. A group side that can't be listed (or whose
// local list can't be read) stays as it is. 0; -1 when a ping gives no
// answer; the user listing's failure (read_listing_run) or the local user
// list's; -2 when a side has no remote or no local accounts.
int reconcile_sequence(const ReconcileOps &ops) noexcept;

}  // namespace pdc
