/* What the stress test runs: small and libc-only, so that a launch costs
 * what the launcher costs.
 *   stress_child echo WORD   WORD and a line feed
 *   stress_child fds         the open descriptors, e.g. "0 1 2"
 *   stress_child copy        standard input to standard output
 *   stress_child exit N      exits with N */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) return 100;
    if (strcmp(argv[1], "echo") == 0 && argc == 3) {
        printf("%s\n", argv[2]);
        return 0;
    }
    if (strcmp(argv[1], "exit") == 0 && argc == 3) return atoi(argv[2]);
    if (strcmp(argv[1], "fds") == 0) {
        DIR *d = opendir("/proc/self/fd");
        if (d == NULL) return 101;
        const char *sep = "";
        struct dirent *e;
        while ((e = readdir(d)) != NULL) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
            printf("%s%s", sep, e->d_name);
            sep = " ";
        }
        closedir(d);
        printf("\n");
        return 0;
    }
    if (strcmp(argv[1], "copy") == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0)
            if (write(1, buf, (size_t)n) != n) return 102;
        return 0;
    }
    return 100;
}
