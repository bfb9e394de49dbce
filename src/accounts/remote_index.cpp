// An open-addressing table of the remote slots, keyed on their ASCII-folded
// text, and the walk of the local accounts that uses it.
#include "accounts/remote_index.h"

#include <cstdlib>
#include <cstring>

#include "Tavix_PDC.h"
#include "accounts/account_support.h"
#include "accounts/accounts.h"

namespace pdc {
namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// FNV-1a over the folded bytes, up to the NUL or the slot's end.
std::uint32_t folded_hash(const char *text, std::size_t limit) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < limit && text[i] != '\0'; ++i) {
        h ^= fold(static_cast<unsigned char>(text[i]));
        h *= 16777619u;
    }
    return h;
}

bool folded_equal(const char *slot, const char *name) {
    std::size_t i = 0;
    for (; i < kRemoteSlotSize - 1 && slot[i] != '\0'; ++i) {
        if (fold(static_cast<unsigned char>(slot[i])) != fold(static_cast<unsigned char>(name[i])))
            return false;
    }
    return name[i] == '\0';
}

}  // namespace

bool listed_in_order(const char *remote, int count, const char *name, NameCompare compare) noexcept {
    char spare[kRemoteSlotSize];
    for (int i = 0; i < count; ++i) {
        const char *slot = cell_text(remote + static_cast<std::size_t>(i) * kRemoteSlotSize,
                                     kRemoteSlotSize, spare);
        if (compare(slot, name) == 0) return true;
    }
    return false;
}

bool RemoteIndex::build(const char *remote, int count) noexcept {
    remote_ = remote;
    count_ = count;
    slots_.reset();
    hashes_.reset();
    mask_ = 0;
    all_terminated_ = true;
    if (remote == nullptr || count <= 0) return true;
    std::size_t cap = 16;
    while (cap < static_cast<std::size_t>(count) * 2) cap *= 2;
    slots_.reset(static_cast<std::uint32_t *>(std::calloc(cap, sizeof(std::uint32_t))));
    hashes_.reset(static_cast<std::uint32_t *>(std::malloc(cap * sizeof(std::uint32_t))));
    if (!slots_ || !hashes_) {
        slots_.reset();
        hashes_.reset();
        return false;
    }
    mask_ = cap - 1;
    for (int i = 0; i < count; ++i) {
        const char *slot = remote + static_cast<std::size_t>(i) * kRemoteSlotSize;
        if (std::memchr(slot, '\0', kRemoteSlotSize) == nullptr) all_terminated_ = false;
        std::uint32_t h = folded_hash(slot, kRemoteSlotSize - 1);
        std::size_t pos = h & mask_;
        while (slots_.get()[pos] != 0) pos = (pos + 1) & mask_;
        slots_.get()[pos] = static_cast<std::uint32_t>(i) + 1;
        hashes_.get()[pos] = h;
    }
    return true;
}

bool RemoteIndex::listed(const char *name, NameCompare compare) const noexcept {
    if (slots_) {
        const std::uint32_t h = folded_hash(name, static_cast<std::size_t>(-1));
        char spare[kRemoteSlotSize];
        for (std::size_t pos = h & mask_; slots_.get()[pos] != 0; pos = (pos + 1) & mask_) {
            if (hashes_.get()[pos] != h) continue;
            const char *slot = remote_ + static_cast<std::size_t>(slots_.get()[pos] - 1) * kRemoteSlotSize;
            if (!folded_equal(slot, name)) continue;
            if (compare(cell_text(slot, kRemoteSlotSize, spare), name) == 0) return true;
        }
    }
    if (!all_terminated_) return listed_in_order(remote_, count_, name, compare);
    for (int i = 0; i < count_; ++i) {
        if (compare(remote_ + static_cast<std::size_t>(i) * kRemoteSlotSize, name) == 0) return true;
    }
    return false;
}

namespace {

// Names too long for a slot are few: each is compared whole, in turn.
bool listed_whole(const LongNames *long_names, const char *name, NameCompare compare) noexcept {
    if (long_names == nullptr) return false;
    const char *p = long_names->text.get();
    for (int i = 0; i < long_names->count; ++i) {
        if (compare(p, name) == 0) return true;
        p += std::strlen(p) + 1;
    }
    return false;
}

}  // namespace

namespace {

// A local account that the listing lacks, and what the domain said of it.
struct Unlisted {
    int index;
    int type;
    DomainAnswer answer;
};

bool ping(const WalkOps &ops) { return ops.controller_answers != nullptr && ops.controller_answers(); }

}  // namespace

void walk_local_accounts(const char *remote, int remote_count, const char *local,
                         int local_count, std::size_t local_stride, const WalkOps &ops,
                         const LongNames *long_names, ControllerState *controller) noexcept {
    ControllerState own = ControllerState::kUnknown;
    ControllerState &state = controller != nullptr ? *controller : own;
    RemoteIndex index;
    (void)index.build(remote, remote_count);  // without memory: in-order search only
    char spare[PDC_GROUP_NAME_SIZE];
    const auto name_at = [&](int i) {
        return cell_text(local + static_cast<std::size_t>(i) * local_stride, local_stride, spare);
    };

    // The listing is a weak witness (empty, cached or cut short while the
    // controller fails over): every name it lacks is asked about on its own.
    UniqueMalloc<Unlisted> unlisted(
        static_cast<Unlisted *>(std::malloc(static_cast<std::size_t>(local_count) * sizeof(Unlisted))));
    int count = 0;
    for (int i = 0; i < local_count; ++i) {
        const char *name = name_at(i);
        const int type = ops.get_type(name);
        if (type != PDC_TYPE_DOMAIN && type != PDC_TYPE_BOTH) continue;
        if (index.listed(name, ops.compare) || listed_whole(long_names, name, ops.compare)) continue;
        if (!unlisted) {
            ops.report_kept(name, DomainAnswer::kNoMemory);
            continue;
        }
        unlisted.get()[count++] = Unlisted{i, type, DomainAnswer::kUnconfirmed};
    }
    if (count == 0) return;

    // winbind prints the same "not found" for a deleted account as for an
    // existing one while the controller is away: a "not found" counts only
    // between two pings that succeed. One ping brackets all the questions;
    // when one fails nothing is asked again and everything is kept.
    if (state == ControllerState::kUnknown)
        state = ping(ops) ? ControllerState::kAnswered : ControllerState::kSilent;
    bool any_gone = false;
    if (state == ControllerState::kAnswered && ops.ask != nullptr) {
        for (int k = 0; k < count; ++k) {
            Unlisted &u = unlisted.get()[k];
            u.answer = ops.ask(name_at(u.index));
            any_gone = any_gone || u.answer == DomainAnswer::kNoSuchAccount;
        }
    }
    if (any_gone) state = ping(ops) ? ControllerState::kAnswered : ControllerState::kSilent;

    for (int k = 0; k < count; ++k) {
        Unlisted &u = unlisted.get()[k];
        const char *name = name_at(u.index);
        if (u.answer == DomainAnswer::kNoSuchAccount && state != ControllerState::kAnswered)
            u.answer = DomainAnswer::kUnconfirmed;
        if (u.answer != DomainAnswer::kNoSuchAccount) {
            ops.report_kept(name, u.answer);
        } else if (u.type == PDC_TYPE_DOMAIN) {
            const int rc = ops.remove(name);
            if (rc < 0) ops.report(name, rc);
        } else {
            (void)ops.make_local(name);
        }
    }
}

}  // namespace pdc
