// The library's tool runs and actions for the domain's listing and the
// reconciliation; the sequence and the decisions are pdc_walk's
// (accounts/listing.h, accounts/walk.h), which pdcctl's dry run runs too.
#include <unistd.h>

#include "accounts/account_support.h"
#include "accounts/accounts.h"
#include "accounts/remote_index.h"
#include "host/host.h"
#include "base/owners.h"
#include "launch/captured_run.h"
#include "paths.h"

namespace pdc {
namespace {

constexpr ListingTool kApplianceListing{paths::kWbinfo, kListingLimits};

// A listing that the domain gives while its controller does not answer may be
// empty, cached or cut short, and acting on it would remove accounts that the
// domain still has. The controller is asked before and after each listing.
bool controller_answers() {
    const char *const argv[] = {paths::kWbinfo, "-P", nullptr};
    return run_for_status(argv, kPingLimits) == 0;
}

void report_sync_failure(const char *name, int code) {
    report_failed_removal(kSyncRemovalFailed, name, code);
}

// One search of the controller's directory, bounded as every tool run; the
// filter travels as one argument of its own, and only standard output is
// read.
CapturedRun search_directory(const char *filter) {
    // The launcher's child ends with 1 when nothing could be executed, which
    // net also gives: a missing net is told apart first.
    if (::access(paths::kNet, X_OK) != 0) return CapturedRun{};  // kNotStarted
    const char *const argv[] = {paths::kNet, "ads", "search", "-P", filter, kSearchAttribute, nullptr};
    RunRequest request;
    request.argv = argv;
    request.error = ErrorStream::kDiscard;
    request.limits = kDirectoryLimits;
    return run_captured(request);
}

void report_kept(const char *name, DirectoryAnswer why) {
    report_kept_account(kSyncKept, name, kept_reason(why));
}

const WalkOps kUserOps = {
    NAS_Get_User_Type,
    Remove_NAS_User,
    [](const char *name) { return set_user_type(name, PDC_TYPE_LOCAL); },
    compare_case_string,
    report_sync_failure,
    Get_Samba3_Workgroup_Name,
    search_directory,
    report_kept,
};

const WalkOps kGroupOps = {
    NAS_Get_Group_Type,
    Remove_NAS_Group,
    [](const char *name) { return set_group_type(paths::kGroupTypeFile, name, PDC_TYPE_LOCAL); },
    compare_case_string,
    report_sync_failure,
    Get_Samba3_Workgroup_Name,
    search_directory,
    report_kept,
};

CapturedRun run_listing(int kind, const ListingTool &tool) {
    const char *const argv[] = {tool.wbinfo, kind == 0 ? "-u" : "-g", nullptr};
    RunRequest request;
    request.argv = argv;
    request.error = ErrorStream::kDiscard;
    request.limits = tool.limits;
    return run_captured(request);
}

int local_list(int kind, char **out) {
    return kind == 0 ? Get_NAS_User_List_Ex(out) : Get_NAS_Group_List_Ex(out);
}

const ReconcileOps kReconcileOps = {
    controller_answers,
    [](int kind) { return run_listing(kind, kApplianceListing); },
    local_list,
    Get_Samba3_Workgroup_Name,
    {&kUserOps, &kGroupOps},
};

}  // namespace

int list_remote_accounts(char **out, int kind, const ListingTool &tool, WorkgroupReader workgroup,
                         LongNames *long_names) noexcept {
    *out = nullptr;
    return read_listing_run(run_listing(kind, tool), workgroup, out, long_names);
}

// Users first, then groups; see accounts/listing.h.
int reconcile_with_domain() noexcept { return reconcile_sequence(kReconcileOps); }

}  // namespace pdc

extern "C" {

int get_all_remote_accounts(char **list, int kind) noexcept {
    if (list == nullptr) return PDC_E_RANGE;
    return pdc::list_remote_accounts(list, kind, pdc::kApplianceListing, Get_Samba3_Workgroup_Name);
}

int sync_pdc_acc_list(const char *remote, int remote_count, const char *local, int local_count,
                      int kind) noexcept {
    if (remote == nullptr || remote_count <= 0 || local == nullptr || local_count <= 0 ||
        (kind != 0 && kind != 1))
        return PDC_E_RANGE;
    if (kind == 0)
        pdc::walk_local_accounts(remote, remote_count, local, local_count, PDC_USER_NAME_SIZE,
                                 pdc::kUserOps);
    else
        pdc::walk_local_accounts(remote, remote_count, local, local_count, PDC_GROUP_NAME_SIZE,
                                 pdc::kGroupOps);
    return 0;
}

int Remove_Redundant_ADS_Remote_Accounts(void) noexcept { return pdc::reconcile_with_domain(); }

}  // extern "C"
