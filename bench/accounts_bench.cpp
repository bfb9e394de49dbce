// The reconciliation's cost.
//
// Stand-in part (anywhere): the walk of 10,000 local domain accounts against
// a listing of 100,000 distinct names, through the remote index versus the
// plain in-order search (the argument: local accounts in 1,000 that the
// domain no longer lists), and a table of how the walk's time grows from 1k
// to 100k listed and local names, 1% and 10% unlisted, ASCII names and 1%
// non-ASCII listed names, with the growth exponent.
//
// Real-domain part: against the private domain of thousands (5,000 users,
// 1,000 groups), local domain accounts for all of them and 1%, then 10%,
// deleted on the controller, the whole reconciliation beside every tool run
// it makes, run bare back to back in the same order, cold (winbindd's caches
// flushed) and warm, with the count of runs and of directory searches:
//
//   sim/domain/pdc-domain start build/rd-big build/realdomain-cache big
//   PDC_REAL_DOMAIN=$PWD/build/rd-big sim/sandbox/pdc-sandbox --real-domain -- \
//     build/release/bench/pdc_bench_accounts
//   sim/domain/pdc-domain stop build/rd-big
//
// Elsewhere the real-domain part says why it cannot run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "accounts/accounts.h"
#include "accounts/remote_index.h"
#include "paths.h"
#include "pdcsim.h"

extern char **environ;

namespace {

constexpr std::size_t kSlot = pdc::kRemoteSlotSize, kCell = PDC_USER_NAME_SIZE;

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// ---- stand-in part ----------------------------------------------------------

int ascii_case_compare(const char *a, const char *b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y || x == 0) return x - y;
    }
}

struct Lists {
    std::vector<char> remote, local;
    int remote_count = 0, local_count = 0;
};

// Distinct names shaped like a directory's (first.last-like with a serial),
// the local ones a sample without repeats, some in other letter case; of
// every 1,000 local names, gone_per_mille are not listed.
Lists make_lists(int remote_count, int local_count, int gone_per_mille, int non_ascii_per_mille = 0) {
    Lists out;
    out.remote_count = remote_count;
    out.local_count = local_count;
    out.remote.assign(static_cast<std::size_t>(remote_count) * kSlot, '\0');
    out.local.assign(static_cast<std::size_t>(local_count) * kCell, '\0');
    static const char *const first[] = {"anna", "ben", "chris", "dana", "eli", "fay", "gus", "hana"};
    static const char *const last[] = {"meyer", "novak", "ortiz", "park", "quinn", "rossi", "sato"};
    std::mt19937 rng(7);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(remote_count));
    for (int i = 0; i < remote_count; ++i) {
        std::string n = std::string("EXAMPLE\\") + first[rng() % 8] +
                        (i % 1000 < non_ascii_per_mille ? "\xc3\xab" : ".") + last[rng() % 7] +
                        std::to_string(i);
        std::memcpy(&out.remote[static_cast<std::size_t>(i) * kSlot], n.data(), n.size());
        names.push_back(std::move(n));
    }
    std::vector<int> order(static_cast<std::size_t>(remote_count));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < local_count; ++i) {
        std::string n = i % 1000 < gone_per_mille ? "EXAMPLE\\gone" + std::to_string(i)
                                                  : names[static_cast<std::size_t>(order[static_cast<std::size_t>(i) % order.size()])];
        for (char &c : n)
            if (c >= 'a' && c <= 'z' && rng() % 4 == 0) c -= 32;  // case differs locally
        n.resize(std::min(n.size(), kCell - 1));
        std::memcpy(&out.local[static_cast<std::size_t>(i) * kCell], n.data(), n.size());
    }
    return out;
}

int removed, asked;
// The directory holds none of the names asked about; its reply is read as
// the library reads net's.
const pdc::WalkOps kOps = {
    [](const char *) { return PDC_TYPE_DOMAIN; },
    [](const char *) { return ++removed, 0; },
    [](const char *) { return 0; },
    ascii_case_compare,
    [](const char *, int) {},
    [](char *buf) { return std::strcpy(buf, "EXAMPLE"), 0; },
    [](const char *) {
        ++asked;
        pdc::CapturedRun run;
        static const char kNone[] = "Got 0 replies\n\n";
        run.outcome = pdc::RunOutcome::kExited;
        run.exit_code = 0;
        run.out.data.reset(static_cast<char *>(std::malloc(sizeof kNone)));
        std::memcpy(run.out.data.get(), kNone, sizeof kNone);
        run.out.size = sizeof kNone - 1;
        return run;
    },
    [](const char *, pdc::DirectoryAnswer) {},
};

void BM_WalkIndexed(benchmark::State &state) {
    const Lists l = make_lists(100000, 10000, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        removed = 0;
        pdc::walk_local_accounts(l.remote.data(), l.remote_count, l.local.data(), l.local_count, kCell, kOps);
        benchmark::DoNotOptimize(removed);
    }
    state.counters["removed"] = removed;
}

void BM_WalkInOrder(benchmark::State &state) {
    const Lists l = make_lists(100000, 10000, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        removed = 0;
        for (int i = 0; i < l.local_count; ++i) {
            const char *name = &l.local[static_cast<std::size_t>(i) * kCell];
            if (kOps.get_type(name) != PDC_TYPE_DOMAIN) continue;
            bool listed = false;
            for (int r = 0; r < l.remote_count && !listed; ++r)
                listed = ascii_case_compare(&l.remote[static_cast<std::size_t>(r) * kSlot], name) == 0;
            if (!listed) kOps.remove(name);
        }
        benchmark::DoNotOptimize(removed);
    }
    state.counters["removed"] = removed;
}

BENCHMARK(BM_WalkIndexed)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkInOrder)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

// How the walk grows: listed and local names alike in number, 1% or 10% of
// the local ones unlisted, ASCII names or 1% of the listed names holding a
// byte outside ASCII (which every unlisted name is compared with in order).
// The exponent is the slope of log(time) over log(size) from 10k to 100k.
// Before the index searched only the non-ASCII slots in order, the walk
// took 5.4 s at 100k x 100k with 10% unlisted (exponent 2.2-2.4).
void print_growth_table() {
    std::printf("\nwalk growth (listed = local, distinct names)\n");
    std::printf("%-10s %8s %10s %10s %10s %12s\n", "names", "unlisted", "listed", "searches", "walk_ms",
                "ns/local");
    for (const int non_ascii : {0, 10}) {
        for (const int gone : {10, 100}) {
            double t10k = 0, t100k = 0;
            for (int listed : {1000, 3000, 10000, 30000, 100000}) {
                const Lists l = make_lists(listed, listed, gone, non_ascii);
                double best = 1e9;
                for (int round = 0; round < 3; ++round) {
                    removed = asked = 0;
                    const double t0 = now();
                    pdc::walk_local_accounts(l.remote.data(), l.remote_count, l.local.data(), l.local_count, kCell,
                                             kOps);
                    best = std::min(best, now() - t0);
                }
                if (listed == 10000) t10k = best;
                if (listed == 100000) t100k = best;
                std::printf("%-10s %7d%% %10d %10d %10.2f %12.1f\n", non_ascii ? "1% non-A" : "ASCII", gone / 10,
                            listed, asked, best * 1e3, best * 1e9 / listed);
            }
            std::printf("%-10s %7d%%   growth exponent 10k->100k: %.2f%s\n", non_ascii ? "1% non-A" : "ASCII",
                        gone / 10, std::log10(t100k / t10k),
                        non_ascii == 0 && gone == 100 ? (t100k < 0.1 ? "  (100k: under 0.1 s)" : "  (100k: OVER 0.1 s)")
                                                      : "");
        }
    }
}

// ---- real-domain part -----------------------------------------------------------

// The bare runs use the library's own tools and its batch of names a search.
using pdc::paths::kGroupdel;
using pdc::paths::kNet;
using pdc::paths::kUserdel;
using pdc::paths::kWbinfo;

// Runs argv bare, as a caller would: standard output read to its end
// through a pipe, standard error to /dev/null. The exit status, or -1.
int bare_run(const std::vector<std::string> &args, std::string *out = nullptr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (out != nullptr) out->append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> listing(const char *option) {
    std::string text;
    std::vector<std::string> out;
    if (bare_run({kWbinfo, option}, &text) != 0) return out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.rfind("EXAMPLE\\", 0) == 0) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

// One request to the domain's control socket (see sim/domain/pdc-domain-control):
// the command's exit status, or -1.
int domain_control(const std::vector<std::string> &request) {
    const char *state = std::getenv("PDC_REAL_DOMAIN");
    if (state == nullptr) return -1;
    const std::string path = std::string(state) + "/control";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::string data;
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (i) data.push_back('\0');
        data += request[i];
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    for (std::size_t off = 0; ok && off < data.size();) {
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += static_cast<std::size_t>(n);
    }
    if (ok) shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // The reply's first line is the exit status.
    if (!ok || reply.empty()) return -1;
    return std::atoi(reply.c_str());
}

std::string slurp(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Appliance {
    const char *files[5] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow",
                            "/etc/config/pdcgroup"};
    std::string saved[5];
    void save() {
        for (int i = 0; i < 5; ++i) saved[i] = slurp(files[i]);
    }
    void restore() const {
        for (int i = 0; i < 5; ++i) put(files[i], saved[i]);
    }
};

// The local entries (type 2) of every listed account and of the deleted ones.
void write_local_entries(const std::vector<std::string> &users, const std::vector<std::string> &groups) {
    std::string passwd, shadow, group, gshadow, types;
    for (std::size_t i = 0; i < users.size(); ++i) {
        passwd += users[i] + ":x:" + std::to_string(30000 + i) + ":100:pdc:/nonexistent:/bin/false\n";
        shadow += users[i] + ":*:19000:0:99999:7:::\n";
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        group += groups[i] + ":x:" + std::to_string(40000 + i) + ":\n";
        gshadow += groups[i] + ":!::\n";
        types += groups[i] + " = 2\n";
    }
    std::ofstream("/etc/passwd", std::ios::app) << passwd;
    std::ofstream("/etc/shadow", std::ios::app) << shadow;
    std::ofstream("/etc/group", std::ios::app) << group;
    std::ofstream("/etc/gshadow", std::ios::app) << gshadow;
    std::ofstream("/etc/config/pdcgroup", std::ios::app) << types;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The directory search of the names (one run for up to 1,000), as the
// library makes it for plain names.
std::string search_filter(const std::vector<std::string> &names, std::size_t from, std::size_t to) {
    std::string f = "(|";
    for (std::size_t i = from; i < to; ++i) f += "(sAMAccountName=" + names[i].substr(names[i].find('\\') + 1) + ")";
    return f + ")";
}

// The tool runs of one reconciliation, bare, in its order: a ping, both
// listings, a ping; the directory searches for the users the listing lacks,
// their removal (userdel, as the host runs it); the same for the groups.
int bare_sequence(const std::vector<std::string> &gone_users, const std::vector<std::string> &gone_groups) {
    int runs = 0;
    auto run = [&](std::vector<std::string> args) {
        ++runs;
        (void)bare_run(args);
    };
    run({kWbinfo, "-P"});
    run({kWbinfo, "-u"});
    run({kWbinfo, "-g"});
    run({kWbinfo, "-P"});
    for (const auto *side : {&gone_users, &gone_groups}) {
        constexpr std::size_t kBatch = pdc::kMaxNamesPerSearch;
        for (std::size_t from = 0; from < side->size(); from += kBatch)
            run({kNet, "ads", "search", "-P", search_filter(*side, from, std::min(side->size(), from + kBatch)),
                 pdc::kSearchAttribute});
        for (const auto &n : *side) run({side == &gone_users ? kUserdel : kGroupdel, "--", n});
    }
    return runs;
}

const char *why_no_real_domain() {
    if (pdcsim_in_sandbox() == 0) return "not inside the simulated appliance (run it under pdc-sandbox --real-domain)";
    if (const char *reason = std::getenv("PDC_REAL_DOMAIN_SKIP")) return reason;
    if (std::getenv("PDC_REAL_DOMAIN") == nullptr) return "the sandbox has no real domain";
    return nullptr;
}

void real_domain_part() {
    if (const char *why = why_no_real_domain()) {
        std::printf("real-domain reconciliation skipped: %s\n", why);
        return;
    }
    std::vector<std::string> listed_users = listing("-u"), listed_groups = listing("-g");
    if (listed_users.size() < 5000 || listed_groups.size() < 1000) {
        std::printf("real-domain reconciliation skipped: not the domain of thousands (%zu users, %zu groups; "
                    "start it with pdc-domain start STATE CACHE big)\n", listed_users.size(), listed_groups.size());
        return;
    }
    Appliance pristine;
    pristine.save();
    pdcsim_passthrough(1);
    double warm_at[2] = {0, 0};
    std::vector<std::string> gone_users, gone_groups;
    for (const int per_cent : {1, 10}) {
        // per_cent of each side deleted on the controller (cumulative; the
        // domain keeps them deleted).
        std::vector<std::string> request = {"dc", "ldbdel", "-H", "ldap://dc1.example.test", "-U",
                                            "Administrator%Adm1n#Example2026"};
        char name[32];
        for (int i = 0; i < 5000; ++i) {
            if (i % 100 < (per_cent == 1 ? 0 : 1) || i % 100 >= per_cent) continue;
            std::snprintf(name, sizeof name, "user%05d", i);
            gone_users.push_back(std::string("EXAMPLE\\") + name);
            request.push_back(std::string("CN=") + name + ",CN=Users,DC=example,DC=test");
        }
        for (int i = 0; i < 1000; ++i) {
            if (i % 100 < (per_cent == 1 ? 0 : 1) || i % 100 >= per_cent) continue;
            std::snprintf(name, sizeof name, "group%04d", i);
            gone_groups.push_back(std::string("EXAMPLE\\") + name);
            request.push_back(std::string("CN=") + name + ",CN=Users,DC=example,DC=test");
        }
        if (std::find(listed_users.begin(), listed_users.end(), gone_users.back()) != listed_users.end() &&
            domain_control(request) != 0) {
            std::printf("real-domain reconciliation skipped: deleting %d%% on the controller failed\n", per_cent);
            return;
        }
        std::vector<std::string> users = listed_users, groups = listed_groups;
        auto drop = [](std::vector<std::string> &v, const std::vector<std::string> &gone) {
            const std::set<std::string> g(gone.begin(), gone.end());
            v.erase(std::remove_if(v.begin(), v.end(), [&](const std::string &n) { return g.count(n) != 0; }), v.end());
            v.insert(v.end(), gone.begin(), gone.end());
        };
        drop(users, gone_users);
        drop(groups, gone_groups);
        pristine.restore();
        write_local_entries(users, groups);
        Appliance appliance;
        appliance.save();

        const std::set<std::string> gone(gone_users.begin(), gone_users.end());
        std::printf("\nreal domain: %zu local users, %zu local groups, %zu + %zu (%d%%) deleted on the controller\n",
                    users.size(), groups.size(), gone_users.size(), gone_groups.size(), per_cent);
        std::printf("%-6s %12s %12s %8s\n", "", "library_ms", "bare_ms", "ratio");
        int runs = 0;
        for (const bool cold : {true, false}) {
            std::vector<double> lib, bare;
            // At 10% every run removes 600 accounts (tens of seconds): fewer rounds.
            const int rounds = per_cent == 1 ? (cold ? 3 : 7) : (cold ? 2 : 3);
            for (int r = 0; r < rounds; ++r) {
                for (int side = 0; side < 2; ++side) {
                    // Turns of order, so that the machine's load weighs on both alike.
                    const bool library_now = (side == 0) == (r % 2 == 0);
                    appliance.restore();
                    if (cold && domain_control({"member-refresh", "clean"}) != 0) {
                        std::printf("real-domain reconciliation: winbindd did not restart\n");
                        return;
                    }
                    if (cold) (void)bare_run({kWbinfo, "-P"});  // winbindd reaches the controller again
                    const double t0 = now();
                    if (library_now) {
                        const int rc = Remove_Redundant_ADS_Remote_Accounts();
                        lib.push_back(now() - t0);
                        if (rc != 0) std::printf("reconciliation returned %d\n", rc);
                    } else {
                        runs = bare_sequence(gone_users, gone_groups);
                        bare.push_back(now() - t0);
                    }
                }
            }
            // Exactly the deleted ones went.
            appliance.restore();
            (void)Remove_Redundant_ADS_Remote_Accounts();
            int wrong = 0;
            const std::string passwd = slurp("/etc/passwd");
            for (const auto &u : users) {
                const bool present = passwd.find("\n" + u + ":") != std::string::npos;
                if (present == (gone.count(u) != 0)) ++wrong;
            }
            const double ml = median(lib), mb = median(bare);
            if (!cold) warm_at[per_cent == 1 ? 0 : 1] = ml;
            constexpr std::size_t kBatch = pdc::kMaxNamesPerSearch;
            const int searches =
                static_cast<int>((gone_users.size() + kBatch - 1) / kBatch + (gone_groups.size() + kBatch - 1) / kBatch);
            std::printf("%-6s %12.1f %12.1f %8.3f   (%d tool runs, %d of them directory searches for %zu "
                        "deleted; %d users wrong)\n",
                        cold ? "cold" : "warm", ml * 1e3, mb * 1e3, mb > 0 ? ml / mb : 0, runs, searches,
                        gone_users.size() + gone_groups.size(), wrong);
        }
        appliance.restore();
    }
    std::printf("goal: ratio at most 1.2; warm reconciliation 1%% -> 10%% deleted: x%.2f\n",
                warm_at[0] > 0 ? warm_at[1] / warm_at[0] : 0);
    std::printf("before (one wbinfo question a name, then a ping): confirming N deleted took N + 2 runs\n");
    pristine.restore();
}

}  // namespace

int main(int argc, char **argv) {
    // Line by line, so that a run cut short still shows its rows.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_growth_table();
    real_domain_part();
    return 0;
}
