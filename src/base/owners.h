// Owners for descriptors, heap blocks and streams, and a scope-exit helper,
// shared by every subsystem. The exported duvo_auto_* guards release through
// the same helpers, so both behave alike.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <unistd.h>

namespace pdc {

// Each releases what the variable holds, if anything, and empties it; a
// second run, or a run on an empty variable, does nothing.
inline void release_fd(int *fd) noexcept {
    if (fd != nullptr && *fd >= 0) {
        // Never retried on EINTR: the descriptor is gone either way on Linux.
        ::close(*fd);
        *fd = -1;
    }
}

inline void release_file(FILE **fp) noexcept {
    if (fp != nullptr && *fp != nullptr) {
        std::fclose(*fp);
        *fp = nullptr;
    }
}

template <typename T>
inline void release_malloc(T **p) noexcept {
    if (p != nullptr && *p != nullptr) {
        std::free(*p);
        *p = nullptr;
    }
}

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { release_fd(&fd_); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        release_fd(&fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *fp) const noexcept { release_file(&fp); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// Runs a callable on every path out of a scope unless dismissed.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) noexcept : f_(std::move(f)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit() {
        if (armed_) f_();
    }
    void dismiss() noexcept { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

}  // namespace pdc
