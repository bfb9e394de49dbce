// Reading and extending the sandbox's account files from account tests.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace pdc::test
