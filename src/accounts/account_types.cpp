// Account types (user comment tags, the group type file), deletion of single
// accounts and the look-ups in the local account files.
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "accounts/account_support.h"
#include "launch/captured_run.h"
#include "accounts/accounts.h"
#include "host/host.h"
#include "base/owners.h"
#include "paths.h"
#include "base/fixed_text.h"

namespace pdc {
namespace {

const char *user_type_tag(int type) {
    switch (type) {
    case PDC_TYPE_LOCAL: return "local";
    case PDC_TYPE_DOMAIN: return "pdc";
    case PDC_TYPE_BOTH: return "both";
    default: return nullptr;
    }
}

bool is_domain_type(int type) { return type == PDC_TYPE_DOMAIN || type == PDC_TYPE_BOTH; }

bool is_compat_name(const char *name) { return name[0] == '+' || name[0] == '-'; }

}  // namespace

// Every name goes to the tools after "--", so a name that begins with a dash
// is taken as the account and never as one of the tool's options.
int set_user_type(const char *user, int type) noexcept {
    const char *tag = user_type_tag(type);
    if (tag == nullptr || user == nullptr) return PDC_E_RANGE;
    const char *argv[] = {paths::kUsermod, "-c", tag, "--", user, nullptr};
    return run_system_tool(argv) == 0 ? 0 : PDC_E_TOOL;
}

int write_group_type_at(const char *type_file, const char *group, int type) noexcept {
    if (group == nullptr) return PDC_E_RANGE;
    char value[16];
    format_to(value, "%d", type);
    int rc = Conf_Set_Field(type_file, nullptr, group, value);
    if (rc != PDC_E_FILE) return rc;
    // The file is missing: create it empty ("a": never truncated), then write.
    UniqueFile created(std::fopen(type_file, "ae"));
    if (!created) return PDC_E_FILE;
    created.reset();
    return Conf_Set_Field(type_file, nullptr, group, value);
}

// A group moves only between local and one of the two domain types.
int set_group_type(const char *type_file, const char *group, int type) noexcept {
    if (group == nullptr) return PDC_E_RANGE;
    if (Is_System_Group(group) == 0) return PDC_E_NO_SUCH;
    int current = NAS_Get_Group_Type(group);
    if (current == PDC_TYPE_LOCAL && is_domain_type(type))
        return write_group_type_at(type_file, group, type);
    if (is_domain_type(current) && type == PDC_TYPE_LOCAL)
        return Conf_Remove_Field(type_file, nullptr, group);
    return PDC_E_RANGE;
}

// The uid comes from the user's own entry in the user file, not from the
// name service: with winbind there, a name without a local entry resolves to
// the domain account's uid, and that account's files would be handed over
// although nothing local was removed. Lines whose name begins with "+" or
// "-" are NIS compat lines ("+", "+name", "-name", "+@netgroup",
// "-@netgroup"), not accounts: the name service never gives them out
// (userdel cannot remove them either), and the entry parser fills in uid 0
// or whatever stands in the line.
int remove_user_account_in(const char *passwd, const char *user) noexcept {
    if (user == nullptr) return PDC_E_RANGE;
    if (is_compat_name(user)) return PDC_E_NO_SUCH;
    struct Ctx {
        const char *name;
        bool found;
        unsigned uid;
    } ctx{user, false, 0};
    const ReadState st = scan_local_names(
        AccountFile::kUsers, passwd,
        [](const LocalEntry &e, void *c) {
            auto *x = static_cast<Ctx *>(c);
            // Exactly the entry userdel removes: the first of that name.
            if (std::strcmp(e.name, x->name) != 0) return false;
            x->found = true;
            x->uid = e.id;
            return true;
        },
        &ctx);
    if (!ctx.found) {
        // A file that failed before its end may still hold the user.
        if (st == ReadState::kRead) return PDC_E_NO_SUCH;
        return st == ReadState::kNoMemory ? PDC_E_NOMEM : PDC_E_LAUNCH;
    }
    const uid_t uid = ctx.uid;
    const char *argv[] = {paths::kUserdel, "--", user, nullptr};
    int rc = run_system_tool(argv);
    // Both run whatever the tool did: a half-removed user keeps no NFS
    // settings and no files of its own.
    Remove_NFS_User_Config(user);
    // uid 0 is root's whatever name it has (root itself, an alias such as
    // "toor"): its files are the system's and never go to the administrator.
    if (uid != 0) change_user_owned_files_to_admin(uid);
    return rc;
}

int remove_group_account(const char *group) noexcept {
    if (group == nullptr) return PDC_E_RANGE;
    const char *argv[] = {paths::kGroupdel, "--", group, nullptr};
    return run_system_tool(argv);
}

int is_local_name(AccountFile which, const char *path, const char *name) noexcept {
    if (name == nullptr) return 0;
    struct Ctx {
        const char *name;
        bool found;
    } ctx{name, false};
    scan_local_names(
        which, path,
        [](const LocalEntry &e, void *c) {
            auto *x = static_cast<Ctx *>(c);
            x->found = compare_string(e.name, x->name) == 0;
            return x->found;
        },
        &ctx);
    return ctx.found ? 1 : 0;
}

void check_local_users(const char *passwd, PDC_Name_Check *check) noexcept {
    if (check == nullptr || check->count <= 0 || check->names == nullptr ||
        check->found == nullptr)
        return;
    struct Ctx {
        PDC_Name_Check *check;
        int codepage;
    } ctx{check, Get_System_Codepage()};
    scan_local_names(
        AccountFile::kUsers, passwd,
        [](const LocalEntry &e, void *c) {
            auto *x = static_cast<Ctx *>(c);
            const char *entry = e.name;
            char spare[PDC_USER_NAME_SIZE];
            for (int i = 0; i < x->check->count; ++i) {
                const char *want = cell_text(x->check->names[i], PDC_USER_NAME_SIZE, spare);
                if (compare_string_ex(entry, want, x->codepage) == 0) {
                    x->check->found[i] = 1;
                    break;  // each entry flags only the first equal name
                }
            }
            return false;
        },
        &ctx);
}

}  // namespace pdc

extern "C" {

int Set_NAS_User_Type(const char *user, int type) noexcept {
    return pdc::set_user_type(user, type);
}

int Set_NAS_Group_Type(const char *group, int type) noexcept {
    return pdc::set_group_type(pdc::paths::kGroupTypeFile, group, type);
}

int write_group_type(const char *group, int type) noexcept {
    return pdc::write_group_type_at(pdc::paths::kGroupTypeFile, group, type);
}

int remove_user(const char *user) noexcept {
    return pdc::remove_user_account_in(pdc::paths::kPasswd, user);
}

int remove_group(const char *group) noexcept { return pdc::remove_group_account(group); }

int IsLocalUser(const char *user) noexcept {
    return pdc::is_local_name(pdc::AccountFile::kUsers, pdc::paths::kPasswd, user);
}

int IsLocalGroup(const char *group) noexcept {
    return pdc::is_local_name(pdc::AccountFile::kGroups, pdc::paths::kGroup, group);
}

int IsLocalUserEx(PDC_Name_Check *check) noexcept {
    pdc::check_local_users(pdc::paths::kPasswd, check);
    return 0;
}

}  // extern "C"
