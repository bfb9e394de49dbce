// Internal entry points of the account operations. Each takes the files it
// works on as parameters; the exported functions pass the appliance's paths.
#pragma once

#include <cstddef>
#include <cstdio>

#include "Tavix_PDC.h"
#include "accounts/local_accounts.h"
#include "accounts/name_answer.h"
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

// ---- the domain's listing ----
using WorkgroupReader = int (*)(char *buf);  // Get_Samba3_Workgroup_Name's shape

// The longest listed name a slot takes; a longer line names an account that
// no slot can hold.
inline constexpr std::size_t kMaxListedName = 256;

// The workgroup's listed names longer than kMaxListedName, each whole and
// NUL-terminated, one after the other in text (malloc'd).
struct LongNames {
    UniqueMalloc<char> text;
    std::size_t size = 0;  // bytes used, NULs included
    int count = 0;
};

// Takes the lines of the tool's text (size bytes) that name an account of
// `workgroup` (the text before the first backslash, letter case aside) into
// a new list of slots (*out, null when none). One line is one name: a line
// longer than kMaxListedName is left out of the slots, and kept whole in
// *long_names when that is given; a line is read up to its first NUL byte,
// as a C string is.
// The count of slots, or -10 when memory ran out (*out null then).
int parse_remote_listing(const char *text, std::size_t size, const char *workgroup, char **out,
                         LongNames *long_names = nullptr) noexcept;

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

// ---- the walk of local names against the remote list ----

// Whether the controller answered at the last ping the walk relies on.
enum class ControllerState { kUnknown, kAnswered, kSilent };

struct WalkOps {
    int (*get_type)(const char *name);
    int (*remove)(const char *name);
    int (*make_local)(const char *name);
    int (*compare)(const char *slot, const char *name);  // 0: same name
    void (*report)(const char *name, int code);          // a failed removal
    DomainAnswer (*ask)(const char *name);               // the domain's word on one name
    bool (*controller_answers)();                        // wbinfo -P
    void (*report_kept)(const char *name, DomainAnswer why);
};

// Acts on each local name (cells of local_stride bytes) that the listing
// lacks: type 2 is removed, type 3 becomes local, each only when the domain
// says of that name that it has no such account, between two answers of the
// controller; any other answer keeps it, with one report_kept. A name is
// listed when a slot, or one of long_names taken whole, compares equal to
// it. Types are read and questions asked first, in list order; the changes
// follow, in list order, after the closing ping. *controller is the state of
// the last ping (kUnknown: the walk pings before its first question) and is
// left at the state of the walk's own last ping. The caller has checked the
// arguments.
void walk_local_accounts(const char *remote, int remote_count, const char *local,
                         int local_count, std::size_t local_stride, const WalkOps &ops,
                         const LongNames *long_names = nullptr,
                         ControllerState *controller = nullptr) noexcept;

// read_name_answer of a captured run of `wbinfo --name-to-sid=NAME`.
DomainAnswer read_name_answer(const CapturedRun &run) noexcept;

// ---- bulk sweeps ----
int remove_all_domain_users(const char *passwd) noexcept;
int remove_all_domain_groups(const char *group_file, const char *type_file) noexcept;

}  // namespace pdc
