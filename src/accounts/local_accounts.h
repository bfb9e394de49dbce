// The names of the local account files (passwd and group format), read the
// way IsLocalUser and IsLocalGroup read them: the system library's entry
// parser over the file itself, names compared with the host's compare_string.
// A snapshot reads the file once, so a sweep that asks about many names does
// not reopen it for each one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "paths.h"

namespace pdc {

enum class AccountFile { kUsers, kGroups };  // passwd format, group format

enum class ReadState {
    kRead,         // the whole file was read, to its end
    kUnreadable,   // the file could not be opened, or a read failed before its end
    kNoMemory,     // memory ran out while reading; nothing is held
};

class LocalNames {
public:
    // Reads every entry of `path` once, in file order. Never throws; a file
    // that could not be read to its end gives an empty snapshot with that
    // state: a part of the file is never taken for the whole.
    static LocalNames read(AccountFile which, const char *path) noexcept;

    ReadState state() const noexcept { return state_; }
    bool readable() const noexcept { return state_ == ReadState::kRead; }

    // 1 when some entry's name compares equal to `name` under compare_string,
    // as IsLocalUser/IsLocalGroup answer; 0 otherwise (also for a null name
    // and for a snapshot that could not be read).
    int contains(const char *name) const noexcept;

    std::size_t size() const noexcept { return names_.size(); }
    const char *name(std::size_t i) const noexcept { return names_[i].c_str(); }

private:
    ReadState state_ = ReadState::kUnreadable;
    std::vector<std::string> names_;
};

inline LocalNames read_local_users(const char *path = paths::kPasswd) noexcept {
    return LocalNames::read(AccountFile::kUsers, path);
}
inline LocalNames read_local_groups(const char *path = paths::kGroup) noexcept {
    return LocalNames::read(AccountFile::kGroups, path);
}

// One entry of a passwd-format file: its name and comment field.
struct UserEntry {
    std::string name;
    std::string comment;
};

// The entries of a passwd-format file, in order. kRead on success.
ReadState read_user_entries(const char *path, std::vector<UserEntry> &out) noexcept;

// One parsed entry, valid during the visit only. comment is the entry's
// comment field for a passwd-format file and null for a group file; id is
// the uid or gid.
struct LocalEntry {
    const char *name;
    const char *comment;
    unsigned id;
};

// Calls visit(entry, context) for each entry of `path` in file order until
// it returns true. Returns kRead when the file was read to its end or the
// visit stopped it; kUnreadable when it could not be opened or a read failed
// first (the entries visited until then were real, but the rest is
// unknown); kNoMemory for an entry too large to parse.
using EntryVisitor = bool (*)(const LocalEntry &entry, void *context);
ReadState scan_local_names(AccountFile which, const char *path, EntryVisitor visit,
                           void *context) noexcept;

}  // namespace pdc
