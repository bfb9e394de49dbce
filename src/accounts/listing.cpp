// The reading of the domain's listing, and the reconciliation's sequence
// around the walk (see listing.h).
#include "accounts/listing.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Tavix_PDC.h"

namespace pdc {
namespace {

constexpr std::size_t kWorkgroupSize = 272;

static_assert(kRemoteSlotSize == PDC_ACCOUNT_SLOT_SIZE);
static_assert(kMaxListedName < kRemoteSlotSize);

// Grows a malloc'd block to hold at least `need` bytes; false when memory
// runs out (the block is kept).
bool reserve(UniqueMalloc<char> &block, std::size_t &capacity, std::size_t need) noexcept {
    if (need <= capacity) return true;
    std::size_t grown = capacity == 0 ? 64 * kRemoteSlotSize : capacity;
    while (grown < need) {
        if (grown > SIZE_MAX / 2) return false;
        grown *= 2;
    }
    auto *bigger = static_cast<char *>(std::realloc(block.get(), grown));
    if (bigger == nullptr) return false;
    (void)block.release();
    block.reset(bigger);
    capacity = grown;
    return true;
}

// One side of the domain, as the reconciliation walks it.
struct RemoteSide {
    UniqueMalloc<char> slots;
    int count = 0;
    LongNames long_names;
};

int list_side(const ReconcileOps &ops, int kind, RemoteSide &side) {
    char *raw = nullptr;
    const int n = read_listing_run(ops.list(kind), ops.workgroup, &raw, &side.long_names);
    side.slots.reset(raw);
    if (n >= 0) side.count = n;
    return n;
}

// sync_pdc_acc_list with the listed names that no slot holds.
int sync_side(const RemoteSide &side, const char *local, int local_count, int kind,
              const WalkOps &walk) {
    if (side.slots == nullptr || side.count <= 0 || local == nullptr || local_count <= 0)
        return PDC_E_RANGE;
    walk_local_accounts(side.slots.get(), side.count, local, local_count,
                        kind == 0 ? PDC_USER_NAME_SIZE : PDC_GROUP_NAME_SIZE, walk,
                        &side.long_names);
    return 0;
}

}  // namespace

int parse_remote_listing(const char *text, std::size_t size, const char *workgroup, char **out,
                         LongNames *long_names) noexcept {
    *out = nullptr;
    UniqueMalloc<char> list;
    std::size_t capacity = 0;
    std::size_t long_capacity = 0;
    int count = 0;
    const std::size_t group_len = std::strlen(workgroup);
    for (std::size_t pos = 0; pos < size;) {
        const char *line = text + pos;
        const auto *nl = static_cast<const char *>(std::memchr(line, '\n', size - pos));
        const std::size_t line_len = nl != nullptr ? static_cast<std::size_t>(nl - line) : size - pos;
        pos += line_len + (nl != nullptr ? 1 : 0);

        // A name ends at its first NUL byte, as the C strings of the Parts'
        // readers do: what follows it in the line is no part of the name.
        std::size_t len = line_len;
        if (const void *nul = std::memchr(line, '\0', line_len))
            len = static_cast<std::size_t>(static_cast<const char *>(nul) - line);
        const auto *sep = static_cast<const char *>(std::memchr(line, '\\', len));
        if (sep == nullptr) continue;
        const std::size_t domain_len = static_cast<std::size_t>(sep - line);
        if (domain_len != group_len || strncasecmp(line, workgroup, group_len) != 0) continue;

        if (len > kMaxListedName) {
            // Its pieces are no names: it is matched whole, or not at all.
            if (long_names == nullptr) continue;
            if (long_names->count == INT_MAX ||
                !reserve(long_names->text, long_capacity, long_names->size + len + 1))
                return PDC_E_NOMEM;
            char *at = long_names->text.get() + long_names->size;
            std::memcpy(at, line, len);
            at[len] = '\0';
            long_names->size += len + 1;
            ++long_names->count;
            continue;
        }
        if (count == INT_MAX ||
            !reserve(list, capacity, (static_cast<std::size_t>(count) + 1) * kRemoteSlotSize))
            return PDC_E_NOMEM;
        char *slot = list.get() + static_cast<std::size_t>(count) * kRemoteSlotSize;
        std::memset(slot, 0, kRemoteSlotSize);
        std::memcpy(slot, line, len);
        ++count;
    }
    *out = list.release();
    return count;
}

int read_listing_run(const CapturedRun &run, WorkgroupReader workgroup, char **out,
                     LongNames *long_names) noexcept {
    *out = nullptr;
    // wbinfo's listing counts only when it exited 0 within its deadline and
    // all of it was read: a listing cut short would drive removals.
    if (run.outcome == RunOutcome::kNoMemory) return PDC_E_NOMEM;
    if (!run.exited_with(0)) return PDC_E_LAUNCH;

    char group[kWorkgroupSize] = {};
    const int rc = workgroup(group);
    if (rc < 0) return rc;
    group[sizeof group - 1] = '\0';
    return parse_remote_listing(run.out.c_str(), run.out.size, group, out, long_names);
}

// Users first, then groups. Both listings are taken between the same two
// pings, so that a working domain costs two pings and two listings; the
// directory is searched only for the names a listing lacks, many a run, and
// its word alone decides.
int reconcile_sequence(const ReconcileOps &ops) noexcept {
    if (!ops.controller_answers()) return PDC_E_LAUNCH;
    RemoteSide users, groups;
    const int remote_users = list_side(ops, 0, users);
    if (remote_users < 0) return remote_users;
    // A group side that can't be listed stays as it is.
    const bool groups_listed = list_side(ops, 1, groups) >= 0;
    if (!ops.controller_answers()) return PDC_E_LAUNCH;

    int rc = 0;
    {
        char *raw = nullptr;
        const int local_users = ops.local_list(0, &raw);
        UniqueMalloc<char> locals(raw);
        if (local_users < 0) return local_users;
        rc = sync_side(users, locals.get(), local_users, 0, *ops.walk[0]);
        if (rc < 0) return rc;
    }
    if (!groups_listed) return rc;
    char *raw = nullptr;
    const int local_groups = ops.local_list(1, &raw);
    UniqueMalloc<char> local_group_list(raw);
    if (local_groups < 0) return rc;
    return sync_side(groups, local_group_list.get(), local_groups, 1, *ops.walk[1]);
}

}  // namespace pdc
