// Local entries for domain accounts, and the sweeps that take all of them
// away when the appliance leaves the domain.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "accounts/account_support.h"
#include "launch/captured_run.h"
#include "accounts/accounts.h"
#include "host/host.h"
#include "base/owners.h"
#include "paths.h"

namespace pdc {
namespace {

constexpr std::size_t kWorkgroupSize = 272;
// The primary group of every domain user; the record points at this constant.
constexpr char kEveryone[] = "everyone";

// The workgroup name, or the host's negative result.
int read_workgroup(char (&buf)[kWorkgroupSize]) {
    std::memset(buf, 0, sizeof buf);
    int rc = Get_Samba3_Workgroup_Name(buf);
    buf[sizeof buf - 1] = '\0';
    return rc;
}

// prefix + "\\" + name, whole, on the heap; null when memory runs out.
char *prefixed_name(const char *workgroup, const char *name) {
    const std::size_t wl = std::strlen(workgroup), nl = std::strlen(name);
    auto *out = static_cast<char *>(std::malloc(wl + 1 + nl + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, workgroup, wl);
    out[wl] = '\\';
    std::memcpy(out + wl + 1, name, nl + 1);
    return out;
}

}  // namespace

// The user file is walked, not the system's user database: with winbind in
// the name service, the database also lists the domain's own users, whose
// comment the domain sets, and a domain user whose comment were "pdc" would
// otherwise have the local user of the same name removed.
int remove_all_domain_users(const char *passwd) noexcept {
    std::vector<UserEntry> users;
    switch (read_user_entries(passwd, users)) {
    case ReadState::kRead: break;
    case ReadState::kUnreadable: return PDC_E_LAUNCH;
    case ReadState::kNoMemory: return PDC_E_NOMEM;
    }
    int removed = 0;
    for (const UserEntry &u : users) {
        const char *name = u.name.c_str();
        if (compare_string(u.comment.c_str(), "pdc") == 0) {
            Remove_User_Share_Privilege(name);
            const int rc = remove_user_account_in(passwd, name);
            if (rc == 0)
                ++removed;
            else
                report_failed_removal(kSweepRemovalFailed, name, rc);
        } else if (compare_string(u.comment.c_str(), "both") == 0) {
            (void)set_user_type(name, PDC_TYPE_LOCAL);
        }
    }
    return removed;
}

// Deleting the type file afterwards makes every group of type 3 local. When
// the group file can't be read, the type file stays: deleting it after
// walking no group would turn the domain groups local without removing them.
int remove_all_domain_groups(const char *group_file, const char *type_file) noexcept {
    LocalNames groups = LocalNames::read(AccountFile::kGroups, group_file);
    switch (groups.state()) {
    case ReadState::kRead: break;
    case ReadState::kUnreadable: return PDC_E_LAUNCH;
    case ReadState::kNoMemory: return PDC_E_NOMEM;
    }
    int removed = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const char *name = groups.name(i);
        if (NAS_Get_Group_Type(name) != PDC_TYPE_DOMAIN) continue;
        Remove_Group_Share_Privilege(name);
        const int rc = remove_group_account(name);
        if (rc == 0)
            ++removed;
        else
            report_failed_removal(kSweepRemovalFailed, name, rc);
    }
    const char *argv[] = {paths::kRm, "--", type_file, nullptr};
    (void)run_system_tool(argv);
    return removed;
}

}  // namespace pdc

extern "C" {

// The record's name points at the prefixed name only during the call; it is
// given back the caller's own pointer before returning.
int Create_NAS_ADS_User(struct nas_user_info *user) noexcept {
    if (user == nullptr || user->name == nullptr) return PDC_E_RANGE;
    char workgroup[pdc::kWorkgroupSize];
    int rc = pdc::read_workgroup(workgroup);
    if (rc < 0) return rc;

    char *const own_name = user->name;
    pdc::UniqueMalloc<char> prefix(pdc::prefixed_name(workgroup, ""));
    if (!prefix) return PDC_E_NOMEM;
    pdc::UniqueMalloc<char> prefixed;
    char *account = own_name;
    if (strncasecmp(own_name, prefix.get(), std::strlen(prefix.get())) != 0) {
        prefixed.reset(pdc::prefixed_name(workgroup, own_name));
        if (!prefixed) return PDC_E_NOMEM;
        account = prefixed.get();
    }

    user->name = account;
    user->group = const_cast<char *>(pdc::kEveryone);
    user->extra = nullptr;
    user->type = PDC_TYPE_DOMAIN;
    rc = Create_System_User_Ex_2(user, 1);
    if (rc == 0) {
        std::uint64_t size = 0;
        if (Is_User_Quota_Enabled(&size) != 0)
            Set_One_User_Quota(account, size, 0, 0);
        else
            Set_One_User_Quota(account, 0, 0, 0);
    }
    user->name = own_name;
    return rc;
}

int Create_NAS_ADS_Group(const char *group, int value) noexcept {
    if (group == nullptr) return PDC_E_RANGE;
    char workgroup[pdc::kWorkgroupSize];
    int rc = pdc::read_workgroup(workgroup);
    if (rc < 0) return rc;
    // Always prefixed, also when the name already carries the prefix.
    pdc::UniqueMalloc<char> name(pdc::prefixed_name(workgroup, group));
    if (!name) return PDC_E_NOMEM;
    nas_group_info record{};
    record.name = name.get();
    record.type = PDC_TYPE_DOMAIN;
    record.value = value;
    return Create_System_Group_Ex(&record, 1);
}

int Remove_All_PDC_Users(void) noexcept { return pdc::remove_all_domain_users(pdc::paths::kPasswd); }

int Remove_All_PDC_Groups(void) noexcept {
    return pdc::remove_all_domain_groups(pdc::paths::kGroup, pdc::paths::kGroupTypeFile);
}

int Remove_All_ADS_Remote_Accounts(void) noexcept {
    int rc = Remove_All_PDC_Users();
    if (rc < 0) return rc;
    rc = Remove_All_PDC_Groups();
    return rc < 0 ? rc : 0;
}

}  // extern "C"
