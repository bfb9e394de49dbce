// The host configuration service: settings files, string fields and name
// compares, as the appliance's own library offers them.
#include "conf.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "paths.h"
#include "settings.h"
#include "state.h"

namespace pdcsim {
namespace {

// Implements the exported settings, string-field and compare functions as thin wrappers over plain
// cores in the pdcsim namespace. A wrapper records its name and arguments in a Call, returns
// fault_result() at once when that call is faulted, and otherwise passes the core's result out
// through done(). The string and compare wrappers ask passthrough() first and then skip the Call
// altogether. The settings cores read the file anew on each call, so no parsed settings are kept
// here between calls. Wrappers that touch settings files catch exceptions from the cores and turn
// them into a result, so that these do not cross the C boundary.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bounds [b, e) of field `index` (1-based) of `text`, blanks included.
bool field_bounds(const char *text, int index, char sep, size_t *b, size_t *e) {
    // An empty text has no fields at all, not one empty field, so even index 1 fails on it.
    if (!text || index < 1 || sep == '\0' || *text == '\0') return false;
    size_t len = std::strlen(text), start = 0;
    for (int i = 1;; ++i) {
        // After a trailing separator, start equals len and the search covers zero bytes. For "a,"
        // and index 2 that gives the empty field [2, 2), which counts as found.
        const char *hit = static_cast<const char *>(std::memchr(text + start, sep, len - start));
        size_t end = hit ? static_cast<size_t>(hit - text) : len;
        if (i == index) {
            *b = start;
            *e = end;
            return true;
        }
        if (!hit) return false;
        start = end + 1;
    }
}

int get_field(const char *text, int index, char sep, char *out, int size) {
    // Cleared before the other checks, so a caller that ignores -1 for a missing field still holds
    // a terminated, empty string.
    if (out && size > 0) out[0] = '\0';
    if (!out || size <= 0) return -2;
    size_t b = 0, e = 0;
    if (!field_bounds(text, index, sep, &b, &e)) return -1;
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    // One byte is kept for the NUL. A field "root" with size 3 is cut to "ro", and the result is
    // still 0.
    size_t n = e - b < static_cast<size_t>(size - 1) ? e - b : static_cast<size_t>(size - 1);
    std::memcpy(out, text + b, n);
    out[n] = '\0';
    return 0;
}

// Removes the field with the separator after it (the last field: with the
// one before it), and the blanks that led the following field, so that
// "a, root, b" becomes "a, b".
int remove_field(char *text, int index, char sep) {
    size_t b = 0, e = 0;
    if (!field_bounds(text, index, sep, &b, &e)) return -1;
    size_t len = std::strlen(text);
    size_t cut_b, cut_e;
    // For "a, root, b" and index 2 the bounds are [2, 7). Skipping the blank moves the cut's start
    // to 3, and its end goes past the separator and the next blank to 9, so the blank after "a,"
    // now leads "b".
    if (e < len) {  // not the last field
        while (b < e && is_blank(text[b])) ++b;
        cut_b = b;
        cut_e = e + 1;
        while (cut_e < len && is_blank(text[cut_e])) ++cut_e;
    } else {  // the last: with the separator before it, if any
        // For "a, b" and index 2, b is 2 and the cut starts at the separator at 1, leaving "a". A
        // sole field starts at 0 and leaves an empty text.
        cut_b = b > 0 ? b - 1 : 0;
        cut_e = len;
    }
    // The extra byte carries the NUL along. The two ranges can overlap, which memmove allows and
    // memcpy does not.
    std::memmove(text + cut_b, text + cut_e, len - cut_e + 1);
    return 0;
}

// Strips `ch` from both ends: "\"root\"" becomes "root". Returns the new length.
int trim_chars(char *text, char ch) {
    if (!text) return -2;
    size_t len = std::strlen(text);
    if (ch == '\0') return static_cast<int>(len);
    size_t b = 0;
    while (b < len && text[b] == ch) ++b;
    // Stopping at b keeps a text made up wholly of `ch` from being trimmed past its start; it ends
    // up empty with length 0.
    size_t e = len;
    while (e > b && text[e - 1] == ch) --e;
    std::memmove(text, text + b, e - b);
    text[e - b] = '\0';
    return static_cast<int>(e - b);
}

int compare_exact(const char *a, const char *b) {
    // Null is a value of its own here: two nulls are equal, and a null sorts before any text, even
    // an empty one.
    if (!a || !b) return a == b ? 0 : a ? 1 : -1;
    int r = std::strcmp(a, b);
    // strcmp promises only the sign of its result, so it is reduced to exactly -1, 0 or 1.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int compare_nocase(const char *a, const char *b) {
    if (!a || !b) return a == b ? 0 : a ? 1 : -1;
    for (;; ++a, ++b) {
        // Unsigned bytes make those above 0x7F sort after ASCII whether or not plain char is
        // signed. Only A to Z are folded, to lower case, which also affects order: "Z" sorts after
        // "_" here but before it in compare_exact.
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return x < y ? -1 : 1;
        if (x == '\0') return 0;
    }
}

// Needs a non-null buf and a size of at least 1, which both callers check; a size of 0 would turn
// size - 1 into a huge unsigned limit. Returns the bytes copied, without the NUL.
int copy_cut(const std::string &v, char *buf, int size) {
    size_t n = v.size() < static_cast<size_t>(size - 1) ? v.size() : static_cast<size_t>(size - 1);
    std::memcpy(buf, v.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

int conf_get(const char *file, const char *section, const char *key, char *buf, int size) {
    // A null buffer is accepted only with size 0, which is the counting call.
    if (!file || !key || size < 0 || (size > 0 && !buf)) return -2;
    Settings s;
    int rc = load_settings(file, &s);
    if (rc != 0) return rc;
    const std::string *v = s.get(section, key);
    if (!v) return -1;
    if (buf && size > 0) copy_cut(*v, buf, size);
    // The full size is returned even when the copy was cut: "abcdef" with size 4 stores "abc" and
    // returns 7, so a caller can see that its buffer was too small.
    return static_cast<int>(v->size() + 1);
}

int conf_set(const char *file, const char *section, const char *key, const char *value) {
    if (!file || !key || !value || !valid_key(key) || !valid_value(value)) return -2;
    // A null section means the bare block before the first header. An empty name, or one with
    // brackets or line breaks, is refused because it could not be written as a header and read
    // back the same.
    if (section && (!*section || std::strpbrk(section, "[]\n\r"))) return -2;
    if (!write_allowed(file)) return -5;
    return update_settings(file, [&](Settings &s) {
        const std::string *old = s.get(section, key);
        // Parsed values carry no blanks at their ends, so the new value is trimmed before the
        // compare. Setting " x " over a stored "x" thus reports no change.
        if (old && *old == trim_blanks(value)) return false;
        s.set(section, key, trim_blanks(value));
        return true;
    });
}

int conf_remove(const char *file, const char *section, const char *key) {
    if (!file || !key) return -2;
    if (!write_allowed(file)) return -5;
    bool found = false;
    // The assignment takes the result of the comparison, so `found` outlives the callback and can
    // tell a missing key from a removed one. An error from the file update takes precedence over
    // both.
    int rc = update_settings(file, [&](Settings &s) { return found = s.remove(section, key) > 0; });
    return rc != 0 ? rc : found ? 0 : -1;
}

std::string conf_value(const char *file, const char *section, const char *key, const char *def) {
    Settings s;
    // A file that cannot be loaded and a missing key both give the default. A key that exists with
    // an empty value gives the empty string instead.
    if (load_settings(file, &s) == 0)
        if (const std::string *v = s.get(section, key)) return *v;
    return def ? def : "";
}

int parse_boolean(const std::string &v, int def) {
    for (const char *t : {"TRUE", "YES", "ON", "1"})
        if (ascii_iequal(v, t)) return 1;
    for (const char *f : {"FALSE", "NO", "OFF", "0"})
        if (ascii_iequal(v, f)) return 0;
    return def;
}

}  // namespace pdcsim

using pdcsim::arg_int;
using pdcsim::arg_text;
using pdcsim::Call;

extern "C" {

int Get_Profile_Boolean(const char *section, const char *key, int def) {
    Call c("Get_Profile_Boolean", {arg_text(section), arg_text(key), arg_int(def)});
    if (c.faulted()) return c.fault_result();
    try {
        // Without this test a null section would look the key up in the bare block.
        if (!section || !key) return c.done(def);
        // The empty default matches none of the boolean words, so a missing key ends in `def` just
        // as an unknown word does.
        return c.done(pdcsim::parse_boolean(pdcsim::conf_value(pdcsim::paths::kApplianceConf, section, key, ""), def));
    } catch (...) {
        return c.done(def);
    }
}

int Get_Private_Profile_String(const char *section, const char *key, const char *def, char *buf, int size,
                               const char *file) {
    Call c("Get_Private_Profile_String",
           {arg_text(section), arg_text(key), arg_text(def), arg_int(size), arg_text(file)});
    if (c.faulted()) {
        if (buf && size > 0) buf[0] = '\0';
        return c.fault_result();
    }
    if (!buf || size <= 0) return c.done(-2);
    try {
        std::string v = def ? def : "";
        if (file && key) v = pdcsim::conf_value(file, section, key, def);
        // This is the length of what was copied, without the NUL, unlike Conf_Get_Field, which
        // counts the whole value and its NUL.
        return c.done(pdcsim::copy_cut(v, buf, size));
    } catch (...) {
        buf[0] = '\0';
        return c.done(-10);
    }
}

int Conf_Get_Field(const char *file, const char *section, const char *key, char *buf, int size) {
    Call c("Conf_Get_Field", {arg_text(file), arg_text(section), arg_text(key), arg_int(size)},
           buf ? "fill" : "count");
    if (c.faulted()) {
        if (buf && size > 0) buf[0] = '\0';
        return c.fault_result();
    }
    try {
        return c.done(pdcsim::conf_get(file, section, key, buf, size));
    } catch (...) {
        return c.done(-10);
    }
}

int Conf_Set_Field(const char *file, const char *section, const char *key, const char *value) {
    Call c("Conf_Set_Field", {arg_text(file), arg_text(section), arg_text(key), arg_text(value)});
    if (c.faulted()) return c.fault_result();
    try {
        return c.done(pdcsim::conf_set(file, section, key, value));
    } catch (...) {
        return c.done(-10);
    }
}

int Conf_Remove_Field(const char *file, const char *section, const char *key) {
    Call c("Conf_Remove_Field", {arg_text(file), arg_text(section), arg_text(key)});
    if (c.faulted()) return c.fault_result();
    try {
        return c.done(pdcsim::conf_remove(file, section, key));
    } catch (...) {
        return c.done(-10);
    }
}

// Fields are counted from 1 and lose the blanks around them.
int Get_String_Field(const char *text, int index, char separator, char *out, int size) {
    if (pdcsim::passthrough()) return pdcsim::get_field(text, index, separator, out, size);
    Call c("Get_String_Field", {arg_text(text), arg_int(index), pdcsim::arg_kind(separator), arg_int(size)});
    if (c.faulted()) {
        if (out && size > 0) out[0] = '\0';
        return c.fault_result();
    }
    return c.done(pdcsim::get_field(text, index, separator, out, size));
}

int Remove_String_Field(char *text, int index, char separator) {
    if (pdcsim::passthrough()) return pdcsim::remove_field(text, index, separator);
    Call c("Remove_String_Field", {arg_text(text), arg_int(index), pdcsim::arg_kind(separator)});
    if (c.faulted()) return c.fault_result();
    return c.done(pdcsim::remove_field(text, index, separator));
}

int trim_chars_from_string(char *text, char ch) {
    if (pdcsim::passthrough()) return pdcsim::trim_chars(text, ch);
    Call c("trim_chars_from_string", {arg_text(text), pdcsim::arg_kind(ch)});
    if (c.faulted()) return c.fault_result();
    return c.done(pdcsim::trim_chars(text, ch));
}

int compare_string(const char *a, const char *b) {
    if (pdcsim::passthrough()) return pdcsim::compare_exact(a, b);
    Call c("compare_string", {arg_text(a), arg_text(b)});
    if (c.faulted()) return c.fault_result();
    return c.done(pdcsim::compare_exact(a, b));
}

int compare_case_string(const char *a, const char *b) {
    if (pdcsim::passthrough()) return pdcsim::compare_nocase(a, b);
    Call c("compare_case_string", {arg_text(a), arg_text(b)});
    if (c.faulted()) return c.fault_result();
    return c.done(pdcsim::compare_nocase(a, b));
}

// Names are stored as bytes of the system code page; under every code page
// the appliance runs (UTF-8 and the single-byte pages) the same name is the
// same bytes.
int compare_string_ex(const char *a, const char *b, int codepage) {
    if (pdcsim::passthrough()) return pdcsim::compare_exact(a, b);
    Call c("compare_string_ex", {arg_text(a), arg_text(b), arg_int(codepage)});
    if (c.faulted()) return c.fault_result();
    return c.done(pdcsim::compare_exact(a, b));
}

int Get_System_Codepage(void) {
    Call c("Get_System_Codepage", {});
    if (c.faulted()) return c.fault_result();
    try {
        std::string v = pdcsim::conf_value(pdcsim::paths::kApplianceConf, "System", "Codepage", "65001");
        int cp = std::atoi(v.c_str());
        // atoi gives 0 for text that does not start with a number, so such a setting falls back to
        // 65001, as do zero and negative values.
        return c.done(cp > 0 ? cp : 65001);
    } catch (...) {
        return c.done(65001);
    }
}

}  // extern "C"
