// The controller list is the listing tool's text output, captured in memory
// and read twice: by lines for the names handed to the caller, and as
// records of six "key=value" items for the address map that
// get_dc_ip_mapping reads later.
#include "dc/controllers.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fixed_text.h"
#include "base/owners.h"

namespace pdc {
namespace {

constexpr char kTargetKey[] = "target=";
constexpr size_t kTargetKeyLen = sizeof kTargetKey - 1;
constexpr size_t kPieceLength = kDcSlotSize - 1;  // what one fgets of a slot takes
constexpr size_t kDcNameSize = 256;                // "%255s" values, NUL included
constexpr size_t kDcAddressSize = 16;              // "%15s" dotted IPv4, NUL included
// Each try of put_map_in_place loses only to an entry made or removed in
// the moment between its look and its rename.
constexpr int kPlaceAttempts = 16;

// The six formatted reads of one record; false as soon as one fails.
bool read_record(FILE *list, char (&host)[kDcNameSize], char (&address)[kDcAddressSize]) {
    char skipped[kDcNameSize];
    if (std::fscanf(list, "%255s", skipped) != 1) return false;
    if (std::fscanf(list, "%*[^=]=%255s\n", host) != 1) return false;
    for (int item = 3; item <= 5; ++item) {
        if (std::fscanf(list, "%*[^=]=%255s\n", skipped) != 1) return false;
    }
    return std::fscanf(list, "%*[^=]=%15s\n", address) == 1;
}

bool trusted_owner(uid_t uid) noexcept { return uid == 0 || uid == geteuid(); }

// renameat2's flags are refused by some file systems and sandboxes (EINVAL,
// or ENOSYS from a seccomp policy).
bool flags_refused(int err) { return err == EINVAL || err == ENOSYS; }

// Puts new_path at the free name map_path, never over anything made there
// meanwhile: renameat2 with RENAME_NOREPLACE, or where its flags are
// refused a hard link (which fails with EEXIST when the name is taken) and
// the removal of new_path. 0, or -1 with errno (EEXIST: the name is taken).
int place_without_replacing(const char *new_path, const char *map_path) {
    if (renameat2(AT_FDCWD, new_path, AT_FDCWD, map_path, RENAME_NOREPLACE) == 0) return 0;
    if (!flags_refused(errno)) return -1;
    if (link(new_path, map_path) != 0) return -1;
    // The map is in place; new_path is a second name of it, ours alone in
    // the sticky directory.
    (void)unlink(new_path);
    return 0;
}

}  // namespace

int read_controller_list(const char *text, size_t size, void *(*grow)(void *, size_t),
                         char **hosts, char **short_names) noexcept {
    char *host_list = nullptr;
    char *short_list = nullptr;
    int count = 0;
    size_t pos = 0;
    // Pieces as a 257-byte fgets takes them: up to a line feed or 256
    // characters, so a longer line arrives in pieces, each judged as a line.
    while (pos < size) {
        const char *piece = text + pos;
        const size_t limit = std::min(size - pos, kPieceLength);
        const void *nl = std::memchr(piece, '\n', limit);
        const size_t len = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - piece) + 1
                                         : limit;
        pos += len;
        const size_t text_len = strnlen(piece, len);
        if (text_len < kTargetKeyLen || std::memcmp(piece, kTargetKey, kTargetKeyLen) != 0) continue;
        const char *name = piece + kTargetKeyLen;
        size_t name_len = text_len - kTargetKeyLen;
        if (name_len > 0 && (name[name_len - 1] == '\n' || name[name_len - 1] == '\r')) --name_len;

        const size_t bytes = (static_cast<size_t>(count) + 1) * kDcSlotSize;
        void *grown = grow(host_list, bytes);
        if (grown == nullptr) {
            std::free(host_list);
            std::free(short_list);
            return -9;
        }
        host_list = static_cast<char *>(grown);
        grown = grow(short_list, bytes);
        if (grown == nullptr) {
            std::free(host_list);
            std::free(short_list);
            return -9;
        }
        short_list = static_cast<char *>(grown);

        char *host_slot = host_list + static_cast<size_t>(count) * kDcSlotSize;
        char *short_slot = short_list + static_cast<size_t>(count) * kDcSlotSize;
        std::memcpy(host_slot, name, name_len);
        host_slot[name_len] = '\0';
        // A name without a dot is its own short name.
        const size_t short_len = std::strcspn(host_slot, ".");
        std::memcpy(short_slot, host_slot, short_len);
        short_slot[short_len] = '\0';
        ++count;
    }
    *hosts = host_list;
    *short_names = short_list;
    return count;
}

int put_map_in_place(const char *new_path, const char *map_path,
                     bool *new_path_holds_old) noexcept {
    *new_path_holds_old = false;
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        struct stat st;
        if (lstat(map_path, &st) != 0) {
            if (errno != ENOENT) return -1;
            if (place_without_replacing(new_path, map_path) == 0) return 0;
            if (errno == EEXIST) continue;  // planted meanwhile: look again
            return -1;
        }
        if (S_ISREG(st.st_mode) && trusted_owner(st.st_uid)) {
            // In the sticky /tmp nobody else can remove or replace such a
            // file, so it is still the one just examined.
            return std::rename(new_path, map_path) == 0 ? 0 : -1;
        }
        // Someone else's entry, or no regular file: only root may move it,
        // and moves it without looking inside, in the same step that puts
        // the map in its place. Where that step is refused there is no
        // other: moving the entry out first leaves a moment in which the
        // name is free, and whatever is planted then (an empty directory
        // too) would be replaced by a plain rename, and a directory cannot
        // be linked. The entry is kept then, as for any other caller.
        if (geteuid() != 0) return -1;
        if (renameat2(AT_FDCWD, new_path, AT_FDCWD, map_path, RENAME_EXCHANGE) == 0) {
            *new_path_holds_old = true;
            return 0;
        }
        if (errno == ENOENT) continue;  // removed meanwhile: look again
        return -1;
    }
    return -1;
}

int write_dc_ip_mapping(const char *text, size_t size, const char *map_path) noexcept {
    char tmp_path[4096];
    if (!format_to(tmp_path, "%s.XXXXXX", map_path)) return -1;
    UniqueFd fd(mkostemp(tmp_path, O_CLOEXEC));
    if (!fd) return -1;
    ScopeExit remove_tmp([&tmp_path] { unlink(tmp_path); });
    // Other programs of the appliance read the map.
    if (fchmod(fd.get(), 0644) != 0) return -1;
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) return -1;
    fd.release();

    // The formatted reads run over the text as over a file that holds it.
    if (size > 0) {
        UniqueFile list(fmemopen(const_cast<char *>(text), size, "r"));
        if (!list) return -1;
        char host[kDcNameSize];
        char address[kDcAddressSize];
        while (read_record(list.get(), host, address)) {
            if (std::fprintf(out.get(), "%s=%s\n", host, address) < 0) return -1;
        }
    }
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) return -1;
    if (std::fclose(out.release()) != 0) return -1;
    bool holds_old = false;
    if (put_map_in_place(tmp_path, map_path, &holds_old) != 0) return -1;
    // The name now holds the map, or (when holds_old) the entry moved aside,
    // which is left whole.
    remove_tmp.dismiss();
    return 0;
}

int list_domain_controllers(const DcFiles &files, const DcDeps &deps, const char *domain,
                            char **hosts, char **short_names) noexcept {
    const char *const argv[] = {files.tool, "k", domain, nullptr};
    RunRequest request;
    request.argv = argv;
    request.error = ErrorStream::kDiscard;
    request.limits = files.limits;
    const CapturedRun run = deps.run(request);
    switch (run.outcome) {
    case RunOutcome::kExited: break;  // its exit status is not examined
    case RunOutcome::kNoMemory: return -9;
    case RunOutcome::kTimedOut:
    case RunOutcome::kNoAnswer:
    case RunOutcome::kNotStarted:
        // Nothing, or a cut list, was captured: no controllers, the old map
        // stays.
        return 0;
    }

    char *host_list = nullptr;
    char *short_list = nullptr;
    const int count =
        read_controller_list(run.out.c_str(), run.out.size, deps.grow, &host_list, &short_list);
    if (count < 0) return count;
    (void)write_dc_ip_mapping(run.out.c_str(), run.out.size, files.map_path);
    *hosts = host_list;
    *short_names = short_list;
    return count;
}

int lookup_dc_address(const char *map_path, const char *host, char *address,
                      size_t size) noexcept {
    // Never waits on a FIFO planted at the name, never follows a link there.
    UniqueFd fd(open(map_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Written by root or by us, never planted by someone else.
    if (!trusted_owner(st.st_uid)) return -1;
    UniqueFile map(fdopen(fd.get(), "r"));
    if (!map) return -1;
    fd.release();

    char name[kDcNameSize];
    char found[kDcAddressSize];
    while (std::fscanf(map.get(), "%255[^=]=%15s\n", name, found) == 2) {
        if (strcasecmp(name, host) == 0) {
            std::strncpy(address, found, size);
            break;
        }
    }
    return 0;
}

}  // namespace pdc
