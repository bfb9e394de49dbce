// The controller list, read both ways, against plain references: the
// "target=" pieces, each read up to its first NUL, give the two name lists; the six-item records give the
// address map; the map's look-up finds what the records wrote. A failing
// grow (chosen by the first byte) gives -9 and leaks nothing.
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "dc/controllers.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kSlot = pdc::kDcSlotSize;

struct Names {
    std::vector<std::string> hosts, shorts;
};

Names reference_names(const std::string &text) {
    Names out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        for (size_t p = start; p < end; p += kSlot - 1) {
            std::string piece = text.substr(p, std::min(kSlot - 1, end - p));
            // The piece as a C string: a NUL byte ends its text.
            piece.resize(std::min(piece.size(), piece.find('\0')));
            if (piece.compare(0, 7, "target=") != 0) continue;
            std::string name = piece.substr(7);
            if (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            out.hosts.push_back(name);
            out.shorts.push_back(name.substr(0, name.find('.')));
        }
        start = end;
    }
    return out;
}

// The formatted reads, by hand: "%255s", "%*[^=]=%255s\n" (four times with
// widths 255, 255, 255, 255) and "%*[^=]=%15s\n".
class Scanner {
public:
    explicit Scanner(const std::string &t) : t_(t) {}
    bool word(size_t width, std::string *out) {
        while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
        size_t b = pos_;
        while (pos_ < t_.size() && pos_ - b < width &&
               !std::isspace(static_cast<unsigned char>(t_[pos_])))
            ++pos_;
        if (pos_ == b) return false;
        *out = t_.substr(b, pos_ - b);
        return true;
    }
    bool item(size_t width, std::string *out) {
        size_t b = pos_;
        while (pos_ < t_.size() && t_[pos_] != '=') ++pos_;
        if (pos_ == b || pos_ == t_.size()) return false;
        ++pos_;  // the '='
        if (!word(width, out)) return false;
        while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
        return true;
    }

private:
    const std::string &t_;
    size_t pos_ = 0;
};

struct Record {
    std::string host, address;  // as %s prints them: cut at a NUL
};

std::vector<Record> reference_records(const std::string &text) {
    std::vector<Record> out;
    Scanner sc(text);
    for (;;) {
        std::string skipped, host, address;
        if (!sc.word(255, &skipped) || !sc.item(255, &host)) break;
        if (!sc.item(255, &skipped) || !sc.item(255, &skipped) || !sc.item(255, &skipped)) break;
        if (!sc.item(15, &address)) break;
        out.push_back({host.c_str(), address.c_str()});
    }
    return out;
}

char g_map_dir[] = "/tmp/pdc-fuzz-dc.XXXXXX";

// The map and whatever was put beside it go when the run ends.
void remove_map_dir() {
    if (DIR *d = opendir(g_map_dir)) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
    rmdir(g_map_dir);
}

std::string map_dir() {
    static std::string dir = [] {
        FUZZ_CHECK(mkdtemp(g_map_dir) != nullptr);
        std::atexit(remove_map_dir);
        return std::string(g_map_dir);
    }();
    return dir;
}

int g_grow_left = -1;
void *counted_grow(void *block, size_t size) {
    if (g_grow_left == 0) return nullptr;
    if (g_grow_left > 0) --g_grow_left;
    return std::realloc(block, size);
}

std::string file_text(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // 0..15: fail the n-th grow; otherwise never.
    g_grow_left = data[0] < 16 ? data[0] : -1;
    const std::string raw(reinterpret_cast<const char *>(data) + 1, size - 1);

    // Line reading, on the raw bytes: a NUL ends a piece's text.
    const Names want = reference_names(raw);
    char *hosts = nullptr, *shorts = nullptr;
    const int count = pdc::read_controller_list(raw.data(), raw.size(), counted_grow, &hosts, &shorts);
    const int grows_needed = 2 * static_cast<int>(want.hosts.size());
    if (g_grow_left >= 0 && data[0] < grows_needed) {
        FUZZ_CHECK(count == -9);
        return 0;
    }
    FUZZ_CHECK(count == static_cast<int>(want.hosts.size()));
    FUZZ_CHECK((hosts == nullptr) == (count == 0) && (shorts == nullptr) == (count == 0));
    for (int i = 0; i < count; ++i) {
        const char *h = hosts + static_cast<size_t>(i) * kSlot;
        const char *s = shorts + static_cast<size_t>(i) * kSlot;
        FUZZ_CHECK(std::memchr(h, '\0', kSlot) != nullptr && std::memchr(s, '\0', kSlot) != nullptr);
        FUZZ_CHECK(want.hosts[i] == h && want.shorts[i] == s);
    }
    std::free(hosts);
    std::free(shorts);

    // Record reading, on the raw bytes (NUL included).
    const std::vector<Record> records = reference_records(raw);
    const std::string map = map_dir() + "/map";
    FUZZ_CHECK(pdc::write_dc_ip_mapping(raw.data(), raw.size(), map.c_str()) == 0);
    std::string want_map;
    for (const Record &r : records) want_map += r.host + "=" + r.address + "\n";
    FUZZ_CHECK(file_text(map) == want_map);

    // Look-up: exact while every entry up to the one asked for reads back
    // cleanly (a name without "=", both parts non-empty).
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        if (r.host.empty() || r.address.empty() || r.host.find('=') != std::string::npos) break;
        size_t first = 0;
        while (strcasecmp(records[first].host.c_str(), r.host.c_str()) != 0) ++first;
        char address[16];
        std::memset(address, '#', sizeof address);
        FUZZ_CHECK(pdc::lookup_dc_address(map.c_str(), r.host.c_str(), address, sizeof address) == 0);
        FUZZ_CHECK(records[first].address == address);
    }
    return 0;
}
