// The interposed allocators of alloc_fault.h. They forward to the next
// definitions (the C library's, or the sanitizer's in ASan builds).
#include "reliability/alloc_fault.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;

// dlsym may ask for memory before the real calloc is known.
alignas(16) char bootstrap[8192];
std::size_t bootstrap_used;
// True while resolve() is inside dlsym; an allocation dlsym makes then returns from resolve() at
// once instead of recursing, and is served from the static block.
bool resolving;

std::atomic<long> countdown{0};
std::atomic<bool> failed{false};
// Half-open address range of the library's code. Both stay zero until find_library() matches, and
// then no caller falls inside.
std::uintptr_t lib_begin, lib_end;

void resolve() {
    // real_free is assigned last, so a non-null value means all four lookups have run.
    if (real_free != nullptr || resolving) return;
    resolving = true;
    real_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    real_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

// A zeroed piece of the static block, for calls made while dlsym runs.
void *bootstrap_alloc(std::size_t size) {
    // Rounds up to a multiple of 16 so that the next piece stays aligned: 1 becomes 16, 17 becomes
    // 32.
    const std::size_t want = (size + 15) & ~std::size_t{15};
    if (bootstrap_used + want > sizeof bootstrap) return nullptr;
    void *p = bootstrap + bootstrap_used;
    bootstrap_used += want;
    return p;
}

bool is_bootstrap(void *p) {
    return p >= static_cast<void *>(bootstrap) && p < static_cast<void *>(bootstrap + sizeof bootstrap);
}

int find_library(dl_phdr_info *info, size_t, void *) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libTavix_PDC.so") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        // Only the executable segment matters, since return addresses are compared with it.
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        lib_begin = info->dlpi_addr + ph.p_vaddr;
        lib_end = lib_begin + ph.p_memsz;
    }
    // A non-zero result ends dl_iterate_phdr's walk.
    return 1;
}

bool should_fail(void *caller) {
    if (countdown.load(std::memory_order_relaxed) <= 0) return false;
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    // Calls from outside the library must not use up the count.
    if (at < lib_begin || at >= lib_end) return false;
    // With a countdown of 3 the old values are 3, 2, 1, so the third call fails and the zero left
    // behind disarms the fault. The atomic decrement lets one thread at most see the 1.
    if (countdown.fetch_sub(1) != 1) return false;
    failed = true;
    return true;
}

}  // namespace

namespace pdc::faults {

void fail_library_allocation(long n) {
    if (lib_end == 0) dl_iterate_phdr(find_library, nullptr);
    failed = false;
    // Armed last, once the range is known and the flag is cleared.
    countdown = n;
}

bool allocation_failed() { return failed; }

}  // namespace pdc::faults

extern "C" {

void *malloc(size_t size) {
    resolve();
    if (real_malloc == nullptr) return bootstrap_alloc(size);
    // The return address must be taken here; inside should_fail() it would point into this
    // wrapper.
    if (should_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_malloc(size);
}

void *calloc(size_t n, size_t size) {
    resolve();
    if (real_calloc == nullptr) return bootstrap_alloc(n * size);
    if (should_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_calloc(n, size);
}

void *realloc(void *block, size_t size) {
    resolve();
    if (real_realloc == nullptr || is_bootstrap(block)) {
        void *p = real_realloc == nullptr ? bootstrap_alloc(size) : real_malloc(size);
        if (p != nullptr && block != nullptr) {
            // A piece's size is not recorded, so the copy is capped at the end of the block: from
            // offset 8000, at most 192 bytes.
            const std::size_t room = static_cast<std::size_t>(bootstrap + sizeof bootstrap - static_cast<char *>(block));
            std::memcpy(p, block, size < room ? size : room);
        }
        return p;
    }
    if (should_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_realloc(block, size);
}

void free(void *block) {
    // The real free never handed out bootstrap pieces, so they are simply kept.
    if (block == nullptr || is_bootstrap(block)) return;
    resolve();
    real_free(block);
}

}  // extern "C"
