// Findings of an outside review on the local files, each a row run inside
// the simulated appliance: account files whose reads fail part way (a real
// EIO from a file system served by this test), over-long quick-access lines,
// a share name longer than 64 characters, and a user that only the name
// service knows. Each row states what must hold; every row failed before the
// mends.
#include <fcntl.h>
#include <linux/fuse.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "host/host.h"
#include "launch/leak_check.h"
#include "pdcsim.h"
#include "support/sim_tools.h"

namespace {

constexpr char kShares[] = "/etc/config/shares.conf";
constexpr char kUserList[] = "/etc/config/USB_QUICK_SHARE_USER";
constexpr char kGroupList[] = "/etc/config/USB_QUICK_SHARE_GROUP";
constexpr char kGroupTypes[] = "/etc/config/pdcgroup";

using pdc::testing::read_file;
using pdc::testing::write_file;

// Adds the text and a newline at the end, so the file must already end with a newline or the text
// would join its last line.
void append(const std::string &path, const std::string &line) {
    std::ofstream(path, std::ios::binary | std::ios::app) << line << "\n";
}

// The length includes the newline. Given to FailingFile, it lets the first line be read whole and
// makes the next read fail. For text without a newline, npos + 1 wraps to 0.
size_t first_line_length(const std::string &path) {
    const std::string text = read_file(path);
    return text.find('\n') + 1;
}

// How often the journal records one function. Zero shows that a step was never reached, which the
// state of the files alone may not tell.
size_t calls_of(const char *func) { return pdcsim::journal(func).size(); }

// ---- a file whose reads fail -------------------------------------------------
//
// Mounted over a file with FUSE, spoken over /dev/fuse directly: it serves
// the bytes the file held for its first `good` bytes and answers every read
// from there on with EIO, as a disk does at a bad sector. The server opens
// files for direct I/O, so each read(2) reaches it at the offset asked for;
// the file is mounted read-only, so nothing can write it meanwhile. The
// server is a child process; the mount ends with the object.
class FailingFile {
public:
    FailingFile(const std::string &path, size_t good) : path_(path) {
        // Read before the mount, because afterwards the same path leads to the server, which needs
        // this copy to answer from.
        content_ = read_file(path);
        good_ = good;
        // A shared mapping, so the failures that the child counts are visible to the parent. An
        // ordinary member would be copied at the fork and stay 0 here.
        void *shared = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            why_ = "no shared page";
            return;
        }
        counters_ = new (shared) Counters{};
        const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            why_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
            return;
        }
        // The root of this file system is a regular file and not a directory, which is what allows
        // it to be mounted over a file. The mode is passed in octal, here 100644.
        char options[128];
        std::snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=%u,group_id=%u", fd,
                      static_cast<unsigned>(S_IFREG | 0644), geteuid(), getegid());
        // The mount returns before any request has been answered. The kernel queues requests until
        // the server forked below reads them, so nothing here may touch the path before that.
        if (mount("pdc-failing", path.c_str(), "fuse", MS_RDONLY | MS_NOSUID | MS_NODEV, options) != 0) {
            why_ = std::string("cannot mount a FUSE file: ") + std::strerror(errno);
            close(fd);
            return;
        }
        // Empties the stdio buffers before the fork, so the child does not inherit a copy of text
        // still waiting to be written.
        std::fflush(nullptr);
        const pid_t pid = fork();
        // The child stays in serve, which leaves only through _exit, so it never runs the rest of
        // the constructor, a destructor or a test.
        if (pid == 0) serve(fd);
        close(fd);  // the connection ends with the server's descriptor
        if (pid < 0) {
            // Without a server, a later access to the file would find no one to answer, so the
            // mount is taken away again.
            umount2(path.c_str(), MNT_DETACH);
            why_ = "cannot fork the server";
            return;
        }
        // Set last, after each step has succeeded, which makes a positive pid_ the sign of a
        // complete set-up.
        pid_ = pid;
    }
    ~FailingFile() {
        // Detached rather than plainly unmounted, so it works even if the file is still open
        // somewhere. Then the server is killed and waited for, which leaves no zombie process
        // behind.
        if (pid_ > 0) {
            umount2(path_.c_str(), MNT_DETACH);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (counters_ != nullptr) munmap(counters_, sizeof(Counters));
    }
    // Not copyable, since a second object would unmount the same path and kill the same process
    // again.
    FailingFile(const FailingFile &) = delete;
    FailingFile &operator=(const FailingFile &) = delete;

    bool mounted() const { return pid_ > 0; }
    const std::string &why() const { return why_; }
    // Still valid after the mount has failed, when it may have no counter and gives 0. It must be
    // read while the object lives, as the destructor unmaps the counter.
    int failed_reads() const { return counters_ != nullptr ? counters_->failed.load() : 0; }

private:
    struct Counters {
        std::atomic<int> failed{0};
    };

    // Runs in the child until the mount is gone.
    [[noreturn]] void serve(int fd) {
        // Static to keep 256 KB off the stack. The kernel refuses a read whose buffer is too small
        // for the largest request it might send.
        static char in[1 << 18];
        for (;;) {
            const ssize_t n = read(fd, in, sizeof in);
            // These errors concern a single request, one interrupted or withdrawn before it was
            // read, so the loop asks for the next.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            // Once the mount is gone the read fails with another error, and the server ends. _exit
            // skips the parent's exit handlers and stream buffers, which the child also holds.
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) _exit(0);
            const auto *h = reinterpret_cast<const fuse_in_header *>(in);
            // The arguments of a request follow its header directly, and the opcode decides which
            // structure they are.
            const char *arg = in + sizeof *h;
            switch (h->opcode) {
            case FUSE_INIT: {
                const auto *init = reinterpret_cast<const fuse_init_in *>(arg);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                // The two sides settle on the lower minor number, so neither uses a feature that
                // the other does not know.
                out.minor = init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init->max_readahead;
                out.max_background = 1;
                out.congestion_threshold = 1;
                out.max_write = 4096;
                out.time_gran = 1;
                reply(fd, h->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr.ino = h->nodeid;
                // Reports the full size, including the part that cannot be read. A size of good_
                // would look like a shorter file that is complete, and no reader would reach the
                // error.
                out.attr.size = content_.size();
                // Counted in units of 512 bytes, rounded up: a file of 1000 bytes gives (1000 +
                // 511) / 512 = 2.
                out.attr.blocks = (content_.size() + 511) / 512;
                out.attr.mode = S_IFREG | 0644;
                out.attr.nlink = 1;
                out.attr.blksize = 4096;
                reply(fd, h->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                out.open_flags = FOPEN_DIRECT_IO;
                reply(fd, h->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READ: {
                const auto *rd = reinterpret_cast<const fuse_read_in *>(arg);
                // Past the end of the content the answer is an empty read, the usual end of file;
                // between good_ and the end it is EIO. For 1000 bytes with good_ at 40, a read at
                // 40 fails and one at 1000 gives nothing.
                if (rd->offset >= good_ || rd->offset >= content_.size()) {
                    if (rd->offset < content_.size()) {
                        // Counted before the reply goes out, so the number is already up when the
                        // reader sees its error.
                        counters_->failed.fetch_add(1);
                        reply(fd, h->unique, -EIO, nullptr, 0);
                    } else {
                        reply(fd, h->unique, 0, nullptr, 0);
                    }
                    break;
                }
                size_t size = rd->size;
                // A read that starts in the good part is cut short at its border. With good_ at
                // 40, a request for 4096 bytes at 0 gets 40 and the next one, at 40, fails. This
                // relies on good_ being no larger than the content.
                if (size > good_ - rd->offset) size = good_ - rd->offset;
                reply(fd, h->unique, 0, content_.data() + rd->offset, size);
                break;
            }
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                reply(fd, h->unique, 0, nullptr, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // no answer is expected
            default:
                // ENOSYS tells the kernel that the operation is not supported, so it can do
                // without it and does not wait for an answer.
                reply(fd, h->unique, -ENOSYS, nullptr, 0);
                break;
            }
        }
    }

    // Sends one answer as a header followed by its data. Both go out in a single write, because
    // the kernel takes each write as one complete reply whose size must match len. The error is 0
    // or a negative errno, and unique ties the answer to its request.
    static void reply(int fd, uint64_t unique, int error, const void *data, size_t size) {
        static char out[sizeof(fuse_out_header) + (1 << 17)];
        // Data beyond the buffer is cut before len is set, so the length sent matches what was
        // copied.
        if (size > sizeof out - sizeof(fuse_out_header)) size = sizeof out - sizeof(fuse_out_header);
        auto *h = reinterpret_cast<fuse_out_header *>(out);
        h->len = static_cast<uint32_t>(sizeof *h + size);
        h->error = error;
        h->unique = unique;
        if (size > 0) std::memcpy(out + sizeof *h, data, size);
        (void)!write(fd, out, h->len);
    }

    std::string path_;
    std::string content_;
    // The number of bytes served before reads begin to fail; 0 makes the very first read fail.
    size_t good_ = 0;
    std::string why_;
    Counters *counters_ = nullptr;
    // Stays -1 until the server runs, and the destructor then leaves the path alone.
    pid_t pid_ = -1;
};

// The object lives to the end of the enclosing block, and so does the broken file, which is why
// the rows open a block for it and read the real file after it. GTEST_SKIP returns from the
// function, so this fits only functions that return void.
#define FAIL_READS_OF(var, path, good)                                         \
    FailingFile var(path, good);                                               \
    if (!var.mounted()) GTEST_SKIP() << path << " cannot be made to fail: " << var.why()

// ---- the rows ---------------------------------------------------------------

struct Finding {
    // Printed for the row and also used as its test name, so it must be unique and made of
    // letters, digits and underscores.
    const char *label;
    void (*run)();
};

// Finding 7: an account file failing mid-read was taken for a complete one.

void passwd_failing(size_t good, const char *where) {
    // Shared by the two rows below, which differ in where the reads begin to fail. The list mixes
    // local entries with a domain one, so both a wrong removal and a partial sweep would show.
    ASSERT_EQ(pdcsim_share_add("Data"), 0);
    for (const char *e : {"root", "anna", "admin", "EXAMPLE\\carl", "@projects"})
        ASSERT_EQ(pdcsim_share_add_entry("Data", 'W', e), 0);
    write_file(kUserList, "anna\nadmin\n");
    // Taken after the entries are in place and before the fault, then compared as whole text, so
    // even a reordered list would be noticed.
    const std::string shares = read_file(kShares);
    int rc, failed;
    {
        FAIL_READS_OF(file, "/etc/passwd", good);
        rc = Remove_Domain_User_Share_Privilege();
        failed = file.failed_reads();
    }
    // Without this the row would also pass if the sweep had never read as far as the bad part.
    EXPECT_GT(failed, 0) << "the read never failed";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(kShares), shares) << "an access list changed";
    EXPECT_EQ(read_file(kUserList), "anna\nadmin\n");
    // The user's removal from shares must not have been started at all, even if it would have
    // changed nothing in the files.
    EXPECT_EQ(calls_of("Remove_NAS_User_For_Share"), 0u);
    std::printf("faults: /etc/passwd failing (EIO) %s: domain sweep %d, %d failed reads, "
                "no entry removed\n", where, rc, failed);
}

void passwd_failing_at_its_first_read() { passwd_failing(0, "at its first read"); }

void passwd_failing_after_its_first_line() {
    passwd_failing(first_line_length("/etc/passwd"), "after its first line");
}

// One call prunes two lists from two account files. The failure concerns only one of them, so the
// row shows that the other list is still handled.
void quick_access_with_passwd_failing_mid_read() {
    write_file(kUserList, "anna\nadmin\nEXAMPLE\\carl\n");
    write_file(kGroupList, "projects\nEXAMPLE\\staff\n");
    int failed;
    {
        FAIL_READS_OF(file, "/etc/passwd", first_line_length("/etc/passwd"));
        (void)Remove_USB_Quick_Access_Domain_User_Group_v2();
        failed = file.failed_reads();
    }
    EXPECT_GT(failed, 0) << "the read never failed";
    // Even the domain name stays: when the local users are not all known, a name not found proves
    // nothing, and dropping it might drop a local user.
    EXPECT_EQ(read_file(kUserList), "anna\nadmin\nEXAMPLE\\carl\n");
    EXPECT_EQ(read_file(kGroupList), "projects\n");  // its own file read whole
    std::printf("faults: quick-access pruning with /etc/passwd failing after its first line: "
                "the user list kept whole, the group list pruned\n");
}

// The same failure in the group file. The entry @projects is at risk because its group stands
// after the first line and would seem not to exist.
void group_failing_mid_read_in_the_trusted_sweep() {
    ASSERT_EQ(pdcsim_share_add("Data"), 0);
    for (const char *e : {"@projects", "@OTHER\\team", "anna"})
        ASSERT_EQ(pdcsim_share_add_entry("Data", 'W', e), 0);
    const std::string shares = read_file(kShares);
    int rc, failed;
    {
        FAIL_READS_OF(file, "/etc/group", first_line_length("/etc/group"));
        rc = Remove_Trusted_Domain_User_Share_Privilege();
        failed = file.failed_reads();
    }
    EXPECT_GT(failed, 0) << "the read never failed";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(kShares), shares) << "an access list changed";
    std::printf("faults: /etc/group failing after its first line: trusted sweep %d, "
                "local @projects kept\n", rc);
}

void passwd_failing_mid_read_in_the_bulk_user_removal() {
    // Both users are added at the end of the file, beyond the first line that can be read. One is
    // typed "pdc" and the other "both", so the row covers a removal and a retyping.
    append("/etc/passwd", "EXAMPLE\\carl:x:20100:100:pdc:/nonexistent:/bin/false");
    append("/etc/passwd", "EXAMPLE\\dora:x:20101:100:both:/nonexistent:/bin/false");
    // Read before the mount covers the path. The comparison comes after the block, when the path
    // leads to the real file again.
    const std::string before = read_file("/etc/passwd");
    int rc, failed;
    {
        FAIL_READS_OF(file, "/etc/passwd", first_line_length("/etc/passwd"));
        rc = Remove_All_PDC_Users();
        failed = file.failed_reads();
    }
    EXPECT_GT(failed, 0) << "the read never failed";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file("/etc/passwd"), before);
    // Together with the empty event list this shows that the removal stopped before its first side
    // effect, not just before the account file was written.
    EXPECT_EQ(calls_of("Remove_User_Share_Privilege"), 0u);
    EXPECT_TRUE(pdcsim::events().empty());
    std::printf("faults: /etc/passwd failing after its first line: bulk user removal %d, "
                "nothing removed or retyped\n", rc);
}

void group_failing_mid_read_in_the_bulk_group_removal() {
    append("/etc/group", "EXAMPLE\\staff:x:20200:");
    // The group gets its line in both files and its recorded type, so it is a complete domain
    // group that a working removal would take.
    append("/etc/gshadow", "EXAMPLE\\staff:!::");
    ASSERT_EQ(write_group_type("EXAMPLE\\staff", PDC_TYPE_DOMAIN), 0);
    const std::string before = read_file("/etc/group");
    const std::string types = read_file(kGroupTypes);
    int rc, failed;
    {
        FAIL_READS_OF(file, "/etc/group", first_line_length("/etc/group"));
        rc = Remove_All_PDC_Groups();
        failed = file.failed_reads();
    }
    EXPECT_GT(failed, 0) << "the read never failed";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file("/etc/group"), before);
    // Deleted after a cut walk, it would turn the unread domain groups local.
    EXPECT_EQ(read_file(kGroupTypes), types);
    std::printf("faults: /etc/group failing after its first line: bulk group removal %d, "
                "the group type file kept\n", rc);
}

// Finding 8: the tail of an over-long quick-access line became a name.

const std::string kLongPrefix = "EXAMPLE\\" + std::string(1015, 'x');  // 1023 characters

void quick_access_group_line_ending_in_a_local_group() {
    // The line has 1023 + 14 = 1037 characters. A reader that takes at most 1023 at a time would
    // see "administrators" as a line of its own, and that is a local group which pruning keeps.
    write_file(kGroupList, kLongPrefix + "administrators\n");
    (void)Remove_USB_Quick_Access_Domain_User_Group_v2();
    // The file ends up empty: the line counts as one domain name, and no piece of it may remain.
    EXPECT_EQ(read_file(kGroupList), "");
    std::printf("faults: a %zu-character group line ending in \"administrators\": dropped whole\n",
                kLongPrefix.size() + 14);
}

void quick_access_user_line_ending_in_a_local_user() {
    // Here 1023 + 5 = 1028 characters, followed by a normal line. That "anna" survives shows that
    // the reader finds the true end of the long line and goes on correctly.
    write_file(kUserList, kLongPrefix + "admin\nanna\n");
    (void)Remove_USB_Quick_Access_Domain_User_Group_v2();
    EXPECT_EQ(read_file(kUserList), "anna\n");
    std::printf("faults: a %zu-character user line ending in \"admin\": dropped whole\n",
                kLongPrefix.size() + 5);
}

// Finding 9: share names were cut at 64 characters.

void share_of_70_characters() {
    // The fixed part has 21 characters and the filling 49, which makes 70, and the next line makes
    // sure of it.
    const std::string name = "Projects of the year " + std::string(49, 'y');  // 70 characters
    ASSERT_EQ(name.size(), 70u);
    // The text begins with a newline, so the section header stands on a line of its own whatever
    // the file ended with.
    append(kShares, "\n[" + name + "]\npath = /share/long\nW = anna,EXAMPLE\\gone");
    ASSERT_EQ(Remove_Domain_User_Share_Privilege(), 0);
    // Looked up under the full name. A sweep that worked on a shortened name would not have
    // reached this list, and the domain entry would still be in it.
    EXPECT_EQ(pdcsim::share_list(name.c_str(), 'W'), std::vector<std::string>{"anna"});

    write_file("/etc/smb.conf", "[" + name + "]\n\tvalid users = root, anna\n");
    // The same name in a second file and a second sweep, as each has to find the section by its
    // full length.
    ASSERT_EQ(Remove_Local_User_Share_Privilege(), 0);
    char value[64] = {};
    EXPECT_GE(Conf_Get_Field("/etc/smb.conf", name.c_str(), "valid users", value, sizeof value), 0);
    EXPECT_STREQ(value, "anna");
    std::printf("faults: a 70-character share: swept and edited under its whole name\n");
}

// Finding 10: remove_user took the uid from the name service. The user
// database's own module for drop-in records (nss-systemd, reading
// /run/userdb) stands where winbind stands on the appliance: it knows a
// domain user that has no local entry.
void remove_user_known_only_to_the_name_service() {
    std::ifstream in("/etc/nsswitch.conf");
    std::string conf, line;
    while (std::getline(in, line)) conf += (line.rfind("passwd:", 0) == 0 ? "passwd: files systemd" : line) + "\n";
    in.close();
    // Only the passwd line is replaced, so the other name service lookups work as before.
    write_file("/etc/nsswitch.conf", conf);
    // The directory may already exist, which is as good as having made it; any other error fails
    // the row.
    ASSERT_EQ(mkdir("/run/userdb", 0755) == 0 || errno == EEXIST, true);
    // The file name holds one backslash. Inside the JSON text it is doubled, since JSON reads two
    // as one, and both then name the same user.
    write_file("/run/userdb/EXAMPLE\\eve.user",
               "{\"userName\":\"EXAMPLE\\\\eve\",\"uid\":3100000,\"gid\":3100000,"
               "\"homeDirectory\":\"/nonexistent\",\"shell\":\"/bin/false\"}\n");
    // Confirms that the name service knows the user with this very uid. Otherwise a refusal below
    // would be no surprise and would prove nothing, so the row is skipped.
    const struct passwd *pw = getpwnam("EXAMPLE\\eve");
    if (pw == nullptr || pw->pw_uid != 3100000)
        GTEST_SKIP() << "no name service module here that knows users without a local entry "
                        "(libnss_systemd)";
    // The other half of the premise: the name has no local entry, so the answer above came from
    // the name service.
    ASSERT_EQ(read_file("/etc/passwd").find("EXAMPLE\\eve"), std::string::npos);

    // The call has to go by the local file alone. Taking the uid from the name service would hand
    // over files belonging to a user that was never local.
    EXPECT_EQ(remove_user("EXAMPLE\\eve"), PDC_E_NO_SUCH);
    EXPECT_EQ(calls_of("change_user_owned_files_to_admin"), 0u);
    EXPECT_EQ(calls_of("Remove_NFS_User_Config"), 0u);
    // The uid must not have been noted for a later handover either, as that would do the same harm
    // with a delay.
    EXPECT_EQ(read_file("/etc/config/file_owner_handover.conf").find("3100000"), std::string::npos);
    std::printf("faults: remove_user of a name the name service resolves (uid 3100000) without a "
                "local entry: -12, no files handed over\n");
}

const Finding kFindings[] = {
    {"passwd_failing_at_its_first_read", passwd_failing_at_its_first_read},
    {"passwd_failing_after_its_first_line", passwd_failing_after_its_first_line},
    {"quick_access_with_passwd_failing_mid_read", quick_access_with_passwd_failing_mid_read},
    {"group_failing_mid_read_in_the_trusted_sweep", group_failing_mid_read_in_the_trusted_sweep},
    {"passwd_failing_mid_read_in_the_bulk_user_removal", passwd_failing_mid_read_in_the_bulk_user_removal},
    {"group_failing_mid_read_in_the_bulk_group_removal", group_failing_mid_read_in_the_bulk_group_removal},
    {"quick_access_group_line_ending_in_a_local_group", quick_access_group_line_ending_in_a_local_group},
    {"quick_access_user_line_ending_in_a_local_user", quick_access_user_line_ending_in_a_local_user},
    {"share_of_70_characters", share_of_70_characters},
    {"remove_user_known_only_to_the_name_service", remove_user_known_only_to_the_name_service},
};

// Google Test finds this by its argument type and prints the label where it would otherwise show
// the raw bytes of the two pointers.
void PrintTo(const Finding &f, std::ostream *os) { *os << f.label; }

class FileFindings : public ::testing::TestWithParam<Finding> {
protected:
    void SetUp() override {
        // Comes first, so outside the sandbox a row is skipped before it can touch the real
        // account files under /etc.
        PDC_REQUIRE_SANDBOX();
        pdc::test::reset_tools();
        pdcsim_fault_clear_all();
        // The rows expect certain calls and events to be absent, so both records must start empty
        // or an earlier row's entries would count.
        pdcsim_journal_clear();
        pdcsim_events_clear();
    }
};

// A failed assertion inside a row returns from the row's function alone, which is enough because
// nothing follows the call here.
TEST_P(FileFindings, IsRefusedWithNothingLost) { GetParam().run(); }

// Each row becomes a test of its own under its label, so one can be run alone and a skipped one
// does not hide the others.
INSTANTIATE_TEST_SUITE_P(Review, FileFindings, ::testing::ValuesIn(kFindings),
                         [](const auto &p) { return std::string(p.param.label); });

}  // namespace
