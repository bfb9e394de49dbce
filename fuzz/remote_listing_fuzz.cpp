// The domain listing's line rules against a plain reference: pieces of at
// most 256 characters, each judged as a line; taken when the text before its
// first backslash is the workgroup (letter case aside); the slot holds the
// piece without its line feed. Input: the workgroup's line, then the listing.
#include <strings.h>

#include <cstring>
#include <vector>

#include "accounts/accounts.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kPiece = 256;
constexpr size_t kSlot = PDC_ACCOUNT_SLOT_SIZE;

std::vector<std::string> reference_accounts(const std::string &listing, const std::string &group) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < listing.size()) {
        size_t nl = listing.find('\n', start);
        size_t end = nl == std::string::npos ? listing.size() : nl + 1;
        for (size_t p = start; p < end; p += kPiece) {
            std::string piece = listing.substr(p, std::min(kPiece, end - p));
            size_t bs = piece.find('\\');
            if (bs == std::string::npos) continue;
            if (strcasecmp(piece.substr(0, bs).c_str(), group.c_str()) != 0) continue;
            if (!piece.empty() && piece.back() == '\n') piece.pop_back();
            out.push_back(piece);
        }
        start = end;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string all = fuzz::text_of(data, size);
    const size_t nl = all.find('\n');
    if (nl == std::string::npos || nl > 64) return 0;
    const std::string group = all.substr(0, nl);
    const std::string listing = all.substr(nl + 1);

    const std::vector<std::string> want = reference_accounts(listing, group);
    FILE *f = listing.empty() ? std::fopen("/dev/null", "r")
                              : fmemopen(const_cast<char *>(listing.data()), listing.size(), "r");
    FUZZ_CHECK(f != nullptr);
    char *list = reinterpret_cast<char *>(1);
    const int count = pdc::parse_remote_listing(f, group.c_str(), &list);
    std::fclose(f);
    FUZZ_CHECK(count == static_cast<int>(want.size()));
    FUZZ_CHECK((list == nullptr) == want.empty());
    for (size_t i = 0; i < want.size(); ++i) {
        const char *slot = list + i * kSlot;
        FUZZ_CHECK(std::memchr(slot, '\0', kSlot) != nullptr);
        FUZZ_CHECK(want[i] == slot);
    }
    std::free(list);
    return 0;
}
