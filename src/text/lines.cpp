// Blank trimming, line ends, joining, and reading lines of any length from a
// stream. Each trimming function has its own blank set; they differ on
// purpose and callers rely on each.
#include "text/lines.h"

#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "Tavix_PDC.h"

namespace pdc {
namespace {

bool is_erase_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

char *system_duplicate(const char *text) { return strdup(text); }

// A line that fits one chunk comes back from chunk and costs no allocation;
// a longer one is assembled in long_line, which the thread's next call
// releases. The destructor releases a line still held when the thread ends.
struct LineState {
    char *long_line = nullptr;
    char chunk[kLineChunkSize];

    LineState() noexcept { chunk[0] = '\0'; }
    LineState(const LineState &) = delete;
    LineState &operator=(const LineState &) = delete;
    // Cleared as well as released, so that a late call from another
    // thread-exit or exit handler cannot release it twice; the store is
    // volatile because a store into a dying object may otherwise be dropped.
    ~LineState() {
        std::free(long_line);
        *static_cast<char *volatile *>(&long_line) = nullptr;
    }
};

thread_local LineState t_line_state;

}  // namespace

char *read_line(FILE *stream, const LineAllocator &alloc) noexcept {
    LineState &st = t_line_state;
    std::free(st.long_line);
    st.long_line = nullptr;

    if (std::fgets(st.chunk, sizeof st.chunk, stream) == nullptr) return nullptr;
    if (strip_EOL(st.chunk)) return st.chunk;

    // The line goes on past this chunk, or is the stream's last and has no
    // line feed.
    st.long_line = alloc.duplicate(st.chunk);
    if (st.long_line == nullptr) {
        skip_to_EOL(stream);
        return st.chunk;
    }
    while (std::fgets(st.chunk, sizeof st.chunk, stream) != nullptr) {
        char *joined = alloc.join(st.long_line, st.chunk);
        if (joined == nullptr) {
            // Keep what was assembled; move behind the line's end unless the
            // dropped chunk was already its end, so the next line survives.
            if (!string_ended_with_EOL(st.chunk)) skip_to_EOL(stream);
            break;
        }
        std::free(st.long_line);
        st.long_line = joined;
        if (strip_EOL(st.long_line)) break;
    }
    return st.long_line;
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
    static constexpr pdc::LineAllocator kSystem{pdc::system_duplicate, combine_string};
    return pdc::read_line(stream, kSystem);
}

}  // extern "C"
