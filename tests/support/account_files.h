// Reading and extending the sandbox's account files from tests.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Tavix_PDC.h"

namespace pdc::test {

inline std::string read_file(const char *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void append(const char *path, const std::string &line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

inline bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The comment field of a user in /etc/passwd, or "(none)".
inline std::string comment_of(const std::string &user) {
    std::FILE *fp = std::fopen("/etc/passwd", "r");
    std::string out = "(none)";
    if (fp == nullptr) return out;
    while (struct passwd *pw = fgetpwent(fp))
        if (user == pw->pw_name) out = pw->pw_gecos ? pw->pw_gecos : "";
    std::fclose(fp);
    return out;
}

inline bool has_group(const std::string &group) {
    std::istringstream in(read_file("/etc/group"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, group.size() + 1, group + ":") == 0) return true;
    return false;
}

// A local user with its shadow entry; nothing when the name is taken.
inline void add_user(const std::string &name, unsigned uid, const std::string &tag) {
    if (comment_of(name) != "(none)") return;
    std::ofstream("/etc/passwd", std::ios::app)
        << name << ":x:" << uid << ":100:" << tag << ":/nonexistent:/bin/false\n";
    std::ofstream("/etc/shadow", std::ios::app) << name << ":*:19000:0:99999:7:::\n";
}

// A local group with its shadow entry (nothing when the name is taken), then
// its type; gives write_group_type's result.
inline int add_group(const std::string &name, unsigned gid, int type) {
    if (!has_group(name)) {
        std::ofstream("/etc/group", std::ios::app) << name << ":x:" << gid << ":\n";
        std::ofstream("/etc/gshadow", std::ios::app) << name << ":!::\n";
    }
    return write_group_type(name.c_str(), type);
}

}  // namespace pdc::test
