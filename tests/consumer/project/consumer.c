/* A program outside the tree: finds the installed library (pkg-config or
 * CMake), links, and calls one function of each subsystem. Run inside the
 * simulated appliance, which supplies the host services and fixed paths. */
#include <Tavix_PDC.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer: %s failed\n", what);
        failures++;
    }
}

int main(void) {
    /* launching */
    expect(duvo_exec(NULL, NULL, NULL, "/bin/true", (char *)NULL) == 0, "duvo_exec");
    /* authentication */
    int enabled = PDC_Is_Enabled();
    expect(enabled == 0 || enabled == 1, "PDC_Is_Enabled");
    /* account records */
    expect(IsLocalUser("root") == 1, "IsLocalUser");
    /* share cleanup: a share that does not exist changes nothing */
    remove_valid_root("no-such-share");
    /* domain controllers */
    char address[16] = "";
    int rc = get_dc_ip_mapping("no-such-host", address, sizeof address);
    expect((rc == 0 || rc == -1) && address[0] == '\0', "get_dc_ip_mapping");
    /* text and identities */
    char *joined = combine_string("dom", "ain");
    expect(joined != NULL && strcmp(joined, "domain") == 0, "combine_string");
    free(joined);
    expect(get_uid_by_name("root") == 0, "get_uid_by_name");
    if (failures == 0) printf("consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
