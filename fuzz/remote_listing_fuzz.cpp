// The domain listing's line rules against a plain reference: one line is one
// name; taken when the text before its first backslash is the workgroup
// (letter case aside); a slot holds a line of at most 256 characters without
// its line feed, and a longer line is kept whole among the long names, none
// of its pieces a slot; a line is read up to its first NUL byte. Input: the
// workgroup's line, then the listing (NUL bytes kept).
#include <strings.h>

#include <cstring>
#include <vector>

#include "accounts/accounts.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kSlot = PDC_ACCOUNT_SLOT_SIZE;

struct Names {
    std::vector<std::string> slots, long_names;
};

Names reference_accounts(const std::string &listing, const std::string &group) {
    Names out;
    size_t start = 0;
    while (start < listing.size()) {
        size_t nl = listing.find('\n', start);
        size_t end = nl == std::string::npos ? listing.size() : nl;
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        line = line.substr(0, line.find('\0'));
        size_t bs = line.find('\\');
        if (bs == std::string::npos) continue;
        if (strcasecmp(line.substr(0, bs).c_str(), group.c_str()) != 0) continue;
        (line.size() > 256 ? out.long_names : out.slots).push_back(line);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string all(reinterpret_cast<const char *>(data), size);
    const size_t nl = all.find('\n');
    if (nl == std::string::npos || nl > 64) return 0;
    const std::string group = fuzz::text_of(data, nl);
    const std::string listing = all.substr(nl + 1);

    const Names want = reference_accounts(listing, group);
    char *list = reinterpret_cast<char *>(1);
    pdc::LongNames long_names;
    const int count =
        pdc::parse_remote_listing(listing.data(), listing.size(), group.c_str(), &list, &long_names);
    FUZZ_CHECK(count == static_cast<int>(want.slots.size()));
    FUZZ_CHECK((list == nullptr) == want.slots.empty());
    for (size_t i = 0; i < want.slots.size(); ++i) {
        const char *slot = list + i * kSlot;
        FUZZ_CHECK(std::memchr(slot, '\0', kSlot) != nullptr);
        FUZZ_CHECK(want.slots[i] == slot);
    }
    std::free(list);
    FUZZ_CHECK(long_names.count == static_cast<int>(want.long_names.size()));
    const char *p = long_names.text.get();
    for (const std::string &name : want.long_names) {
        FUZZ_CHECK(name == p);
        p += name.size() + 1;
    }
    FUZZ_CHECK(static_cast<size_t>(p - long_names.text.get()) == long_names.size);
    return 0;
}
