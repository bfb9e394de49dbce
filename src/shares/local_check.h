// One sweep's view of a local account file: read once, then asked about
// many names. Answers are those of IsLocalUser/IsLocalGroup (compare_string
// decides); the index only spares the scan for names seen before.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "accounts/local_accounts.h"

namespace pdc {

class LocalCheck {
public:
    LocalCheck() noexcept = default;
    LocalCheck(const LocalCheck &) = delete;
    LocalCheck &operator=(const LocalCheck &) = delete;

    // Reads `path` once. kRead, or why the file gave no names.
    ReadState load(AccountFile which, const char *path) noexcept;
    bool readable() const noexcept { return names_.readable(); }

    // 1 when the file has an entry of that name under compare_string, else 0.
    int contains(const char *name) noexcept;

private:
    LocalNames names_;
    // A name that stands in the file byte for byte is the same name under
    // any compare; every other name is scanned once and its answer kept.
    std::unordered_set<std::string_view> exact_;
    std::unordered_map<std::string, int> scanned_;
    bool indexed_ = false;
};

}  // namespace pdc
