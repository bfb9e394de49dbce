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

constexpr std::size_t kFirstBuffer = 4096;
// A group line with a member list longer than this is not parsed.
constexpr std::size_t kLargestEntry = std::size_t{64} << 20;

}  // namespace

ReadState scan_local_names(AccountFile which, const char *path, NameVisitor visit,
                           void *context) noexcept {
    if (path == nullptr) return ReadState::kUnreadable;
    UniqueFile fp(std::fopen(path, "re"));
    if (!fp) return ReadState::kUnreadable;

    std::size_t size = kFirstBuffer;
    UniqueMalloc<char> buf(static_cast<char *>(std::malloc(size)));
    if (!buf) return ReadState::kNoMemory;

    for (;;) {
        const char *name = nullptr;
        const char *comment = nullptr;
        int rc;
        if (which == AccountFile::kUsers) {
            struct passwd pw {};
            struct passwd *res = nullptr;
            rc = fgetpwent_r(fp.get(), &pw, buf.get(), size, &res);
            if (rc == 0 && res != nullptr) {
                name = res->pw_name;
                comment = res->pw_gecos != nullptr ? res->pw_gecos : "";
            }
        } else {
            struct group gr {};
            struct group *res = nullptr;
            rc = fgetgrent_r(fp.get(), &gr, buf.get(), size, &res);
            if (rc == 0 && res != nullptr) name = res->gr_name;
        }
        if (rc == ERANGE) {
            // The parser puts the stream back at the entry's start.
            if (size >= kLargestEntry) return ReadState::kNoMemory;
            size *= 2;
            char *bigger = static_cast<char *>(std::realloc(buf.get(), size));
            if (bigger == nullptr) return ReadState::kNoMemory;
            (void)buf.release();
            buf.reset(bigger);
            continue;
        }
        if (rc != 0 || name == nullptr) return ReadState::kRead;  // end of file
        if (visit(name, comment, context)) return ReadState::kRead;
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
        [](const char *name, const char *, void *c) {
            auto *x = static_cast<Ctx *>(c);
            try {
                x->names->emplace_back(name);
            } catch (const std::bad_alloc &) {
                *x->no_memory = true;
                return true;
            }
            return false;
        },
        &ctx);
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

ReadState read_user_entries(const char *path, std::vector<UserEntry> &out) noexcept {
    bool no_memory = false;
    struct Ctx {
        std::vector<UserEntry> *out;
        bool *no_memory;
    } ctx{&out, &no_memory};
    ReadState st = scan_local_names(
        AccountFile::kUsers, path,
        [](const char *name, const char *comment, void *c) {
            auto *x = static_cast<Ctx *>(c);
            try {
                x->out->push_back(UserEntry{name, comment});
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
