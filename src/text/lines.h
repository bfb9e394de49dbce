// Line reading with per-thread state. The growth step of the long-line
// buffer is passed in so that tests can make it fail; the exported reader
// uses realloc.
#pragma once

#include <cstddef>
#include <cstdio>

namespace pdc {

// Size of one fgets chunk of the line reader, NUL included.
inline constexpr size_t kLineChunkSize = 4096;
// Size of one piece that skip_to_EOL discards, NUL included.
inline constexpr size_t kSkipPieceSize = 1024;
// First size of a thread's long-line buffer; it doubles from there.
inline constexpr size_t kLongLineFirstSize = 2 * kLineChunkSize;
// A thread's long-line buffer up to this size stays with it for its next
// long line. A larger one serves a run of lines that fill at least a
// quarter of it and is released (never shrunk) by the first call that
// follows a line using less, or whose line turns out short.
inline constexpr size_t kLongLineKeptSize = 64 * 1024;

struct LineAllocator {
    // Like realloc: null on failure, the block then left as it was.
    void *(*resize)(void *block, size_t size);
};

// The next line of stream without its line end, or null at its end. The
// text lives in the calling thread's state until the thread's next call or
// its end. The allocator must hand out blocks that free() releases.
char *read_line(FILE *stream, const LineAllocator &alloc) noexcept;

}  // namespace pdc
