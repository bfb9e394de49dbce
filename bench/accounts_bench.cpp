// Reconciliation walk: 10,000 local domain accounts against a listing of
// 100,000, through the remote index versus the plain in-order search. The
// argument is how many local accounts in 1,000 the domain no longer lists;
// each of them costs a full search in both.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/remote_index.h"

namespace {

constexpr int kLocal = 10000, kRemote = 100000;
constexpr std::size_t kSlot = pdc::kRemoteSlotSize, kCell = PDC_USER_NAME_SIZE;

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
};

Lists make_lists(int gone_per_mille) {
    {
        Lists out;
        out.remote.assign(kRemote * kSlot, '\0');
        out.local.assign(kLocal * kCell, '\0');
        std::mt19937 rng(7);
        std::vector<std::string> names;
        for (int i = 0; i < kRemote; ++i) {
            std::string n = "EXAMPLE\\user" + std::to_string(rng() % 1000000) + "_" + std::to_string(i);
            std::memcpy(&out.remote[i * kSlot], n.data(), n.size());
            names.push_back(n);
        }
        for (int i = 0; i < kLocal; ++i) {
            std::string n = i % 1000 < gone_per_mille ? "EXAMPLE\\gone" + std::to_string(i)
                                         : names[rng() % kRemote];
            for (char &c : n)
                if (c >= 'a' && c <= 'z' && rng() % 4 == 0) c -= 32;  // case differs locally
            n.resize(std::min(n.size(), kCell - 1));
            std::memcpy(&out.local[i * kCell], n.data(), n.size());
        }
        return out;
    }
}

int removed;
const pdc::WalkOps kOps = {
    [](const char *) { return PDC_TYPE_DOMAIN; },
    [](const char *) { return ++removed, 0; },
    [](const char *) { return 0; },
    ascii_case_compare,
    [](const char *, int) {},
};

void BM_WalkIndexed(benchmark::State &state) {
    const Lists l = make_lists(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        removed = 0;
        pdc::walk_local_accounts(l.remote.data(), kRemote, l.local.data(), kLocal, kCell, kOps);
        benchmark::DoNotOptimize(removed);
    }
    state.counters["removed"] = removed;
}

void BM_WalkInOrder(benchmark::State &state) {
    const Lists l = make_lists(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        removed = 0;
        for (int i = 0; i < kLocal; ++i) {
            const char *name = &l.local[i * kCell];
            if (kOps.get_type(name) != PDC_TYPE_DOMAIN) continue;
            bool listed = false;
            for (int r = 0; r < kRemote && !listed; ++r)
                listed = ascii_case_compare(&l.remote[r * kSlot], name) == 0;
            if (!listed) kOps.remove(name);
        }
        benchmark::DoNotOptimize(removed);
    }
    state.counters["removed"] = removed;
}

BENCHMARK(BM_WalkIndexed)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkInOrder)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
