// Domain controller listing and the controller address map. The cores take
// their paths, limits and the runner as parameters; the exported edge passes
// the appliance's fixed paths and the bounded, captured run.
#pragma once

#include <cstddef>

#include "launch/captured_run.h"

namespace pdc {

// One slot of the host-name and short-name lists, NUL included.
inline constexpr size_t kDcSlotSize = 257;

struct DcDeps {
    CapturedRun (*run)(const RunRequest &request);  // run_captured
    void *(*grow)(void *block, size_t size);         // grows a list block, as realloc
};

struct DcFiles {
    const char *tool;      // the listing tool
    const char *map_path;  // the controller address map
    RunLimits limits;      // of the tool's run
};

// Runs tool "k" domain (the domain one literal argument, no marker meaning),
// its standard output captured and its standard error discarded; reads the
// "target=" lines of that text into two lists of kDcSlotSize slots and
// rebuilds the map from its records. Returns the count (0 or more; both
// lists null when 0), or -9 when a list or the capture cannot grow. When the
// tool gives no answer (past its deadline or its cap, ended by a signal) or
// cannot be started, returns 0. On every path but a count, neither pointer
// is written and the map is left as it was. The tool's exit status is not
// examined.
int list_domain_controllers(const DcFiles &files, const DcDeps &deps, const char *domain,
                            char **hosts, char **short_names) noexcept;

// The line reading of a controller list: every piece of at most 256
// characters that begins with "target=" is one controller; a NUL byte ends
// a piece's text. Same results and ownership as list_domain_controllers.
int read_controller_list(const char *text, size_t size, void *(*grow)(void *, size_t),
                         char **hosts, char **short_names) noexcept;

// Rebuilds the map at map_path from the six-item records of text (formatted
// reads, as of a file holding text). The map is written to a new file
// created exclusively beside map_path and renamed over it; see
// put_map_in_place. Returns 0, or -1 with the old map kept.
int write_dc_ip_mapping(const char *text, size_t size, const char *map_path) noexcept;

// Puts the file at new_path (beside map_path, a unique name of the caller's
// own) in place of whatever map_path holds. A missing entry or a regular
// file of root's or of the caller's is replaced. Anything else (a directory,
// FIFO, socket, link, another user's file) is never followed, opened or
// deleted: a root caller exchanges it with the new map in one step, so that
// it stays whole at new_path; any other caller keeps the old map. Where
// renameat2's flags are refused (EINVAL, ENOSYS), a free name is taken with
// link and unlink instead, and an entry that only the exchange could move is
// kept, for root too. Returns 0
// when the map is in place, and sets *new_path_holds_old to tell whether
// new_path now holds the entry moved aside (the caller must not remove it);
// -1 otherwise, new_path untouched.
int put_map_in_place(const char *new_path, const char *map_path,
                     bool *new_path_holds_old) noexcept;

// Looks host up in the map (names compared ignoring case) and copies its
// address as strncpy(address, found, size) does. The map is opened without
// following a link and without waiting on a FIFO, and read only when it is a
// regular file of root's or of this process's user. Returns 0 whether or not
// the name was found (buffer unchanged then), -1 when the map cannot be
// opened or is refused.
int lookup_dc_address(const char *map_path, const char *host, char *address,
                      size_t size) noexcept;

}  // namespace pdc
