/* A small client of the library that runs one call of each family of
 * exports that starts a child, and prints each answer on a line of its own:
 * run once as it is and once under valgrind's memcheck, the two outputs must
 * be the same. The harness (valgrind_test.cpp) prepares the appliance first. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Tavix_PDC.h"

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
    setvbuf(stdout, NULL, _IOLBF, 0);

    printf("password right %d\n", PDC_Check_User_Password("EXAMPLE\\alice", "Alice#2026pw", 0));
    printf("password wrong %d\n", PDC_Check_User_Password("EXAMPLE\\alice", "wrong", 0));
    /* bob's ntlm_auth is killed by SIGKILL: wbinfo decides */
    printf("password after killed tool %d\n", PDC_Check_User_Password("EXAMPLE\\bob", "Bob#2026pw", 0));
    printf("user type %d\n", Set_NAS_User_Type("anna", 3));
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
    return 0;
}
