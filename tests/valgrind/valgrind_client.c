/* A small client of the library that runs one call of each family of
 * exports that starts a child, and prints each answer on a line of its own:
 * run once as it is and once under valgrind's memcheck, the two outputs must
 * be the same. The harness (valgrind_test.cpp) prepares the appliance first.
 * Like a daemon it has a second thread while it calls, and its output is
 * fully buffered: a copy of it that ended as valgrind ends a process would
 * see that thread's blocks as lost (and so exit with valgrind's error code)
 * and write the buffered answers a second time. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "Tavix_PDC.h"

static int g_idle_pipe[2];
static volatile sig_atomic_t g_sigchld;

static void count_sigchld(int sig) {
    (void)sig;
    ++g_sigchld;
}

/* Holds a block of its own until the pipe closes. */
static void *idle(void *unused) {
    char *block = malloc(64);
    char byte;
    (void)unused;
    if (block != NULL) block[0] = 1;
    while (read(g_idle_pipe[0], &byte, 1) > 0) {
    }
    free(block);
    return NULL;
}

static void print_file(const char *name, const char *path) {
    char text[256] = "";
    FILE *f = fopen(path, "re");
    size_t n = f != NULL ? fread(text, 1, sizeof text - 1, f) : 0;
    text[n] = '\0';
    if (f != NULL) fclose(f);
    printf("%s text %s", name, text);
}

int main(int argc, char **argv) {
    const char *out_path = argc > 1 ? argv[1] : "/tmp/pdc-valgrind-client.out";
    pthread_t thread;
    setvbuf(stdout, NULL, _IOFBF, 8192);
    if (pipe(g_idle_pipe) != 0 || pthread_create(&thread, NULL, idle, NULL) != 0) return 2;
    /* The library's own tool runs send the caller no SIGCHLD. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_sigchld;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, NULL);

    printf("password right %d\n", PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0));
    printf("password wrong %d\n", PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0));
    /* bob's ntlm_auth is killed by SIGKILL: wbinfo decides */
    printf("password after killed tool %d\n", PDC_Check_User_Password("EXAMPLE\\bob", "Bob#2026pw", 0));
    printf("user type %d\n", Set_NAS_User_Type("anna", 3));
    /* (The removals that follow are the host's, whose children are the caller's.) */
    printf("SIGCHLD during the library's tool runs %d\n", (int)g_sigchld);
    printf("reconcile %d\n", Remove_Redundant_ADS_Remote_Accounts());
    printf("sweep %d\n", Remove_Domain_User_Share_Privilege());

    char *hosts = NULL, *shorts = NULL;
    printf("controllers %d\n", Get_Domain_Controller("EXAMPLE", &hosts, &shorts));
    printf("controllers hosts %s\n", hosts != NULL ? hosts : "(null)");
    free(hosts);
    free(shorts);

    printf("duvo_exec %d\n", duvo_exec(out_path, NULL, NULL, "/bin/echo", "hi", NULL));
    print_file("duvo_exec", out_path);
    printf("duvo_exec killed %d\n", duvo_exec(NULL, NULL, NULL, "/bin/sh", "-c", "kill -KILL $$", NULL));
    printf("duvo_system pipeline %d\n", duvo_system("/bin/echo", "hi", "|", "/bin/cat", NULL));

    FILE *stream = duvo_popen("r", "/bin/echo", "streamed", NULL);
    char line[64] = "";
    if (stream == NULL || fgets(line, sizeof line, stream) == NULL) strcpy(line, "(none)\n");
    printf("duvo_popen read %s", line);
    printf("duvo_pclose %d\n", stream != NULL ? duvo_pclose(stream) : -1);
    printf("duvo_exec not found %d\n", duvo_exec(NULL, NULL, NULL, "/nonexistent/tool", NULL));

    close(g_idle_pipe[1]);
    pthread_join(thread, NULL);
    close(g_idle_pipe[0]);
    return 0;
}
