// Share access cleanup: the four share sweeps, "root" out of a share's
// "valid users", and the pruning of the USB quick-access lists. The cores
// take their files, the command runner and the allocator as parameters; the
// exported edge passes the appliance's fixed paths.
#pragma once

#include <cstddef>

namespace pdc {

enum class SweepKind {
    kLocal,     // local users and groups, and "root"
    kDomain,    // everything not local
    kDomainDc,  // as kDomain, but "netlogon" and "sysvol" are left alone
    kTrusted,   // neither local nor of the appliance's own domain
};

struct ShareDeps {
    // Runs cmd with one or two arguments (arg2 may be null), output
    // discarded. Its result is not examined.
    int (*run)(const char *cmd, const char *arg1, const char *arg2);
    // Zero-filled block of count elements of size bytes, as calloc.
    void *(*zero_alloc)(std::size_t count, std::size_t size);
};

struct QuickAccessFiles {
    const char *user_list;   // one user name a line
    const char *group_list;  // one group name a line
    const char *passwd;
    const char *group;
    const char *mv;          // moves the "_t" list over the list
};

struct ShareFiles {
    const char *passwd;
    const char *group;
    const char *smb_conf;    // whose "valid users" the local sweep edits
    const char *appriv;      // run with "--remove_domain" by the domain sweep
    QuickAccessFiles quick;  // pruned by both domain sweeps
};

// The appliance's fixed paths, and the launcher with calloc.
const ShareFiles &appliance_share_files() noexcept;
const ShareDeps &appliance_share_deps() noexcept;

// One sweep over every share's 'R', 'W' and 'I' lists. Returns 0 after a
// full pass; the host's share count when it is below 1 (nothing else runs);
// -10 when memory runs out (shares already swept keep their changes, no
// closing step runs); -1 for the domain and trusted sweeps when an account
// file cannot be read (nothing is changed: an entry is never removed for
// want of an answer); for the trusted sweep, the workgroup read's negative
// result.
int sweep_shares(SweepKind kind, const ShareFiles &files, const ShareDeps &deps) noexcept;

// Removes the first field of share's "valid users" in smb_conf that is
// root (quotes stripped, letter case ignored) and writes the value back.
void remove_valid_root_in(const char *smb_conf, const char *share) noexcept;

// Keeps in each quick-access list only the lines that name a local account,
// then returns Refresh_Samba's result. A list is rewritten only through a
// complete temporary copy: it is left as it was when its account file, the
// list itself or the copy cannot be read or written.
int prune_quick_access(const QuickAccessFiles &files, const ShareDeps &deps) noexcept;

}  // namespace pdc
