// Blank trimming, line ends, joining, and reading lines of any length from a
// stream. Each trimming function has its own blank set; they differ on
// purpose and callers rely on each.
#include "text/lines.h"

#include <cstdlib>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GLIBC__)
#include <sys/single_threaded.h>
#endif

#include "Tavix_PDC.h"

namespace pdc {
namespace {

bool is_erase_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

void *system_resize(void *block, size_t size) { return std::realloc(block, size); }

constexpr size_t kNoChunk = SIZE_MAX;

// A line that fits one chunk comes back from chunk and costs no allocation.
// A longer one is assembled in long_line, read into it chunk by chunk and
// grown by doubling, so a line costs copies linear in its length. The
// buffer stays for the thread's next long line while it is small.
// Trivial to construct and destroy, so a short line's call passes no
// thread-local guard; LineStateOwner releases the buffer at thread end.
struct LineState {
    char *long_line;
    size_t capacity;
    // The last line was long, so the next is read straight into long_line
    // and moved to chunk only if it turns out short: in a run of long lines
    // no first chunk is copied.
    bool last_was_long;
    size_t last_long_len;  // what the last long line used of long_line
    alignas(64) char chunk[kLineChunkSize];

    void release() noexcept {
        std::free(long_line);
        long_line = nullptr;
        capacity = 0;
    }
};

thread_local LineState t_line_state;

// Set up (and its destructor registered) when the thread first allocates a
// long line.
struct LineStateOwner {
    LineState *state = nullptr;
    // Cleared as well as released, so that a late call from another
    // thread-exit or exit handler cannot release it twice; the store is
    // volatile because a store into a dying object may otherwise be dropped.
    ~LineStateOwner() {
        if (state == nullptr) return;
        std::free(state->long_line);
        *static_cast<char *volatile *>(&state->long_line) = nullptr;
        state->capacity = 0;
    }
};

thread_local LineStateOwner t_line_owner;

// One fgets chunk read to `at`; its length as the line sees it (up to its
// first NUL, as strlen counts), or kNoChunk when nothing could be read.
size_t read_chunk(char *at, FILE *stream) {
    if (std::fgets(at, static_cast<int>(kLineChunkSize), stream) == nullptr) return kNoChunk;
    return std::strlen(at);
}

bool ends_line(const char *text, size_t len) { return len > 0 && text[len - 1] == '\n'; }

// The index of the first line feed or NUL in p[0..n), or n. The first
// bytes are looked at 16 at a time for both at once, which suits the many
// short lines; past them two passes of the C library's memchr are quicker.
size_t find_line_feed_or_nul(const char *p, size_t n) {
    constexpr size_t kInline = 256;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    for (; i + 16 <= n && i < kInline; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, nul)));
        if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    const void *found = std::memchr(p + i, '\n', n - i);
    const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char *>(found) - p) : n;
    const void *nul_at = std::memchr(p + i, '\0', end - i);
    return nul_at != nullptr ? static_cast<size_t>(static_cast<const char *>(nul_at) - p) : end;
}

// text[0..len) ends with a line feed: drop it and one carriage return
// before it, which may lie in an earlier chunk.
void strip_line_end(char *text, size_t len) {
    text[--len] = '\0';
    if (len > 0 && text[len - 1] == '\r') text[len - 1] = '\0';
}

// The long line cannot grow: the chunk it would have taken is read and
// dropped, and the rest of the line skipped unless that chunk was its end,
// so the next call starts on the next line.
void drop_rest_of_line(LineState &st, FILE *stream) {
    const size_t n = read_chunk(st.chunk, stream);
    if (n != kNoChunk && !ends_line(st.chunk, n)) skip_to_EOL(stream);
}

// The first len characters of the line are in long_line and did not end it:
// reads the rest of the line behind them.
char *finish_long_line(LineState &st, size_t len, FILE *stream, const LineAllocator &alloc) {
    char *line = st.long_line;
    for (;;) {
        if (st.capacity - len < kLineChunkSize) {
            // Grown before a chunk is read, so a cut falls between chunks.
            void *block = st.capacity <= SIZE_MAX / 2 ? alloc.resize(line, st.capacity * 2)
                                                       : nullptr;
            if (block == nullptr) {
                drop_rest_of_line(st, stream);
                break;
            }
            st.long_line = line = static_cast<char *>(block);
            st.capacity *= 2;
        }
        const size_t n = read_chunk(line + len, stream);
        if (n == kNoChunk) {
            line[len] = '\0';  // a read error leaves the chunk undefined
            break;
        }
        len += n;
        if (n > 0 && line[len - 1] == '\n') {
            strip_line_end(line, len);
            break;
        }
    }
    st.last_was_long = true;
    st.last_long_len = len;
    return line;
}

// The first chunk, in chunk, did not end the line: it moves to long_line.
[[gnu::noinline]] char *continue_from_chunk(LineState &st, size_t len, FILE *stream,
                                            const LineAllocator &alloc) {
    if (st.long_line == nullptr) {
        void *block = alloc.resize(nullptr, kLongLineFirstSize);
        if (block == nullptr) {
            skip_to_EOL(stream);
            return st.chunk;
        }
        st.long_line = static_cast<char *>(block);
        st.capacity = kLongLineFirstSize;
        t_line_owner.state = &st;
    }
    std::memcpy(st.long_line, st.chunk, len + 1);
    return finish_long_line(st, len, stream, alloc);
}

// A buffer above the kept size is never shrunk with realloc (a call that
// could allocate): it is released, before the next line when the last one
// used little of it, or as soon as a short line follows.
bool keeps_too_much(const LineState &st) { return st.capacity > kLongLineKeptSize; }

// The line after a long one: read straight into long_line.
[[gnu::noinline]] char *read_after_long_line(LineState &st, FILE *stream,
                                             const LineAllocator &alloc) {
    const size_t len = read_chunk(st.long_line, stream);
    if (len == kNoChunk) {
        if (keeps_too_much(st)) st.release();
        return nullptr;
    }
    if (!ends_line(st.long_line, len)) return finish_long_line(st, len, stream, alloc);
    std::memcpy(st.chunk, st.long_line, len + 1);
    if (keeps_too_much(st)) st.release();
    strip_line_end(st.chunk, len);
    return st.chunk;
}

// The first chunk of a line that does not stand whole in the stream's
// buffer, read by fgets. With glibc the caller has scanned the first
// `clean` characters of the buffer, which the chunk then begins with: they
// are not counted again. It holds the stream's lock when `locked`.
#if defined(__GLIBC__)
[[gnu::noinline]] char *read_first_chunk(LineState &st, FILE *stream, bool locked,
                                         size_t clean, const LineAllocator &alloc) {
    size_t len = kNoChunk;
    if (std::fgets(st.chunk, static_cast<int>(kLineChunkSize), stream) != nullptr)
        len = clean + std::strlen(st.chunk + clean);
    if (locked) funlockfile(stream);
#else
char *read_first_chunk(LineState &st, FILE *stream, const LineAllocator &alloc) {
    const size_t len = read_chunk(st.chunk, stream);
#endif
    if (len == kNoChunk) return nullptr;
    if (!ends_line(st.chunk, len))
        // The line goes on past this chunk, or is the stream's last and has
        // no line feed.
        return continue_from_chunk(st, len, stream, alloc);
    strip_line_end(st.chunk, len);
    return st.chunk;
}

}  // namespace

char *read_line(FILE *stream, const LineAllocator &alloc) noexcept {
    // The thread-local address, looked up once: without the empty asm the
    // compiler looks it up again after each call out, which in the shared
    // library is a __tls_get_addr call each time.
    LineState *state = &t_line_state;
    asm("" : "+r"(state));
    LineState &st = *state;
    if (st.last_was_long) [[unlikely]] {
        st.last_was_long = false;
        if (keeps_too_much(st) && st.last_long_len < st.capacity / 4) st.release();
        if (st.long_line != nullptr) return read_after_long_line(st, stream, alloc);
    }
#if defined(__GLIBC__)
    // A line that stands whole in the stream's buffer is taken from there in
    // one pass: fgets would copy it the same way, but it returns no length,
    // so the line would be scanned a second time. glibc's own inline
    // getc_unlocked reads and advances these two pointers under the stream's
    // lock; this takes the bytes it would take one by one. The lock is held
    // until the chunk is read, so the scan and the read see the same bytes.
    // In a process that has only ever had this thread nobody else can touch
    // the stream, and the lock (a pair of atomic operations, as much as the
    // rest of a short line's read) is left out.
    const bool lock = __libc_single_threaded == 0;
    if (lock) flockfile(stream);
    size_t clean = 0;
    const char *p = stream->_IO_read_ptr;
    // Byte-oriented and holding unread bytes (a wide stream goes through fgets).
    if (stream->_mode < 0 && p != nullptr && p < stream->_IO_read_end) [[likely]] {
        const size_t avail = static_cast<size_t>(stream->_IO_read_end - p);
        const size_t most = avail < kLineChunkSize - 1 ? avail : kLineChunkSize - 1;
        const size_t at = find_line_feed_or_nul(p, most);
        if (at < most && p[at] == '\n') [[likely]] {
            // The line end is judged in the stream's buffer: read back from
            // the chunk right after the copy, it would wait on the copy's
            // stores.
            size_t len = at > 0 && p[at - 1] == '\r' ? at - 1 : at;
            // Knowing len below 4096, GCC would inline this copy as a
            // rep movs, which costs more than the whole call of a short
            // line; the C library's copy is quick at every size.
            asm("" : "+r"(len));
            std::memcpy(st.chunk, p, len);
            st.chunk[len] = '\0';
            stream->_IO_read_ptr = const_cast<char *>(p) + at + 1;
            if (lock) funlockfile(stream);
            return st.chunk;
        }
        // The buffered part already scanned holds no line feed and no NUL.
        if (at == most) clean = most;
    }
    return read_first_chunk(st, stream, lock, clean, alloc);
#else
    return read_first_chunk(st, stream, alloc);
#endif
}

}  // namespace pdc

extern "C" {

void erase_char(char *text) noexcept {
    if (text == nullptr || text[0] == '\0') return;
    size_t len = std::strlen(text);
    size_t lead = 0;
    while (lead < len && pdc::is_erase_blank(text[lead])) ++lead;
    if (lead == len) {
        text[0] = '\0';
        return;
    }
    size_t end = len;
    while (pdc::is_erase_blank(text[end - 1])) --end;
    text[end] = '\0';
    std::memmove(text, text + lead, end - lead + 1);
}

char *stripe_white_space_tail(char *text) noexcept {
    if (text == nullptr) return nullptr;
    size_t end = std::strlen(text);
    while (end > 0 && pdc::is_space_or_tab(text[end - 1])) --end;
    text[end] = '\0';
    return text;
}

int string_ended_with_EOL(const char *text) noexcept {
    if (text == nullptr || text[0] == '\0') return 0;
    return text[std::strlen(text) - 1] == '\n' ? 1 : 0;
}

int strip_EOL(char *text) noexcept {
    if (!string_ended_with_EOL(text)) return 0;
    size_t len = std::strlen(text);
    text[--len] = '\0';
    if (len > 0 && text[len - 1] == '\r') text[len - 1] = '\0';
    return 1;
}

char *combine_string(const char *first, const char *second) noexcept {
    if (first == nullptr || second == nullptr) return nullptr;
    size_t a = std::strlen(first);
    size_t b = std::strlen(second);
    if (a > SIZE_MAX - 1 - b) return nullptr;
    char *joined = static_cast<char *>(std::malloc(a + b + 1));
    if (joined == nullptr) return nullptr;
    std::memcpy(joined, first, a);
    std::memcpy(joined + a, second, b + 1);
    return joined;
}

void skip_to_EOL(FILE *stream) noexcept {
    if (stream == nullptr) return;
    char piece[pdc::kSkipPieceSize];
    while (std::fgets(piece, sizeof piece, stream) != nullptr) {
        if (string_ended_with_EOL(piece)) return;
    }
}

char *skip_white_space(char *text) noexcept {
    if (text == nullptr) return nullptr;
    while (pdc::is_space_or_tab(*text)) ++text;
    return text;
}

char *get_one_line_of_string(FILE *stream) noexcept {
    if (stream == nullptr) return nullptr;
    static constexpr pdc::LineAllocator kSystem{pdc::system_resize};
    return pdc::read_line(stream, kSystem);
}

}  // extern "C"
