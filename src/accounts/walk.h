// The walk of local domain accounts against the domain's listing, and what
// the controller's directory says of the names the listing lacks. Built as
// one internal target (pdc_walk) that both the library and pdcctl's dry run
// link, so the two decide alike: this code runs no tool itself; its caller
// passes the run of the directory search in WalkOps.
#pragma once

#include <cstddef>

#include "accounts/remote_index.h"
#include "base/owners.h"
#include "launch/captured_run.h"

namespace pdc {

// The workgroup's listed names longer than a slot takes, each whole and
// NUL-terminated, one after the other in text (malloc'd).
struct LongNames {
    UniqueMalloc<char> text;
    std::size_t size = 0;  // bytes used, NULs included
    int count = 0;
};

// What the controller's directory says of one local account that the listing
// lacks. Only kNoSuchAccount lets the walk remove it or make it local.
enum class DirectoryAnswer {
    kNoSuchAccount,  // the search exited 0, was read whole, and no reply is it
    kStillThere,     // a reply is that account
    kNotRun,         // net missing, not executable (126, 127), or not started
    kNoAnswer,       // killed, past its deadline, or its output over the cap
    kFailed,         // net exited non-zero (255: no controller answered)
    kUnreadable,     // output of a shape the walk does not know, or a reply it
                     // cannot pair with a name asked about
    kOtherDomain,    // prefixed with another domain than the workgroup
    kNoWorkgroup,    // the workgroup name could not be read
    kNoMemory,       // the walk could not hold its questions
};

// Why an account was kept, as its event record says it.
const char *kept_reason(DirectoryAnswer answer) noexcept;

// The directory search one run makes: `net ads search -P FILTER sAMAccountName`.
inline constexpr char kSearchAttribute[] = "sAMAccountName";
// A filter stays well inside one argument's limit (128 KiB on Linux) and the
// directory's request size; measured: 100 KiB filters of 3,000 names answer
// in 0.18 s.
inline constexpr std::size_t kMaxFilterSize = 64 * kKiB;
inline constexpr int kMaxNamesPerSearch = 1000;
// Each reply is one line of at most a few hundred bytes.
inline constexpr RunLimits kDirectoryLimits{std::chrono::seconds(30), 4 * kMiB};

// Writes value (size bytes) as an LDAP filter value (RFC 4515): ( ) * \ and
// NUL as \28 \29 \2a \5c \00; every other byte as it is (net converts the
// filter from the unix charset, so non-ASCII names travel as their bytes).
// The bytes written, or 0 when they would not fit in room (value non-empty).
std::size_t escape_filter_value(const char *value, std::size_t size, char *out,
                                std::size_t room) noexcept;

// Reads the run of one search that asked about names[0..count) (account
// names without a domain prefix). kNoSuchAccount: the output was read whole,
// and present[i] tells for each name whether a reply is that account (ASCII
// letter case aside, or equal under compare). Any other answer holds for
// every name of the run.
DirectoryAnswer read_search_run(const CapturedRun &run, const char *const *names, int count,
                                NameCompare compare, bool *present) noexcept;

struct WalkOps {
    int (*get_type)(const char *name);
    int (*remove)(const char *name);
    int (*make_local)(const char *name);
    int (*compare)(const char *slot, const char *name);  // 0: same name
    void (*report)(const char *name, int code);          // a failed removal
    int (*workgroup)(char *buf);                         // Get_Samba3_Workgroup_Name's shape
    CapturedRun (*search)(const char *filter);           // one directory search
    void (*report_kept)(const char *name, DirectoryAnswer why);
};

// Acts on each local name (cells of local_stride bytes) that the listing
// lacks: type 2 is removed, type 3 becomes local, each only when the
// directory search that asked about it says it holds no such account; any
// other answer keeps it, with one report_kept. A name is listed when a slot,
// or one of long_names taken whole, compares equal to it. Types are read
// and the directory asked first (many names a run, in list order); the
// changes follow, in list order. The caller has checked the arguments.
void walk_local_accounts(const char *remote, int remote_count, const char *local,
                         int local_count, std::size_t local_stride, const WalkOps &ops,
                         const LongNames *long_names = nullptr) noexcept;

}  // namespace pdc
