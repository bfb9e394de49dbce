// Line reading with per-thread state. The allocation steps are passed in so
// that tests can make them fail; the exported reader uses strdup and
// combine_string.
#pragma once

#include <cstddef>
#include <cstdio>

namespace pdc {

// Size of one fgets chunk of the line reader, NUL included.
inline constexpr size_t kLineChunkSize = 4096;
// Size of one piece that skip_to_EOL discards, NUL included.
inline constexpr size_t kSkipPieceSize = 1024;

struct LineAllocator {
    char *(*duplicate)(const char *text);                   // like strdup
    char *(*join)(const char *first, const char *second);   // like combine_string
};

// The next line of stream without its line end, or null at its end. The
// text lives in the calling thread's state until the thread's next call or
// its end. Both allocators must hand out blocks that free() releases.
char *read_line(FILE *stream, const LineAllocator &alloc) noexcept;

}  // namespace pdc
