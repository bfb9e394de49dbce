// The appliance's INI-style settings files: "[section]" headers, "key = value"
// entries (bare entries before the first header), comments and blank lines
// kept as written. Shared by the configuration service and the share store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pdcsim {

struct SettingsLine {
    enum class Kind : unsigned char { kOther, kSection, kEntry };
    Kind kind = Kind::kOther;
    bool dirty = false;  // rewritten from name/value on output
    std::string text;    // the line as read, without its line end
    std::string name;    // section name or key
    std::string value;
};

// A parsed settings file. Section names compare without regard to ASCII case
// (as Samba treats them); keys compare exactly. A null section means the bare
// entries before the first header.
class Settings {
public:
    std::string serialize() const;

    const std::string *get(const char *section, std::string_view key) const;
    // Replaces the first matching entry, else adds one (and the section).
    void set(const char *section, std::string_view key, std::string_view value);
    // Removes every matching entry; returns how many went.
    int remove(const char *section, std::string_view key);

    bool has_section(std::string_view name) const;
    void add_section(std::string_view name);
    bool remove_section(std::string_view name);
    // Distinct section names in file order (first spelling).
    std::vector<std::string> sections() const;
    std::vector<std::pair<std::string, std::string>> entries(const char *section) const;

    std::vector<SettingsLine> &lines() { return lines_; }
    const std::vector<SettingsLine> &lines() const { return lines_; }

private:
    std::vector<SettingsLine> lines_;
};

// The parser's entry point (also for fuzzing): any bytes are accepted.
Settings parse_settings(const char *data, size_t size);

// A key or value the format can hold: no line end, no NUL; a key is
// non-empty, has no '=', does not begin with '[', '#' or ';' and has no
// blanks at its ends.
bool valid_key(std::string_view key);
bool valid_value(std::string_view value);

bool ascii_iequal(std::string_view a, std::string_view b);
std::string_view trim_blanks(std::string_view s);

// File access. Results: 0; -3 the file does not exist or cannot be read;
// -4 it cannot be written; -10 out of memory.
int load_settings(const char *path, Settings *out);
int read_file(const char *path, std::string *out);
// Locked read-modify-write of an existing file: edit(settings) returns true
// when something changed, and only then is the file rewritten, in place
// under an exclusive lock (readers take a shared one).
template <typename F>
int update_settings(const char *path, F &&edit);
// Replaces the whole content, under the same lock; `create` makes a missing file.
int write_file_replace(const char *path, const std::string &text, bool create);

namespace detail {
struct LockedFile {
    int fd = -1;
    ~LockedFile();
};
int lock_existing(const char *path, LockedFile *lf, std::string *content);
int rewrite_locked(const char *path, const LockedFile &lf, const std::string &text);
}  // namespace detail

template <typename F>
int update_settings(const char *path, F &&edit) {
    detail::LockedFile lf;
    std::string content;
    int rc = detail::lock_existing(path, &lf, &content);
    if (rc != 0) return rc;
    Settings s = parse_settings(content.data(), content.size());
    if (!edit(s)) return 0;
    return detail::rewrite_locked(path, lf, s.serialize());
}

}  // namespace pdcsim
