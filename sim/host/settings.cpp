// Parsing and writing the appliance's settings files.
#include "settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pdcsim {
namespace {

// Turns a settings file into a list of typed lines, answers and changes entries by section and
// key, and writes the list back. Lines that were not changed keep their text, comments included;
// only those marked dirty are built anew from name and value. Lookups and edits go through
// for_each_block, which treats repeated headers of one name as parts of one section. The file
// functions take a shared lock to read and an exclusive one to write. For an update, lock_existing
// reads under the lock and rewrite_locked writes through the same descriptor, which LockedFile
// closes at the end.
constexpr size_t kMaxFileSize = 64u << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool section_matches(const SettingsLine &l, const char *section) {
    return l.kind == SettingsLine::Kind::kSection && section && ascii_iequal(l.name, section);
}

// Index range [begin, end) of the lines of each block named `section`
// (null: the bare block before the first header), calling fn(begin, end).
template <typename F>
void for_each_block(const std::vector<SettingsLine> &lines, const char *section, F &&fn) {
    size_t n = lines.size();
    if (!section) {
        size_t end = 0;
        while (end < n && lines[end].kind != SettingsLine::Kind::kSection) ++end;
        // Called even when the range is empty, so that set() learns of an insertion point in an
        // empty file. There is only one bare block, so the callback's result does not matter.
        fn(size_t{0}, end);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!section_matches(lines[i], section)) continue;
        size_t end = i + 1;
        while (end < n && lines[end].kind != SettingsLine::Kind::kSection) ++end;
        if (!fn(i + 1, end)) return;
        // The loop's ++i then lands on the next header. With headers at 2 and 5, fn gets (3, 5), i
        // becomes 4 and the loop goes on at 5.
        i = end - 1;
    }
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool valid_key(std::string_view key) {
    // The parser trims names, so a key with blanks at its ends would never be found again after a
    // write.
    if (key.empty() || trim_blanks(key).size() != key.size()) return false;
    // At the start of a line these characters can make the parser see a header or a comment
    // instead of an entry.
    if (key.front() == '[' || key.front() == '#' || key.front() == ';') return false;
    // The explicit length 4 puts the NUL into the set; built from the literal alone, the view
    // would end before it.
    return key.find_first_of(std::string_view("=\n\r\0", 4)) == std::string_view::npos;
}

bool valid_value(std::string_view value) {
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

Settings parse_settings(const char *data, size_t size) {
    Settings s;
    auto &lines = s.lines();
    std::string_view all(data ? data : "", data ? size : 0);
    while (!all.empty()) {
        size_t nl = all.find('\n');
        std::string_view raw = all.substr(0, nl);
        // A line feed at the very end adds no empty line: "a\n" gives one line.
        all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
        // Files with CRLF endings are accepted, but serialize() ends its lines with LF alone.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        SettingsLine l;
        l.text.assign(raw);
        std::string_view t = trim_blanks(raw);
        if (t.empty() || t.front() == '#' || t.front() == ';') {
            l.kind = SettingsLine::Kind::kOther;
        } else if (t.front() == '[' && t.find(']') != std::string_view::npos) {
            l.kind = SettingsLine::Kind::kSection;
            // The name runs to the last bracket, so "[a]b]" names "a]b". In "[ab]" that bracket is
            // at 3, which gives a length of 2.
            l.name.assign(trim_blanks(t.substr(1, t.rfind(']') - 1)));
        } else if (size_t eq = t.find('='); eq != std::string_view::npos && eq > 0) {
            l.kind = SettingsLine::Kind::kEntry;
            l.name.assign(trim_blanks(t.substr(0, eq)));
            // Only the first equals sign splits the line: "a = b=c" has the name "a" and the value
            // "b=c".
            l.value.assign(trim_blanks(t.substr(eq + 1)));
        }
        lines.push_back(std::move(l));
    }
    return s;
}

std::string Settings::serialize() const {
    std::string out;
    for (const auto &l : lines_) {
        if (!l.dirty) {
            out += l.text;
        } else if (l.kind == SettingsLine::Kind::kSection) {
            out += '[';
            out += l.name;
            out += ']';
        } else {
            out += l.name;
            // An empty value is written without a blank after the sign, so no trailing blank is
            // left on the line.
            out += l.value.empty() ? " =" : " = ";
            out += l.value;
        }
        out += '\n';
    }
    return out;
}

// The first match in file order wins, over all blocks of the section. Section names ignore ASCII
// case, keys do not. The pointer refers into the line list, so it must not be used after an edit
// that adds or removes lines.
const std::string *Settings::get(const char *section, std::string_view key) const {
    const std::string *found = nullptr;
    for_each_block(lines_, section, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            if (lines_[i].kind == SettingsLine::Kind::kEntry && lines_[i].name == key) {
                found = &lines_[i].value;
                return false;
            }
        }
        return true;
    });
    return found;
}

// Changes the same entry that get() would return, looking through every block of the section
// first. Only when none has the key is a new entry put into the first block, or into a new section
// at the end.
void Settings::set(const char *section, std::string_view key, std::string_view value) {
    bool done = false;
    size_t insert_at = std::string::npos;
    bool block_seen = false;
    for_each_block(lines_, section, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            auto &l = lines_[i];
            if (l.kind == SettingsLine::Kind::kEntry && l.name == key) {
                l.value.assign(value);
                l.dirty = true;
                done = true;
                return false;
            }
        }
        if (!block_seen) {
            block_seen = true;
            // After the block's last entry, so trailing comments and blank
            // lines stay with the next section.
            insert_at = b;
            for (size_t i = b; i < e; ++i)
                if (lines_[i].kind == SettingsLine::Kind::kEntry) insert_at = i + 1;
        }
        return true;
    });
    if (done) return;
    SettingsLine l;
    l.kind = SettingsLine::Kind::kEntry;
    l.dirty = true;
    l.name.assign(key);
    l.value.assign(value);
    if (block_seen) {  // always so for the bare block
        lines_.insert(lines_.begin() + static_cast<long>(insert_at), std::move(l));
        return;
    }
    // The section cannot be null here, because for the bare block the callback has always run and
    // set block_seen.
    add_section(section);
    lines_.push_back(std::move(l));
}

int Settings::remove(const char *section, std::string_view key) {
    std::vector<size_t> hits;
    for_each_block(lines_, section, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
            if (lines_[i].kind == SettingsLine::Kind::kEntry && lines_[i].name == key) hits.push_back(i);
        return true;
    });
    // Erased from the back so that the remaining indices stay right: with hits 2 and 5, erasing 2
    // first would move the other to 4. All duplicates go, or get() would then find the next one.
    for (size_t k = hits.size(); k-- > 0;) lines_.erase(lines_.begin() + static_cast<long>(hits[k]));
    return static_cast<int>(hits.size());
}

bool Settings::has_section(std::string_view name) const {
    for (const auto &l : lines_)
        if (l.kind == SettingsLine::Kind::kSection && ascii_iequal(l.name, name)) return true;
    return false;
}

void Settings::add_section(std::string_view name) {
    if (!lines_.empty() && !trim_blanks(lines_.back().text).empty()) {
        SettingsLine blank;
        lines_.push_back(std::move(blank));
    }
    SettingsLine l;
    l.kind = SettingsLine::Kind::kSection;
    l.dirty = true;
    l.name.assign(name);
    lines_.push_back(std::move(l));
}

bool Settings::remove_section(std::string_view name) {
    bool any = false;
    for (size_t i = 0; i < lines_.size();) {
        if (lines_[i].kind == SettingsLine::Kind::kSection && ascii_iequal(lines_[i].name, name)) {
            size_t e = i + 1;
            while (e < lines_.size() && lines_[e].kind != SettingsLine::Kind::kSection) ++e;
            // The index stays put, since the next header, if any, has moved to i. Comments above
            // the removed header belong to the block before it and remain.
            lines_.erase(lines_.begin() + static_cast<long>(i), lines_.begin() + static_cast<long>(e));
            any = true;
        } else {
            ++i;
        }
    }
    return any;
}

std::vector<std::string> Settings::sections() const {
    std::vector<std::string> out;
    for (const auto &l : lines_) {
        if (l.kind != SettingsLine::Kind::kSection) continue;
        bool dup = false;
        // Headers that differ only in case are one section to the lookups, so they are listed
        // once, in the spelling met first.
        for (const auto &o : out) dup = dup || ascii_iequal(o, l.name);
        if (!dup) out.push_back(l.name);
    }
    return out;
}

// Joins all blocks of the section in file order and keeps duplicate keys; the first of them is the
// one get() returns.
std::vector<std::pair<std::string, std::string>> Settings::entries(const char *section) const {
    std::vector<std::pair<std::string, std::string>> out;
    for_each_block(lines_, section, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
            if (lines_[i].kind == SettingsLine::Kind::kEntry) out.emplace_back(lines_[i].name, lines_[i].value);
        return true;
    });
    return out;
}

// ---- files ------------------------------------------------------------------

namespace {

int read_fd(int fd, std::string *out) {
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -3;
        }
        if (n == 0) return 0;
        // Checked before appending, so the text never grows past the limit; a larger file fails
        // like an unreadable one.
        if (out->size() + static_cast<size_t>(n) > kMaxFileSize) return -3;
        out->append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was accepted.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Rewrites the locked file in place. Writers hold an exclusive lock and
// readers a shared one on the same inode, so nobody sees half a file; a
// rename would leave waiting writers locking a file that is no longer there,
// and cannot replace a bind-mounted file at all.
int replace_contents(int fd, const std::string &text) {
    // Truncating first keeps the tail of a longer old text from surviving. The rewind matters
    // after lock_existing, whose read left the offset at the old end: writing there would leave a
    // gap of zero bytes at the front.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return -4;
    return write_all(fd, text) ? 0 : -4;
}

void lock(int fd, int how) {
    // A signal can interrupt the wait for the lock, in which case it is simply taken up again.
    while (::flock(fd, how) != 0 && errno == EINTR) {
    }
}

}  // namespace

int read_file(const char *path, std::string *out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -3;
    lock(fd, LOCK_SH);
    int rc = read_fd(fd, out);
    ::close(fd);
    return rc;
}

int load_settings(const char *path, Settings *out) {
    std::string text;
    int rc = read_file(path, &text);
    if (rc != 0) return rc;
    *out = parse_settings(text.data(), text.size());
    return 0;
}

int write_file_replace(const char *path, const std::string &text, bool create) {
    // Opened without O_TRUNC, which would empty the file before the lock is held, while a reader
    // may still be in the middle of it.
    int fd = ::open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) return errno == ENOENT ? -3 : -4;
    lock(fd, LOCK_EX);
    int rc = replace_contents(fd, text);
    ::close(fd);
    return rc;
}

namespace detail {

LockedFile::~LockedFile() {
    // Closing the descriptor also gives up the flock lock, so the object must live until the
    // rewrite is done.
    if (fd >= 0) ::close(fd);
}

int lock_existing(const char *path, LockedFile *lf, std::string *content) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? -3 : -4;
    // Stored before locking and reading, so that the destructor closes the descriptor even when
    // the read fails.
    lf->fd = fd;
    lock(fd, LOCK_EX);
    return read_fd(fd, content);
}

// Writes through the locked descriptor and ignores the path; opening the path again could reach
// another file that the lock does not cover.
int rewrite_locked(const char *, const LockedFile &lf, const std::string &text) {
    return replace_contents(lf.fd, text);
}

}  // namespace detail
}  // namespace pdcsim
