// Pruning of the USB quick-access lists: each list is copied, line by line,
// into "<list>_t" keeping only local names, and the copy is moved over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tavix_PDC.h"
#include "host/host.h"
#include "base/owners.h"
#include "shares/local_check.h"
#include "shares/shares.h"
#include "base/fixed_text.h"

namespace pdc {
namespace {

constexpr std::size_t kPathSize = 4096;

// Creates a fresh copy file: an old one is unlinked rather than cut, so a
// link planted at that name is never followed or written through.
UniqueFd create_copy(const char *path, mode_t mode) noexcept {
    if (unlink(path) != 0 && errno != ENOENT) return UniqueFd();
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The copy takes the list's place, so it takes the list's mode too.
    if (fd && fchmod(fd.get(), mode & 07777) != 0) {
        unlink(path);
        return UniqueFd();
    }
    return fd;
}

// Writes the surviving lines of `list` into `copy`; false on any read or
// write failure (memory for a line included), with the copy possibly
// incomplete. A line is one name however long it is: judged in pieces, its
// tail could name some other account (a group line "EXAMPLE\x...x" that
// ends in "administrators" would let that local group in). A line is read
// as a C string, so a NUL byte ends its name: "anna<NUL>x" is anna's line,
// judged and kept as "anna".
bool copy_local_lines(FILE *list, FILE *copy, LocalCheck &names) noexcept {
    char *raw = nullptr;
    std::size_t capacity = 0;
    ScopeExit free_line([&raw] { std::free(raw); });
    for (;;) {
        const ssize_t got = getline(&raw, &capacity, list);
        if (got < 0) break;
        std::size_t len = static_cast<std::size_t>(got);
        if (len > 0 && raw[len - 1] == '\n') raw[--len] = '\0';
        if (names.contains(raw) != 1) continue;
        if (std::fprintf(copy, "%s\n", raw) < 0) return false;
    }
    // getline gives -1 at the end, on a read error and when memory runs out.
    return std::ferror(list) == 0 && std::feof(list) != 0;
}

void prune_list(const char *list_path, AccountFile which, const char *accounts_path,
                const QuickAccessFiles &files, const ShareDeps &deps) noexcept {
    struct stat st;
    if (stat(list_path, &st) != 0) return;  // no list: nothing to prune

    // Without the account file no name can be judged; dropping them all
    // would empty the list.
    LocalCheck names;
    if (names.load(which, accounts_path) != ReadState::kRead) return;

    char copy_path[kPathSize];
    if (!format_to(copy_path, "%s_t", list_path)) return;
    UniqueFd fd = create_copy(copy_path, st.st_mode);
    if (!fd) return;
    ScopeExit drop_copy([&copy_path] { unlink(copy_path); });
    UniqueFile copy(fdopen(fd.get(), "w"));
    if (!copy) return;
    (void)fd.release();

    UniqueFile list(std::fopen(list_path, "re"));
    if (!list) return;
    if (!copy_local_lines(list.get(), copy.get(), names)) return;
    list.reset();

    if (std::fflush(copy.get()) != 0 || fsync(fileno(copy.get())) != 0) return;
    if (std::fclose(copy.release()) != 0) return;

    drop_copy.dismiss();
    // When the move fails the list keeps its old content; the copy stays
    // until a later run writes it afresh.
    deps.run(files.mv, copy_path, list_path);
}

}  // namespace

int prune_quick_access(const QuickAccessFiles &files, const ShareDeps &deps) noexcept {
    prune_list(files.user_list, AccountFile::kUsers, files.passwd, files, deps);
    prune_list(files.group_list, AccountFile::kGroups, files.group, files, deps);
    return Refresh_Samba();
}

}  // namespace pdc

extern "C" {

int Remove_USB_Quick_Access_Domain_User_Group_v2(void) noexcept {
    return pdc::prune_quick_access(pdc::appliance_share_files().quick,
                                   pdc::appliance_share_deps());
}

}  // extern "C"
