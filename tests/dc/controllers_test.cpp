// Controller listing and the address map, on files in a private temporary
// directory with a scripted stand-in for the listing tool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dc/controllers.h"
#include "support/rename_flags.h"

namespace {

// ---- the scripted run and allocator ------------------------------------

std::string g_tool_output;
// How the next scripted run ends. SetUp puts it back to kExited, so a test that changes it does
// not affect the next one.
pdc::RunOutcome g_outcome = pdc::RunOutcome::kExited;
int g_tool_runs = 0;
// The arguments of the latest scripted run. fake_run clears the list itself, so it holds one run's
// arguments even when a test lists twice.
std::vector<std::string> g_argv;
int g_grow_calls = 0;
int g_grow_fail_at = 0;  // 1-based call that fails; 0: none

// Takes the place of the real run in DcDeps: it notes the argument list up to its null end and
// hands back g_tool_output as the captured text. Apart from kNotStarted, the failing outcomes
// carry that text too, so a caller that parsed it without looking at the outcome would be caught.
pdc::CapturedRun fake_run(const pdc::RunRequest &request) {
    ++g_tool_runs;
    g_argv.clear();
    for (const char *const *a = request.argv; *a != nullptr; ++a) g_argv.emplace_back(*a);
    pdc::CapturedRun run;
    run.outcome = g_outcome;
    run.exit_code = g_outcome == pdc::RunOutcome::kExited ? 0 : -1;
    if (g_outcome == pdc::RunOutcome::kNotStarted) return run;
    // The copy takes size() + 1 bytes to bring the closing NUL along, while out.size counts the
    // text alone. memcpy keeps NUL bytes inside the text, which a string copy would stop at and
    // the NUL cases need.
    run.out.data.reset(static_cast<char *>(std::malloc(g_tool_output.size() + 1)));
    std::memcpy(run.out.data.get(), g_tool_output.c_str(), g_tool_output.size() + 1);
    run.out.size = g_tool_output.size();
    return run;
}

// The counter rises before the comparison, so the first call is number 1 and a g_grow_fail_at of 0
// matches none. A failing call leaves the old block allocated, as realloc does, so the code under
// test still has to free it.
void *test_grow(void *block, size_t size) {
    return ++g_grow_calls == g_grow_fail_at ? nullptr : std::realloc(block, size);
}

constexpr pdc::DcDeps kDeps{fake_run, test_grow};
// The scripted run ignores these limits; they take effect only where a test puts pdc::run_captured
// in its place.
constexpr pdc::RunLimits kLimits{std::chrono::seconds(20), 64 * 1024};

// A missing file reads as an empty string, the same as an empty one, so tests that expect no text
// also check entries() to see that the file is there.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Names stand at a fixed stride of kDcSlotSize bytes, each ended by a NUL: name 2 starts at block
// + 2 * kDcSlotSize. With a count of 0 the block is not read, so a null pointer is fine.
std::vector<std::string> slots(const char *block, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(block + static_cast<size_t>(i) * pdc::kDcSlotSize);
    return out;
}

std::string record(const std::string &host, const std::string &address) {
    return "server\ntarget=" + host + "\nport=389\npriority=0\nweight=100\naddress=" + address + "\n";
}

class DcDir : public testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "pdc_dc_XXXXXX";
        // mkdtemp replaces the six X characters in the string itself, so the map's path can be
        // built only after this call.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        map_ = dir_ + "/dcip_mapping";
        // files_ keeps a bare pointer into map_, so map_ must not be changed or reassigned after
        // this line.
        files_ = {"/usr/bin/getDomainServers", map_.c_str(), kLimits};
        g_tool_output.clear();
        g_outcome = pdc::RunOutcome::kExited;
        g_tool_runs = 0;
        g_grow_calls = 0;
        g_grow_fail_at = 0;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // readdir promises no order, hence the sort. Tests compare the whole directory with the names
    // they expect, which also shows up a temporary file that a rebuild left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void write_file(const std::string &path, const std::string &text) {
        // The unnamed stream is closed at the end of the statement, so the text is in the file
        // before the caller's next step.
        std::ofstream(path, std::ios::trunc) << text;
    }
    // Drives the map writer directly, without a tool run. The text goes in with its length, so NUL
    // bytes within it reach the parser.
    int rebuild(const std::string &list_text) {
        return pdc::write_dc_ip_mapping(list_text.data(), list_text.size(), map_.c_str());
    }

    std::string dir_, map_;
    pdc::DcFiles files_{};
};

// ---- the line reading ---------------------------------------------------

struct ListCase {
    // A listing and what it must yield: the full names in order, and the same names cut at their
    // first dot.
    const char *name;
    std::string output;
    std::vector<std::string> hosts;
    std::vector<std::string> shorts;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in reports rather
// than the bytes of the structure.
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class ControllerLines : public DcDir, public testing::WithParamInterface<ListCase> {};

TEST_P(ControllerLines, ListsTargetLinesInOrder) {
    const ListCase &c = GetParam();
    g_tool_output = c.output;
    // The pointers start as a non-null value that is no real address, so the null checks below
    // pass only if the call itself stored null.
    char *hosts = reinterpret_cast<char *>(1);
    char *shorts = reinterpret_cast<char *>(1);
    const int n = pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts);
    ASSERT_EQ(n, static_cast<int>(c.hosts.size()));
    // A run that ended normally but listed nothing stores null in both pointers, unlike a run
    // without an answer, which leaves them alone (see NoCapture).
    if (n == 0) {
        EXPECT_EQ(hosts, nullptr);
        EXPECT_EQ(shorts, nullptr);
    }
    EXPECT_EQ(slots(hosts, n), c.hosts);
    EXPECT_EQ(slots(shorts, n), c.shorts);
    // The caller owns both blocks and frees them separately; for an empty list this is
    // free(nullptr), which does nothing.
    std::free(hosts);
    std::free(shorts);
    EXPECT_EQ(g_argv, (std::vector<std::string>{"/usr/bin/getDomainServers", "k", "EXAMPLE"}));
    // No map was there before the call, so the listing creates one even when the output is empty
    // or holds no complete record.
    EXPECT_EQ(entries(), std::vector<std::string>{"dcip_mapping"});
}

// The key "target=" fills 7 of a piece's 256 characters, which leaves 249 for the name. In
// LongNameCutAt249 the rest, "tail.more", opens the next piece without the key and is passed over,
// so its dot plays no part in the short name.
const std::string k249(249, 'h');

// The cases with NUL bytes give the string's length, since a literal alone would end at its first
// NUL. The 27 of NulEndsTheName is 12 for "target=dc1.x", 1 for the NUL, 5 for "junk" and its line
// feed, 7 for the second key, then 1 NUL and 1 line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControllerLines,
    testing::Values(
        ListCase{"ThreeLabelsAndOneLabel",
                 "server\ntarget=dc1.example.test\nport=389\ntarget=dc2\n",
                 {"dc1.example.test", "dc2"}, {"dc1", "dc2"}},
        ListCase{"SeveralDots", "target=a.b.c.d\n", {"a.b.c.d"}, {"a"}},
        ListCase{"NotAtLineStartOrOtherCase", " target=x\n\ttarget=y\nTarget=z\nTARGET=w\nxtarget=v\n",
                 {}, {}},
        ListCase{"NoControllerAtAll", "nothing here\n", {}, {}},
        ListCase{"EmptyOutput", "", {}, {}},
        ListCase{"OnlyTheKey", "target=\n", {""}, {""}},
        ListCase{"LeadingDot", "target=.x\n", {".x"}, {""}},
        ListCase{"LastLineWithoutLineFeed", "target=a\ntarget=dc9.x", {"a", "dc9.x"}, {"a", "dc9"}},
        // At most one line-end character is removed.
        ListCase{"CrLfKeepsTheCr", "target=dc1.x\r\n", {"dc1.x\r"}, {"dc1"}},
        ListCase{"LoneCrRemoved", "target=dc1\r", {"dc1"}, {"dc1"}},
        // 256-character pieces: a long name is cut, and a piece that begins
        // with the key counts even inside a longer line.
        ListCase{"LongNameCutAt249", "target=" + k249 + "tail.more\n", {k249}, {k249}},
        ListCase{"KeyStartingASecondPiece", std::string(256, 'x') + "target=p.q\n", {"p.q"}, {"p"}},
        // A NUL byte ends a piece's text, as it ends a line read into a buffer.
        ListCase{"NulEndsTheName", std::string("target=dc1.x\0junk\ntarget=\0\n", 27), {"dc1.x", ""},
                 {"dc1", ""}},
        ListCase{"NulBeforeTheKey", std::string("\0target=dc1\n", 13), {}, {}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(DcDir, EachCallReadsOnlyItsOwnOutput) {
    g_tool_output = "target=first.example\n";
    char *hosts = nullptr, *shorts = nullptr;
    ASSERT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), 1);
    std::free(hosts);
    std::free(shorts);
    g_tool_output = "target=second.example\n";
    // Both pointers still hold freed addresses here, which works because the call only stores into
    // them. State kept from the first call would show as a count of 2 or as the first name.
    ASSERT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), 1);
    EXPECT_STREQ(hosts, "second.example");
    std::free(hosts);
    std::free(shorts);
}

class ListGrowthFails : public DcDir, public testing::WithParamInterface<int> {};

// Calls alternate host list, short list: 1 and 2 fail on the first
// controller, 3 and 4 on the second.
TEST_P(ListGrowthFails, GivesMinus9AndTouchesNothing) {
    write_file(map_, "old=1.2.3.4\n");
    // Two complete records, so the listing would grow its blocks four times and then rebuild the
    // map if nothing failed.
    g_tool_output = record("dc1.example.test", "10.0.0.1") + record("dc2.example.test", "10.0.0.2");
    g_grow_fail_at = GetParam();
    char *hosts = reinterpret_cast<char *>(1);
    char *shorts = reinterpret_cast<char *>(2);
    EXPECT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), -9);
    // The two start values differ, so a swap of the pointers would show as well as an overwrite.
    EXPECT_EQ(hosts, reinterpret_cast<char *>(1));
    EXPECT_EQ(shorts, reinterpret_cast<char *>(2));
    // The old map survives even when the last growth fails: the map may be rebuilt only once both
    // lists are complete.
    EXPECT_EQ(slurp(map_), "old=1.2.3.4\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"dcip_mapping"});
}

INSTANTIATE_TEST_SUITE_P(Calls, ListGrowthFails, testing::Values(1, 2, 3, 4));

struct OutcomeCase {
    const char *name;
    pdc::RunOutcome outcome;
    int result;
};

void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }

class NoCapture : public DcDir, public testing::WithParamInterface<OutcomeCase> {};

// Whatever the tool printed before its run ended that way is not its list.
TEST_P(NoCapture, LeavesPointersAndMapUntouched) {
    write_file(map_, "old=1.2.3.4\n");
    g_tool_output = record("dc1.example.test", "10.0.0.1");
    g_outcome = GetParam().outcome;
    char *hosts = reinterpret_cast<char *>(1);
    char *shorts = reinterpret_cast<char *>(2);
    // Only the out-of-memory outcome gives -9. The other two give 0, as an empty listing does, but
    // leave the pointers as they were, so a caller that frees them after a 0 must have set them to
    // null first.
    EXPECT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts),
              GetParam().result);
    EXPECT_EQ(hosts, reinterpret_cast<char *>(1));
    EXPECT_EQ(shorts, reinterpret_cast<char *>(2));
    EXPECT_EQ(g_tool_runs, 1);
    // No growth at all means the text was not even parsed, though it holds a complete record.
    EXPECT_EQ(g_grow_calls, 0);
    EXPECT_EQ(slurp(map_), "old=1.2.3.4\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"dcip_mapping"});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, NoCapture,
    testing::Values(OutcomeCase{"NoAnswer", pdc::RunOutcome::kNoAnswer, 0},
                    OutcomeCase{"NotStarted", pdc::RunOutcome::kNotStarted, 0},
                    OutcomeCase{"CaptureOutOfMemory", pdc::RunOutcome::kNoMemory, -9}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- the record reading and the map ---------------------------------------

struct MapCase {
    // A listing and the exact text of the map it must produce.
    const char *name;
    std::string list;
    std::string map;
};

void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

class MapRebuild : public DcDir, public testing::WithParamInterface<MapCase> {};

TEST_P(MapRebuild, WritesOneLinePerCompleteRecord) {
    // An old line is put there first, so a rebuild that appended instead of replacing would fail
    // the comparison.
    write_file(map_, "old=1.2.3.4\n");
    ASSERT_EQ(rebuild(GetParam().list), 0);
    EXPECT_EQ(slurp(map_), GetParam().map);
    EXPECT_EQ(entries(), std::vector<std::string>{"dcip_mapping"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapRebuild,
    testing::Values(
        MapCase{"TwoRecords", record("dc1.example.test", "10.0.0.1") + record("dc2", "10.0.0.2"),
                "dc1.example.test=10.0.0.1\ndc2=10.0.0.2\n"},
        MapCase{"FullLengthAddress", record("dc1", "192.168.100.200"), "dc1=192.168.100.200\n"},
        MapCase{"IncompleteLastRecordDropped",
                record("dc1", "10.0.0.1") + "server\ntarget=dc2\nport=389\n",
                "dc1=10.0.0.1\n"},
        MapCase{"BlanksOfAnyKindBetweenItems",
                "s  target=dc1\t\tport=1 \r\n priority=2 weight=3 address=10.9.8.7",
                "dc1=10.9.8.7\n"},
        MapCase{"KeysOfAnyLengthSkipped",
                "s\ntarget=dc1\n" + std::string(1000, 'k') + "=1\np=2\nw=3\naddr=10.0.0.9\n",
                "dc1=10.0.0.9\n"},
        // A value read as a C string ends at its NUL, the one of item 2 as
        // the "target=" line's name does, so map and list agree.
        MapCase{"NulEndsTheValues",
                std::string("server\ntarget=dc1.x\0junk\nport=389\npriority=0\nweight=100\n"
                            "address=10.0.0.1\0zz\n", 76),
                "dc1.x=10.0.0.1\n"},
        MapCase{"NoRecordLeavesAnEmptyMap", "", ""}),
    [](const auto &p) { return std::string(p.param.name); });

// What may stand at the map's name before a rebuild.
enum class Entry { kNone, kRootFile, kForeignFile, kLink, kDirectory, kFifo, kSocket };

struct EntryCase {
    const char *name;
    Entry entry;
    bool root_replaces_it;  // a root caller puts the map over it (else: moves it aside)
    bool others_replace_it; // a caller of another user puts its map there
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

// The entry as it stands: type, owner, mode and what it holds.
std::string describe(const std::string &path) {
    struct stat st;
    // lstat looks at the name itself. With stat, a link would be described by the file it points
    // to, and a link replaced by a plain copy could pass unnoticed.
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::string out = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        // The buffer starts zeroed and readlink adds no NUL, so the string takes its length from
        // the returned count.
        out += "-> " + std::string(target, readlink(path.c_str(), target, sizeof target - 1));
    } else if (S_ISDIR(st.st_mode)) {
        out += "dir holding " + slurp(path + "/keep");
    } else if (S_ISREG(st.st_mode)) {
        out += slurp(path);
    }
    // A FIFO or a socket is described by type, mode and owner alone; opening a FIFO to read it
    // would block while it has no writer.
    return out;
}

class MapEntry : public DcDir, public testing::WithParamInterface<EntryCase> {
protected:
    // Plants the case's entry at the map's name, made by root.
    void plant() {
        const std::string victim = dir_ + "/victim";
        switch (GetParam().entry) {
        case Entry::kNone: break;
        case Entry::kRootFile: write_file(map_, "old=1.2.3.4\n"); break;
        case Entry::kForeignFile:
            write_file(map_, "dc1=6.6.6.6\n");
            // The file goes to uid 65534, the user the children below switch to. It is therefore
            // foreign to root but that child's own.
            ASSERT_EQ(chown(map_.c_str(), 65534, 65534), 0);
            break;
        case Entry::kLink:
            write_file(victim, "precious\n");
            ASSERT_EQ(symlink(victim.c_str(), map_.c_str()), 0);
            break;
        case Entry::kDirectory:
            ASSERT_EQ(mkdir(map_.c_str(), 0755), 0);
            // The content makes the directory impossible to replace with a plain rename or rmdir,
            // and lets describe() show that it was moved whole.
            write_file(map_ + "/keep", "kept\n");
            break;
        case Entry::kFifo: ASSERT_EQ(mkfifo(map_.c_str(), 0666), 0); break;
        case Entry::kSocket: {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The length must stay below the array's size, so that the zeroed address keeps a NUL
            // after the path.
            ASSERT_LT(map_.size(), sizeof addr.sun_path);
            std::memcpy(addr.sun_path, map_.c_str(), map_.size());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            // Closing the descriptor leaves the socket's name in the directory, which is the entry
            // the case needs.
            close(fd);
            break;
        }
        }
    }
    // The names beside the map, other than the map and the victim.
    std::vector<std::string> aside() const {
        // A temporary file left by a rebuild is listed here too, so an empty result shows both
        // that nothing was moved aside and that nothing was left over.
        std::vector<std::string> out;
        for (const std::string &n : entries())
            if (n != "dcip_mapping" && n != "victim") out.push_back(dir_ + "/" + n);
        return out;
    }
};

TEST_P(MapEntry, RootPutsTheMapInPlaceAndMovesOthersAsideWhole) {
    // A caller that is not root replaces only a map file of its own.
    if (geteuid() != 0 && GetParam().entry != Entry::kNone && GetParam().entry != Entry::kRootFile)
        GTEST_SKIP() << "needs root: a caller that is not root keeps the old map here";
    plant();
    // Taken before the rebuild, because afterwards the entry may stand under another name.
    const std::string before = describe(map_);
    ASSERT_EQ(rebuild(record("dc1", "10.0.0.1")), 0);
    struct stat st;
    // lstat again, so that a link still standing at the name fails the regular-file check even if
    // it leads to a good map.
    ASSERT_EQ(lstat(map_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(slurp(map_), "dc1=10.0.0.1\n");
    char address[16] = "unchanged";
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), 0);
    EXPECT_STREQ(address, "10.0.0.1");
    if (GetParam().entry == Entry::kLink) {
        // The map must take the link's place and not be written through it, so the link's target
        // keeps its text.
        EXPECT_EQ(slurp(dir_ + "/victim"), "precious\n");
    }

    const std::vector<std::string> moved = aside();
    if (GetParam().root_replaces_it) {
        EXPECT_TRUE(moved.empty());
    } else {
        ASSERT_EQ(moved.size(), 1u);
        // An entry moved aside stays in the same directory under the map's name plus a dot and a
        // suffix. Its description must equal the earlier one in type, mode, owner and content.
        EXPECT_EQ(moved[0].rfind(map_ + ".", 0), 0u) << moved[0];
        EXPECT_EQ(describe(moved[0]), before);
    }
}

TEST_P(MapEntry, AnotherUserKeepsTheOldMapUnlessTheNameIsFree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // In a sticky directory anyone may add a name, but only the entry's owner, the directory's
    // owner or root may rename or remove it. That is why uid 65534 succeeds with a free name or
    // its own file and fails with root's entries.
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);  // sticky, like /tmp
    plant();
    const std::string before = describe(map_);
    // Buffered output is flushed before the fork, or parent and child could each print it.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The group changes first: once setuid has given up root, the process may no longer change
        // its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        // _exit ends the child without running the parent's exit handlers or the rest of the test
        // program.
        _exit(rebuild(record("dc1", "10.0.0.1")) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (GetParam().others_replace_it) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(slurp(map_), "dc1=10.0.0.1\n");
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(describe(map_), before);
    }
    EXPECT_TRUE(aside().empty());
}

// Where renameat2 refuses its flags (EINVAL) a free name is still taken
// without replacing anything planted there, an old map of the caller's is
// still rebuilt, and whatever only the exchange could move stays as it was,
// for a root caller too. Each case rebuilds in a child under the filter,
// as root and as another user.
TEST_P(MapEntry, RenameFlagsRefusedGiveTheSameGuaranteesOrKeepTheEntry) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);  // sticky, like /tmp
    for (const uid_t as : {uid_t{0}, uid_t{65534}}) {
        SCOPED_TRACE(as == 0 ? "as root" : "as another user");
        if (GetParam().entry == Entry::kRootFile && as != 0) continue;  // covered above
        // The second round needs a free name, since mkdir, symlink, mkfifo and bind fail on an
        // existing one. remove_all removes a link itself and not its target, and plant() writes
        // the victim afresh.
        std::filesystem::remove_all(map_);
        plant();
        const std::string before = describe(map_);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Exit codes 97 to 99 mean that the child's setup failed. The parent expects exactly 0
            // or 1, so such a child cannot pass as a rebuild that succeeded or was refused.
            if (as != 0 && (setgid(as) != 0 || setuid(as) != 0)) _exit(99);
            // The refusal is set up in the child, so renames in the test process keep their flags.
            // The probe after it uses names that do not exist: without the filter it would fail
            // with ENOENT, so EINVAL shows the filter at work.
            if (!pdc::test::refuse_rename_flags()) _exit(98);
            // The filter holds: a flag is refused, no flag is not.
            if (renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b",
                          RENAME_NOREPLACE) == 0 || errno != EINVAL)
                _exit(97);
            _exit(rebuild(record("dc1", "10.0.0.1")) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // With the flags refused, an entry that root could otherwise move aside stays, and the
        // rebuild fails. For AnotherUsersFile, root gets status 1 and the file is unchanged, while
        // uid 65534 owns it and gets status 0 with a new map.
        const bool replaces = as == 0 ? GetParam().root_replaces_it : GetParam().others_replace_it;
        if (replaces) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            struct stat st;
            ASSERT_EQ(lstat(map_.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // A single link shows that the new map has no second name left, such as one it was
            // first written under.
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_uid, as);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_EQ(slurp(map_), "dc1=10.0.0.1\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(describe(map_), before);
        }
        if (GetParam().entry == Entry::kLink) {
            EXPECT_EQ(slurp(dir_ + "/victim"), "precious\n");
        }
        // Holds for both results: a refused rebuild must also remove whatever it had prepared.
        EXPECT_TRUE(aside().empty());
    }
}

// The two flags differ for the plain files because a caller replaces its own map: root's old map
// yields to root only, and the file of uid 65534 to that user only. Links, directories, FIFOs and
// sockets are replaced by neither.
INSTANTIATE_TEST_SUITE_P(
    Entries, MapEntry,
    testing::Values(EntryCase{"Nothing", Entry::kNone, true, true},
                    EntryCase{"RootsOldMap", Entry::kRootFile, true, false},
                    EntryCase{"AnotherUsersFile", Entry::kForeignFile, false, true},
                    EntryCase{"SymbolicLink", Entry::kLink, false, false},
                    EntryCase{"DirectoryWithContent", Entry::kDirectory, false, false},
                    EntryCase{"Fifo", Entry::kFifo, false, false},
                    EntryCase{"Socket", Entry::kSocket, false, false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(DcDir, MapInAMissingDirectoryFails) {
    const std::string nowhere = dir_ + "/missing/dcip_mapping";
    const std::string list = record("dc1", "10.0.0.1");
    EXPECT_EQ(pdc::write_dc_ip_mapping(list.data(), list.size(), nowhere.c_str()), -1);
    // The missing parent directory is not created on the way to the failure.
    EXPECT_TRUE(entries().empty());
}

TEST_F(DcDir, ListingRebuildsTheMapFromTheSameOutput) {
    g_tool_output = record("dc1.example.test", "10.0.0.1") + record("dc2.example.test", "10.0.0.2");
    char *hosts = nullptr, *shorts = nullptr;
    ASSERT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), 2);
    for (int i = 0; i < 2; ++i) {
        char address[16] = "unset";
        // The look-up uses the full name from the list's slot, so this fails if list and map were
        // to cut or spell a name differently.
        ASSERT_EQ(pdc::lookup_dc_address(map_.c_str(), hosts + i * pdc::kDcSlotSize, address,
                                         sizeof address), 0);
        EXPECT_EQ(std::string(address), i == 0 ? "10.0.0.1" : "10.0.0.2");
    }
    std::free(hosts);
    std::free(shorts);
}

// A reader never sees a half-written or missing map while it is rebuilt.
TEST_F(DcDir, ReaderDuringRebuildsSeesOldOrNewMapWhole) {
    std::string lists[2];
    for (int v = 0; v < 2; ++v) {
        for (int i = 0; i < 200; ++i) lists[v] += record("dc" + std::to_string(i) + ".example.test", "10.0.0." + std::to_string(v));
    }
    // The first map is in place before the reader starts, so a failed look-up can only come from a
    // later rebuild.
    ASSERT_EQ(rebuild(lists[0]), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            char address[16] = "unset";
            // dc199 is the last record, so a map cut short at any point would lack it. A miss
            // returns 0 and leaves "unset" in the buffer, which the address check below counts as
            // bad.
            int rc = pdc::lookup_dc_address(map_.c_str(), "DC199.example.test", address, sizeof address);
            if (rc != 0 || (std::strcmp(address, "10.0.0.0") != 0 && std::strcmp(address, "10.0.0.1") != 0))
                ++bad;
            ++reads;
        }
    });
    // The rebuilds alternate between the two lists. The wait for 50 reads after them keeps the
    // test from passing because the reader hardly ran.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(rebuild(lists[i % 2]), 0);
    while (reads.load() < 50) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- the look-up --------------------------------------------------------

TEST_F(DcDir, LookupIgnoresCaseAndLeavesBufferOnMiss) {
    write_file(map_, "dc1.example.test=10.0.0.1\nDC2.Example.Test=192.168.100.200\n");
    const struct {
        const char *host;
        const char *address;
    } cases[] = {{"DC1.EXAMPLE.TEST", "10.0.0.1"},
                 {"dc2.example.test", "192.168.100.200"},
                 {"dc1", "unchanged"},
                 {"dc3.example.test", "unchanged"}};
    // A miss also returns 0, so only the buffer tells a hit from a miss and a caller has to fill
    // it beforehand. The whole name must match: "dc1" does not find dc1.example.test.
    for (const auto &c : cases) {
        char address[32] = "unchanged";
        EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), c.host, address, sizeof address), 0);
        EXPECT_STREQ(address, c.address) << c.host;
    }
}

TEST_F(DcDir, LookupStopsAtAnOverlongName) {
    // The name of 256 characters ends the scan, so the good dc1 line after it is not reached and
    // the call reports an ordinary miss.
    write_file(map_, std::string(256, 'n') + "=10.0.0.9\ndc1=10.0.0.1\n");
    char address[16] = "unchanged";
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), 0);
    EXPECT_STREQ(address, "unchanged");
}

struct CopyCase {
    const char *name;
    // The size passed to the look-up, which is smaller than the real 24-byte buffer so that a
    // write past it can be seen.
    size_t size;
    const char *address;
    std::string expected;  // the first 24 bytes of the buffer afterwards
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class LookupCopy : public DcDir, public testing::WithParamInterface<CopyCase> {};

// The copy is strncpy's: NUL-padded up to size, never past it, and without
// a NUL when the address fills the size.
TEST_P(LookupCopy, WritesExactlySizeBytes) {
    const CopyCase &c = GetParam();
    write_file(map_, std::string("dc1=") + c.address + "\n");
    char buf[24];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", buf, c.size), 0);
    // The string is built with an explicit length so that the NUL padding and the untouched '#'
    // bytes are compared too.
    EXPECT_EQ(std::string(buf, sizeof buf), c.expected);
}

// Each expected text adds up to 24 bytes. For Size20ShortAddressPadded that is 8 of address, 12
// NUL bytes up to the size of 20, and 4 untouched '#'.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupCopy,
    testing::Values(
        CopyCase{"Size16FullAddress", 16, "192.168.100.200",
                 std::string("192.168.100.200") + '\0' + "########"},
        CopyCase{"Size15FullAddressNoNul", 15, "192.168.100.200", "192.168.100.200#########"},
        CopyCase{"Size20ShortAddressPadded", 20, "10.0.0.1",
                 std::string("10.0.0.1") + std::string(12, '\0') + "####"},
        CopyCase{"Size4Cut", 4, "10.0.0.1", "10.0####################"},
        CopyCase{"Size0WritesNothing", 0, "10.0.0.1", std::string(24, '#')}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(DcDir, LookupRefusesMissingLinkedOrForeignMap) {
    char address[16] = "unchanged";
    // A map that cannot be used gives -1, as opposed to the 0 for a name that is not in it.
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), -1);

    const std::string planted = dir_ + "/planted";
    // The planted file is a well-formed map with a matching name, so the link alone can be the
    // reason for the refusal.
    write_file(planted, "dc1=6.6.6.6\n");
    ASSERT_EQ(symlink(planted.c_str(), map_.c_str()), 0);
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), -1);
    // The link has to go first, or the write below would follow it into the planted file and the
    // ownership check would test a link again.
    ASSERT_EQ(unlink(map_.c_str()), 0);

    if (geteuid() == 0) {
        write_file(map_, "dc1=6.6.6.6\n");
        ASSERT_EQ(chown(map_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), -1);
    }
    EXPECT_STREQ(address, "unchanged");
}

// A FIFO at the name, with no writer: the look-up must not wait for one. It
// runs in a child, so that a look-up that blocks fails the test instead of
// hanging it.
TEST_F(DcDir, LookupNeverWaitsOnAFifo) {
    ASSERT_EQ(mkfifo(map_.c_str(), 0644), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // If the look-up blocks, SIGALRM ends the child after 20 seconds. It then counts as killed
        // and not exited, which the WIFEXITED check reports.
        alarm(20);
        char address[16] = "unchanged";
        const int rc = pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address);
        _exit(rc == -1 && std::strcmp(address, "unchanged") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the look-up blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the tool through the bounded run -------------------------------------

// A script stands in for the listing tool: its argument count and arguments
// make up the host name; its error stream must not reach the list. The
// domain is one argument, whatever it holds, and "|" and "&" mean nothing.
TEST_F(DcDir, ToolRunsWithKAndTheDomainAsOneLiteralArgument) {
    const std::string tool = dir_ + "/getDomainServers";
    // For the domain "EXAMPLE;true" the script prints the name 2-k-EXAMPLE;true.example.test: two
    // arguments, the first "k", the second the domain unsplit. Its output has six items, so it
    // makes a complete record for the map as well.
    write_file(tool,
               "#!/bin/sh\n"
               "echo 'target=err.example' >&2\n"
               "printf 'server\\ntarget=%s.example.test\\np=1\\nq=2\\nw=3\\naddress=10.1.2.3\\n' "
               "\"$#-$1-$2\"\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    // files_ borrows this pointer, so the local string must live until the last listing of the
    // test.
    files_.tool = tool.c_str();
    const pdc::DcDeps real{pdc::run_captured, test_grow};
    for (const char *domain : {"EXAMPLE;true", "&", "|", "a'b\"c", "-x"}) {
        char *hosts = nullptr, *shorts = nullptr;
        const std::string host = std::string("2-k-") + domain + ".example.test";
        ASSERT_EQ(pdc::list_domain_controllers(files_, real, domain, &hosts, &shorts), 1) << domain;
        EXPECT_EQ(hosts, host);
        EXPECT_EQ(shorts, std::string("2-k-") + domain);
        std::free(hosts);
        std::free(shorts);
        EXPECT_EQ(slurp(map_), host + "=10.1.2.3\n");
        EXPECT_EQ(entries(), (std::vector<std::string>{"dcip_mapping", "getDomainServers"}));
    }
    // With no children left waitpid returns -1. A 0 would mean one still running, and a process id
    // one that had ended but was not reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
}

// Output past the cap, and a tool past its deadline, give no controllers;
// the old map stays.
TEST_F(DcDir, FloodAndHangAreNoAnswer) {
    const std::string tool = dir_ + "/getDomainServers";
    files_.tool = tool.c_str();
    // The loop prints about 12,900 bytes, 1000 lines of 11 to 13 each, well over the 4096 allowed.
    // The sleep of 30 seconds is far beyond the 1.5 second deadline.
    files_.limits = {std::chrono::milliseconds(1500), 4096};
    const pdc::DcDeps real{pdc::run_captured, test_grow};
    for (const char *body : {"i=0; while [ $i -lt 1000 ]; do echo target=dc$i; i=$((i+1)); done",
                             "echo target=dc1.x; exec sleep 30"}) {
        write_file(tool, std::string("#!/bin/sh\n") + body + "\n");
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        // Written anew for each script, so the second round does not depend on what the first
        // left.
        write_file(map_, "old=1.2.3.4\n");
        char *hosts = reinterpret_cast<char *>(1), *shorts = reinterpret_cast<char *>(2);
        EXPECT_EQ(pdc::list_domain_controllers(files_, real, "EXAMPLE", &hosts, &shorts), 0) << body;
        EXPECT_EQ(hosts, reinterpret_cast<char *>(1));
        EXPECT_EQ(shorts, reinterpret_cast<char *>(2));
        EXPECT_EQ(slurp(map_), "old=1.2.3.4\n");
    }
    // Both scripts print valid target lines before they are cut off, yet no block was grown:
    // partial output is dropped before parsing.
    EXPECT_EQ(g_grow_calls, 0);
}

}  // namespace
