// pdcctl's host services found at run time. The library leaves them
// undefined and an installed pdcctl may start where they are not loaded, so
// pdcctl defines each one itself as a forwarder: the library binds to these
// when it is loaded, and nothing is left for the loader to miss. Before any
// command runs, load_host_services() points every forwarder at the
// appliance's own definition: one already in the process (a library linked or
// preloaded after pdcctl), or one from the libraries that
// /etc/pdcctl/host-libraries names. A forwarder is never called unpointed.
#include "host_services.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"

// Every host service of src/host/host.h: name, parameters, arguments. The
// forwarders are defined with host.h's own declarations in view, so a
// signature that drifts fails to compile, and one left out fails pdcctl's link.
#define PDC_HOST_SERVICES(X) \
    X(Get_Profile_Boolean, (const char *section, const char *key, int def), (section, key, def)) \
    X(Get_Private_Profile_String, (const char *section, const char *key, const char *def, char *buf, int size, const char *file), (section, key, def, buf, size, file)) \
    X(Conf_Get_Field, (const char *file, const char *section, const char *key, char *buf, int size), (file, section, key, buf, size)) \
    X(Conf_Set_Field, (const char *file, const char *section, const char *key, const char *value), (file, section, key, value)) \
    X(Conf_Remove_Field, (const char *file, const char *section, const char *key), (file, section, key)) \
    X(Get_String_Field, (const char *text, int index, char separator, char *out, int size), (text, index, separator, out, size)) \
    X(Remove_String_Field, (char *text, int index, char separator), (text, index, separator)) \
    X(trim_chars_from_string, (char *text, char c), (text, c)) \
    X(compare_string, (const char *a, const char *b), (a, b)) \
    X(compare_case_string, (const char *a, const char *b), (a, b)) \
    X(compare_string_ex, (const char *a, const char *b, int codepage), (a, b, codepage)) \
    X(Get_System_Codepage, (void), ()) \
    X(NAS_Get_User_Type, (const char *name), (name)) \
    X(NAS_Get_Group_Type, (const char *name), (name)) \
    X(Get_NAS_User_List_Ex, (char **list), (list)) \
    X(Get_NAS_Group_List_Ex, (char **list), (list)) \
    X(Remove_NAS_User, (const char *name), (name)) \
    X(Remove_NAS_Group, (const char *name), (name)) \
    X(Create_System_User_Ex_2, (struct nas_user_info *user, int flag), (user, flag)) \
    X(Create_System_Group_Ex, (struct nas_group_info *group, int flag), (group, flag)) \
    X(Is_System_Group, (const char *name), (name)) \
    X(Remove_User_Share_Privilege, (const char *name), (name)) \
    X(Remove_Group_Share_Privilege, (const char *name), (name)) \
    X(Remove_NFS_User_Config, (const char *name), (name)) \
    X(change_user_owned_files_to_admin, (unsigned int uid), (uid)) \
    X(Is_User_Quota_Enabled, (uint64_t *size), (size)) \
    X(Set_One_User_Quota, (const char *name, uint64_t size, int soft, int flags), (name, size, soft, flags)) \
    X(Get_NAS_Share_List, (struct nas_share_info *buf, int count), (buf, count)) \
    X(Get_NAS_User_List_For_Share, (const char *share, char kind, struct nas_account_slot *buf, int count), (share, kind, buf, count)) \
    X(Remove_NAS_User_For_Share, (const char *share, char kind, const char *entry), (share, kind, entry)) \
    X(Is_Home_Folder_Enabled, (void), ()) \
    X(Get_Samba3_Workgroup_Name, (char *buf), (buf)) \
    X(Get_Samba3_Winbind_Separator_Name, (char *buf), (buf)) \
    X(Refresh_Samba, (void), ()) \
    X(FTP_Create_Conf, (void), ()) \
    X(Reconfig_AFP, (void), ()) \
    X(naslog_event_add, (struct nas_event *event), (event))

namespace {

enum Slot {
#define X(name, params, args) k_##name,
    PDC_HOST_SERVICES(X)
#undef X
    kSlots
};

constexpr const char *kNames[kSlots] = {
#define X(name, params, args) #name,
    PDC_HOST_SERVICES(X)
#undef X
};

void *g_slot[kSlots];

// A file root may load code from: a regular file owned by root or by the
// caller, writable by no one else (as sudo checks its plug-ins).
std::string unsafe_reason(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return {};
}

// The list's lines: absolute paths, blank lines and '#' comments skipped.
std::vector<std::string> read_list(const char *list, std::string *why) {
    std::vector<std::string> out;
    int fd = open(list, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *why = std::string(list) + ": " + std::strerror(errno);
        return out;
    }
    struct stat st;
    std::string bad = fstat(fd, &st) == 0 ? unsafe_reason(st) : std::strerror(errno);
    if (!bad.empty()) {
        close(fd);
        *why = std::string(list) + ": " + bad;
        return out;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 65536) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos || line[lead] == '#') continue;
        out.push_back(line.substr(lead));
    }
    return out;
}

}  // namespace

// The forwarders. pdcctl's link exports them because the library refers to them.
#define X(name, params, args) \
    extern "C" int name params { return reinterpret_cast<decltype(&::name)>(g_slot[k_##name]) args; }
PDC_HOST_SERVICES(X)
#undef X

std::string pdcctl::load_host_services() {
    // Already in the process: a definition after pdcctl's own in the search order.
    int missing = 0;
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slot[i]) g_slot[i] = dlsym(RTLD_NEXT, kNames[i]);
        if (!g_slot[i]) ++missing;
    }
    if (missing == 0) return {};

    std::string why;
    const std::vector<std::string> libs = read_list(kHostLibraryList, &why);
    for (const std::string &lib : libs) {
        if (lib[0] != '/') return std::string(kHostLibraryList) + ": " + lib + ": not an absolute path";
        struct stat st;
        std::string bad = stat(lib.c_str(), &st) == 0 ? unsafe_reason(st) : std::strerror(errno);
        if (!bad.empty())
            return std::string(kHostLibraryList) + ": " + lib + ": " + bad;
        // Global, so that the host libraries find each other's definitions.
        void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!h) {
            const char *e = dlerror();
            return std::string(kHostLibraryList) + ": " + (e ? e : lib.c_str());
        }
        for (int i = 0; i < kSlots; ++i)
            if (!g_slot[i]) g_slot[i] = dlsym(h, kNames[i]);
    }
    int first = -1;
    missing = 0;
    for (int i = 0; i < kSlots; ++i) {
        if (g_slot[i]) continue;
        if (first < 0) first = i;
        ++missing;
    }
    if (missing == 0) return {};
    std::string line = "the appliance's host services are not loaded (";
    line += kNames[first];
    if (missing > 1) line += " and " + std::to_string(missing - 1) + " more";
    line += " missing): ";
    if (!why.empty())
        line += why + "; list the host libraries there, one path a line";
    else
        line += "the libraries listed in " + std::string(kHostLibraryList) + " do not define them";
    return line;
}
