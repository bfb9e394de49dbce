// Filters for the controller's directory and the reading of its replies, as
// Samba's `net ads search` prints them: "Got N replies", then one block a
// reply ("sAMAccountName: VALUE", or "sAMAccountName:: BASE64" for a value
// net encodes), blocks ended by blank lines.
#include "accounts/walk.h"

#include <climits>
#include <cstring>

namespace pdc {
namespace {

bool ascii_fold_equal(const char *a, std::size_t a_size, const char *b) {
    std::size_t i = 0;
    for (; i < a_size; ++i) {
        if (b[i] == '\0' ||
            fold_ascii(static_cast<unsigned char>(a[i])) != fold_ascii(static_cast<unsigned char>(b[i])))
            return false;
    }
    return b[i] == '\0';
}

int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes size bytes of base64 into out (room bytes); the decoded size, or
// -1 when the text is not base64 or does not fit.
long decode_base64(const char *text, std::size_t size, char *out, std::size_t room) {
    if (size % 4 != 0) return -1;
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; i += 4) {
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if (c == '=' && i + 4 == size && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            if (pad != 0) return -1;
            d[k] = base64_digit(c);
            if (d[k] < 0) return -1;
        }
        const unsigned long v = (static_cast<unsigned long>(d[0]) << 18) | (static_cast<unsigned long>(d[1]) << 12) |
                                (static_cast<unsigned long>(d[2]) << 6) | static_cast<unsigned long>(d[3]);
        const int bytes = 3 - pad;
        if (n + static_cast<std::size_t>(bytes) > room) return -1;
        for (int k = 0; k < bytes; ++k) out[n++] = static_cast<char>((v >> (16 - 8 * k)) & 0xff);
    }
    return static_cast<long>(n);
}

// "Got N replies" alone on the first line; N, or -1.
long read_reply_count(const char *line, std::size_t len) {
    static constexpr char kGot[] = "Got ";
    static constexpr char kReplies[] = " replies";
    if (len < sizeof kGot - 1 + 1 + sizeof kReplies - 1 || std::memcmp(line, kGot, sizeof kGot - 1) != 0)
        return -1;
    std::size_t i = sizeof kGot - 1;
    long n = 0;
    const std::size_t digits_from = i;
    while (i < len && line[i] >= '0' && line[i] <= '9') {
        if (n > (LONG_MAX - 9) / 10) return -1;
        n = n * 10 + (line[i] - '0');
        ++i;
    }
    if (i == digits_from || len - i != sizeof kReplies - 1 ||
        std::memcmp(line + i, kReplies, sizeof kReplies - 1) != 0)
        return -1;
    return n;
}

}  // namespace

const char *kept_reason(DirectoryAnswer answer) noexcept {
    switch (answer) {
    case DirectoryAnswer::kNoSuchAccount: return "the domain has no such account";
    case DirectoryAnswer::kStillThere: return "the domain still has it";
    case DirectoryAnswer::kNotRun: return "net is missing or cannot be run";
    case DirectoryAnswer::kNoAnswer: return "the domain controller's directory gave no answer";
    case DirectoryAnswer::kFailed: return "the directory search failed (no controller answered, or net failed)";
    case DirectoryAnswer::kUnreadable: return "the directory's answer could not be read";
    case DirectoryAnswer::kOtherDomain: return "it belongs to another domain, whose directory is not asked";
    case DirectoryAnswer::kNoWorkgroup: return "the workgroup name could not be read";
    case DirectoryAnswer::kNoMemory: return "out of memory";
    }
    return "unknown";
}

std::size_t escape_filter_value(const char *value, std::size_t size, char *out,
                                std::size_t room) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '(' || c == ')' || c == '*' || c == '\\' || c == '\0') {
            if (room - n < 3) return 0;
            out[n++] = '\\';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 0xf];
        } else {
            if (n >= room) return 0;
            out[n++] = static_cast<char>(c);
        }
    }
    return n;
}

DirectoryAnswer read_search_run(const CapturedRun &run, const char *const *names, int count,
                                NameCompare compare, bool *present) noexcept {
    switch (run.outcome) {
    case RunOutcome::kExited: break;
    case RunOutcome::kNotStarted: return DirectoryAnswer::kNotRun;
    case RunOutcome::kNoMemory: return DirectoryAnswer::kNoMemory;
    case RunOutcome::kTimedOut:
    case RunOutcome::kNoAnswer: return DirectoryAnswer::kNoAnswer;
    }
    // 127 and 126 are the launcher's: net is missing or not executable.
    // Any other non-zero status is net's own failure (255: no controller).
    if (run.exit_code == 127 || run.exit_code == 126) return DirectoryAnswer::kNotRun;
    if (run.exit_code != 0) return DirectoryAnswer::kFailed;
    for (int i = 0; i < count; ++i) present[i] = false;

    const char *text = run.out.c_str();
    const std::size_t size = run.out.size;
    // Whole output only: every line ended, no NUL byte inside.
    if (size == 0 || text[size - 1] != '\n' || std::memchr(text, '\0', size) != nullptr)
        return DirectoryAnswer::kUnreadable;

    static constexpr char kPlain[] = "sAMAccountName: ";
    static constexpr char kEncoded[] = "sAMAccountName:: ";
    long expected = -1, values = 0;
    char decoded[1024];
    // Once a run, not once a reply and name: with every name plain ASCII
    // text, a plain reply is paired by folding alone.
    bool names_plain = true;
    for (int i = 0; i < count && names_plain; ++i) names_plain = plain_ascii(names[i]);
    for (std::size_t pos = 0; pos < size;) {
        const char *line = text + pos;
        const auto *nl = static_cast<const char *>(std::memchr(line, '\n', size - pos));
        const std::size_t len = static_cast<std::size_t>(nl - line);
        pos += len + 1;
        if (expected < 0) {
            expected = read_reply_count(line, len);
            if (expected < 0) return DirectoryAnswer::kUnreadable;
            continue;
        }
        if (len == 0) continue;
        const char *value = nullptr;
        std::size_t value_size = 0;
        if (len >= sizeof kEncoded - 1 && std::memcmp(line, kEncoded, sizeof kEncoded - 1) == 0) {
            const long n = decode_base64(line + sizeof kEncoded - 1, len - (sizeof kEncoded - 1),
                                         decoded, sizeof decoded - 1);
            if (n < 0 || std::memchr(decoded, '\0', static_cast<std::size_t>(n)) != nullptr)
                return DirectoryAnswer::kUnreadable;
            value = decoded;
            value_size = static_cast<std::size_t>(n);
        } else if (len >= sizeof kPlain - 1 && std::memcmp(line, kPlain, sizeof kPlain - 1) == 0) {
            value = line + sizeof kPlain - 1;
            value_size = len - (sizeof kPlain - 1);
            if (value_size >= sizeof decoded) return DirectoryAnswer::kUnreadable;
            std::memcpy(decoded, value, value_size);
            value = decoded;
        } else {
            return DirectoryAnswer::kUnreadable;  // a line of another shape
        }
        decoded[value_size] = '\0';
        ++values;
        // The directory compares sAMAccountName without regard to case and
        // answers with the stored case; a reply that is none of the names
        // asked about makes the whole run unreadable.
        // ASCII folding pairs most; the host's comparison is asked where a
        // byte outside ASCII, or a blank at the end, may make names equal
        // that folding keeps apart.
        const bool value_plain = plain_ascii(value);
        bool paired = false;
        for (int i = 0; i < count; ++i) {
            if (ascii_fold_equal(value, value_size, names[i]) ||
                (compare != nullptr && (!value_plain || (!names_plain && !plain_ascii(names[i]))) &&
                 compare(value, names[i]) == 0))
                present[i] = paired = true;
        }
        if (!paired) return DirectoryAnswer::kUnreadable;
    }
    // One value a reply: fewer is output cut short, more is not net's shape.
    if (expected < 0 || values != expected) return DirectoryAnswer::kUnreadable;
    return DirectoryAnswer::kNoSuchAccount;
}

}  // namespace pdc
