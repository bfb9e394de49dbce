// Looking local names up in a remote account list. The answer is always the
// one of an in-order search under the host's comparison (some slot compares
// equal); the index on ASCII-folded names only makes the usual case fast.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/owners.h"

namespace pdc {

using NameCompare = int (*)(const char *slot, const char *name);  // 0: same name

inline constexpr std::size_t kRemoteSlotSize = 262;

// ASCII letters only: the first look of both the index and the directory's
// replies, which the host's comparison then decides.
inline unsigned char fold_ascii(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether s (NUL-terminated) is plain ASCII text: ASCII bytes only, ending in
// no blank (which some hosts' comparison lets not count). Two plain names are
// the same name exactly when ASCII folding makes them equal.
bool plain_ascii(const char *s) noexcept;

// Searches the slots in order; true at the first that compares equal.
bool listed_in_order(const char *remote, int count, const char *name, NameCompare compare) noexcept;

class RemoteIndex {
public:
    // Indexes count slots of kRemoteSlotSize bytes (kept by reference: the
    // list must outlive the index). False when memory runs out; the index
    // then answers by the in-order search alone.
    bool build(const char *remote, int count) noexcept;

    // Candidates whose folded text equals the folded name are confirmed with
    // compare. When none is, the host's comparison may still call names
    // equal that ASCII folding keeps apart, unless both are plain ASCII text
    // (ASCII bytes only, ending in no blank, which some hosts let not count):
    // a plain name is then compared, in order, with the slots that are not
    // plain (or hold no NUL); any other name with every slot.
    bool listed(const char *name, NameCompare compare) const noexcept;

private:
    const char *remote_ = nullptr;
    int count_ = 0;
    std::size_t mask_ = 0;
    UniqueMalloc<int> others_;  // in order: the slots not of plain ASCII text
    int other_count_ = 0;
    struct Entry {
        std::uint32_t hash;
        std::uint32_t slot;  // slot index + 1; 0 is empty
    };
    UniqueMalloc<Entry> table_;  // one cache line a probe: hash and slot side by side
};

}  // namespace pdc
