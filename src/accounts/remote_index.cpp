// An open-addressing table of the remote slots, keyed on their ASCII-folded
// text, and the walk of the local accounts that uses it: the names the
// listing lacks are asked about in the controller's directory, many a run.
#include "accounts/remote_index.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "Tavix_PDC.h"
#include "accounts/account_support.h"
#include "accounts/walk.h"

namespace pdc {
namespace {

// FNV-1a over the folded bytes, up to the NUL or the slot's end.
std::uint32_t folded_hash(const char *text, std::size_t limit) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < limit && text[i] != '\0'; ++i) {
        h ^= fold_ascii(static_cast<unsigned char>(text[i]));
        h *= 16777619u;
    }
    return h;
}

bool folded_equal(const char *slot, const char *name) {
    std::size_t i = 0;
    for (; i < kRemoteSlotSize - 1 && slot[i] != '\0'; ++i) {
        if (fold_ascii(static_cast<unsigned char>(slot[i])) != fold_ascii(static_cast<unsigned char>(name[i])))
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

namespace {

// Names of ASCII bytes that differ after ASCII case folding are not the same
// name "without regard to letter case" -- unless the host also lets blanks at
// the end not count, as some do. So "plain" here is: ASCII bytes only, not
// ending in a blank.
bool plain_text(const char *s, std::size_t limit) {
    std::size_t i = 0;
    for (; i < limit && s[i] != '\0'; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    if (i == limit) return false;  // no NUL: its reading is a cut copy
    return i == 0 || (s[i - 1] != ' ' && s[i - 1] != '\t');
}

bool ascii_slot(const char *slot) { return plain_text(slot, kRemoteSlotSize); }

}  // namespace

bool plain_ascii(const char *s) noexcept { return plain_text(s, static_cast<std::size_t>(-1)); }

bool RemoteIndex::build(const char *remote, int count) noexcept {
    remote_ = remote;
    count_ = count;
    table_.reset();
    others_.reset();
    other_count_ = 0;
    mask_ = 0;
    if (remote == nullptr || count <= 0) return true;
    std::size_t cap = 16;
    while (cap < static_cast<std::size_t>(count) * 2) cap *= 2;
    table_.reset(static_cast<Entry *>(std::calloc(cap, sizeof(Entry))));
    others_.reset(static_cast<int *>(std::malloc(static_cast<std::size_t>(count) * sizeof(int))));
    if (!table_ || !others_) {
        table_.reset();
        others_.reset();
        return false;
    }
    mask_ = cap - 1;
    for (int i = 0; i < count; ++i) {
        const char *slot = remote + static_cast<std::size_t>(i) * kRemoteSlotSize;
        if (!ascii_slot(slot)) others_.get()[other_count_++] = i;
        std::uint32_t h = folded_hash(slot, kRemoteSlotSize - 1);
        std::size_t pos = h & mask_;
        while (table_.get()[pos].slot != 0) pos = (pos + 1) & mask_;
        table_.get()[pos] = Entry{h, static_cast<std::uint32_t>(i) + 1};
    }
    return true;
}

bool RemoteIndex::listed(const char *name, NameCompare compare) const noexcept {
    if (!table_) return listed_in_order(remote_, count_, name, compare);
    const std::uint32_t h = folded_hash(name, static_cast<std::size_t>(-1));
    char spare[kRemoteSlotSize];
    for (std::size_t pos = h & mask_; table_.get()[pos].slot != 0; pos = (pos + 1) & mask_) {
        const Entry &e = table_.get()[pos];
        if (e.hash != h) continue;
        const char *slot = remote_ + static_cast<std::size_t>(e.slot - 1) * kRemoteSlotSize;
        if (!folded_equal(slot, name)) continue;
        if (compare(cell_text(slot, kRemoteSlotSize, spare), name) == 0) return true;
    }
    if (!plain_ascii(name)) return listed_in_order(remote_, count_, name, compare);
    for (int k = 0; k < other_count_; ++k) {
        const char *slot = remote_ + static_cast<std::size_t>(others_.get()[k]) * kRemoteSlotSize;
        if (compare(cell_text(slot, kRemoteSlotSize, spare), name) == 0) return true;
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

// A local account that the listing lacks, and what the directory said of it.
struct Unlisted {
    int index;
    int type;
    const char *account;  // the name without its prefix, into names_
    DirectoryAnswer answer;
};

constexpr std::size_t kWorkgroupSize = 272;

// The part of name that the directory holds as sAMAccountName, or null when
// its prefix is another domain than workgroup. A name without a prefix is
// the workgroup's own (winbind's default domain).
const char *own_account(const char *name, const char *workgroup) {
    const char *sep = std::strchr(name, '\\');
    if (sep == nullptr) return name;
    const std::size_t len = static_cast<std::size_t>(sep - name);
    if (len != std::strlen(workgroup) || strncasecmp(name, workgroup, len) != 0) return nullptr;
    return sep + 1;
}

// Builds the OR filter of as many of the askable names from `from` on as fit
// one run; the index after the last one taken (at least from + 1, unless the
// one name alone does not fit: then from, and that name is left unasked).
int fill_filter(const Unlisted *unlisted, const int *askable, int from, int count, char *filter,
                std::size_t room) {
    static constexpr char kOpen[] = "(sAMAccountName=";
    filter[0] = '(';
    filter[1] = '|';
    std::size_t n = 2;
    int k = from;
    for (; k < count && k - from < kMaxNamesPerSearch; ++k) {
        const char *account = unlisted[askable[k]].account;
        const std::size_t len = std::strlen(account);
        // "(sAMAccountName=" value ")", then the closing ")" of the OR and
        // the NUL: room holds all of it.
        if (room - n < sizeof kOpen - 1 + 3) break;
        std::memcpy(filter + n, kOpen, sizeof kOpen - 1);
        const std::size_t v = len == 0 ? 0
                                        : escape_filter_value(account, len, filter + n + sizeof kOpen - 1,
                                                              room - n - (sizeof kOpen - 1) - 3);
        if (len != 0 && v == 0) break;
        n += sizeof kOpen - 1 + v;
        filter[n++] = ')';
    }
    filter[n++] = ')';
    filter[n] = '\0';
    return k;
}

}  // namespace

void walk_local_accounts(const char *remote, int remote_count, const char *local,
                         int local_count, std::size_t local_stride, const WalkOps &ops,
                         const LongNames *long_names) noexcept {
    RemoteIndex index;
    (void)index.build(remote, remote_count);  // without memory: in-order search only
    const auto cell = [&](int i) { return local + static_cast<std::size_t>(i) * local_stride; };
    // The host's cells end in a NUL; one that does not is read cut.
    const auto name_at = [&](int i, char *spare) { return cell_text(cell(i), local_stride, spare); };
    char spare[PDC_GROUP_NAME_SIZE];

    // The listing is a weak witness (empty, cached or cut short while the
    // controller fails over): every name it lacks is asked about in the
    // controller's own directory.
    UniqueMalloc<Unlisted> unlisted(
        static_cast<Unlisted *>(std::malloc(static_cast<std::size_t>(local_count) * sizeof(Unlisted))));
    int count = 0;
    for (int i = 0; i < local_count; ++i) {
        const char *name = name_at(i, spare);
        const int type = ops.get_type(name);
        if (type != PDC_TYPE_DOMAIN && type != PDC_TYPE_BOTH) continue;
        if (index.listed(name, ops.compare) || listed_whole(long_names, name, ops.compare)) continue;
        if (!unlisted || name == spare) {
            // A cell without its NUL is no name the directory can be asked about.
            ops.report_kept(name, !unlisted ? DirectoryAnswer::kNoMemory : DirectoryAnswer::kUnreadable);
            continue;
        }
        unlisted.get()[count++] = Unlisted{i, type, nullptr, DirectoryAnswer::kNoAnswer};
    }
    if (count == 0) return;

    char workgroup[kWorkgroupSize] = {};
    const bool have_workgroup = ops.workgroup != nullptr && ops.workgroup(workgroup) >= 0;
    workgroup[sizeof workgroup - 1] = '\0';
    UniqueMalloc<int> askable(static_cast<int *>(std::malloc(static_cast<std::size_t>(count) * sizeof(int))));
    UniqueMalloc<const char *> names(
        static_cast<const char **>(std::malloc(kMaxNamesPerSearch * sizeof(const char *))));
    UniqueMalloc<bool> present(static_cast<bool *>(std::malloc(kMaxNamesPerSearch * sizeof(bool))));
    UniqueMalloc<char> filter(static_cast<char *>(std::malloc(kMaxFilterSize)));
    const bool held = askable && names && present && filter;
    int asks = 0;
    for (int k = 0; k < count; ++k) {
        Unlisted &u = unlisted.get()[k];
        if (!have_workgroup) {
            u.answer = DirectoryAnswer::kNoWorkgroup;
            continue;
        }
        u.account = own_account(name_at(u.index, spare), workgroup);
        if (u.account == nullptr) {
            u.answer = DirectoryAnswer::kOtherDomain;
        } else if (!held || ops.search == nullptr) {
            u.answer = DirectoryAnswer::kNoMemory;
        } else {
            askable.get()[asks++] = k;
        }
    }

    // Many names a run, in list order; the askable names of one run lie in
    // unlisted[] in order but not side by side (other domains between), so
    // each run gathers its own.
    for (int from = 0; from < asks;) {
        const int to = fill_filter(unlisted.get(), askable.get(), from, asks, filter.get(), kMaxFilterSize);
        if (to == from) {  // one name too long for any filter: never asked, kept
            unlisted.get()[askable.get()[from]].answer = DirectoryAnswer::kUnreadable;
            ++from;
            continue;
        }
        // Gather the run's names side by side for the reading.
        for (int k = from; k < to; ++k) names.get()[k - from] = unlisted.get()[askable.get()[k]].account;
        const CapturedRun run = ops.search(filter.get());
        const DirectoryAnswer read = read_search_run(run, names.get(), to - from, ops.compare, present.get());
        for (int k = from; k < to; ++k) {
            DirectoryAnswer &a = unlisted.get()[askable.get()[k]].answer;
            if (read != DirectoryAnswer::kNoSuchAccount)
                a = read;
            else
                a = present.get()[k - from] ? DirectoryAnswer::kStillThere : DirectoryAnswer::kNoSuchAccount;
        }
        from = to;
    }

    for (int k = 0; k < count; ++k) {
        const Unlisted &u = unlisted.get()[k];
        const char *name = name_at(u.index, spare);
        if (u.answer != DirectoryAnswer::kNoSuchAccount) {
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
