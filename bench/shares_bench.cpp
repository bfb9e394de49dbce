// The domain share sweep over 200 shares with 100 entries in each of their
// three lists, against 4,000 local users and 1,000 local groups: the
// library's sweep (each account file read once) beside the same sweep
// asking the exported IsLocalUser/IsLocalGroup about every entry. One run
// each, from the same share store; both must leave the same lists. It
// writes the appliance's account files and shares, so it runs only inside
// the simulated appliance:
//
//   sim/sandbox/pdc-sandbox -- build/release/bench/pdc_bench_shares
//
// Anywhere else it says why and exits 0. The stand-in host keeps the shares
// in memory, finds a share through an index and does no bookkeeping, so the
// library's own work is what is timed; the last line gives the ratio
// per-entry look-ups / library sweep (goal >= 20).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Tavix_PDC.h"
#include "host/host.h"
#include "pdcsim.h"

namespace {

constexpr int kShares = 200, kEntries = 100, kUsers = 4000, kGroups = 1000;
constexpr char kSweepName[] = "BM_LibrarySweep";
constexpr char kPeerName[] = "BM_PerEntryLookups";

std::string entry(int share, int kind, int i) {
    const int j = share * 31 + kind * 7 + i * 13;
    char buf[64];
    switch (i % 10) {
    case 4: std::snprintf(buf, sizeof buf, "@g%04d", j % kGroups); break;
    case 5:
    case 6: std::snprintf(buf, sizeof buf, "EXAMPLE\\d%04d", j % 3000); break;
    case 7: std::snprintf(buf, sizeof buf, "@EXAMPLE\\dg%03d", j % 500); break;
    case 8: std::snprintf(buf, sizeof buf, "OTHER\\t%03d", j % 500); break;
    case 9:
        if (i == 9) {
            std::snprintf(buf, sizeof buf, "%%D%%w%%U");
            break;
        }
        [[fallthrough]];
    default: std::snprintf(buf, sizeof buf, "u%04d", j % kUsers); break;
    }
    return buf;
}

bool write_fixture() {
    {
        std::ofstream pw("/etc/passwd", std::ios::app), gr("/etc/group", std::ios::app);
        char line[96];
        for (int i = 0; i < kUsers; ++i) {
            std::snprintf(line, sizeof line, "u%04d:x:%d:100::/home/u:/bin/false\n", i, 20000 + i);
            pw << line;
        }
        for (int i = 0; i < kGroups; ++i) {
            std::snprintf(line, sizeof line, "g%04d:x:%d:\n", i, 20000 + i);
            gr << line;
        }
        if (!pw || !gr) return false;
    }
    std::ofstream shares("/etc/config/shares.conf", std::ios::trunc);
    for (int s = 0; s < kShares; ++s) {
        shares << "[s" << s << "]\npath = /share/s" << s << "\n";
        for (int k = 0; k < 3; ++k) {
            shares << "RWI"[k] << " = ";
            for (int i = 0; i < kEntries; ++i) shares << (i ? "," : "") << entry(s, k, i);
            shares << "\n";
        }
        shares << "\n";
    }
    return static_cast<bool>(shares);
}

// Every list of every share, as the store holds it.
std::string store_state() {
    std::string out;
    for (int s = 0; s < kShares; ++s) {
        const std::string name = "s" + std::to_string(s);
        for (char k : {'R', 'W', 'I'}) {
            char *list = pdcsim_share_list_read(name.c_str(), k);
            out += name + k + ":" + (list ? list : "(none)") + "\n";
            std::free(list);
        }
    }
    return out;
}

std::map<std::string, std::string> g_after;

// The domain sweep's steps with the exported look-ups asked per entry.
int per_entry_sweep() {
    const int count = Get_NAS_Share_List(nullptr, 0);
    if (count < 1) return count;
    std::vector<nas_share_info> shares(static_cast<size_t>(count));
    Get_NAS_Share_List(shares.data(), count);
    for (const nas_share_info &share : shares) {
        for (char kind : {'R', 'W', 'I'}) {
            const int n = Get_NAS_User_List_For_Share(share.name, kind, nullptr, 0);
            if (n <= 0) continue;
            std::vector<nas_account_slot> slots(static_cast<size_t>(n));
            Get_NAS_User_List_For_Share(share.name, kind, slots.data(), n);
            for (const nas_account_slot &slot : slots) {
                const char *e = slot.name;
                const bool goes = e[0] == '@' ? IsLocalGroup(e + 1) == 0
                                              : std::strcmp(e, "%D%w%U") != 0 && IsLocalUser(e) == 0;
                if (goes) Remove_NAS_User_For_Share(share.name, kind, e);
            }
        }
    }
    Remove_USB_Quick_Access_Domain_User_Group_v2();
    FTP_Create_Conf();
    duvo_system("/sbin/appriv", "--remove_domain", static_cast<const char *>(nullptr));
    return 0;
}

template <int (*Sweep)()>
void run_sweep(benchmark::State &state, const char *name) {
    for (auto _ : state) {
        state.PauseTiming();
        pdcsim_shares_in_memory(0);
        if (pdcsim_shares_in_memory(1) != 0) {
            state.SkipWithError("cannot load the shares");
            return;
        }
        state.ResumeTiming();
        if (Sweep() != 0) {
            state.SkipWithError("the sweep failed");
            return;
        }
        state.PauseTiming();
        g_after[name] = store_state();
        state.ResumeTiming();
    }
}

void BM_LibrarySweep(benchmark::State &state) {
    run_sweep<Remove_Domain_User_Share_Privilege>(state, kSweepName);
}
BENCHMARK(BM_LibrarySweep)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PerEntryLookups(benchmark::State &state) {
    run_sweep<per_entry_sweep>(state, kPeerName);
}
BENCHMARK(BM_PerEntryLookups)->Unit(benchmark::kMillisecond)->Iterations(1);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
                means_[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double mean(const char *name) const {
        auto it = means_.find(name);
        return it == means_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char **argv) {
    if (pdcsim_in_sandbox() == 0) {
        std::printf("shares benchmark skipped: not inside the simulated appliance "
                    "(run it under sim/sandbox/pdc-sandbox)\n");
        return 0;
    }
    if (!write_fixture()) {
        std::printf("shares benchmark skipped: cannot write the account files and shares\n");
        return 0;
    }
    pdcsim_passthrough(1);
    pdcsim_shares_in_memory(1);
    const std::string before = store_state();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double sweep = reporter.mean(kSweepName);
    const double peer = reporter.mean(kPeerName);
    if (g_after.count(kSweepName) != 0 && g_after.count(kPeerName) != 0) {
        const bool same = g_after[kSweepName] == g_after[kPeerName];
        const bool changed = g_after[kSweepName] != before;
        std::printf("both sweeps removed the same entries: %s\n", same && changed ? "yes" : "NO");
        if (!same || !changed) return 1;
    }
    if (sweep > 0 && peer > 0) {
        std::printf("ratio per-entry look-ups/library sweep = %.1f (goal >= 20)\n", peer / sweep);
    }
    return 0;
}
