// Controller listing and the address map, on files in a private temporary
// directory with a scripted stand-in for the listing tool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dc/controllers.h"

namespace {

// ---- the scripted tool and allocator ------------------------------------

std::string g_tool_output;
int g_tool_runs = 0;
int g_grow_calls = 0;
int g_grow_fail_at = 0;  // 1-based call that fails; 0: none

int fake_tool(const char *, const char *, const char *out_path) {
    ++g_tool_runs;
    std::ofstream(out_path, std::ios::app) << g_tool_output;
    return 0;
}

void *test_grow(void *block, size_t size) {
    return ++g_grow_calls == g_grow_fail_at ? nullptr : std::realloc(block, size);
}

constexpr pdc::DcDeps kDeps{fake_tool, test_grow};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        list_template_ = dir_ + "/.DCsXXXXXX";
        map_ = dir_ + "/dcip_mapping";
        files_ = {"/usr/bin/getDomainServers", list_template_.c_str(), map_.c_str()};
        g_tool_output.clear();
        g_tool_runs = 0;
        g_grow_calls = 0;
        g_grow_fail_at = 0;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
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
        std::ofstream(path, std::ios::trunc) << text;
    }
    int rebuild(const std::string &list_text) {
        std::string copy = list_text.empty() ? std::string(" ") : list_text;
        FILE *fp = fmemopen(copy.data(), copy.size(), "r");
        EXPECT_NE(fp, nullptr);
        int rc = pdc::write_dc_ip_mapping(fp, map_.c_str());
        std::fclose(fp);
        return rc;
    }

    std::string dir_, list_template_, map_;
    pdc::DcFiles files_{};
};

// ---- the line reading ---------------------------------------------------

struct ListCase {
    const char *name;
    std::string output;
    std::vector<std::string> hosts;
    std::vector<std::string> shorts;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class ControllerLines : public DcDir, public testing::WithParamInterface<ListCase> {};

TEST_P(ControllerLines, ListsTargetLinesInOrder) {
    const ListCase &c = GetParam();
    g_tool_output = c.output;
    char *hosts = reinterpret_cast<char *>(1);
    char *shorts = reinterpret_cast<char *>(1);
    const int n = pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts);
    ASSERT_EQ(n, static_cast<int>(c.hosts.size()));
    if (n == 0) {
        EXPECT_EQ(hosts, nullptr);
        EXPECT_EQ(shorts, nullptr);
    }
    EXPECT_EQ(slots(hosts, n), c.hosts);
    EXPECT_EQ(slots(shorts, n), c.shorts);
    std::free(hosts);
    std::free(shorts);
    // Only the map is left: the scratch list is gone.
    EXPECT_EQ(entries(), std::vector<std::string>{"dcip_mapping"});
}

const std::string k249(249, 'h');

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
        ListCase{"KeyStartingASecondPiece", std::string(256, 'x') + "target=p.q\n", {"p.q"}, {"p"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(DcDir, EachCallReadsOnlyItsOwnOutput) {
    g_tool_output = "target=first.example\n";
    char *hosts = nullptr, *shorts = nullptr;
    ASSERT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), 1);
    std::free(hosts);
    std::free(shorts);
    g_tool_output = "target=second.example\n";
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
    g_tool_output = record("dc1.example.test", "10.0.0.1") + record("dc2.example.test", "10.0.0.2");
    g_grow_fail_at = GetParam();
    char *hosts = reinterpret_cast<char *>(1);
    char *shorts = reinterpret_cast<char *>(2);
    EXPECT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), -9);
    EXPECT_EQ(hosts, reinterpret_cast<char *>(1));
    EXPECT_EQ(shorts, reinterpret_cast<char *>(2));
    EXPECT_EQ(slurp(map_), "old=1.2.3.4\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"dcip_mapping"});
}

INSTANTIATE_TEST_SUITE_P(Calls, ListGrowthFails, testing::Values(1, 2, 3, 4));

TEST_F(DcDir, NoScratchFileMeansZeroWithPointersAndMapUntouched) {
    write_file(map_, "old=1.2.3.4\n");
    const std::string bad_template = dir_ + "/missing/.DCsXXXXXX";
    files_.list_template = bad_template.c_str();
    g_tool_output = "target=dc1\n";
    char *hosts = reinterpret_cast<char *>(1);
    char *shorts = reinterpret_cast<char *>(2);
    EXPECT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), 0);
    EXPECT_EQ(hosts, reinterpret_cast<char *>(1));
    EXPECT_EQ(shorts, reinterpret_cast<char *>(2));
    EXPECT_EQ(g_tool_runs, 0);
    EXPECT_EQ(slurp(map_), "old=1.2.3.4\n");
}

// ---- the record reading and the map ---------------------------------------

struct MapCase {
    const char *name;
    std::string list;
    std::string map;
};

void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

class MapRebuild : public DcDir, public testing::WithParamInterface<MapCase> {};

TEST_P(MapRebuild, WritesOneLinePerCompleteRecord) {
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
        MapCase{"NoRecordLeavesAnEmptyMap", "", ""}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(DcDir, MapIsReplacedNotFollowedAndReadableByOthers) {
    const std::string victim = dir_ + "/victim";
    write_file(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), map_.c_str()), 0);
    ASSERT_EQ(rebuild(record("dc1", "10.0.0.1")), 0);
    EXPECT_EQ(slurp(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(map_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(map_), "dc1=10.0.0.1\n");
}

TEST_F(DcDir, FailedRebuildLeavesNoScratchBehind) {
    // A directory at the map's name cannot be renamed over.
    ASSERT_EQ(mkdir(map_.c_str(), 0755), 0);
    const std::string inside = map_ + "/keep";
    write_file(inside, "x");
    EXPECT_EQ(rebuild(record("dc1", "10.0.0.1")), -1);
    EXPECT_EQ(entries(), std::vector<std::string>{"dcip_mapping"});
    EXPECT_EQ(slurp(inside), "x");

    const std::string nowhere = dir_ + "/missing/dcip_mapping";
    std::string list = record("dc1", "10.0.0.1");
    FILE *fp = fmemopen(list.data(), list.size(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(pdc::write_dc_ip_mapping(fp, nowhere.c_str()), -1);
    std::fclose(fp);
}

TEST_F(DcDir, ListingRebuildsTheMapFromTheSameOutput) {
    g_tool_output = record("dc1.example.test", "10.0.0.1") + record("dc2.example.test", "10.0.0.2");
    char *hosts = nullptr, *shorts = nullptr;
    ASSERT_EQ(pdc::list_domain_controllers(files_, kDeps, "EXAMPLE", &hosts, &shorts), 2);
    for (int i = 0; i < 2; ++i) {
        char address[16] = "unset";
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
    ASSERT_EQ(rebuild(lists[0]), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            char address[16] = "unset";
            int rc = pdc::lookup_dc_address(map_.c_str(), "DC199.example.test", address, sizeof address);
            if (rc != 0 || (std::strcmp(address, "10.0.0.0") != 0 && std::strcmp(address, "10.0.0.1") != 0))
                ++bad;
            ++reads;
        }
    });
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
    for (const auto &c : cases) {
        char address[32] = "unchanged";
        EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), c.host, address, sizeof address), 0);
        EXPECT_STREQ(address, c.address) << c.host;
    }
}

TEST_F(DcDir, LookupStopsAtAnOverlongName) {
    write_file(map_, std::string(256, 'n') + "=10.0.0.9\ndc1=10.0.0.1\n");
    char address[16] = "unchanged";
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), 0);
    EXPECT_STREQ(address, "unchanged");
}

struct CopyCase {
    const char *name;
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
    EXPECT_EQ(std::string(buf, sizeof buf), c.expected);
}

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
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), -1);

    const std::string planted = dir_ + "/planted";
    write_file(planted, "dc1=6.6.6.6\n");
    ASSERT_EQ(symlink(planted.c_str(), map_.c_str()), 0);
    EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), -1);
    ASSERT_EQ(unlink(map_.c_str()), 0);

    if (geteuid() == 0) {
        write_file(map_, "dc1=6.6.6.6\n");
        ASSERT_EQ(chown(map_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(pdc::lookup_dc_address(map_.c_str(), "dc1", address, sizeof address), -1);
    }
    EXPECT_STREQ(address, "unchanged");
}

// ---- the tool through the launcher ---------------------------------------

// A script stands in for the listing tool: its argument count and arguments
// make up the host name; its error stream must not reach the list.
TEST_F(DcDir, ToolRunsWithKAndTheDomainAndOutputIsCaptured) {
    const std::string tool = dir_ + "/getDomainServers";
    write_file(tool,
               "#!/bin/sh\n"
               "echo 'target=err.example' >&2\n"
               "printf 'server\\ntarget=%s.example.test\\np=1\\nq=2\\nw=3\\naddress=10.1.2.3\\n' "
               "\"$#-$1-$2\"\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    files_.tool = tool.c_str();
    const pdc::DcDeps real{pdc::run_listing_tool, test_grow};
    char *hosts = nullptr, *shorts = nullptr;
    ASSERT_EQ(pdc::list_domain_controllers(files_, real, "EXAMPLE;true", &hosts, &shorts), 1);
    EXPECT_STREQ(hosts, "2-k-EXAMPLE;true.example.test");
    EXPECT_STREQ(shorts, "2-k-EXAMPLE;true");
    std::free(hosts);
    std::free(shorts);
    EXPECT_EQ(slurp(map_), "2-k-EXAMPLE;true.example.test=10.1.2.3\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"dcip_mapping", "getDomainServers"}));
}

}  // namespace
