// The password check's scratch directory on a temporary directory: how it is
// created and vetted, when it is swept and what the sweep removes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/auth.h"
#include "base/owners.h"

namespace {

namespace fs = std::filesystem;

// One "now" for the whole run, handed to the cores, so ages are exact.
const time_t kNow = time(nullptr);

void set_mtime(const std::string &path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-auth-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        dir_ = base_ + "/ad_auth";
        old_mask_ = umask(022);
    }
    void TearDown() override {
        umask(old_mask_);
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    void make_dir(mode_t mode) {
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    }

    int prepare(time_t now, std::string *path = nullptr) {
        char out[pdc::kScratchPathSize];
        int rc = pdc::prepare_auth_scratch_file(dir_.c_str(), out, sizeof out, now);
        if (rc == 0 && path != nullptr) *path = out;
        return rc;
    }

    std::string base_;
    std::string dir_;
    std::string flag() const { return dir_ + "/" + pdc::kRefreshFlagName; }

private:
    mode_t old_mask_ = 022;
};

TEST_F(ScratchDirTest, CreatedStickyAndWritableByAllDespiteUmask) {
    pdc::UniqueFd fd(pdc::open_auth_scratch_dir(dir_.c_str()));
    ASSERT_TRUE(fd);
    EXPECT_EQ(mode_of(dir_), 01777u);
}

TEST_F(ScratchDirTest, SharedDirectoryGainsStickyBitPrivateOneKeepsItsMode) {
    make_dir(0777);
    pdc::UniqueFd shared(pdc::open_auth_scratch_dir(dir_.c_str()));
    ASSERT_TRUE(shared);
    EXPECT_EQ(mode_of(dir_), 01777u);

    ASSERT_EQ(chmod(dir_.c_str(), 0750), 0);
    pdc::UniqueFd private_dir(pdc::open_auth_scratch_dir(dir_.c_str()));
    ASSERT_TRUE(private_dir);
    EXPECT_EQ(mode_of(dir_), 0750u);
}

TEST_F(ScratchDirTest, ScratchFileIsNewPrivateAndNamedFromTheTemplate) {
    std::string a, b;
    ASSERT_EQ(prepare(kNow, &a), 0);
    ASSERT_EQ(prepare(kNow, &b), 0);
    EXPECT_NE(a, b);
    const std::string prefix = dir_ + "/ad_auth-";
    ASSERT_EQ(a.size(), prefix.size() + 6);
    EXPECT_EQ(a.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(mode_of(a), 0600u);
    EXPECT_EQ(fs::file_size(a), 0u);
}

TEST_F(ScratchDirTest, PathThatWouldBeCutCreatesNothing) {
    char small[16];
    EXPECT_EQ(pdc::prepare_auth_scratch_file(dir_.c_str(), small, sizeof small, kNow), -1);
    for (const auto &e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename(), pdc::kRefreshFlagName);
    }
    // A directory name that leaves no room for the file's name.
    const std::string deep = base_ + "/" + std::string(120, 'd');
    char out[pdc::kScratchPathSize];
    EXPECT_EQ(pdc::prepare_auth_scratch_file(deep.c_str(), out, sizeof out, kNow), -1);
}

// What may stand at the scratch directory's name and must be refused, with
// nothing created or changed behind it.
enum class Squatter { kSymlinkToDir, kRegularFile, kForeignDir, kNoParent };

struct SquatterCase {
    const char *name;
    Squatter kind;
    friend void PrintTo(const SquatterCase &c, std::ostream *os) { *os << c.name; }
};

class ScratchDirRefusal : public ScratchDirTest,
                          public ::testing::WithParamInterface<SquatterCase> {};

TEST_P(ScratchDirRefusal, NothingIsCreatedOrChanged) {
    const std::string target = base_ + "/elsewhere";
    switch (GetParam().kind) {
    case Squatter::kSymlinkToDir:
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(chmod(target.c_str(), 0777), 0);
        ASSERT_EQ(symlink(target.c_str(), dir_.c_str()), 0);
        break;
    case Squatter::kRegularFile:
        write_file(dir_, "keep me");
        break;
    case Squatter::kForeignDir:
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
        make_dir(0777);
        ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
        break;
    case Squatter::kNoParent:
        dir_ = base_ + "/missing/ad_auth";
        break;
    }

    EXPECT_EQ(pdc::open_auth_scratch_dir(dir_.c_str()), -1);
    std::string path;
    EXPECT_EQ(prepare(kNow, &path), -1);

    switch (GetParam().kind) {
    case Squatter::kSymlinkToDir:
        EXPECT_EQ(mode_of(target), 0777u);
        EXPECT_TRUE(fs::is_empty(target));
        break;
    case Squatter::kRegularFile:
        EXPECT_EQ(read_file(dir_), "keep me");
        break;
    case Squatter::kForeignDir:
        EXPECT_EQ(mode_of(dir_), 0777u);
        EXPECT_TRUE(fs::is_empty(dir_));
        break;
    case Squatter::kNoParent:
        EXPECT_FALSE(exists(dir_));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Squatters, ScratchDirRefusal,
    ::testing::Values(SquatterCase{"SymlinkToDirectory", Squatter::kSymlinkToDir},
                      SquatterCase{"RegularFile", Squatter::kRegularFile},
                      SquatterCase{"DirectoryOfAnotherUser", Squatter::kForeignDir},
                      SquatterCase{"ParentMissing", Squatter::kNoParent}),
    [](const auto &c) { return std::string(c.param.name); });

// When the sweep runs, by the state of the refresh flag.
enum class Flag { kMissing, kAge600, kAge601, kForeignFresh, kSymlinkToVictim };

struct FlagCase {
    const char *name;
    Flag flag;
    bool swept;
    friend void PrintTo(const FlagCase &c, std::ostream *os) { *os << c.name; }
};

class SweepDue : public ScratchDirTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(SweepDue, SweepsOnlyWhenTheLastSweepIsUnknownOrStale) {
    make_dir(01777);
    const std::string stale = dir_ + "/ad_auth-stale1";
    const std::string victim = base_ + "/victim";
    write_file(stale, "left by a check that died");
    set_mtime(stale, kNow - 1000);
    write_file(victim, "precious");
    set_mtime(victim, kNow - 5000);

    switch (GetParam().flag) {
    case Flag::kMissing:
        break;
    case Flag::kAge600:
    case Flag::kAge601:
        write_file(flag(), "");
        set_mtime(flag(), kNow - (GetParam().flag == Flag::kAge600 ? 600 : 601));
        break;
    case Flag::kForeignFresh:
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give the flag away";
        write_file(flag(), "");
        ASSERT_EQ(chown(flag().c_str(), 65534, 65534), 0);
        set_mtime(flag(), kNow);
        break;
    case Flag::kSymlinkToVictim:
        ASSERT_EQ(symlink(victim.c_str(), flag().c_str()), 0);
        set_mtime(flag(), kNow);
        break;
    }

    std::string scratch;
    ASSERT_EQ(prepare(kNow, &scratch), 0);
    EXPECT_EQ(exists(stale), !GetParam().swept);
    EXPECT_TRUE(exists(scratch));
    // Neither followed nor emptied, whatever stood at the flag's name.
    EXPECT_EQ(read_file(victim), "precious");
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kNow - 5000);

    if (GetParam().flag == Flag::kMissing || GetParam().flag == Flag::kAge601) {
        ASSERT_EQ(lstat(flag().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_GT(st.st_mtime, kNow - 600) << "flag not renewed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    FlagStates, SweepDue,
    ::testing::Values(FlagCase{"FlagMissing", Flag::kMissing, true},
                      FlagCase{"Flag600SecondsOld", Flag::kAge600, false},
                      FlagCase{"Flag601SecondsOld", Flag::kAge601, true},
                      FlagCase{"FreshFlagOfAnotherUser", Flag::kForeignFresh, true},
                      FlagCase{"FlagIsSymlinkToVictim", Flag::kSymlinkToVictim, true}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(ScratchDirTest, SweepRemovesOnlyEntriesOlderThan600SecondsAndFollowsNothing) {
    make_dir(01777);
    const std::string outside = base_ + "/outside";
    write_file(outside, "not ours");
    set_mtime(outside, kNow - 5000);

    struct Entry {
        const char *name;
        time_t age;
        enum { kFile, kDir, kLinkOutside, kDangling } kind;
        bool stays;
    } entries[] = {
        {"exactly-600", 600, Entry::kFile, true},
        {"just-601", 601, Entry::kFile, false},
        {"fresh", 0, Entry::kFile, true},
        {"old-subdir", 5000, Entry::kDir, true},
        {"old-link-to-old-file", 5000, Entry::kLinkOutside, false},
        {"fresh-link-to-old-file", 0, Entry::kLinkOutside, true},
        {"old-dangling-link", 5000, Entry::kDangling, false},
    };
    for (const Entry &e : entries) {
        const std::string p = dir_ + "/" + e.name;
        switch (e.kind) {
        case Entry::kFile: write_file(p, "x"); break;
        case Entry::kDir: ASSERT_EQ(mkdir(p.c_str(), 0700), 0); break;
        case Entry::kLinkOutside: ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); break;
        case Entry::kDangling: ASSERT_EQ(symlink("/nonexistent", p.c_str()), 0); break;
        }
        set_mtime(p, kNow - e.age);
    }
    // The directory itself and its parent are old too: "." and ".." stay.
    set_mtime(dir_, kNow - 5000);
    set_mtime(base_, kNow - 5000);

    pdc::UniqueFd fd(pdc::open_auth_scratch_dir(dir_.c_str()));
    ASSERT_TRUE(fd);
    EXPECT_EQ(pdc::clean_auth_scratch_dir(fd.get(), kNow), 0);

    for (const Entry &e : entries) {
        EXPECT_EQ(exists(dir_ + "/" + e.name), e.stays) << e.name;
    }
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_EQ(read_file(outside), "not ours");
}

TEST_F(ScratchDirTest, SweepOfAnUnlistableDirectoryFails) {
    EXPECT_EQ(pdc::clean_auth_scratch_dir(-1, kNow), -1);
}

}  // namespace
