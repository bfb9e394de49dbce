// The stack of a memory-sharing child: mapped by the parent before the
// child exists, unmapped once the child no longer runs on it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace pdc {

// Room for the child's frames and for its search of PATH, which keeps a
// path buffer and, for a script without "#!", a new vector on the stack.
inline std::size_t child_stack_size(char *const *argv) noexcept {
    std::size_t argc = 0;
    while (argv[argc] != nullptr) ++argc;
    const char *path = std::getenv("PATH");
    std::size_t size = 64 * 1024 + (argc + 3) * sizeof(char *) + std::strlen(argv[0]) + PATH_MAX;
    if (path != nullptr) size += std::strlen(path);
    const std::size_t page = 4096;
    return (size + page - 1) & ~(page - 1);
}

class ChildStack {
public:
    explicit ChildStack(std::size_t size) noexcept
        : size_(size),
          base_(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0)) {}
    ~ChildStack() {
        if (base_ != MAP_FAILED) munmap(base_, size_);
    }
    ChildStack(const ChildStack &) = delete;
    ChildStack &operator=(const ChildStack &) = delete;
    explicit operator bool() const noexcept { return base_ != MAP_FAILED; }
    // The top of the region's first `below` bytes: a second stack under the first.
    char *top(std::size_t below) const noexcept { return static_cast<char *>(base_) + below; }
    char *top() const noexcept { return top(size_); }

private:
    std::size_t size_;
    void *base_;
};

}  // namespace pdc
