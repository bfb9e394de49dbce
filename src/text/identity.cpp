// Numeric user and group ids by name, from the system databases or from a
// file in the passwd format.
#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cstdio>

#include "Tavix_PDC.h"
#include "base/owners.h"

extern "C" {

int get_uid_by_name(const char *user) noexcept {
    if (user == nullptr) return -1;
    const passwd *pw = getpwnam(user);
    return pw != nullptr ? static_cast<int>(pw->pw_uid) : -1;
}

int get_gid_by_name(const char *group) noexcept {
    if (group == nullptr) return -1;
    const struct group *gr = getgrnam(group);
    return gr != nullptr ? static_cast<int>(gr->gr_gid) : -1;
}

int get_uid_by_name_from_file(const char *user, const char *path) noexcept {
    if (user == nullptr || path == nullptr) return -1;
    pdc::UniqueFile file(std::fopen(path, "re"));
    if (!file) return -1;
    while (const passwd *pw = fgetpwent(file.get())) {
        if (pw->pw_name != nullptr && strcasecmp(pw->pw_name, user) == 0) {
            return static_cast<int>(pw->pw_uid);
        }
    }
    return -1;
}

}  // extern "C"
