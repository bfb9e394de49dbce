// Index over a local account snapshot. Memory for the index is optional:
// when it runs out, answers come from a plain scan of the snapshot.
#include "shares/local_check.h"

#include <new>

namespace pdc {

ReadState LocalCheck::load(AccountFile which, const char *path) noexcept {
    exact_.clear();
    scanned_.clear();
    indexed_ = false;
    names_ = LocalNames::read(which, path);
    if (!names_.readable()) return names_.state();
    try {
        exact_.reserve(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) exact_.emplace(names_.name(i));
        indexed_ = true;
    } catch (const std::bad_alloc &) {
        exact_.clear();
    }
    return ReadState::kRead;
}

int LocalCheck::contains(const char *name) noexcept {
    if (name == nullptr || !names_.readable()) return 0;
    if (!indexed_) return names_.contains(name);
    if (exact_.count(std::string_view(name)) != 0) return 1;
    try {
        auto seen = scanned_.find(name);
        if (seen != scanned_.end()) return seen->second;
        const int answer = names_.contains(name);
        scanned_.emplace(name, answer);
        return answer;
    } catch (const std::bad_alloc &) {
        return names_.contains(name);
    }
}

}  // namespace pdc
