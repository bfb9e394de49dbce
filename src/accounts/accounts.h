// Internal entry points of the account operations. Each takes the files it
// works on as parameters; the exported functions pass the appliance's paths.
#pragma once

#include <cstddef>
#include <cstdio>

#include "Tavix_PDC.h"
#include "accounts/listing.h"
#include "accounts/local_accounts.h"
#include "accounts/walk.h"
#include "base/owners.h"
#include "launch/captured_run.h"

namespace pdc {

// ---- account types and single accounts ----
int set_user_type(const char *user, int type) noexcept;
int set_group_type(const char *type_file, const char *group, int type) noexcept;
int write_group_type_at(const char *type_file, const char *group, int type) noexcept;
// remove_user on the user file `passwd`: 0 or userdel's non-zero result;
// -12 when the file has no entry of exactly that name; -1 (-10) when it
// could not be read to its end (memory ran out) before the entry was found.
int remove_user_account_in(const char *passwd, const char *user) noexcept;
int remove_group_account(const char *group) noexcept;
int is_local_name(AccountFile which, const char *path, const char *name) noexcept;
void check_local_users(const char *passwd, PDC_Name_Check *check) noexcept;

// ---- the domain's listing: accounts/listing.h ----
struct ListingTool {
    const char *wbinfo;
    RunLimits limits;  // of the listing
};

// get_all_remote_accounts with its tool, limits and workgroup source as
// parameters. The listing is taken only when the tool exited 0 within its
// limit and its whole output was read within the cap; otherwise -1 (-10
// when the capture could not grow). *out is stored on every path.
int list_remote_accounts(char **out, int kind, const ListingTool &tool, WorkgroupReader workgroup,
                         LongNames *long_names = nullptr) noexcept;

// Remove_Redundant_ADS_Remote_Accounts: users, then groups.
int reconcile_with_domain() noexcept;

// ---- the walk of local names against the remote list: accounts/walk.h ----

// ---- bulk sweeps ----
int remove_all_domain_users(const char *passwd) noexcept;
int remove_all_domain_groups(const char *group_file, const char *type_file) noexcept;

}  // namespace pdc
