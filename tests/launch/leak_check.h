// A fixture for launch tests: fails a test that leaves a descriptor open or
// a child (running or unreaped) behind, and gives it a scratch directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace pdc::testing {

inline std::set<int> open_fds() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads path until it holds want or five seconds have passed: for output of
// processes that are not this process's children (pipeline stages).
inline std::string read_file_when(const std::string &path, const std::string &want) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text = read_file(path);
        if (text == want) break;
        usleep(10000);
    }
    return text;
}

// Waits for every child of this process; returns how many there were.
inline int reap_all() {
    int n = 0;
    int status;
    while (waitpid(-1, &status, 0) > 0) ++n;
    return n;
}

class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-launch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fds_before_ = open_fds();
    }
    void TearDown() override {
        EXPECT_EQ(open_fds(), fds_before_) << "a descriptor leaked";
        int status;
        errno = 0;
        // __WALL: also a child made with no exit signal (a tool run's keeper).
        EXPECT_EQ(waitpid(-1, &status, WNOHANG | __WALL), -1) << "a child was left behind";
        EXPECT_EQ(errno, ECHILD);
        std::string rm = "rm -rf '" + dir_ + "'";
        (void)std::system(rm.c_str());
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    std::set<int> fds_before_;
};

}  // namespace pdc::testing
