// Reading the local account files with the system library's entry parsers
// (the reentrant forms, so no process-wide entry storage is touched).
#include "accounts/local_accounts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <new>
#include <pwd.h>

#include "host/host.h"
#include "base/owners.h"

namespace pdc {
namespace {

// Starting size of the parse buffer. It doubles whenever an entry does not fit, so 4096 becomes
// 8192, then 16384, and after 14 doublings reaches the 64 MiB of kLargestEntry, where growth
// stops.
constexpr std::size_t kFirstBuffer = 4096;
// A group line with a member list longer than this is not parsed.
constexpr std::size_t kLargestEntry = std::size_t{64} << 20;

}  // namespace

// Runs one loop for both file formats: parse an entry into buf, hand it to visit, repeat. The
// entry's strings point into buf, which the next parse overwrites, so a visitor must copy what it
// wants to keep.
ReadState scan_local_names(AccountFile which, const char *path, EntryVisitor visit,
                           void *context) noexcept {
    if (path == nullptr) return ReadState::kUnreadable;
    // The "e" flag opens the file close-on-exec, so a tool started meanwhile does not inherit the
    // descriptor.
    UniqueFile fp(std::fopen(path, "re"));
    if (!fp) return ReadState::kUnreadable;

    std::size_t size = kFirstBuffer;
    UniqueMalloc<char> buf(static_cast<char *>(std::malloc(size)));
    if (!buf) return ReadState::kNoMemory;

    for (;;) {
        LocalEntry entry{nullptr, nullptr, 0};
        int rc;
        if (which == AccountFile::kUsers) {
            struct passwd pw {};
            struct passwd *res = nullptr;
            rc = fgetpwent_r(fp.get(), &pw, buf.get(), size, &res);
            if (rc == 0 && res != nullptr) {
                entry.name = res->pw_name;
                // A null comment becomes an empty string, because read_user_entries builds a
                // std::string from it.
                entry.comment = res->pw_gecos != nullptr ? res->pw_gecos : "";
                entry.id = res->pw_uid;
            }
        } else {
            struct group gr {};
            struct group *res = nullptr;
            rc = fgetgrent_r(fp.get(), &gr, buf.get(), size, &res);
            if (rc == 0 && res != nullptr) {
                entry.name = res->gr_name;
                entry.id = res->gr_gid;
            }
        }
        if (rc == ERANGE) {
            // The parser puts the stream back at the entry's start.
            if (size >= kLargestEntry) return ReadState::kNoMemory;
            size *= 2;
            char *bigger = static_cast<char *>(std::realloc(buf.get(), size));
            // On failure realloc leaves the old block alive and buf still frees it. On success the
            // old pointer is already dead, so buf must let go of it before taking the new one, or
            // it would be freed twice.
            if (bigger == nullptr) return ReadState::kNoMemory;
            (void)buf.release();
            buf.reset(bigger);
            continue;
        }
        if (rc == 0 && entry.name != nullptr) {
            // An early stop also yields kRead, so a visitor that stops because of an error must
            // report that through context.
            if (visit(entry, context)) return ReadState::kRead;
            continue;
        }
        // The parsers give ENOENT at the end of the file and the read's own
        // error otherwise; a failed read is not the end, whatever it says.
        if (rc == ENOENT && std::feof(fp.get()) != 0 && std::ferror(fp.get()) == 0)
            return ReadState::kRead;
        return ReadState::kUnreadable;
    }
}

LocalNames LocalNames::read(AccountFile which, const char *path) noexcept {
    LocalNames out;
    bool no_memory = false;
    struct Ctx {
        std::vector<std::string> *names;
        bool *no_memory;
    } ctx{&out.names_, &no_memory};
    ReadState st = scan_local_names(
        which, path,
        [](const LocalEntry &e, void *c) {
            auto *x = static_cast<Ctx *>(c);
            // The exception is caught here because scan_local_names is noexcept: letting it escape
            // would end the process.
            try {
                x->names->emplace_back(e.name);
            } catch (const std::bad_alloc &) {
                *x->no_memory = true;
                return true;
            }
            return false;
        },
        &ctx);
    // The visitor's stop came back as kRead; the flag turns it into kNoMemory, so a partial list
    // is not taken for the whole file.
    if (st == ReadState::kRead && no_memory) st = ReadState::kNoMemory;
    if (st != ReadState::kRead) {
        out.names_.clear();
        out.names_.shrink_to_fit();
    }
    out.state_ = st;
    return out;
}

int LocalNames::contains(const char *name) const noexcept {
    if (name == nullptr || state_ != ReadState::kRead) return 0;
    for (const std::string &n : names_) {
        if (compare_string(n.c_str(), name) == 0) return 1;
    }
    return 0;
}

// Entries are appended to what out already holds, while any failure empties out completely,
// earlier contents included.
ReadState read_user_entries(const char *path, std::vector<UserEntry> &out) noexcept {
    bool no_memory = false;
    struct Ctx {
        std::vector<UserEntry> *out;
        bool *no_memory;
    } ctx{&out, &no_memory};
    ReadState st = scan_local_names(
        AccountFile::kUsers, path,
        [](const LocalEntry &e, void *c) {
            auto *x = static_cast<Ctx *>(c);
            try {
                x->out->push_back(UserEntry{e.name, e.comment});
            } catch (const std::bad_alloc &) {
                *x->no_memory = true;
                return true;
            }
            return false;
        },
        &ctx);
    if (st == ReadState::kRead && no_memory) st = ReadState::kNoMemory;
    if (st != ReadState::kRead) out.clear();
    return st;
}

}  // namespace pdc
