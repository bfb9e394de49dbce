// Domain controller listing and the controller address map. The cores take
// their paths and the tool runner as parameters; the exported edge passes
// the appliance's fixed paths and runs the tool through the launcher.
#pragma once

#include <cstddef>
#include <cstdio>

namespace pdc {

// One slot of the host-name and short-name lists, NUL included.
inline constexpr size_t kDcSlotSize = 257;

struct DcDeps {
    // Runs the listing tool for domain, appending its standard output to
    // out_path. Its result is not examined.
    int (*run_tool)(const char *tool, const char *domain, const char *out_path);
    // Grows a list block, as realloc.
    void *(*grow)(void *block, size_t size);
};

// Runs tool "k" domain through the launcher, without a shell, its standard
// output appended to out_path and its standard error discarded.
int run_listing_tool(const char *tool, const char *domain, const char *out_path);

struct DcFiles {
    const char *tool;           // the listing tool
    const char *list_template;  // mkstemp template of the scratch list file
    const char *map_path;       // the controller address map
};

// Runs the tool into a scratch file of this call's own, reads the "target="
// lines into two lists of kDcSlotSize slots and rebuilds the map from the
// records. Returns the count (0 or more, lists null when 0) or -9 when a list
// cannot be grown. When no scratch file can be made, returns 0 and writes
// neither pointer; on -9 neither pointer is written. The scratch file is
// removed before return.
int list_domain_controllers(const DcFiles &files, const DcDeps &deps, const char *domain,
                            char **hosts, char **short_names) noexcept;

// The line reading of a controller list: every piece of at most 256
// characters that begins with "target=" is one controller. Same results and
// ownership as list_domain_controllers.
int read_controller_list(FILE *list, void *(*grow)(void *, size_t), char **hosts,
                         char **short_names) noexcept;

// Rebuilds the map at map_path from the six-item records of list: written to
// a new file created exclusively beside map_path, then renamed over it, so a
// link at map_path is replaced, never followed, and a reader sees the old or
// the new map whole. Returns 0, or -1 with the old map kept.
int write_dc_ip_mapping(FILE *list, const char *map_path) noexcept;

// Looks host up in the map (names compared ignoring case) and copies its
// address as strncpy(address, found, size) does. Returns 0 whether or not it
// was found (buffer unchanged then), -1 when the map cannot be opened or is
// not a regular file owned by this process's user.
int lookup_dc_address(const char *map_path, const char *host, char *address,
                      size_t size) noexcept;

}  // namespace pdc
