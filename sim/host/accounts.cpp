// The host account service: local users and groups in /etc/passwd and
// /etc/group, changed through the system's own tools, and their types.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "conf.h"
#include "host/host.h"
#include "paths.h"
#include "settings.h"
#include "shares.h"
#include "state.h"

namespace pdcsim {
namespace {

struct UserInfo {
    bool found = false;
    unsigned uid = 0;
    std::string gecos;
};

// What identifies one version of a file: a rewrite (a new inode, as the
// shadow tools leave) or an edit in place (size, times) gives another.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtim{}, ctim{};
    bool operator==(const FileStamp &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
               mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec &&
               ctim.tv_nsec == o.ctim.tv_nsec;
    }
};

FileStamp stamp_of(const struct stat &st) {
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtim = st.st_mtim;
    s.ctim = st.st_ctim;
    return s;
}

// A name index over one account file, read again only when the file
// changed, so that a type query costs a look-up instead of a scan of the
// whole file (the share store keeps its index the same way). Names keep their
// first entry, as a scan from the top finds it.
template <typename Value>
class FileIndex {
public:
    using Loader = void (*)(FILE *f, std::unordered_map<std::string, Value> &map);
    explicit FileIndex(Loader load) : load_(load) {}

    // The entry of `name` in `path`; false when it has none or the file
    // cannot be read.
    bool find(const char *path, const char *name, Value *out) {
        std::lock_guard<std::mutex> lock(mu_);
        struct stat st;
        if (::stat(path, &st) != 0) {
            valid_ = false;
            return false;
        }
        if (!valid_ || !(stamp_of(st) == stamp_)) {
            valid_ = false;
            map_.clear();
            FILE *f = std::fopen(path, "re");
            if (!f) return false;
            // The stamp of what is read: a change while reading gives a
            // newer one, and the next call reads again.
            struct stat opened;
            const bool stamped = ::fstat(fileno(f), &opened) == 0;
            load_(f, map_);
            const bool failed = std::ferror(f) != 0;
            std::fclose(f);
            if (!stamped || failed) {
                map_.clear();
                return false;
            }
            stamp_ = stamp_of(opened);
            valid_ = true;
        }
        auto it = map_.find(name);
        if (it == map_.end()) return false;
        *out = it->second;
        return true;
    }

private:
    Loader load_;
    std::mutex mu_;
    bool valid_ = false;
    FileStamp stamp_;
    std::unordered_map<std::string, Value> map_;
};

FileIndex<UserInfo> &user_index() {
    static FileIndex<UserInfo> index([](FILE *f, std::unordered_map<std::string, UserInfo> &map) {
        while (struct passwd *pw = ::fgetpwent(f)) {
            UserInfo u;
            u.found = true;
            u.uid = pw->pw_uid;
            u.gecos = pw->pw_gecos ? pw->pw_gecos : "";
            map.emplace(pw->pw_name, std::move(u));
        }
    });
    return index;
}

FileIndex<bool> &group_index() {
    static FileIndex<bool> index([](FILE *f, std::unordered_map<std::string, bool> &map) {
        while (struct group *gr = ::fgetgrent(f)) map.emplace(gr->gr_name, true);
    });
    return index;
}

// The group type file's bare entries (key = value), the first of each key.
FileIndex<std::string> &group_type_index() {
    // Read under the settings files' shared lock, as every reader of them.
    static FileIndex<std::string> index([](FILE *, std::unordered_map<std::string, std::string> &map) {
        Settings s;
        if (load_settings(paths::kGroupTypes, &s) != 0) return;
        for (auto &[key, value] : s.entries(nullptr)) map.emplace(key, value);
    });
    return index;
}

// The local account files are read directly (not through NSS), so a domain
// account counts only when it has a local entry.
UserInfo find_user(const char *name) {
    UserInfo u;
    if (!user_index().find(paths::kPasswd, name, &u)) return UserInfo{};
    return u;
}

bool group_exists(const char *name) {
    bool found = false;
    return group_index().find(paths::kGroup, name, &found) && found;
}

std::string group_type_value(const char *name) {
    std::string v;
    return group_type_index().find(paths::kGroupTypes, name, &v) ? v : std::string();
}

bool clean_name(const char *name, size_t max) {
    if (!name) return false;
    size_t n = std::strlen(name);
    return n >= 1 && n <= max && !std::strpbrk(name, ":,\n\r") && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

const char *type_tag(int type) { return type == 2 ? "pdc" : type == 3 ? "both" : "local"; }

// Collects names of `file` (cells of `cell` bytes). Names that do not fit a
// cell are left out rather than cut: a cut name could be another account's.
// A file that fails to read before its end gives -1, as one that can't be
// opened: part of the list is no list.
template <typename Next>
int name_list(const char *file, size_t cell, char **list, Next next) {
    *list = nullptr;
    FILE *f = std::fopen(file, "re");
    if (!f) return -1;
    std::vector<std::string> names;
    try {
        while (const char *n = next(f))
            if (std::strlen(n) < cell) names.emplace_back(n);
    } catch (...) {
        std::fclose(f);
        return -10;
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return -1;
    if (names.empty()) return 0;
    char *block = static_cast<char *>(std::calloc(names.size(), cell));
    if (!block) return -10;
    for (size_t i = 0; i < names.size(); ++i) std::memcpy(block + i * cell, names[i].data(), names[i].size());
    *list = block;
    return static_cast<int>(names.size());
}

int ensure_file(const char *path) {
    if (!write_allowed(path)) return -5;
    FILE *f = std::fopen(path, "ae");
    if (!f) return -3;
    std::fclose(f);
    return 0;
}

// A group that groupadd refuses by name (blanks, length) is written the way
// groupadd would, under the shadow suite's lock.
int add_group_directly(const char *name) {
    if (::lckpwdf() != 0) return -7;
    int rc = -7;
    FILE *f = std::fopen(paths::kGroup, "re");
    if (f) {
        unsigned next = 1000;
        while (struct group *gr = ::fgetgrent(f))
            if (gr->gr_gid >= next && gr->gr_gid < 60000) next = gr->gr_gid + 1;
        std::fclose(f);
        if (FILE *g = std::fopen(paths::kGroup, "ae")) {
            bool ok = std::fprintf(g, "%s:x:%u:\n", name, next) > 0;
            ok = (std::fclose(g) == 0) && ok;
            if (ok) {
                rc = 0;
                if (FILE *gs = std::fopen(paths::kGshadow, "r+e")) {
                    std::fclose(gs);
                    if (FILE *a = std::fopen(paths::kGshadow, "ae")) {
                        std::fprintf(a, "%s:!::\n", name);
                        std::fclose(a);
                    }
                }
            }
        }
    }
    ::ulckpwdf();
    return rc;
}

int create_group(const char *name) {
    int rc = run_tool({paths::kGroupadd, "--", name});
    if (rc == 0) return 0;
    // 3: groupadd's "invalid name"; 9: the name is taken, which for a name
    // that the local file lacks means the domain's (winbind) account of it.
    if (rc == 3 || rc == 9) return add_group_directly(name);
    return -7;
}

// A user that useradd refuses because the name service already knows it (a
// domain account seen through winbind) gets its local entry the way useradd
// would write it, under the shadow suite's lock.
int add_user_directly(const char *name, const char *group, const char *comment,
                      const std::string &home) {
    struct group *gr = nullptr;
    unsigned gid = 0;
    if (FILE *gf = std::fopen(paths::kGroup, "re")) {
        while ((gr = ::fgetgrent(gf)) != nullptr)
            if (std::strcmp(gr->gr_name, group) == 0) {
                gid = gr->gr_gid;
                break;
            }
        std::fclose(gf);
    }
    if (gr == nullptr) return -7;
    if (::lckpwdf() != 0) return -7;
    int rc = -7;
    if (FILE *f = std::fopen(paths::kPasswd, "re")) {
        unsigned next = 1000;
        while (struct passwd *pw = ::fgetpwent(f))
            if (pw->pw_uid >= next && pw->pw_uid < 60000) next = pw->pw_uid + 1;
        std::fclose(f);
        if (FILE *p = std::fopen(paths::kPasswd, "ae")) {
            bool ok = std::fprintf(p, "%s:x:%u:%u:%s:%s:/bin/false\n", name, next, gid, comment,
                                   home.c_str()) > 0;
            ok = (std::fclose(p) == 0) && ok;
            if (ok) {
                rc = 0;
                if (FILE *sh = std::fopen("/etc/shadow", "ae")) {
                    std::fprintf(sh, "%s:!:%ld:0:99999:7:::\n", name,
                                 static_cast<long>(std::time(nullptr) / 86400));
                    std::fclose(sh);
                }
            }
        }
    }
    ::ulckpwdf();
    return rc;
}

void record(const char *file, const std::string &key, const std::string &value) {
    if (ensure_file(file) == 0) (void)conf_set(file, nullptr, key.c_str(), value.c_str());
}

void forget(const char *file, const std::string &key) {
    if (write_allowed(file)) (void)conf_remove(file, nullptr, key.c_str());
}

}  // namespace
}  // namespace pdcsim

using pdcsim::arg_int;
using pdcsim::arg_text;
using pdcsim::Call;
namespace paths = pdcsim::paths;

extern "C" {

// 1 local (also an untagged comment), 2 "pdc", 3 "both"; -12 no such user.
int NAS_Get_User_Type(const char *name) {
    Call c("NAS_Get_User_Type", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    if (!name) return c.done(-2);
    try {
        auto u = pdcsim::find_user(name);
        if (!u.found) return c.done(-12);
        return c.done(u.gecos == "pdc" ? 2 : u.gecos == "both" ? 3 : 1);
    } catch (...) {
        return c.done(-10);
    }
}

// 1 without a field in the group type file, else its value 2 or 3; -12 no such group.
int NAS_Get_Group_Type(const char *name) {
    Call c("NAS_Get_Group_Type", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    if (!name) return c.done(-2);
    try {
        if (!pdcsim::group_exists(name)) return c.done(-12);
        std::string v = pdcsim::group_type_value(name);
        return c.done(v == "2" ? 2 : v == "3" ? 3 : 1);
    } catch (...) {
        return c.done(-10);
    }
}

int Get_NAS_User_List_Ex(char **list) {
    Call c("Get_NAS_User_List_Ex", {});
    if (list) *list = nullptr;
    if (c.faulted()) return c.fault_result();
    if (!list) return c.done(-2);
    return c.done(pdcsim::name_list(paths::kPasswd, NAS_USER_CELL_SIZE, list, [](FILE *f) -> const char * {
        struct passwd *pw = ::fgetpwent(f);
        return pw ? pw->pw_name : nullptr;
    }));
}

int Get_NAS_Group_List_Ex(char **list) {
    Call c("Get_NAS_Group_List_Ex", {});
    if (list) *list = nullptr;
    if (c.faulted()) return c.fault_result();
    if (!list) return c.done(-2);
    return c.done(pdcsim::name_list(paths::kGroup, NAS_GROUP_CELL_SIZE, list, [](FILE *f) -> const char * {
        struct group *gr = ::fgetgrent(f);
        return gr ? gr->gr_name : nullptr;
    }));
}

int Is_System_Group(const char *name) {
    Call c("Is_System_Group", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    return c.done(name && pdcsim::group_exists(name) ? 1 : 0);
}

// Creates the local user: primary group (made when missing), the type tag as
// its comment, no home directory yet. The password field is not used: the
// domain checks domain users' passwords.
int Create_System_User_Ex_2(struct nas_user_info *user, int flag) {
    Call c("Create_System_User_Ex_2",
           {arg_text(user ? user->name : nullptr), arg_text(user ? user->group : nullptr),
            arg_int(user ? user->type : 0), arg_int(flag)});
    if (c.faulted()) return c.fault_result();
    if (!user || !pdcsim::clean_name(user->name, NAS_USER_CELL_SIZE - 1)) return c.done(-2);
    if (!pdcsim::in_sandbox()) return c.done(-5);
    try {
        if (pdcsim::find_user(user->name).found) return c.done(-4);
        std::string group = user->group && *user->group ? user->group : "everyone";
        if (!pdcsim::group_exists(group.c_str())) {
            if (!pdcsim::clean_name(group.c_str(), NAS_GROUP_CELL_SIZE - 1)) return c.done(-2);
            if (pdcsim::create_group(group.c_str()) != 0) return c.done(-7);
        }
        std::string home = std::string("/share/homes/") + user->name;
        int rc = pdcsim::run_tool({paths::kUseradd, "--badname", "-M", "-N", "-g", group, "-c",
                                   pdcsim::type_tag(user->type), "-d", home, "-s", "/bin/false", "--",
                                   user->name});
        if (rc == 9) rc = pdcsim::add_user_directly(user->name, group.c_str(), pdcsim::type_tag(user->type), home);
        return c.done(rc == 0 ? 0 : -7);
    } catch (...) {
        return c.done(-10);
    }
}

int Create_System_Group_Ex(struct nas_group_info *group, int flag) {
    Call c("Create_System_Group_Ex", {arg_text(group ? group->name : nullptr), arg_int(group ? group->type : 0),
                                      arg_int(group ? group->value : 0), arg_int(flag)});
    if (c.faulted()) return c.fault_result();
    if (!group || !pdcsim::clean_name(group->name, NAS_GROUP_CELL_SIZE - 1)) return c.done(-2);
    if (!pdcsim::in_sandbox()) return c.done(-5);
    try {
        if (pdcsim::group_exists(group->name)) return c.done(-4);
        if (pdcsim::create_group(group->name) != 0) return c.done(-7);
        if (group->type == 2 || group->type == 3) {
            if (pdcsim::ensure_file(paths::kGroupTypes) != 0) return c.done(-3);
            int rc = pdcsim::conf_set(paths::kGroupTypes, nullptr, group->name, group->type == 2 ? "2" : "3");
            if (rc != 0) return c.done(rc);
        }
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

// Removes the user with everything the appliance keeps for it: share access
// entries, quota, NFS settings, and hands its files to the administrator.
int Remove_NAS_User(const char *name) {
    Call c("Remove_NAS_User", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    if (!name || !*name) return c.done(-2);
    if (!pdcsim::in_sandbox()) return c.done(-5);
    try {
        auto u = pdcsim::find_user(name);
        if (!u.found) return c.done(-12);
        (void)Remove_User_Share_Privilege(name);
        pdcsim::forget(paths::kUserQuota, name);
        (void)Remove_NFS_User_Config(name);
        int rc = pdcsim::run_tool({paths::kUserdel, "--", name});
        (void)change_user_owned_files_to_admin(u.uid);
        return c.done(rc == 0 ? 0 : -7);
    } catch (...) {
        return c.done(-10);
    }
}

int Remove_NAS_Group(const char *name) {
    Call c("Remove_NAS_Group", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    if (!name || !*name) return c.done(-2);
    if (!pdcsim::in_sandbox()) return c.done(-5);
    try {
        if (!pdcsim::group_exists(name)) return c.done(-12);
        (void)Remove_Group_Share_Privilege(name);
        int rc = pdcsim::run_tool({paths::kGroupdel, "--", name});
        if (rc != 0) return c.done(-7);
        pdcsim::forget(paths::kGroupTypes, name);
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

int Remove_NFS_User_Config(const char *name) {
    Call c("Remove_NFS_User_Config", {arg_text(name)});
    if (c.faulted()) return c.fault_result();
    if (!name) return c.done(-2);
    try {
        if (!pdcsim::write_allowed(paths::kNfsUsers)) return c.done(-5);
        int rc = pdcsim::conf_remove(paths::kNfsUsers, nullptr, name);
        return c.done(rc == -1 || rc == -3 || rc == -2 ? 0 : rc);  // nothing kept for it
    } catch (...) {
        return c.done(-10);
    }
}

int change_user_owned_files_to_admin(unsigned int uid) {
    Call c("change_user_owned_files_to_admin", {arg_int(uid)});
    if (c.faulted()) return c.fault_result();
    try {
        if (!pdcsim::write_allowed(paths::kOwnerHandover)) return c.done(-5);
        pdcsim::record(paths::kOwnerHandover, std::to_string(uid), "admin");
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

int Is_User_Quota_Enabled(uint64_t *size) {
    Call c("Is_User_Quota_Enabled", {});
    if (size) *size = 0;
    if (c.faulted()) return c.fault_result();
    try {
        int on = pdcsim::parse_boolean(pdcsim::conf_value(paths::kApplianceConf, "Quota", "Enable", ""), 0);
        if (on && size)
            *size = std::strtoull(pdcsim::conf_value(paths::kApplianceConf, "Quota", "Default Size", "0").c_str(),
                                  nullptr, 10);
        return c.done(on);
    } catch (...) {
        return c.done(0);
    }
}

int Set_One_User_Quota(const char *name, uint64_t size, int soft, int flags) {
    Call c("Set_One_User_Quota", {arg_text(name), std::to_string(size), arg_int(soft), arg_int(flags)});
    if (c.faulted()) return c.fault_result();
    if (!name || !pdcsim::valid_key(name)) return c.done(-2);
    try {
        if (!pdcsim::write_allowed(paths::kUserQuota)) return c.done(-5);
        if (pdcsim::ensure_file(paths::kUserQuota) != 0) return c.done(-3);
        std::string v = std::to_string(size);
        v += ',';
        v += std::to_string(soft);
        v += ',';
        v += std::to_string(flags);
        return c.done(pdcsim::conf_set(paths::kUserQuota, nullptr, name, v.c_str()));
    } catch (...) {
        return c.done(-10);
    }
}

int Is_Home_Folder_Enabled(void) {
    Call c("Is_Home_Folder_Enabled", {});
    if (c.faulted()) return c.fault_result();
    try {
        return c.done(pdcsim::parse_boolean(pdcsim::conf_value(paths::kApplianceConf, "Home", "Enable", ""), 0));
    } catch (...) {
        return c.done(0);
    }
}

// The workgroup of the appliance's Samba settings; -3 when they cannot be
// read, -1 when they name none. Cut to fit the caller's 272 bytes.
int Get_Samba3_Workgroup_Name(char *buf) {
    Call c("Get_Samba3_Workgroup_Name", {});
    if (buf) buf[0] = '\0';
    if (c.faulted()) return c.fault_result();
    if (!buf) return c.done(-2);
    try {
        pdcsim::Settings s;
        if (pdcsim::load_settings(paths::kSambaConf, &s) != 0) return c.done(-3);
        const std::string *v = s.get("global", "workgroup");
        if (!v || v->empty()) return c.done(-1);
        std::snprintf(buf, 272, "%s", v->c_str());
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

// Samba's default "\" when the setting is missing or unreadable.
int Get_Samba3_Winbind_Separator_Name(char *buf) {
    Call c("Get_Samba3_Winbind_Separator_Name", {});
    if (buf) buf[0] = '\0';
    if (c.faulted()) return c.fault_result();
    if (!buf) return c.done(-2);
    try {
        std::string v = pdcsim::conf_value(paths::kSambaConf, "global", "winbind separator", "\\");
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::snprintf(buf, 272, "%s", v.c_str());
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

static int count_service(Call &c, const char *key) {
    try {
        if (!pdcsim::write_allowed(paths::kServices)) return c.done(-5);
        int n = std::atoi(pdcsim::conf_value(paths::kServices, nullptr, key, "0").c_str());
        pdcsim::record(paths::kServices, key, std::to_string(n + 1));
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

int FTP_Create_Conf(void) {
    Call c("FTP_Create_Conf", {});
    if (c.faulted()) return c.fault_result();
    return count_service(c, "FTP rebuilds");
}

int Reconfig_AFP(void) {
    Call c("Reconfig_AFP", {});
    if (c.faulted()) return c.fault_result();
    return count_service(c, "AFP rebuilds");
}

int naslog_event_add(struct nas_event *event) {
    std::string msg = event ? std::string(event->message, ::strnlen(event->message, sizeof event->message)) : "";
    Call c("naslog_event_add", {arg_int(event ? event->kind : 0), msg});
    if (c.faulted()) return c.fault_result();
    if (!event) return c.done(-2);
    try {
        pdcsim::event_append(event->kind, msg);
        return c.done(0);
    } catch (...) {
        return c.done(-10);
    }
}

}  // extern "C"
