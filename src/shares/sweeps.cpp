// The share privilege sweeps: every share's 'R', 'W' and 'I' lists are read
// through the host, each entry judged once against account snapshots taken
// at the start, and the entries that go are handed back to the host.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "Tavix_PDC.h"
#include "host/host.h"
#include "base/owners.h"
#include "paths.h"
#include "shares/local_check.h"
#include "shares/shares.h"
#include "base/fixed_text.h"
#include "launch/captured_run.h"

namespace pdc {
namespace {

constexpr char kKinds[] = "RWI";
// Samba's substitution of the connecting user's domain, separator and name.
constexpr char kSubstitution[] = "%D%w%U";
constexpr char kRoot[] = "root";
constexpr std::size_t kDomainNameSize = 272;

// The system's and the appliance's own tools, with their output on
// /dev/null, bounded like every tool run of the library.
int run_tool(const char *cmd, const char *arg1, const char *arg2) {
    const char *const argv[] = {cmd, arg1, arg2, nullptr};
    return run_system_tool(argv);
}

constexpr ShareFiles kApplianceFiles{
    paths::kPasswd, paths::kGroup, paths::kSmbConf, paths::kAppriv,
    QuickAccessFiles{paths::kQuickUserList, paths::kQuickGroupList, paths::kPasswd,
                     paths::kGroup, paths::kMv},
};
constexpr ShareDeps kApplianceDeps{run_tool, std::calloc};

class EntryTest {
public:
    EntryTest(SweepKind kind, LocalCheck &users, LocalCheck &groups) noexcept
        : kind_(kind), users_(users), groups_(groups) {}

    void set_prefix(const char *prefix) noexcept {
        prefix_ = prefix;
        prefix_len_ = std::strlen(prefix);
    }

    bool goes(const char *entry) noexcept {
        const bool group = entry[0] == '@';
        const char *name = group ? entry + 1 : entry;
        LocalCheck &names = group ? groups_ : users_;
        switch (kind_) {
        case SweepKind::kLocal:
            if (group) return names.contains(name) == 1;
            if (std::strcmp(entry, kSubstitution) == 0) return false;
            return names.contains(name) == 1 || std::strcmp(entry, kRoot) == 0;
        case SweepKind::kDomain:
        case SweepKind::kDomainDc:
            if (!group && std::strcmp(entry, kSubstitution) == 0) return false;
            return names.contains(name) != 1;
        case SweepKind::kTrusted:
            if (entry[0] == '\0') return false;
            if (names.contains(name) == 1) return false;
            return strncasecmp(name, prefix_, prefix_len_) != 0;
        }
        return false;
    }

private:
    SweepKind kind_;
    LocalCheck &users_;
    LocalCheck &groups_;
    const char *prefix_ = "";
    std::size_t prefix_len_ = 0;
};

bool visits(SweepKind kind, const char *share) noexcept {
    switch (kind) {
    case SweepKind::kDomainDc:
        // A domain controller serves these two itself.
        return std::strcmp(share, "netlogon") != 0 && std::strcmp(share, "sysvol") != 0;
    case SweepKind::kTrusted:
        // Asked for each share: the setting may change during a sweep.
        return !(Is_Home_Folder_Enabled() != 0 && std::strcmp(share, "home") == 0);
    case SweepKind::kLocal:
    case SweepKind::kDomain:
        break;
    }
    return true;
}

// Sweeps one access list. 0, or -10 when its snapshot cannot be allocated.
int sweep_list(const char *share, char kind, EntryTest &test, const ShareDeps &deps) noexcept {
    const int count = Get_NAS_User_List_For_Share(share, kind, nullptr, 0);
    if (count <= 0) return 0;
    UniqueMalloc<nas_account_slot> slots(static_cast<nas_account_slot *>(
        deps.zero_alloc(static_cast<std::size_t>(count), sizeof(nas_account_slot))));
    if (!slots) return -10;
    // Slots the fill leaves untouched (the list shrank meanwhile) stay empty.
    (void)Get_NAS_User_List_For_Share(share, kind, slots.get(), count);
    for (int i = 0; i < count; ++i) {
        char *entry = slots.get()[i].name;
        entry[NAS_ACCOUNT_SLOT_SIZE - 1] = '\0';
        if (test.goes(entry)) (void)Remove_NAS_User_For_Share(share, kind, entry);
    }
    return 0;
}

void close_sweep(SweepKind kind, const ShareFiles &files, const ShareDeps &deps) noexcept {
    switch (kind) {
    case SweepKind::kLocal:
        break;
    case SweepKind::kDomain:
        (void)prune_quick_access(files.quick, deps);
        (void)FTP_Create_Conf();
        (void)deps.run(files.appriv, "--remove_domain", nullptr);
        break;
    case SweepKind::kDomainDc:
        (void)prune_quick_access(files.quick, deps);
        (void)FTP_Create_Conf();
        break;
    case SweepKind::kTrusted:
        (void)Refresh_Samba();
        (void)FTP_Create_Conf();
        (void)Reconfig_AFP();
        break;
    }
}

}  // namespace

const ShareFiles &appliance_share_files() noexcept { return kApplianceFiles; }
const ShareDeps &appliance_share_deps() noexcept { return kApplianceDeps; }

int sweep_shares(SweepKind kind, const ShareFiles &files, const ShareDeps &deps) noexcept {
    const int count = Get_NAS_Share_List(nullptr, 0);
    if (count < 1) return count;

    LocalCheck users;
    LocalCheck groups;
    const ReadState user_state = users.load(AccountFile::kUsers, files.passwd);
    const ReadState group_state = groups.load(AccountFile::kGroups, files.group);
    if (user_state == ReadState::kNoMemory || group_state == ReadState::kNoMemory) return -10;
    // The domain and trusted sweeps remove what is not local: without the
    // account files every entry would look foreign. The local sweep removes
    // only what it finds, so it goes on.
    if (kind != SweepKind::kLocal && (!users.readable() || !groups.readable())) return -1;

    UniqueMalloc<nas_share_info> shares(static_cast<nas_share_info *>(
        deps.zero_alloc(static_cast<std::size_t>(count), sizeof(nas_share_info))));
    if (!shares) return -10;
    (void)Get_NAS_Share_List(shares.get(), count);

    EntryTest test(kind, users, groups);
    char prefix[kDomainNameSize];
    if (kind == SweepKind::kTrusted) {
        char workgroup[kDomainNameSize] = {};
        char separator[kDomainNameSize] = {};
        const int rc = Get_Samba3_Workgroup_Name(workgroup);
        if (rc < 0) return rc;
        (void)Get_Samba3_Winbind_Separator_Name(separator);
        workgroup[kDomainNameSize - 1] = '\0';
        separator[kDomainNameSize - 1] = '\0';
        // A prefix cut at the buffer only lets more entries stay.
        (void)format_to(prefix, "%s%s", workgroup, separator);
        test.set_prefix(prefix);
    }

    for (int i = 0; i < count; ++i) {
        const char *share = shares.get()[i].name;
        // A record without its NUL holds no name: cut, it could name
        // another share, whose lists would be swept in its place.
        if (std::memchr(share, '\0', NAS_SHARE_NAME_SIZE) == nullptr) continue;
        if (!visits(kind, share)) continue;
        if (kind == SweepKind::kLocal) remove_valid_root_in(files.smb_conf, share);
        for (const char *k = kKinds; *k != '\0'; ++k) {
            if (sweep_list(share, *k, test, deps) != 0) return -10;
        }
    }
    shares.reset();

    close_sweep(kind, files, deps);
    return 0;
}

}  // namespace pdc

extern "C" {

int Remove_Local_User_Share_Privilege(void) noexcept {
    return pdc::sweep_shares(pdc::SweepKind::kLocal, pdc::appliance_share_files(),
                             pdc::appliance_share_deps());
}

int Remove_Domain_User_Share_Privilege(void) noexcept {
    return pdc::sweep_shares(pdc::SweepKind::kDomain, pdc::appliance_share_files(),
                             pdc::appliance_share_deps());
}

int Remove_Domain_User_Share_Privilege_DC(void) noexcept {
    return pdc::sweep_shares(pdc::SweepKind::kDomainDc, pdc::appliance_share_files(),
                             pdc::appliance_share_deps());
}

int Remove_Trusted_Domain_User_Share_Privilege(void) noexcept {
    return pdc::sweep_shares(pdc::SweepKind::kTrusted, pdc::appliance_share_files(),
                             pdc::appliance_share_deps());
}

void remove_valid_root(const char *share) noexcept {
    if (share == nullptr) return;
    pdc::remove_valid_root_in(pdc::paths::kSmbConf, share);
}

}  // extern "C"
