// Replays inputs through a fuzz target without libFuzzer: every file named,
// and every file in each directory named. Exit status 0 when all pass (a
// failed property aborts).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 1;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    std::printf("replay %s (%zu bytes)\n", path.c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int failed = 0, ran = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) continue;  // no reproducers yet
        if (!S_ISDIR(st.st_mode)) {
            failed += run_file(argv[i]);
            ++ran;
            continue;
        }
        DIR *d = opendir(argv[i]);
        if (d == nullptr) return 1;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            failed += run_file(std::string(argv[i]) + "/" + e->d_name);
            ++ran;
        }
        closedir(d);
    }
    std::printf("%d inputs replayed\n", ran);
    return failed == 0 ? 0 : 1;
}
