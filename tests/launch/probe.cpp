// A program for launch tests to run: it reports what it was started with.
//   probe fds          the open descriptors, e.g. "0 1 2"
//   probe session [F]  "leader" when it leads its own session, else "member"
//                      (after waiting until F exists, when given)
//   probe args ...     each argument on a line of its own
//   probe copy         standard input to standard output
//   probe streams      "out" to standard output, "err" to standard error
//   probe blocked [copy]  the blocked-signal mask, in hex, from /proc/self/status
//                      (then standard input to standard output, with copy)
//   probe wait FILE    waits until FILE exists
//   probe flood FD N [P]  enlarges the pipe at FD to hold N bytes, writes
//                      them in one write (P 0 or absent), or in packets of P
//                      bytes in packet mode, and exits 0 at once; 77 when
//                      the pipe cannot be made that large. Byte i is
//                      kFloodAlphabet[i % 36].
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int copy_input() {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
        if (write(1, buf, n) != n) return 102;
    return n < 0 ? 103 : 0;
}

static const char kFloodAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

static int flood(int fd, size_t n, size_t packet) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // A packet takes a slot of a page whatever its size.
    const size_t need = packet == 0 ? n : (n + packet - 1) / packet * page;
    if (need > INT32_MAX || fcntl(fd, F_SETPIPE_SZ, (int)need) < 0 ||
        fcntl(fd, F_GETPIPE_SZ) < (int)need)
        return 77;
    if (packet != 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT) != 0) return 77;
    char *buf = (char *)malloc(n + 1);
    if (buf == nullptr) return 106;
    for (size_t i = 0; i < n; ++i) buf[i] = kFloodAlphabet[i % 36];
    const size_t step = packet == 0 ? n : packet;
    int rc = 0;
    for (size_t off = 0; off < n && rc == 0;) {
        const size_t len = n - off < step ? n - off : step;
        const ssize_t w = write(fd, buf + off, len);
        if (w <= 0) rc = 107;
        else off += (size_t)w;
    }
    free(buf);
    return rc;
}

int main(int argc, char **argv) {
    if (argc < 2) return 100;
    const char *what = argv[1];
    if (strcmp(what, "fds") == 0) {
        DIR *d = opendir("/proc/self/fd");
        if (d == nullptr) return 101;
        const char *sep = "";
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = atoi(e->d_name);
            if (fd == own) continue;
            printf("%s%d", sep, fd);
            sep = " ";
        }
        closedir(d);
        printf("\n");
        return 0;
    }
    if (strcmp(what, "session") == 0) {
        if (argc > 2)
            while (access(argv[2], F_OK) != 0) usleep(5000);
        printf("%s\n", getsid(0) == getpid() ? "leader" : "member");
        return 0;
    }
    if (strcmp(what, "args") == 0) {
        for (int i = 2; i < argc; ++i) printf("%s\n", argv[i]);
        return 0;
    }
    if (strcmp(what, "copy") == 0) return copy_input();
    if (strcmp(what, "streams") == 0) {
        if (write(1, "out\n", 4) != 4 || write(2, "err\n", 4) != 4) return 104;
        return 0;
    }
    if (strcmp(what, "blocked") == 0) {
        FILE *f = fopen("/proc/self/status", "r");
        if (f == nullptr) return 105;
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "SigBlk:", 7) == 0) printf("%s", line + 8);
        fclose(f);
        fflush(stdout);
        return argc > 2 && strcmp(argv[2], "copy") == 0 ? copy_input() : 0;
    }
    if (strcmp(what, "flood") == 0 && argc > 3)
        return flood(atoi(argv[2]), strtoul(argv[3], nullptr, 10),
                     argc > 4 ? strtoul(argv[4], nullptr, 10) : 0);
    if (strcmp(what, "wait") == 0 && argc > 2) {
        while (access(argv[2], F_OK) != 0) usleep(5000);
        return 0;
    }
    return 100;
}
