// The domain listing and the walk of local accounts against it, on temporary
// files and with the host's account calls replaced by a recorder.
#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kSlot = PDC_ACCOUNT_SLOT_SIZE;

std::vector<std::string> slots_of(const char *list, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const char *slot = list + static_cast<size_t>(i) * kSlot;
        out.emplace_back(slot, strnlen(slot, kSlot));
    }
    return out;
}

std::FILE *text_stream(const std::string &text) {
    std::FILE *fp = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    return fp;
}

struct ListingCase {
    const char *label;
    std::string text;
    const char *workgroup;
    std::vector<std::string> want;
};

class ListingLines : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingLines, TakesTheWorkgroupsLines) {
    const ListingCase &c = GetParam();
    std::FILE *fp = text_stream(c.text);
    char *list = reinterpret_cast<char *>(0x1);
    int n = pdc::parse_remote_listing(fp, c.workgroup, &list);
    std::fclose(fp);
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    if (n == 0) {
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(slots_of(list, n), c.want);
    std::free(list);
}

const std::string k300 = "EXAMPLE\\" + std::string(292, 'a');  // 300 characters

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingLines,
    ::testing::Values(
        ListingCase{"no_backslash", "alice\nbob\n\n", "EXAMPLE", {}},
        ListingCase{"other_domains_skipped",
                    "EXAMPLE\\alice\nTRUSTED\\bob\nEXAMPLE\\nas admins\n",
                    "EXAMPLE",
                    {"EXAMPLE\\alice", "EXAMPLE\\nas admins"}},
        ListingCase{"domain_case_ignored_slot_as_printed", "example\\Alice\n", "EXAMPLE",
                    {"example\\Alice"}},
        ListingCase{"longer_domain_part", "EXAMPLEX\\alice\nEXAMPLE.TEST\\bob\n", "EXAMPLE", {}},
        ListingCase{"first_backslash_decides", "EXAMPLE\\a\\b\nX\\EXAMPLE\\c\n", "EXAMPLE",
                    {"EXAMPLE\\a\\b"}},
        ListingCase{"last_line_without_line_end", "EXAMPLE\\alice\nEXAMPLE\\bob", "EXAMPLE",
                    {"EXAMPLE\\alice", "EXAMPLE\\bob"}},
        // The second piece of a long line is a line of its own: 44 characters
        // with no backslash, so it is skipped.
        ListingCase{"long_line_in_pieces", k300 + "\nEXAMPLE\\bob\n", "EXAMPLE",
                    {k300.substr(0, 256), "EXAMPLE\\bob"}},
        ListingCase{"second_piece_taken_when_it_names_the_domain",
                    "EXAMPLE\\" + std::string(248, 'x') + "EXAMPLE\\tail\n", "EXAMPLE",
                    {"EXAMPLE\\" + std::string(248, 'x'), "EXAMPLE\\tail"}}),
    [](const auto &p) { return std::string(p.param.label); });

TEST(ListingLines, ManyLinesGrowTheList) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "EXAMPLE\\user" + std::to_string(i) + "\n";
    std::FILE *fp = text_stream(text);
    char *list = nullptr;
    ASSERT_EQ(pdc::parse_remote_listing(fp, "EXAMPLE", &list), 5000);
    std::fclose(fp);
    EXPECT_STREQ(list + 4999 * kSlot, "EXAMPLE\\user4999");
    std::free(list);
}

// ---- the listing with its tool and scratch file ----

class ListingRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pdc-listing-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        scratch_template_ = dir_ + "/scratch/tmpXXXXXX";
        ASSERT_EQ(mkdir((dir_ + "/scratch").c_str(), 0700), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A stand-in wbinfo that prints `out` for -u, `err` on stderr, and exits `status`.
    std::string tool(const std::string &out, int status) {
        std::string path = dir_ + "/wbinfo";
        std::FILE *fp = std::fopen(path.c_str(), "w");
        std::fprintf(fp,
                     "#!/bin/sh\n[ \"$1\" = -u ] || [ \"$1\" = -g ] || exit 9\n"
                     "printf '%%s' '%s'\necho 'wbinfo: noise' >&2\necho \"$1\" >> '%s/args'\n"
                     "exit %d\n",
                     out.c_str(), dir_.c_str(), status);
        std::fclose(fp);
        chmod(path.c_str(), 0755);
        return path;
    }

    int scratch_files() {
        int n = 0;
        DIR *d = opendir((dir_ + "/scratch").c_str());
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        return n;
    }

    static int open_fds() {
        int n = 0;
        DIR *d = opendir("/proc/self/fd");
        while (readdir(d) != nullptr) ++n;
        closedir(d);
        return n;
    }

    // Runs the listing with fd 2 caught in a file; returns what reached it.
    // Every path must close what it opened.
    std::string run(int kind, const std::string &wbinfo, pdc::WorkgroupReader wg, int &rc,
                    char **list) {
        const int fds_before = open_fds();
        std::string caught = dir_ + "/stderr";
        int saved = dup(2);
        int fd = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        rc = pdc::list_remote_accounts(list, kind, wbinfo.c_str(), scratch_template_.c_str(), wg);
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(open_fds(), fds_before);
        std::string text;
        if (std::FILE *fp = std::fopen(caught.c_str(), "r")) {
            char buf[256];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
            std::fclose(fp);
        }
        return text;
    }

    std::string dir_, scratch_template_;
};

int example_workgroup(char *buf) {
    std::strcpy(buf, "EXAMPLE");
    return 0;
}
int failing_workgroup(char *) { return -5; }

TEST_F(ListingRun, ListsThroughTheScratchFileAndRemovesIt) {
    std::string wb = tool("EXAMPLE\\alice\nEXAMPLE\\bob\nOTHER\\carol\n", 0);
    char *list = nullptr;
    int rc;
    std::string err = run(0, wb, example_workgroup, rc, &list);
    ASSERT_EQ(rc, 2);
    EXPECT_EQ(slots_of(list, rc), (std::vector<std::string>{"EXAMPLE\\alice", "EXAMPLE\\bob"}));
    EXPECT_EQ(err, "");  // the tool's error output is discarded
    EXPECT_EQ(scratch_files(), 0);
    std::free(list);

    run(1, wb, example_workgroup, rc, &list);  // any other kind lists groups
    std::free(list);
    std::FILE *fp = std::fopen((dir_ + "/args").c_str(), "r");
    char a[8] = {}, b[8] = {};
    ASSERT_EQ(std::fscanf(fp, "%7s %7s", a, b), 2);
    std::fclose(fp);
    EXPECT_STREQ(a, "-u");
    EXPECT_STREQ(b, "-g");
}

TEST_F(ListingRun, FailuresLeaveNoListAndNoScratchFile) {
    char *list = reinterpret_cast<char *>(0x1);
    int rc;
    run(0, tool("EXAMPLE\\alice\n", 1), example_workgroup, rc, &list);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(scratch_files(), 0);

    list = reinterpret_cast<char *>(0x1);
    run(0, tool("EXAMPLE\\alice\n", 0), failing_workgroup, rc, &list);
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(scratch_files(), 0);

    list = reinterpret_cast<char *>(0x1);
    run(0, dir_ + "/no-such-tool", example_workgroup, rc, &list);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(scratch_files(), 0);

    scratch_template_ = dir_ + "/missing-dir/tmpXXXXXX";
    list = reinterpret_cast<char *>(0x1);
    run(0, tool("EXAMPLE\\alice\n", 0), example_workgroup, rc, &list);
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(list, nullptr);
}

// ---- the walk ----

struct Recorder {
    std::map<std::string, int> types;
    std::map<std::string, int> remove_results;
    std::vector<std::string> calls;
    std::vector<std::string> compared;
};
Recorder *rec;

const pdc::WalkOps kRecordingOps = {
    [](const char *n) {
        rec->calls.push_back(std::string("type ") + n);
        auto it = rec->types.find(n);
        return it == rec->types.end() ? 1 : it->second;
    },
    [](const char *n) {
        rec->calls.push_back(std::string("remove ") + n);
        return rec->remove_results.count(n) ? rec->remove_results[n] : 0;
    },
    [](const char *n) {
        rec->calls.push_back(std::string("local ") + n);
        return 0;
    },
    [](const char *slot, const char *n) {
        rec->compared.push_back(n);
        return strcasecmp(slot, n);
    },
    [](const char *n, int code) {
        rec->calls.push_back(std::string("report ") + n + " " + std::to_string(code));
    },
};

std::vector<char> cells(const std::vector<std::string> &names, size_t size) {
    std::vector<char> block(names.size() * size, '\0');
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(&block[i * size], names[i].data(), names[i].size());
    return block;
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override { rec = &r; }
    void TearDown() override { rec = nullptr; }
    void walk(const std::vector<std::string> &remote, const std::vector<std::string> &local,
              size_t stride) {
        auto rb = cells(remote, kSlot), lb = cells(local, stride);
        pdc::walk_local_accounts(rb.data(), static_cast<int>(remote.size()), lb.data(),
                                 static_cast<int>(local.size()), stride, kRecordingOps);
    }
    Recorder r;
};

TEST_F(Walk, ActsByTypeOnAccountsTheDomainNoLongerLists) {
    r.types = {{"EXAMPLE\\gone", 2}, {"EXAMPLE\\kept", 2}, {"EXAMPLE\\both", 3},
               {"EXAMPLE\\bothkept", 3}, {"EXAMPLE\\odd", -7}};
    walk({"EXAMPLE\\KEPT", "example\\BothKept"},
         {"localuser", "EXAMPLE\\gone", "EXAMPLE\\kept", "EXAMPLE\\both", "EXAMPLE\\bothkept",
          "EXAMPLE\\odd"},
         PDC_USER_NAME_SIZE);
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "type localuser", "type EXAMPLE\\gone", "remove EXAMPLE\\gone",
                           "type EXAMPLE\\kept", "type EXAMPLE\\both", "local EXAMPLE\\both",
                           "type EXAMPLE\\bothkept", "type EXAMPLE\\odd"}));
    // A local account is never looked for in the remote list.
    for (const std::string &n : r.compared) EXPECT_NE(n, "localuser");
}

TEST_F(Walk, FailedRemovalIsReportedOnceAndTheWalkGoesOn) {
    r.types = {{"EXAMPLE\\a", 2}, {"EXAMPLE\\b", 2}};
    r.remove_results = {{"EXAMPLE\\a", -4}};
    walk({"EXAMPLE\\other"}, {"EXAMPLE\\a", "EXAMPLE\\b"}, PDC_GROUP_NAME_SIZE);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type EXAMPLE\\a", "remove EXAMPLE\\a",
                                                 "report EXAMPLE\\a -4", "type EXAMPLE\\b",
                                                 "remove EXAMPLE\\b"}));
}

// Group cells are 257 bytes apart: a long group name is read whole.
TEST_F(Walk, GroupCellsHoldLongNames) {
    std::string long_name = "EXAMPLE\\" + std::string(200, 'g');
    r.types = {{long_name, 2}};
    walk({long_name}, {long_name, "EXAMPLE\\x"}, PDC_GROUP_NAME_SIZE);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"type " + long_name, "type EXAMPLE\\x"}));
}

}  // namespace
