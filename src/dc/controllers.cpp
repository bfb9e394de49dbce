// The controller list is the listing tool's text output, read twice: by
// lines for the names handed to the caller, and as records of six
// "key=value" items for the address map that get_dc_ip_mapping reads later.
#include "dc/controllers.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Tavix_PDC.h"
#include "base/owners.h"
#include "base/fixed_text.h"

namespace pdc {
namespace {

constexpr char kTargetKey[] = "target=";
constexpr size_t kTargetKeyLen = sizeof kTargetKey - 1;
constexpr size_t kDcNameSize = 256;     // "%255s" values, NUL included
constexpr size_t kDcAddressSize = 16;   // "%15s" dotted IPv4, NUL included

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

}  // namespace

int run_listing_tool(const char *tool, const char *domain, const char *out_path) {
    return duvo_exec(out_path, nullptr, nullptr, tool, "k", domain, static_cast<char *>(nullptr));
}

int read_controller_list(FILE *list, void *(*grow)(void *, size_t), char **hosts,
                         char **short_names) noexcept {
    char *host_list = nullptr;
    char *short_list = nullptr;
    int count = 0;
    char line[kDcSlotSize];
    // A longer line arrives in pieces, each judged as a line of its own.
    while (std::fgets(line, sizeof line, list) != nullptr) {
        if (std::strncmp(line, kTargetKey, kTargetKeyLen) != 0) continue;
        char *name = line + kTargetKeyLen;
        size_t len = std::strlen(name);
        if (len > 0 && (name[len - 1] == '\n' || name[len - 1] == '\r')) name[--len] = '\0';

        const size_t size = (static_cast<size_t>(count) + 1) * kDcSlotSize;
        void *grown = grow(host_list, size);
        if (grown == nullptr) {
            std::free(host_list);
            std::free(short_list);
            return -9;
        }
        host_list = static_cast<char *>(grown);
        grown = grow(short_list, size);
        if (grown == nullptr) {
            std::free(host_list);
            std::free(short_list);
            return -9;
        }
        short_list = static_cast<char *>(grown);

        char *host_slot = host_list + static_cast<size_t>(count) * kDcSlotSize;
        char *short_slot = short_list + static_cast<size_t>(count) * kDcSlotSize;
        format_into(host_slot, kDcSlotSize, "%s", name);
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

int write_dc_ip_mapping(FILE *list, const char *map_path) noexcept {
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

    char host[kDcNameSize];
    char address[kDcAddressSize];
    while (read_record(list, host, address)) {
        if (std::fprintf(out.get(), "%s=%s\n", host, address) < 0) return -1;
    }
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) return -1;
    if (std::fclose(out.release()) != 0) return -1;
    if (std::rename(tmp_path, map_path) != 0) return -1;
    remove_tmp.dismiss();
    return 0;
}

int list_domain_controllers(const DcFiles &files, const DcDeps &deps, const char *domain,
                            char **hosts, char **short_names) noexcept {
    char list_path[4096];
    if (!format_to(list_path, "%s", files.list_template)) return 0;
    UniqueFd fd(mkostemp(list_path, O_CLOEXEC));
    if (!fd) return 0;
    ScopeExit remove_list([&list_path] { unlink(list_path); });

    // The scratch file is ours alone (created exclusively in a sticky
    // directory), so the tool's appended output is all that it holds.
    deps.run_tool(files.tool, domain, list_path);
    // On a full file system the tool's output is lost, whole or in part:
    // it has not been captured, and the old map stays.
    struct statvfs fs;
    if (fstatvfs(fd.get(), &fs) != 0 || fs.f_bfree == 0) return 0;

    UniqueFile list(fdopen(fd.get(), "rb"));
    if (!list) return 0;
    fd.release();

    char *host_list = nullptr;
    char *short_list = nullptr;
    const int count = read_controller_list(list.get(), deps.grow, &host_list, &short_list);
    if (count < 0) return count;

    std::rewind(list.get());
    write_dc_ip_mapping(list.get(), files.map_path);

    *hosts = host_list;
    *short_names = short_list;
    return count;
}

int lookup_dc_address(const char *map_path, const char *host, char *address,
                      size_t size) noexcept {
    // A map that someone else planted in /tmp must not hand out addresses.
    UniqueFd fd(open(map_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (st.st_uid != geteuid() && st.st_uid != 0) return -1;  // written by root or by us, never planted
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
