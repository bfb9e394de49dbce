// The exported controller listing on the appliance's own paths, with the
// stand-in getDomainServers of the simulated appliance.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "support/rename_flags.h"
#include "support/sim_tools.h"

namespace {

// A path that cannot be opened reads as "", the same as an empty file. Symbolic links are
// followed, so tests that care about the entry itself use lstat beside this.
std::string slurp(const char *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. Opening follows a symbolic link and truncates its target.
void write_file(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Names in /tmp that a listing may have left behind.
std::vector<std::string> dc_scratch_in_tmp() {
    std::vector<std::string> names;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d)) {
            // The map's own name is exactly 12 characters long, so a NUL at index 12 means the map
            // itself, which is allowed to stay. A longer name such as "dcip_mapping.x" counts as
            // left behind, and so does anything that starts with ".DCs".
            if (std::strncmp(e->d_name, ".DCs", 4) == 0 ||
                (std::strncmp(e->d_name, "dcip_mapping", 12) == 0 && e->d_name[12] != '\0'))
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// Gives each test a freshly reset set of scripted tools, no map and no "/tmp/.DCs", and owns the
// two buffers a listing returns. A test that lists twice must free the first pair itself, because
// the second call overwrites the pointers.
class DcSandbox : public testing::Test {
protected:
    void SetUp() override {
        // The sandbox requirement stands ahead of the unlinks because those delete fixed paths in
        // /tmp.
        PDC_REQUIRE_SANDBOX();
        pdc::test::reset_tools();
        // A missing file is the usual case, so the result is ignored. unlink takes away a symbolic
        // link without touching its target, but it does not remove a directory.
        unlink("/tmp/dcip_mapping");
        unlink("/tmp/.DCs");
    }
    void TearDown() override {
        // Freeing null does nothing, so tests that never got a listing need no special case.
        std::free(hosts_);
        std::free(shorts_);
    }
    char *hosts_ = nullptr;
    char *shorts_ = nullptr;
};

TEST_F(DcSandbox, ListsTheDomainsControllersAndMapsTheirAddresses) {
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, &shorts_), 2);
    EXPECT_STREQ(hosts_, "dc1.example.test");
    EXPECT_STREQ(hosts_ + PDC_DC_SLOT_SIZE, "dc2.example.test");
    EXPECT_STREQ(shorts_, "dc1");
    EXPECT_STREQ(shorts_ + PDC_DC_SLOT_SIZE, "dc2");

    const auto calls = pdc::test::tool_calls("getDomainServers");
    // This has to be an ASSERT: calls[0] below would be out of bounds if the tool had not run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"/usr/bin/getDomainServers", "k", "EXAMPLE"}));

    // The map holds one name=address line per controller, in the order of the listing.
    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "dc1.example.test=127.0.0.1\ndc2.example.test=127.0.0.2\n");
    // The mixed-case query matches the lower-case line in the map, so host names compare without
    // regard to case.
    char address[16] = "unchanged";
    EXPECT_EQ(get_dc_ip_mapping("DC2.Example.Test", address, sizeof address), 0);
    EXPECT_STREQ(address, "127.0.0.2");
    EXPECT_TRUE(dc_scratch_in_tmp().empty());
}

TEST_F(DcSandbox, ToolFindingNothingGivesZeroAndAnEmptyMap) {
    // An old entry is put in place first, so the empty read at the end shows that a listing with
    // no result still clears the map.
    write_file("/tmp/dcip_mapping", "old.example.test=10.0.0.1\n");
    pdc::test::script_tool("getDomainServers", "k", "", 1, "no domain controller found\n");
    // The pointers start as non-null junk to prove that the call itself sets both to null when it
    // returns 0. TearDown frees whatever they hold afterwards.
    hosts_ = reinterpret_cast<char *>(1);
    shorts_ = reinterpret_cast<char *>(1);
    EXPECT_EQ(Get_Domain_Controller("NOWHERE", &hosts_, &shorts_), 0);
    EXPECT_EQ(hosts_, nullptr);
    EXPECT_EQ(shorts_, nullptr);
    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "");
    EXPECT_TRUE(dc_scratch_in_tmp().empty());
}

// Links planted at the fixed names in the world-writable /tmp are never
// followed, and text left at "/tmp/.DCs" is not read.
TEST_F(DcSandbox, PlantedFilesAtTheFixedNamesAreLeftAlone) {
    write_file("/etc/pdc_victim_map", "precious map target\n");
    write_file("/etc/pdc_victim_list", "precious list target\n");
    ASSERT_EQ(symlink("/etc/pdc_victim_map", "/tmp/dcip_mapping"), 0);
    ASSERT_EQ(symlink("/etc/pdc_victim_list", "/tmp/.DCs"), 0);

    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, &shorts_), 2);
    EXPECT_EQ(slurp("/etc/pdc_victim_map"), "precious map target\n");
    EXPECT_EQ(slurp("/etc/pdc_victim_list"), "precious list target\n");
    struct stat st;
    // lstat looks at the entry and not at what it points to. The link at "/tmp/.DCs" must still be
    // a link, while the one at the map's name must have been replaced by a regular file.
    ASSERT_EQ(lstat("/tmp/.DCs", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat("/tmp/dcip_mapping", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "dc1.example.test=127.0.0.1\ndc2.example.test=127.0.0.2\n");

    // The link has to go before the write, since write_file would follow it and overwrite the
    // victim list.
    ASSERT_EQ(unlink("/tmp/.DCs"), 0);
    write_file("/tmp/.DCs", "target=stale.example.test\n");
    std::free(hosts_);
    std::free(shorts_);
    // Cleared after the free so that TearDown cannot free the same buffers again if the next call
    // leaves the pointers unset.
    hosts_ = shorts_ = nullptr;
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, &shorts_), 2);
    EXPECT_STREQ(hosts_, "dc1.example.test");
    EXPECT_EQ(slurp("/tmp/.DCs"), "target=stale.example.test\n");
}

// The tool's text as C strings: a controller line, and each value of a
// record, ends at its NUL byte; a line that a NUL opens names nothing.
TEST_F(DcSandbox, NulBytesInTheToolsOutputEndTheNames) {
    static const char kOut[] =
        "_ldap._tcp.dc._msdcs.example.test\ntarget=dc1.example.test\0junk\nport=389\n"
        "priority=0\nweight=100\naddress=10.0.0.1\0zz\n"
        "\0target=hidden.example.test\n"
        "_ldap._tcp.dc._msdcs.example.test\ntarget=dc2\r\0.example.test\nport=389\n"
        "priority=0\nweight=100\naddress=10.0.0.2\n";
    // The explicit length keeps the embedded NULs; building the string from the pointer alone
    // would stop at the first one. The minus one drops only the terminator the compiler adds.
    const std::string out(kOut, sizeof kOut - 1);
    pdc::test::script_tool("getDomainServers", "k", out, 0);
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, &shorts_), 2);
    EXPECT_STREQ(hosts_, "dc1.example.test");
    EXPECT_STREQ(shorts_, "dc1");
    // The carriage return, last before the NUL, goes as a line end does.
    EXPECT_STREQ(hosts_ + PDC_DC_SLOT_SIZE, "dc2");
    EXPECT_STREQ(shorts_ + PDC_DC_SLOT_SIZE, "dc2");
    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "dc1.example.test=10.0.0.1\ndc2=10.0.0.2\n");
    char address[16] = "unchanged";
    EXPECT_EQ(get_dc_ip_mapping("dc1.example.test", address, sizeof address), 0);
    EXPECT_STREQ(address, "10.0.0.1");
}

TEST_F(DcSandbox, LookupWithoutAMapOrWithNullArguments) {
    char address[16] = "unchanged";
    // With no map the lookup gives -1 and leaves the caller's buffer as it was, whereas a null
    // argument gives PDC_E_RANGE.
    EXPECT_EQ(get_dc_ip_mapping("dc1.example.test", address, sizeof address), -1);
    EXPECT_STREQ(address, "unchanged");
    EXPECT_EQ(get_dc_ip_mapping(nullptr, address, sizeof address), PDC_E_RANGE);
    EXPECT_EQ(get_dc_ip_mapping("dc1", nullptr, 16), PDC_E_RANGE);
    EXPECT_EQ(Get_Domain_Controller(nullptr, &hosts_, &shorts_), PDC_E_RANGE);
    EXPECT_EQ(Get_Domain_Controller("EXAMPLE", nullptr, &shorts_), PDC_E_RANGE);
    EXPECT_EQ(Get_Domain_Controller("EXAMPLE", &hosts_, nullptr), PDC_E_RANGE);
    EXPECT_EQ(hosts_, nullptr);
    // The null checks come before any work: no rejected call got as far as running the tool.
    EXPECT_TRUE(pdc::test::tool_calls("getDomainServers").empty());
}

// ---- a /tmp whose renameat2 refuses its flags --------------------------------

// Earlier tests may leave entries moved aside beside the map.
void clear_dc_scratch() {
    // remove_all is used because an entry moved aside may be a directory, which unlink would not
    // remove.
    for (const std::string &name : dc_scratch_in_tmp()) std::filesystem::remove_all("/tmp/" + name);
}

// Runs body in a child whose renameat2 refuses every flag (EINVAL); its
// exit code, 98 when the filter could not be set up.
int with_rename_flags_refused(const std::function<int()> &body) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The refusal is set up inside the child, so the test process and later tests keep a
        // working renameat2.
        if (!pdc::test::refuse_rename_flags()) _exit(98);
        // A failed EXPECT in the child would not reach the parent's results, so bodies report
        // through small return codes instead.
        const int rc = body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and destructors inherited from the test process, and it
        // flushes nothing, hence the explicit flush before it.
        _exit(rc);
    }
    int status = 0;
    // A child killed by a signal comes back as 200, apart from 98 and the small codes the bodies
    // use.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 200;
    return WEXITSTATUS(status);
}

// One listing, handed back freed: its count.
int list_once(const char *domain) {
    char *hosts = nullptr, *shorts = nullptr;
    const int count = Get_Domain_Controller(domain, &hosts, &shorts);
    std::free(hosts);
    std::free(shorts);
    return count;
}

std::string lookup(const char *host) {
    char address[16] = "unchanged";
    // Any failure becomes "-1", which no address can equal, so callers compare a single string.
    // The result is copied into the std::string before the local buffer goes away.
    return get_dc_ip_mapping(host, address, sizeof address) == 0 ? address : "-1";
}

constexpr char kDefaultMap[] = "dc1.example.test=127.0.0.1\ndc2.example.test=127.0.0.2\n";

// Builds one controller record in the layout the tool prints, with the target on its second line
// and the address on its last.
std::string record(const std::string &host, const std::string &address) {
    return "_ldap._tcp.dc._msdcs.example.test\ntarget=" + host +
           "\nport=389\npriority=0\nweight=100\naddress=" + address + "\n";
}

TEST_F(DcSandbox, RenameFlagsRefusedStillCreateAndRebuildTheMap) {
    clear_dc_scratch();
    // Created where nothing stood, then rebuilt over the old one.
    EXPECT_EQ(with_rename_flags_refused([] {
                  // Each step has its own code, so the value the parent prints names the one that
                  // failed: 5, for example, means the rebuild left the wrong text.
                  if (list_once("EXAMPLE") != 2) return 1;
                  if (slurp("/tmp/dcip_mapping") != kDefaultMap) return 2;
                  if (lookup("DC2.example.test") != "127.0.0.2") return 3;
                  // The seeded address differs from the tool's answer, so a listing that left the
                  // old map in place would be noticed.
                  write_file("/tmp/dcip_mapping", "dc1.example.test=10.9.9.9\n");
                  if (list_once("EXAMPLE") != 2) return 4;
                  if (slurp("/tmp/dcip_mapping") != kDefaultMap) return 5;
                  return dc_scratch_in_tmp().empty() ? 0 : 6;
              }),
              0);
    struct stat st;
    ASSERT_EQ(lstat("/tmp/dcip_mapping", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A count of 1 shows that no second hard link to the map's inode is left under another name.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(dc_scratch_in_tmp().empty());
}

// A reader racing the rebuilds sees the old map or the new one, whole:
// never no map, never a name without its address.
TEST_F(DcSandbox, RenameFlagsRefusedReadersSeeOldOrNewMapWhole) {
    clear_dc_scratch();
    struct Shared {
        std::atomic<bool> stop;
        std::atomic<long> lookups, bad;
    };
    // The reader and the writer are separate processes, and ordinary memory would become private
    // to each after the fork. A shared mapping lets both see the same flag and counters.
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared *shared = new (mem) Shared{};
    const std::string texts[2] = {record("dc1.example.test", "10.0.0.1"),
                                  record("dc1.example.test", "10.0.0.2")};
    pdc::test::script_tool("getDomainServers", "k", texts[0], 0);
    // The map must exist before the reader starts, or its first lookups would give "-1" and be
    // counted as bad.
    ASSERT_EQ(with_rename_flags_refused([] { return list_once("EXAMPLE") == 1 ? 0 : 1; }), 0);

    std::fflush(nullptr);
    const pid_t reader = fork();
    if (reader == 0) {
        while (!shared->stop.load()) {
            const std::string got = lookup("dc1.example.test");
            shared->lookups.fetch_add(1);
            // Only the two scripted addresses are valid. A missing map or a name without its
            // address shows up as some other string.
            if (got != "10.0.0.1" && got != "10.0.0.2") shared->bad.fetch_add(1);
        }
        _exit(0);
    }
    const int writer = with_rename_flags_refused([&texts] {
        // The answers alternate, so each rebuild changes the map. The last pass has i = 199, which
        // picks texts[1], and that is why the final map must hold 10.0.0.2.
        for (int i = 0; i < 200; ++i) {
            pdc::test::script_tool("getDomainServers", "k", texts[i % 2], 0);
            if (list_once("EXAMPLE") != 1) return 1;
        }
        return 0;
    });
    // Set before the wait, whatever the writer returned; otherwise the reader would loop for ever
    // and waitpid would block.
    shared->stop = true;
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_EQ(writer, 0);
    // Without at least one lookup, a bad count of zero would prove nothing.
    EXPECT_GT(shared->lookups.load(), 0);
    EXPECT_EQ(shared->bad.load(), 0) << "of " << shared->lookups.load() << " lookups";
    EXPECT_EQ(slurp("/tmp/dcip_mapping"), "dc1.example.test=10.0.0.2\n");
    EXPECT_TRUE(dc_scratch_in_tmp().empty());
    munmap(mem, sizeof(Shared));
}

// What stands at the map's name, planted by another user or not a file at
// all, is neither followed, opened, moved nor removed: with the exchange
// refused there is no way to move it out safely, so a root caller keeps it
// as any other caller does. The listing still answers.
enum class Planted { kDirectory, kFifo, kSymlink, kOtherUsersFile };

class DcSandboxPlanted : public DcSandbox, public testing::WithParamInterface<Planted> {};

// Sums up an entry as mode, owner, inode and content, so comparing two strings shows any change.
// The inode gives away an entry replaced by an identical copy. A fifo gets no content, because
// opening one for reading would block until a writer came.
std::string describe(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return "missing";
    std::string out = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                      std::to_string(st.st_ino) + " ";
    if (S_ISREG(st.st_mode)) out += slurp(path);
    if (S_ISDIR(st.st_mode)) out += slurp((std::string(path) + "/keep").c_str());
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        // readlink adds no NUL, so the string is cut to the length it returns.
        out += std::string(target, static_cast<size_t>(readlink(path, target, sizeof target - 1)));
    }
    return out;
}

TEST_P(DcSandboxPlanted, RenameFlagsRefusedLeaveThePlantedEntryUntouched) {
    PDC_REQUIRE_PRIVILEGED_SANDBOX();
    clear_dc_scratch();
    constexpr char kMap[] = "/tmp/dcip_mapping";
    switch (GetParam()) {
    case Planted::kDirectory:
        ASSERT_EQ(mkdir(kMap, 0777), 0);
        write_file("/tmp/dcip_mapping/keep", "kept\n");
        break;
    case Planted::kFifo: ASSERT_EQ(mkfifo(kMap, 0666), 0); break;
    case Planted::kSymlink:
        write_file("/etc/pdc_victim_map", "precious map target\n");
        ASSERT_EQ(symlink("/etc/pdc_victim_map", kMap), 0);
        break;
    case Planted::kOtherUsersFile:
        write_file(kMap, "dc1.example.test=6.6.6.6\n");
        // Giving a file to another owner takes root, hence the privileged sandbox required above.
        ASSERT_EQ(chown(kMap, 65534, 65534), 0);
        break;
    }
    const std::string before = describe(kMap);
    EXPECT_EQ(with_rename_flags_refused([] {
                  if (list_once("EXAMPLE") != 2) return 1;
                  return lookup("dc1.example.test") == "-1" ? 0 : 2;
              }),
              0);
    EXPECT_EQ(describe(kMap), before);
    // The summary of a link covers only the link's own text, so its target is checked separately.
    if (GetParam() == Planted::kSymlink) {
        EXPECT_EQ(slurp("/etc/pdc_victim_map"), "precious map target\n");
    }
    EXPECT_TRUE(dc_scratch_in_tmp().empty());
    // The next SetUp can unlink the other kinds of entry but not a directory. The file inside goes
    // first, since rmdir takes only an empty one.
    if (GetParam() == Planted::kDirectory) {
        unlink("/tmp/dcip_mapping/keep");
        rmdir(kMap);
    }
}

std::string planted_name(const testing::TestParamInfo<Planted> &info) {
    // Indexed by the enum's value, so the names must stay in the order of the Planted enumerators.
    static const char *const kNames[] = {"Directory", "Fifo", "Symlink", "OtherUsersFile"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Entries, DcSandboxPlanted,
                         testing::Values(Planted::kDirectory, Planted::kFifo, Planted::kSymlink,
                                         Planted::kOtherUsersFile),
                         planted_name);

}  // namespace
