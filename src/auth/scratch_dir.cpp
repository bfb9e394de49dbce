// The password check's scratch directory: shared by every process of the
// appliance and writable by all, so it is opened once, vetted, and then used
// through its descriptor; nothing in it is ever followed or truncated.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tavix_PDC.h"
#include "auth/auth.h"
#include "base/owners.h"
#include "base/fixed_text.h"

namespace pdc {
namespace {

bool trusted_owner(uid_t uid) noexcept { return uid == 0 || uid == geteuid(); }

// The flag's time is believed only from a plain file of ours; anything else
// (missing, a link, a planted file) makes the sweep due.
bool sweep_due(int dir_fd, time_t now) noexcept {
    struct stat st;
    if (fstatat(dir_fd, kRefreshFlagName, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISREG(st.st_mode) || !trusted_owner(st.st_uid)) return true;
    return now - st.st_mtime > kScratchMaxAge;
}

// Renews the flag's modification time without truncating: whatever stands at
// the name (a link to a victim, a hard link, a FIFO) is neither followed,
// emptied nor waited on. Failures are ignored; the sweep then simply runs
// again on the next check.
void renew_refresh_flag(int dir_fd) noexcept {
    UniqueFd flag(openat(dir_fd, kRefreshFlagName,
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         0644));
    if (!flag) return;
    struct stat st;
    if (fstat(flag.get(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && trusted_owner(st.st_uid) && st.st_nlink == 1) {
        futimens(flag.get(), nullptr);
    }
}

}  // namespace

int open_auth_scratch_dir(const char *dir) noexcept {
    if (dir == nullptr || dir[0] == '\0') return -1;
    bool created = false;
    struct stat st;
    if (lstat(dir, &st) != 0 && errno == ENOENT) created = mkdir(dir, 01777) == 0;

    // O_NOFOLLOW refuses a symbolic link at dir, O_DIRECTORY anything else
    // that is not a directory.
    UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || !trusted_owner(st.st_uid)) return -1;

    if (created) {
        // mkdir's mode was narrowed by the file-creation mask.
        if (fchmod(fd.get(), 01777) != 0) return -1;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        // Without the sticky bit anyone could replace a running check's file.
        if (fchmod(fd.get(), (st.st_mode & 07777) | S_ISVTX) != 0) return -1;
    }
    return fd.release();
}

int clean_auth_scratch_dir(int dir_fd, time_t now) noexcept {
    int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return -1;
    DIR *listing = fdopendir(list_fd);
    if (listing == nullptr) {
        close(list_fd);
        return -1;
    }
    ScopeExit close_listing([listing] { closedir(listing); });

    while (const struct dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        // An entry's own time: a link is judged, and removed, as itself.
        if (now - st.st_mtime > kScratchMaxAge) unlinkat(dir_fd, name, 0);
    }
    return 0;
}

int prepare_auth_scratch_file(const char *dir, char *out, size_t size) noexcept {
    return prepare_auth_scratch_file(dir, out, size, time(nullptr));
}

int prepare_auth_scratch_file(const char *dir, char *out, size_t size, time_t now) noexcept {
    if (out == nullptr || size == 0) return -1;
    UniqueFd dir_fd(open_auth_scratch_dir(dir));
    if (!dir_fd) return -1;

    if (sweep_due(dir_fd.get(), now)) {
        // Renewed first, so a concurrent check does not sweep again.
        renew_refresh_flag(dir_fd.get());
        clean_auth_scratch_dir(dir_fd.get(), now);
    }

    char path[kScratchPathSize];
    if (!format_to(path, "%s/%sXXXXXX", dir, kScratchFilePrefix)) return -1;
    if (duvo_mktmpname(path) != 0) return -1;
    // A cut path would name some other file: the caller could neither use
    // nor remove the one just made.
    if (!format_into(out, size, "%s", path)) {
        unlink(path);
        return -1;
    }
    return 0;
}

}  // namespace pdc
