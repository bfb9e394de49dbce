// The domain's account listing (wbinfo), the walk of the local domain
// accounts against it, and the reconciliation that runs both for users and
// groups.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "accounts/account_support.h"
#include "accounts/accounts.h"
#include "accounts/remote_index.h"
#include "host/host.h"
#include "base/owners.h"
#include "paths.h"
#include "base/fixed_text.h"

namespace pdc {
namespace {

constexpr std::size_t kListingPiece = 257;    // 256 characters a read
constexpr std::size_t kWorkgroupSize = 272;

static_assert(kRemoteSlotSize == PDC_ACCOUNT_SLOT_SIZE);

// A listing that the domain gives while its controller does not answer may be
// empty, cached or cut short, and acting on it would remove accounts that the
// domain still has. The controller is asked before and after each listing.
bool controller_answers() {
    const char *argv[] = {paths::kWbinfo, "-P", nullptr};
    return run_tool(argv) == 0;
}

void report_sync_failure(const char *name, int code) {
    report_failed_removal(kSyncRemovalFailed, name, code);
}

const WalkOps kUserOps = {
    NAS_Get_User_Type,
    Remove_NAS_User,
    [](const char *name) { return set_user_type(name, PDC_TYPE_LOCAL); },
    compare_case_string,
    report_sync_failure,
};

const WalkOps kGroupOps = {
    NAS_Get_Group_Type,
    Remove_NAS_Group,
    [](const char *name) { return set_group_type(paths::kGroupTypeFile, name, PDC_TYPE_LOCAL); },
    compare_case_string,
    report_sync_failure,
};

// Lists one side (kind 0 users, 1 groups) and checks that the controller
// answered around it. The count (list in *out), or a negative status; -1
// when the controller did not answer.
int trusted_listing(int kind, char **out) {
    *out = nullptr;
    if (!controller_answers()) return PDC_E_LAUNCH;
    int n = get_all_remote_accounts(out, kind);
    if (n < 0) return n;
    if (!controller_answers()) {
        std::free(*out);
        *out = nullptr;
        return PDC_E_LAUNCH;
    }
    return n;
}

}  // namespace

int parse_remote_listing(std::FILE *fp, const char *workgroup, char **out) noexcept {
    *out = nullptr;
    char *list = nullptr;
    std::size_t capacity = 0;
    int count = 0;
    char line[kListingPiece];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        char *sep = std::strchr(line, '\\');
        if (sep == nullptr) continue;
        *sep = '\0';
        const bool same_domain = strcasecmp(line, workgroup) == 0;
        *sep = '\\';
        if (!same_domain) continue;
        if (static_cast<std::size_t>(count) == capacity) {
            std::size_t grown = capacity == 0 ? 64 : capacity * 2;
            auto *bigger = static_cast<char *>(std::realloc(list, grown * kRemoteSlotSize));
            if (bigger == nullptr || count == INT_MAX) {
                std::free(bigger != nullptr ? bigger : list);
                return PDC_E_NOMEM;
            }
            list = bigger;
            capacity = grown;
        }
        line[std::strcspn(line, "\n")] = '\0';
        char *slot = list + static_cast<std::size_t>(count) * kRemoteSlotSize;
        std::memset(slot, 0, kRemoteSlotSize);
        std::memcpy(slot, line, std::strlen(line));
        ++count;
    }
    *out = list;
    return count;
}

// The scratch file is made by mkstemp, so nobody can have planted a link at
// its name, and the tool's output is appended to it without a shell.
int list_remote_accounts(char **out, int kind, const char *wbinfo, const char *scratch_template,
                         WorkgroupReader workgroup) noexcept {
    *out = nullptr;
    char scratch[PATH_MAX];
    if (!format_to(scratch, "%s", scratch_template)) return PDC_E_FILE;
    int fd = mkostemp(scratch, O_APPEND | O_CLOEXEC);
    if (fd < 0) return PDC_E_FILE;
    UniqueFd owner(fd);
    ScopeExit remove_scratch([&scratch] { unlink(scratch); });

    const char *argv[] = {wbinfo, kind == 0 ? "-u" : "-g", nullptr};
    if (run_tool(argv, owner.get()) != 0) return PDC_E_LAUNCH;
    // wbinfo exits 0 even when its writes failed for want of space, leaving
    // the listing cut short: a listing taken on a full file system is not
    // read, so that no listed account is taken for a removed one.
    struct statvfs fs;
    if (fstatvfs(owner.get(), &fs) != 0 || fs.f_bfree == 0) return PDC_E_FILE;

    if (lseek(owner.get(), 0, SEEK_SET) != 0) return PDC_E_FILE;
    UniqueFile fp(fdopen(owner.get(), "r"));
    if (!fp) return PDC_E_FILE;
    (void)owner.release();

    char group[kWorkgroupSize] = {};
    int rc = workgroup(group);
    if (rc < 0) return rc;
    group[sizeof group - 1] = '\0';
    return parse_remote_listing(fp.get(), group, out);
}

// Users first, then groups; see the header for the results.
int reconcile_with_domain() noexcept {
    char *raw = nullptr;
    int remote_users = trusted_listing(0, &raw);
    UniqueMalloc<char> users(raw);
    if (remote_users < 0) return remote_users;
    raw = nullptr;
    int local_users = Get_NAS_User_List_Ex(&raw);
    UniqueMalloc<char> locals(raw);
    if (local_users < 0) return local_users;
    int rc = sync_pdc_acc_list(users.get(), remote_users, locals.get(), local_users, 0);
    if (rc < 0) return rc;
    users.reset();
    locals.reset();

    // The user side is done; a group side that can't be listed stays as it is.
    raw = nullptr;
    int remote_groups = trusted_listing(1, &raw);
    UniqueMalloc<char> groups(raw);
    if (remote_groups < 0) return rc;
    raw = nullptr;
    int local_groups = Get_NAS_Group_List_Ex(&raw);
    UniqueMalloc<char> local_group_list(raw);
    if (local_groups < 0) return rc;
    return sync_pdc_acc_list(groups.get(), remote_groups, local_group_list.get(), local_groups, 1);
}

}  // namespace pdc

extern "C" {

int get_all_remote_accounts(char **list, int kind) noexcept {
    if (list == nullptr) return PDC_E_RANGE;
    return pdc::list_remote_accounts(list, kind, pdc::paths::kWbinfo, pdc::paths::kListingTemplate,
                                     Get_Samba3_Workgroup_Name);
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
