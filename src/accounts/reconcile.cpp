// The domain's account listing (wbinfo, captured in memory), the walk of the
// local domain accounts against it, and the reconciliation that runs both for
// users and groups.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "accounts/account_support.h"
#include "accounts/accounts.h"
#include "accounts/remote_index.h"
#include "host/host.h"
#include "base/fixed_text.h"
#include "base/owners.h"
#include "launch/captured_run.h"
#include "paths.h"

namespace pdc {
namespace {

constexpr std::size_t kWorkgroupSize = 272;

static_assert(kRemoteSlotSize == PDC_ACCOUNT_SLOT_SIZE);
static_assert(kMaxListedName < kRemoteSlotSize);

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

// Grows a malloc'd block to hold at least `need` bytes; false when memory
// runs out (the block is kept).
bool reserve(UniqueMalloc<char> &block, std::size_t &capacity, std::size_t need) noexcept {
    if (need <= capacity) return true;
    std::size_t grown = capacity == 0 ? 64 * kRemoteSlotSize : capacity;
    while (grown < need) {
        if (grown > SIZE_MAX / 2) return false;
        grown *= 2;
    }
    auto *bigger = static_cast<char *>(std::realloc(block.get(), grown));
    if (bigger == nullptr) return false;
    (void)block.release();
    block.reset(bigger);
    capacity = grown;
    return true;
}

// One side of the domain, as the reconciliation walks it.
struct RemoteSide {
    UniqueMalloc<char> slots;
    int count = 0;
    LongNames long_names;
};

int list_side(int kind, RemoteSide &side) {
    char *raw = nullptr;
    const int n = list_remote_accounts(&raw, kind, kApplianceListing, Get_Samba3_Workgroup_Name,
                                       &side.long_names);
    side.slots.reset(raw);
    if (n >= 0) side.count = n;
    return n;
}

// sync_pdc_acc_list with the listed names that no slot holds.
int sync_side(const RemoteSide &side, const char *local, int local_count, int kind) {
    if (side.slots == nullptr || side.count <= 0 || local == nullptr || local_count <= 0)
        return PDC_E_RANGE;
    walk_local_accounts(side.slots.get(), side.count, local, local_count,
                        kind == 0 ? PDC_USER_NAME_SIZE : PDC_GROUP_NAME_SIZE,
                        kind == 0 ? kUserOps : kGroupOps, &side.long_names);
    return 0;
}

}  // namespace

int parse_remote_listing(const char *text, std::size_t size, const char *workgroup, char **out,
                         LongNames *long_names) noexcept {
    *out = nullptr;
    UniqueMalloc<char> list;
    std::size_t capacity = 0;
    std::size_t long_capacity = 0;
    int count = 0;
    const std::size_t group_len = std::strlen(workgroup);
    for (std::size_t pos = 0; pos < size;) {
        const char *line = text + pos;
        const auto *nl = static_cast<const char *>(std::memchr(line, '\n', size - pos));
        const std::size_t line_len = nl != nullptr ? static_cast<std::size_t>(nl - line) : size - pos;
        pos += line_len + (nl != nullptr ? 1 : 0);

        // A name ends at its first NUL byte, as the C strings of the Parts'
        // readers do: what follows it in the line is no part of the name.
        std::size_t len = line_len;
        if (const void *nul = std::memchr(line, '\0', line_len))
            len = static_cast<std::size_t>(static_cast<const char *>(nul) - line);
        const auto *sep = static_cast<const char *>(std::memchr(line, '\\', len));
        if (sep == nullptr) continue;
        const std::size_t domain_len = static_cast<std::size_t>(sep - line);
        if (domain_len != group_len || strncasecmp(line, workgroup, group_len) != 0) continue;

        if (len > kMaxListedName) {
            // Its pieces are no names: it is matched whole, or not at all.
            if (long_names == nullptr) continue;
            if (long_names->count == INT_MAX ||
                !reserve(long_names->text, long_capacity, long_names->size + len + 1))
                return PDC_E_NOMEM;
            char *at = long_names->text.get() + long_names->size;
            std::memcpy(at, line, len);
            at[len] = '\0';
            long_names->size += len + 1;
            ++long_names->count;
            continue;
        }
        if (count == INT_MAX ||
            !reserve(list, capacity, (static_cast<std::size_t>(count) + 1) * kRemoteSlotSize))
            return PDC_E_NOMEM;
        char *slot = list.get() + static_cast<std::size_t>(count) * kRemoteSlotSize;
        std::memset(slot, 0, kRemoteSlotSize);
        std::memcpy(slot, line, len);
        ++count;
    }
    *out = list.release();
    return count;
}

int list_remote_accounts(char **out, int kind, const ListingTool &tool, WorkgroupReader workgroup,
                         LongNames *long_names) noexcept {
    *out = nullptr;
    const char *const argv[] = {tool.wbinfo, kind == 0 ? "-u" : "-g", nullptr};
    RunRequest request;
    request.argv = argv;
    request.error = ErrorStream::kDiscard;
    request.limits = tool.limits;
    const CapturedRun run = run_captured(request);
    // wbinfo's listing counts only when it exited 0 within its deadline and
    // all of it was read: a listing cut short would drive removals.
    if (run.outcome == RunOutcome::kNoMemory) return PDC_E_NOMEM;
    if (!run.exited_with(0)) return PDC_E_LAUNCH;

    char group[kWorkgroupSize] = {};
    const int rc = workgroup(group);
    if (rc < 0) return rc;
    group[sizeof group - 1] = '\0';
    return parse_remote_listing(run.out.c_str(), run.out.size, group, out, long_names);
}

// Users first, then groups; see the header for the results. Both listings
// are taken between the same two pings, so that a working domain costs two
// pings and two listings; the directory is searched only for the names a
// listing lacks, many a run, and its word alone decides.
int reconcile_with_domain() noexcept {
    if (!controller_answers()) return PDC_E_LAUNCH;
    RemoteSide users, groups;
    const int remote_users = list_side(0, users);
    if (remote_users < 0) return remote_users;
    // A group side that can't be listed stays as it is.
    const bool groups_listed = list_side(1, groups) >= 0;
    if (!controller_answers()) return PDC_E_LAUNCH;

    int rc = 0;
    {
        char *raw = nullptr;
        const int local_users = Get_NAS_User_List_Ex(&raw);
        UniqueMalloc<char> locals(raw);
        if (local_users < 0) return local_users;
        rc = sync_side(users, locals.get(), local_users, 0);
        if (rc < 0) return rc;
    }
    if (!groups_listed) return rc;
    char *raw = nullptr;
    const int local_groups = Get_NAS_Group_List_Ex(&raw);
    UniqueMalloc<char> local_group_list(raw);
    if (local_groups < 0) return rc;
    return sync_side(groups, local_group_list.get(), local_groups, 1);
}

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
