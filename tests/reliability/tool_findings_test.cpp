// What an outside review proved against the tools' output, one row each,
// inside the simulated appliance: an unprivileged local user (mallory, uid
// 3000) racing the disk, the scratch names and the controller map while the
// library runs as root; tools that answer late, flood or print markers; a
// read that fails mid-listing; a listed name longer than a slot. Each row
// checks that nothing is lost and no answer is made up.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tavix_PDC.h"
#include "reliability/child_run.h"
#include "support/account_files.h"
#include "support/seccomp_filter.h"
#include "host/host.h"
#include "launch/leak_check.h"
#include "pdcsim.h"
#include "support/sim_tools.h"

// The library's notion of the current time, shifted while a row needs the
// clock to run ahead (the password check's scratch sweep measured ages by
// it; the check no longer reads the clock at all).
namespace {

using pdc::test::comment_of;
using pdc::test::has_group;
using pdc::test::add_user;
using pdc::test::add_group;
std::atomic<long> g_clock_ahead{0};
}  // namespace

extern "C" time_t time(time_t *out) noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t now = ts.tv_sec + g_clock_ahead.load();
    if (out != nullptr) *out = now;
    return now;
}

namespace {

using pdc::testing::read_file;
using pdc::testing::write_file;

constexpr uid_t kMallory = 3000;
constexpr uid_t kEve = 3001;  // another unprivileged caller
constexpr char kMap[] = "/tmp/dcip_mapping";
constexpr char kDefaultMap[] = "dc1.example.test=127.0.0.1\ndc2.example.test=127.0.0.2\n";

// ---- people and processes --------------------------------------------------

void become(uid_t uid) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(99);
}

// Runs body in a child process, as the user as when not 0 (see in_child).
int in_child(const std::function<int()> &body, uid_t as = 0) {
    return pdc::test::in_child([&] {
        if (as != 0) become(as);
        return body();
    });
}

// Mallory's loop (body never returns) in a process of her own.
pid_t start_mallory(const std::function<void()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        become(kMallory);
        body();
        _exit(0);
    }
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A pipe on which mallory reports what she saw and did, one byte a word.
struct Reports {
    int fds[2] = {-1, -1};
    Reports() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Reports() {
        close(fds[0]);
        close(fds[1]);
    }
    void send(char c) const { (void)!write(fds[1], &c, 1); }
    // Waits up to `wait` for byte c; true when it came.
    bool wait_for(char c, std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            char got;
            while (read(fds[0], &got, 1) == 1) {
                ++seen[got];
                if (got == c) return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            pollfd p{fds[0], POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    int count(char c) {
        wait_for('\0', std::chrono::milliseconds(0));
        return seen[c];
    }
    std::map<char, int> seen;
};

// ---- the appliance's files ---------------------------------------------------

std::vector<std::string> tmp_names(const char *prefix = "") {
    std::vector<std::string> out;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0 && e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Type, owner, mode and content of what stands at path.
std::string describe(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::string out = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISREG(st.st_mode)) out += read_file(path);
    if (S_ISDIR(st.st_mode)) out += "dir " + read_file(path + "/keep");
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        out += "-> " + std::string(target, readlink(path.c_str(), target, sizeof target - 1));
    }
    return out;
}

// Entries moved aside beside the map: "dcip_mapping.XXXXXX".
std::vector<std::string> aside_of_map() {
    std::vector<std::string> out;
    for (const std::string &n : tmp_names("dcip_mapping.")) out.push_back("/tmp/" + n);
    return out;
}

bool root_map_holds(const std::string &text) {
    struct stat st;
    return lstat(kMap, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & 07777) == 0644 && read_file(kMap) == text;
}

// A controller record as getDomainServers prints it.
std::string record(const std::string &host, const std::string &address) {
    return "_ldap._tcp.dc._msdcs.example.test\ntarget=" + host +
           "\nport=389\npriority=0\nweight=100\naddress=" + address + "\n";
}

// ---- tools -----------------------------------------------------------------

// Puts a bash script in front of a stand-in tool: `body` runs first, with
// $keep naming the stand-in; unless it exits, the stand-in runs as usual.
void front_tool(const std::string &path, const std::string &body) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string keep = "/usr/local/lib/pdc-findings/" + name;
    mkdir("/usr/local/lib/pdc-findings", 0755);
    if (access(keep.c_str(), X_OK) != 0) {
        ASSERT_EQ(rename(path.c_str(), keep.c_str()), 0) << path;
    }
    write_file(path, "#!/bin/bash\nkeep=" + keep + "\n" + body + "\nexec \"$keep\" \"$@\"\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// In this (child) process's own mount namespace: a tmpfs over /tmp with the
// given options. False when it cannot be set up.
bool own_tmp(const std::string &options) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("pdc-findings", "/tmp", "tmpfs", 0, ("mode=1777," + options).c_str()) == 0;
}

long peak_resident_kib() {
    std::istringstream in(read_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// ---- a read that fails mid-operation ------------------------------------------

// Fails one read(2) of the calling thread with EIO: the n-th read of any one
// pipe, or of a listing scratch file /tmp/tmpXXXXXX. A seccomp filter hands
// every read of this thread (and of the processes it starts) to a
// supervisor thread, which lets all others through. Only for a child
// process: the filter stays with the thread.
class ReadFault {
public:
    explicit ReadFault(int nth) : nth_(nth), target_(static_cast<pid_t>(syscall(SYS_gettid))) {}

    bool arm() {
        std::thread([this] { supervise(); }).detach();
        while (!started_.load()) std::this_thread::yield();
        sock_filter filter[] = {
            PDC_SECCOMP_LOAD_NR_X86_64,
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const int fd = static_cast<int>(
            pdc::test::install_seccomp_filter(filter, SECCOMP_FILTER_FLAG_NEW_LISTENER));
        if (fd < 0) return false;
        listener_.store(fd);
        return true;
    }
    bool struck() const { return struck_.load(); }

private:
    void supervise() {
        started_ = true;
        while (listener_.load() < 0) std::this_thread::yield();
        const int fd = listener_.load();
        std::map<std::string, int> reads;
        for (;;) {
            seccomp_notif req{};
            if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
                if (errno == EINTR || errno == ENOENT) continue;
                return;
            }
            seccomp_notif_resp resp{};
            resp.id = req.id;
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            if (static_cast<pid_t>(req.pid) == target_ && !struck_.load()) {
                char link[64], what[256] = {};
                std::snprintf(link, sizeof link, "/proc/self/fd/%llu",
                              static_cast<unsigned long long>(req.data.args[0]));
                const ssize_t n = readlink(link, what, sizeof what - 1);
                const std::string name(what, n > 0 ? static_cast<size_t>(n) : 0);
                if ((name.rfind("pipe:", 0) == 0 || name.rfind("/tmp/tmp", 0) == 0) &&
                    ++reads[name] == nth_) {
                    resp.flags = 0;
                    resp.error = -EIO;
                    struck_ = true;
                }
            }
            (void)ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        }
    }

    const int nth_;
    const pid_t target_;
    std::atomic<bool> started_{false};
    std::atomic<int> listener_{-1};
    std::atomic<bool> struck_{false};
};

// ---- the rows ----------------------------------------------------------------

// 1. Mallory fills /tmp, waits until a listing's scratch file has taken the
// last free block and stopped growing, then frees space before the library
// looks at the disk. The tools exit half a second after their output, as a
// real tool that still has work after its last write.
void raced_disk() {
    std::string users;
    for (int i = 0; i < 3000; ++i) users += "EXAMPLE\\user" + std::to_string(i) + "\n";
    pdc::test::script_tool("wbinfo", "u", users, 0);
    pdc::test::script_tool("wbinfo", "g", "EXAMPLE\\gkeep\n", 0);
    std::string controllers, full_map;
    for (int i = 0; i < 500; ++i) {
        const std::string host = "dc" + std::to_string(i) + ".example.test";
        const std::string address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        controllers += record(host, address);
        full_map += host + "=" + address + "\n";
    }
    pdc::test::script_tool("getDomainServers", "k", controllers, 0);
    front_tool("/usr/bin/wbinfo", "if [[ $1 == -u ]]; then \"$keep\" \"$@\"; rc=$?; sleep 0.5; exit $rc; fi");
    front_tool("/usr/bin/getDomainServers",
               "if [[ $1 == k ]]; then \"$keep\" \"$@\"; rc=$?; sleep 0.5; exit $rc; fi");
    add_user("EXAMPLE\\user2000", 22001, "pdc");
    add_user("EXAMPLE\\user2999", 22002, "pdc");
    add_user("EXAMPLE\\user2998", 22003, "both");
    add_user("EXAMPLE\\gone", 22004, "pdc");

    const int status = in_child([&] {
        if (!own_tmp("size=256k")) return 99;
        write_file(kMap, kDefaultMap);
        chmod(kMap, 0644);
        Reports reports;
        const pid_t mallory = start_mallory([&] {
            const int fill = open("/tmp/.fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            char block[4096] = {};
            auto leave_16k = [&] {
                lseek(fill, 0, SEEK_END);
                while (write(fill, block, sizeof block) > 0) {
                }
                const off_t size = lseek(fill, 0, SEEK_END);
                (void)!ftruncate(fill, size > 16384 ? size - 16384 : 0);
            };
            leave_16k();
            reports.send('r');
            for (;;) {
                // The listing's and the controller list's scratch names.
                std::string scratch;
                if (DIR *d = opendir("/tmp")) {
                    while (dirent *e = readdir(d)) {
                        const size_t len = std::strlen(e->d_name);
                        if ((len == 9 && std::strncmp(e->d_name, "tmp", 3) == 0) ||
                            (len == 10 && std::strncmp(e->d_name, ".DCs", 4) == 0))
                            scratch = std::string("/tmp/") + e->d_name;
                    }
                    closedir(d);
                }
                if (scratch.empty()) {
                    usleep(200);
                    continue;
                }
                reports.send('s');
                struct statvfs fs;
                if (statvfs("/tmp", &fs) != 0 || fs.f_bfree != 0) {
                    usleep(200);
                    continue;
                }
                // Full: once the tool has given up writing, free the space.
                struct stat a {}, b {};
                do {
                    stat(scratch.c_str(), &a);
                    usleep(30000);
                } while (stat(scratch.c_str(), &b) == 0 && b.st_size != a.st_size);
                (void)!ftruncate(fill, 0);
                reports.send('f');
                while (access(scratch.c_str(), F_OK) == 0) usleep(1000);
                leave_16k();
            }
        });
        int broken = 0;
        if (!reports.wait_for('r', std::chrono::seconds(30))) return 98;

        const int rc = Remove_Redundant_ADS_Remote_Accounts();
        PROMISE(rc == 0);
        PROMISE(comment_of("EXAMPLE\\user2000") == "pdc");
        PROMISE(comment_of("EXAMPLE\\user2999") == "pdc");
        PROMISE(comment_of("EXAMPLE\\user2998") == "both");
        PROMISE(comment_of("EXAMPLE\\gone") == "(none)");

        char *hosts = nullptr, *shorts = nullptr;
        const int count = Get_Domain_Controller("EXAMPLE", &hosts, &shorts);
        PROMISE(count == 500);
        std::free(hosts);
        std::free(shorts);
        const std::string map = read_file(kMap);
        PROMISE(map == kDefaultMap || map == full_map);
        stop(mallory);
        PROMISE(reports.count('s') == 0);  // no listing passed through /tmp
        std::printf("attacks: disk raced: reconciliation %d, %d controllers, map of %zu lines, "
                    "mallory freed space %d times\n",
                    rc, count, static_cast<size_t>(std::count(map.begin(), map.end(), '\n')),
                    reports.count('f'));
        return broken;
    });
    ASSERT_NE(status, 99) << "no tmpfs of its own over /tmp";
    ASSERT_NE(status, 98) << "mallory could not fill /tmp";
    EXPECT_EQ(status, 0);
}

// 2. A check whose ntlm_auth answers only after a later check ran with the
// clock 700 s on (a sweep would take the first check's scratch file for a
// stale one); mallory puts the password-must-change text wherever a scratch
// file went away. The wrong password stays wrong.
void slow_check_raced() {
    front_tool("/usr/local/samba/bin/ntlm_auth",
               "if [[ $1 == '--username=EXAMPLE\\alice' ]]; then touch /run/pdcsim/slow-started;"
               " for i in $(seq 600); do [[ -e /run/pdcsim/slow-go ]] && break; sleep 0.05; done; fi");
    unlink("/run/pdcsim/slow-started");
    unlink("/run/pdcsim/slow-go");
    int slow = 1;
    std::thread first([&] { slow = PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0); });
    for (int i = 0; i < 600 && access("/run/pdcsim/slow-started", F_OK) != 0; ++i) usleep(50000);
    ASSERT_EQ(access("/run/pdcsim/slow-started", F_OK), 0);

    Reports reports;
    const pid_t mallory = start_mallory([&] {
        std::set<std::string> known;
        for (;;) {
            if (DIR *d = opendir("/tmp/ad_auth")) {
                while (dirent *e = readdir(d))
                    if (std::strncmp(e->d_name, "ad_auth-", 8) == 0 &&
                        known.insert(std::string("/tmp/ad_auth/") + e->d_name).second)
                        reports.send('k');
                closedir(d);
            }
            for (auto it = known.begin(); it != known.end();) {
                if (access(it->c_str(), F_OK) == 0) {
                    ++it;
                    continue;
                }
                const int fd = open(it->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    (void)!write(fd, "NT_STATUS_PASSWORD_MUST_CHANGE\n", 31);
                    close(fd);
                    reports.send('p');
                }
                it = known.erase(it);
            }
            usleep(500);
        }
    });
    // She knows the running check's scratch name, if it has one, before the
    // clock moves on.
    if (access("/tmp/ad_auth", F_OK) == 0) {
        EXPECT_TRUE(reports.wait_for('k', std::chrono::seconds(10)));
    }
    g_clock_ahead = 700;
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\bob", "wrong", 0), PDC_E_AUTH_FAILED);
    const bool planted = reports.wait_for('p', std::chrono::seconds(3));
    g_clock_ahead = 0;
    write_file("/run/pdcsim/slow-go", "");
    first.join();
    stop(mallory);
    EXPECT_EQ(slow, PDC_E_AUTH_FAILED) << "mallory planted a text: " << planted;
    EXPECT_NE(access("/tmp/ad_auth", F_OK), 0) << "the check made a scratch directory";
    std::printf("attacks: slow check raced: wrong password gives %d, mallory planted %d\n", slow,
                planted);
}

// 3a. A first check made by an unprivileged caller must not lock root and
// everyone else out.
void first_caller_not_root() {
    EXPECT_EQ(in_child([] { return PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0) == -503 ? 0 : 1; },
                       kMallory),
              0);
    EXPECT_NE(access("/tmp/ad_auth", F_OK), 0) << "her check made a scratch directory";
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0);
    EXPECT_EQ(in_child([] { return PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0); }, kEve),
              0);
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\carol", "Carol#2026pw", 0), PDC_E_MUST_CHANGE);
    std::printf("attacks: first check by uid 3000 makes nothing in /tmp; root's and eve's right "
                "passwords accepted\n");
}

// 3b. Mallory squats /tmp/ad_auth with her directory, her file or her link:
// logins go on, and her entry stays as she left it.
void scratch_name_squatted() {
    for (const char *kind : {"dir", "file", "link"}) {
        ASSERT_EQ(in_child(
                      [kind] {
                          if (std::strcmp(kind, "dir") == 0) {
                              if (mkdir("/tmp/ad_auth", 0777) != 0 || chmod("/tmp/ad_auth", 0777) != 0)
                                  return 1;
                              std::ofstream(std::string("/tmp/ad_auth/keep")) << "Success\nsucceeded\n";
                              return 0;
                          }
                          if (std::strcmp(kind, "file") == 0) {
                              std::ofstream(std::string("/tmp/ad_auth")) << "Success\n";
                              return 0;
                          }
                          mkdir("/tmp/hers", 0777);
                          return symlink("/tmp/hers", "/tmp/ad_auth");
                      },
                      kMallory),
                  0)
            << kind;
        const std::string before = describe("/tmp/ad_auth");
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0) << kind;
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0), PDC_E_AUTH_FAILED) << kind;
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\carol", "Carol#2026pw", 0), PDC_E_MUST_CHANGE) << kind;
        EXPECT_EQ(describe("/tmp/ad_auth"), before) << kind;
        pdc::test::detail::remove_tree("/tmp/ad_auth");
    }
    std::printf("attacks: /tmp/ad_auth as her directory, file or link: 0, -503 and -222 as the "
                "domain answers; her entry unchanged\n");
}

// 3c. /tmp has no inode left.
void inodes_used_up() {
    const int status = in_child([] {
        if (!own_tmp("nr_inodes=64")) return 99;
        int made = 0;
        for (;; ++made) {
            const int fd = open(("/tmp/i" + std::to_string(made)).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) break;
            close(fd);
        }
        if (errno != ENOSPC) return 98;
        int broken = 0;
        PROMISE(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0) == 0);
        PROMISE(PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0) == PDC_E_AUTH_FAILED);
        std::printf("attacks: no inode free in /tmp (%d made): right password gives 0\n", made);
        return broken;
    });
    ASSERT_NE(status, 99) << "no tmpfs of its own over /tmp";
    ASSERT_NE(status, 98) << "the inodes could not be used up";
    EXPECT_EQ(status, 0);
}

// A look-up in a child, so that one that blocks fails instead of hanging:
// the address it found, "(-1)" when refused, "(blocked)" past 10 s.
std::string lookup_in_child(const char *host, uid_t as = 0) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int status = in_child(
        [&] {
            alarm(10);
            char address[16] = "unchanged";
            const int rc = get_dc_ip_mapping(host, address, sizeof address);
            const std::string out = rc == 0 ? std::string(address) : "(" + std::to_string(rc) + ")";
            (void)!write(ends[1], out.data(), out.size());
            return 0;
        },
        as);
    close(ends[1]);
    char buf[64] = {};
    const ssize_t n = read(ends[0], buf, sizeof buf - 1);
    close(ends[0]);
    if (status == 200 + SIGALRM) return "(blocked)";
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// 4a. A FIFO at the map's name, planted again whenever the name is free.
void fifo_at_the_map() {
    ASSERT_EQ(in_child([] { return mkfifo(kMap, 0666); }, kMallory), 0);
    EXPECT_EQ(lookup_in_child("dc2.example.test"), "(-1)");

    Reports reports;
    const pid_t mallory = start_mallory([&] {
        for (;;) {
            if (mkfifo(kMap, 0666) == 0) reports.send('p');
            usleep(100);
        }
    });
    int wrong = 0;
    for (int i = 0; i < 20; ++i) {
        char *hosts = nullptr, *shorts = nullptr;
        wrong += Get_Domain_Controller("EXAMPLE", &hosts, &shorts) != 2;
        std::free(hosts);
        std::free(shorts);
        wrong += lookup_in_child("DC2.example.test") != "127.0.0.2";
        wrong += lookup_in_child("dc1.example.test", kEve) != "127.0.0.1";  // root's map serves all
    }
    stop(mallory);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(root_map_holds(kDefaultMap));
    EXPECT_EQ(in_child([] { return rename(kMap, "/tmp/hers") == 0 ? 1 : 0; }, kMallory), 0)
        << "she could move root's map away";
    const auto aside = aside_of_map();
    ASSERT_EQ(aside.size(), static_cast<size_t>(1 + reports.count('p')));
    for (const std::string &path : aside) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode) && st.st_uid == kMallory) << path;
    }
    std::printf("attacks: FIFO at the map: look-ups never block; %zu FIFOs of hers moved aside\n",
                aside.size());
}

// 4b. Her directory (and her socket, link and file) at the map's name: a
// root caller moves it aside whole and puts the map in place; another
// caller keeps what stands there.
void entries_at_the_map() {
    for (const char *kind : {"dir", "socket", "link", "file"}) {
        ASSERT_EQ(in_child(
                      [kind] {
                          if (std::strcmp(kind, "dir") == 0) {
                              if (mkdir(kMap, 0777) != 0) return 1;
                              std::ofstream(std::string(kMap) + "/keep") << "hers\n";
                              return 0;
                          }
                          if (std::strcmp(kind, "file") == 0) {
                              std::ofstream(std::string(kMap)) << "dc2.example.test=6.6.6.6\n";
                              return 0;
                          }
                          if (std::strcmp(kind, "link") == 0) return symlink("/etc/passwd", kMap);
                          const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                          sockaddr_un addr{};
                          addr.sun_family = AF_UNIX;
                          std::strcpy(addr.sun_path, kMap);
                          return bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
                      },
                      kMallory),
                  0)
            << kind;
        const std::string hers = describe(kMap);

        // Eve (not root) lists the controllers: the entry stays.
        EXPECT_EQ(in_child(
                      [] {
                          char *hosts = nullptr, *shorts = nullptr;
                          const int n = Get_Domain_Controller("EXAMPLE", &hosts, &shorts);
                          std::free(hosts);
                          std::free(shorts);
                          return n;
                      },
                      kEve),
                  2)
            << kind;
        EXPECT_EQ(describe(kMap), hers) << kind;
        EXPECT_TRUE(aside_of_map().empty()) << kind;

        char *hosts = nullptr, *shorts = nullptr;
        EXPECT_EQ(Get_Domain_Controller("EXAMPLE", &hosts, &shorts), 2) << kind;
        std::free(hosts);
        std::free(shorts);
        EXPECT_TRUE(root_map_holds(kDefaultMap)) << kind;
        EXPECT_EQ(lookup_in_child("dc2.example.test"), "127.0.0.2") << kind;
        const auto aside = aside_of_map();
        ASSERT_EQ(aside.size(), 1u) << kind;
        EXPECT_EQ(describe(aside[0]), hers) << kind;
        pdc::test::detail::remove_tree(aside[0]);
        unlink(kMap);
    }
    std::printf("attacks: her directory, socket, link or file at the map: kept by eve, moved "
                "aside whole by root, the map in place\n");
}

// 5. A domain name that is exactly a launcher marker.
void markers_in_the_domain() {
    pdc::test::script_tool("getDomainServers", "k", record("dc9.example.test", "10.9.9.9"), 0);
    for (const char *domain : {"&", "|"}) {
        pdc::test::clear_tool_calls();
        char *hosts = nullptr, *shorts = nullptr;
        EXPECT_EQ(Get_Domain_Controller(domain, &hosts, &shorts), 1) << domain;
        EXPECT_STREQ(hosts, "dc9.example.test") << domain;
        std::free(hosts);
        std::free(shorts);
        const auto calls = pdc::test::tool_calls("getDomainServers");
        ASSERT_EQ(calls.size(), 1u) << domain;
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/getDomainServers", "k", domain}));
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << domain << ": a child was left behind";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(read_file(kMap), "dc9.example.test=10.9.9.9\n") << domain;
    }
    std::printf("attacks: domains \"&\" and \"|\": one literal argument, listed in the "
                "foreground, no child left\n");
}

// 6. Tools that print far past what they ever need to.
void huge_output() {
    char *hosts = nullptr, *shorts = nullptr;
    ASSERT_EQ(Get_Domain_Controller("EXAMPLE", &hosts, &shorts), 2);
    std::free(hosts);
    std::free(shorts);
    front_tool("/usr/bin/getDomainServers",
               "if [[ $1 == k ]]; then yes target=dc.example.test | head -c 8M; exit 0; fi");
    front_tool("/usr/local/samba/bin/ntlm_auth",
               "if [[ $1 == --username=* ]]; then head -c 1M /dev/zero | tr '\\0' x; fi");
    front_tool("/usr/bin/wbinfo",
               "if [[ $1 == -u ]]; then head -c 70M /dev/zero | tr '\\0' '\\n';"
               " printf 'EXAMPLE\\\\keep\\n'; exit 0; fi\n"
               "if [[ $1 == -a && $2 == *carol ]]; then echo NT_STATUS_PASSWORD_MUST_CHANGE;"
               " head -c 1M /dev/zero | tr '\\0' x; exit 1; fi");
    add_user("EXAMPLE\\keep", 22101, "pdc");
    add_user("EXAMPLE\\gone", 22102, "pdc");
    const int status = in_child([] {
        int broken = 0;
        const long before = peak_resident_kib();
        char sentinel = 0;
        char *h = &sentinel, *s = &sentinel;
        const int controllers = Get_Domain_Controller("EXAMPLE", &h, &s);
        PROMISE(controllers == 0);
        PROMISE(h == &sentinel && s == &sentinel);
        PROMISE(read_file(kMap) == kDefaultMap);
        const long grown = peak_resident_kib() - before;
        PROMISE(grown < 16 * 1024);
        // ntlm_auth past its cap gave no answer; wbinfo, which prints what
        // it should, decides.
        const int check = PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0);
        PROMISE(check == 0);
        // A wbinfo past its cap gave no answer either, whatever it printed
        // first: refused.
        const int flooded = PDC_Check_User_Password("EXAMPLE\\carol", "Carol#2026pw", 0);
        PROMISE(flooded == PDC_E_AUTH_FAILED);
        char *list = reinterpret_cast<char *>(1);
        const int listed = get_all_remote_accounts(&list, 0);
        PROMISE(listed == PDC_E_LAUNCH && list == nullptr);
        if (listed > 0) {
            std::free(list);
        }
        PROMISE(Remove_Redundant_ADS_Remote_Accounts() == PDC_E_LAUNCH);
        PROMISE(comment_of("EXAMPLE\\gone") == "pdc");
        std::printf("attacks: 8 MB of controller lines: %d controllers, %ld KiB more resident; "
                    "1 MB from ntlm_auth: %d, and from wbinfo too: %d; 70 MB listing: %d\n",
                    controllers, grown, check, flooded, listed);
        return broken;
    });
    EXPECT_EQ(status, 0);
}

// 7. A read that fails partway through a listing of 20,000 users.
void listing_read_fails() {
    std::string users;
    for (int i = 0; i < 20000; ++i) users += "EXAMPLE\\user" + std::to_string(i) + "\n";
    pdc::test::script_tool("wbinfo", "u", users, 0);
    pdc::test::script_tool("wbinfo", "g", "EXAMPLE\\gkeep\n", 0);
    add_user("EXAMPLE\\user19999", 22201, "pdc");
    add_user("EXAMPLE\\user19998", 22202, "both");
    add_user("EXAMPLE\\gone", 22203, "pdc");
    for (const bool whole_reconciliation : {false, true}) {
        const int status = in_child([whole_reconciliation] {
            ReadFault fault(3);
            if (!fault.arm()) return 99;
            int broken = 0;
            if (whole_reconciliation) {
                PROMISE(Remove_Redundant_ADS_Remote_Accounts() < 0);
            } else {
                char *list = reinterpret_cast<char *>(1);
                PROMISE(get_all_remote_accounts(&list, 0) == PDC_E_LAUNCH && list == nullptr);
            }
            PROMISE(fault.struck());
            PROMISE(comment_of("EXAMPLE\\user19999") == "pdc");
            PROMISE(comment_of("EXAMPLE\\user19998") == "both");
            PROMISE(comment_of("EXAMPLE\\gone") == "pdc");
            return broken;
        });
        ASSERT_NE(status, 99) << "no seccomp listener";
        EXPECT_EQ(status, 0) << (whole_reconciliation ? "reconciliation" : "listing");
    }
    std::printf("attacks: read failing mid-listing: not trusted, nothing changed\n");
}

// 8. A listed group name of 269 characters (legal in AD) whose second piece
// of 256 would read "EXAMPLE\ghost": the deleted group ghost goes, and so
// does a local group named like its first piece.
void long_listed_name() {
    const std::string piece = "EXAMPLE\\" + std::string(248, 'x');
    pdc::test::script_tool("wbinfo", "u", "EXAMPLE\\keep\n", 0);
    pdc::test::script_tool("wbinfo", "g", piece + "EXAMPLE\\ghost\nEXAMPLE\\gkeep\n", 0);
    add_user("EXAMPLE\\keep", 22301, "pdc");
    ASSERT_EQ(add_group("EXAMPLE\\ghost", 22301, 2), 0);
    ASSERT_EQ(add_group(piece, 22302, 2), 0);
    ASSERT_EQ(add_group("EXAMPLE\\gkeep", 22303, 2), 0);
    pdcsim_journal_clear();
    EXPECT_EQ(Remove_Redundant_ADS_Remote_Accounts(), 0);
    std::vector<std::string> removed;
    for (const auto &c : pdcsim::journal("Remove_NAS_Group")) removed.push_back(c.args.at(0));
    EXPECT_EQ(removed, (std::vector<std::string>{"EXAMPLE\\ghost", piece}));
    EXPECT_FALSE(has_group("EXAMPLE\\ghost"));
    EXPECT_TRUE(has_group("EXAMPLE\\gkeep"));

    char *list = nullptr;
    const int n = get_all_remote_accounts(&list, 1);
    EXPECT_EQ(n, 1);
    if (n >= 1) {
        EXPECT_STREQ(list, "EXAMPLE\\gkeep");
    }
    std::free(list);
    std::printf("attacks: a %zu-character listed group: EXAMPLE\\ghost and a group named like "
                "its first 256 characters removed; %d slot listed\n",
                piece.size() + 13, n);
}

// 9. An ntlm_auth that crashed, was killed, flooded past its cap or could
// not be executed gave no answer, whatever it printed first: wbinfo decides,
// as the fall-back does for a tool that says nothing useful. One still
// running at its deadline (30 s) refuses the check at once: wbinfo would wait
// on the same winbindd.
void ntlm_auth_without_an_answer() {
    constexpr char kNtlmAuth[] = "/usr/local/samba/bin/ntlm_auth";
    const struct {
        const char *label;
        const char *body;  // runs in front of the stand-in for --username=...
    } cases[] = {
        {"crashed", "kill -SEGV $$"},
        {"killed", "kill -KILL $$"},
        {"crashed after must-change", "echo NT_STATUS_PASSWORD_MUST_CHANGE; kill -SEGV $$"},
        {"past its cap", "head -c 1M /dev/zero | tr '\\0' x; exit 0"},
        {"not executable", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        front_tool(kNtlmAuth, std::string("if [[ $1 == --username=* ]]; then ") +
                                  (c.body[0] != '\0' ? c.body : ":") + "; fi");
        if (c.body[0] == '\0') {
            ASSERT_EQ(chmod(kNtlmAuth, 0644), 0);
        }
        pdc::test::clear_tool_calls();
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), 0);
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0), PDC_E_AUTH_FAILED);
        EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\carol", "Carol#2026pw", 0), PDC_E_MUST_CHANGE);
        const auto asked = pdc::test::tool_calls("wbinfo");
        ASSERT_EQ(asked.size(), 3u);
        EXPECT_EQ(asked[0].argv, (std::vector<std::string>{"/usr/bin/wbinfo", "-a", "EXAMPLE\\alice"}));
        EXPECT_TRUE(pdc::test::tool_calls("ntlm_auth").empty());
    }

    front_tool(kNtlmAuth, "if [[ $1 == --username=* ]]; then exec sleep 45; fi");
    pdc::test::clear_tool_calls();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0), PDC_E_AUTH_FAILED);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(44));
    EXPECT_TRUE(pdc::test::tool_calls("wbinfo").empty());
    std::printf("attacks: ntlm_auth crashed, killed, past its cap or not executable: wbinfo "
                "decides (0, -503, -222); hanging: -503 after %.1f s, wbinfo not asked\n",
                std::chrono::duration<double>(took).count());
}

struct Finding {
    const char *name;
    void (*run)();
};

void PrintTo(const Finding &f, std::ostream *os) { *os << f.name; }

class ToolFindings : public ::testing::TestWithParam<Finding> {
protected:
    void SetUp() override {
        PDC_REQUIRE_PRIVILEGED_SANDBOX();
        pdcsim_fault_clear_all();
        pdc::test::reset_tools();
        for (uid_t uid : {kMallory, kEve}) {
            const std::string name = uid == kMallory ? "mallory" : "eve";
            std::ofstream(std::string("/etc/passwd"), std::ios::app)
                << name << ":x:" << uid << ":" << uid << "::/nonexistent:/bin/sh\n";
            std::ofstream(std::string("/etc/group"), std::ios::app) << name << ":x:" << uid << ":\n";
        }
    }
};

TEST_P(ToolFindings, IsRefusedWithNothingLost) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Review, ToolFindings,
    ::testing::Values(Finding{"ListingAndMapWhileMalloryRacesTheDisk", raced_disk},
                      Finding{"SlowCheckWithMalloryRefillingSweptNames", slow_check_raced},
                      Finding{"FirstCheckByAnUnprivilegedCaller", first_caller_not_root},
                      Finding{"ScratchNameSquattedByMallory", scratch_name_squatted},
                      Finding{"NoInodeLeftInTmp", inodes_used_up},
                      Finding{"FifoAtTheMapNameReplanted", fifo_at_the_map},
                      Finding{"DirectorySocketLinkOrFileAtTheMapName", entries_at_the_map},
                      Finding{"DomainNameThatIsAMarker", markers_in_the_domain},
                      Finding{"ToolsThatFlood", huge_output},
                      Finding{"ReadFailingMidListing", listing_read_fails},
                      Finding{"ListedNameLongerThanASlot", long_listed_name},
                      Finding{"NtlmAuthWithoutAnAnswer", ntlm_auth_without_an_answer}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
