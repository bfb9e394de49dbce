// Blank trimming, line ends, joining, and reading lines of any length from a
// stream. Each trimming function has its own blank set; they differ on
// purpose and callers rely on each.
#include "text/lines.h"

#include <cerrno>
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
// buffer stays for the thread's next long line while it is small, or while
// the lines fill it well (see kLongLineKeptSize).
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
size_t fgets_chunk(char *at, FILE *stream) {
    if (std::fgets(at, static_cast<int>(kLineChunkSize), stream) == nullptr) return kNoChunk;
    return std::strlen(at);
}

// Knowing a copy's length below 4096, GCC inlines it as a rep movs, which
// costs more than a short line's whole read; the C library's copy is quick
// at every size.
void copy_bytes(char *to, const char *from, size_t n) {
    asm("" : "+r"(n));
    std::memcpy(to, from, n);
}

#if defined(__GLIBC__)
// The stream's lock for one call. In a process that has only ever had this
// thread nobody else can touch the stream, and the lock (a pair of atomic
// operations, as much as the rest of a short line's read) is left out.
class StreamLock {
public:
    explicit StreamLock(FILE *stream) : stream_(stream), locked_(__libc_single_threaded == 0) {
        if (locked_) flockfile(stream_);
    }
    ~StreamLock() {
        if (locked_) funlockfile(stream_);
    }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    FILE *stream_;
    bool locked_;
};

// Unread bytes in the stream's buffer of a byte-oriented stream (a wide one
// is left to stdio, which refuses it a byte read).
size_t buffered(const FILE *stream) {
    const char *p = stream->_IO_read_ptr;
    return stream->_mode < 0 && p != nullptr && p < stream->_IO_read_end
               ? static_cast<size_t>(stream->_IO_read_end - p)
               : 0;
}

// The fgets chunk, taken from the stream's buffer as glibc's inline
// getc_unlocked takes it byte by byte (it reads and advances the same two
// pointers, and refills the buffer when they meet): the line feed and any
// NUL are found with memchr, the bytes copied in one go, so the chunk is not
// scanned again for its length. at[0..n) already holds the chunk's first
// bytes, none a line feed or NUL. The caller holds the stream's lock.
size_t read_chunk(char *at, FILE *stream, size_t n = 0) {
    // A stream already in error goes through fgets, which alone tells an
    // error of this read from an earlier one.
    if (ferror_unlocked(stream)) [[unlikely]] {
        if (n == 0) return fgets_chunk(at, stream);
        if (std::fgets(at + n, static_cast<int>(kLineChunkSize - n), stream) == nullptr) {
            at[n] = '\0';
            return n;
        }
        return n + std::strlen(at + n);
    }
    constexpr size_t kMost = kLineChunkSize - 1;
    size_t text = kNoChunk;  // where the first NUL stands
    while (n < kMost) {
        if (const size_t avail = buffered(stream); avail > 0) {
            const char *p = stream->_IO_read_ptr;
            const size_t want = avail < kMost - n ? avail : kMost - n;
            const void *nl = std::memchr(p, '\n', want);
            const size_t take =
                nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1 : want;
            if (text == kNoChunk) {
                if (const void *nul = std::memchr(p, '\0', take))
                    text = n + static_cast<size_t>(static_cast<const char *>(nul) - p);
            }
            copy_bytes(at + n, p, take);
            stream->_IO_read_ptr += take;
            n += take;
            if (nl != nullptr) break;
            continue;
        }
        const int c = getc_unlocked(stream);
        if (c == EOF) {
            // As fgets: a read error drops the chunk read so far.
            if (ferror_unlocked(stream) && errno != EAGAIN) return kNoChunk;
            break;
        }
        if (c == '\0' && text == kNoChunk) text = n;
        at[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return kNoChunk;
    at[n] = '\0';
    return text == kNoChunk ? n : text;
}
#else
class StreamLock {
public:
    explicit StreamLock(FILE *) {}
};

size_t read_chunk(char *at, FILE *stream) { return fgets_chunk(at, stream); }
#endif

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
// buffer; chunk[0..clean) already holds its first bytes, none a line feed
// or NUL.
[[gnu::noinline]] char *read_first_chunk(LineState &st, FILE *stream, size_t clean,
                                         const LineAllocator &alloc) {
#if defined(__GLIBC__)
    const size_t len = read_chunk(st.chunk, stream, clean);
#else
    (void)clean;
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
    // Held for the whole line, so that every chunk is taken as it stands.
    const StreamLock lock(stream);
    if (st.last_was_long) [[unlikely]] {
        st.last_was_long = false;
        if (keeps_too_much(st) && st.last_long_len < st.capacity / 4) st.release();
        if (st.long_line != nullptr) return read_after_long_line(st, stream, alloc);
    }
    size_t clean = 0;
#if defined(__GLIBC__)
    // A line that stands whole in the stream's buffer is copied from there
    // in one pass, its line end judged in the buffer: read back from the
    // chunk right after the copy, it would wait on the copy's stores.
    if (const size_t avail = buffered(stream); avail > 0) [[likely]] {
        const char *p = stream->_IO_read_ptr;
        const size_t most = avail < kLineChunkSize - 1 ? avail : kLineChunkSize - 1;
        const size_t at = find_line_feed_or_nul(p, most);
        if (at < most && p[at] == '\n') [[likely]] {
            const size_t len = at > 0 && p[at - 1] == '\r' ? at - 1 : at;
            copy_bytes(st.chunk, p, len);
            st.chunk[len] = '\0';
            stream->_IO_read_ptr += at + 1;
            return st.chunk;
        }
        if (at == most) {
            // Neither a line feed nor a NUL: the chunk begins with all of it.
            copy_bytes(st.chunk, p, most);
            stream->_IO_read_ptr += most;
            clean = most;
        }
    }
#endif
    return read_first_chunk(st, stream, clean, alloc);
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
