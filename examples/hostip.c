/* The host-IP facade: one preset server for the whole process, looked up by
 * device name, answering with the device's address text.
 *
 * HostIPStartup names the server and logs on (a failed log-on shows only in
 * the next query, which tries again). HostIPQuery appends "part1/part2" to a
 * 32-byte buffer, or "/" alone when the lookup failed, so empty the buffer
 * before each query. The port is a signed 16-bit value: servers above port
 * 32767 cannot be reached through the facade.
 *
 *   hostip HOST PORT NAME
 *
 * Exit status: 0 the name was found and a miss gave "/", 1 otherwise,
 * 2 misuse.
 */
#include <tavrin/tavrin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int32_t lookup(const char* pszName, char* pszAddress) {
    int32_t r;
    pszAddress[0] = '\0'; /* the facade appends */
    r = HostIPQuery("example", pszName, "hostip", NULL, pszAddress);
    printf("%s: %d (%s) '%s'\n", pszName, (int)r, Tavrin_ResultText(r), pszAddress);
    return r;
}

int main(int argc, char** argv) {
    char szAddress[32];
    long lPort;
    int iFailed = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST PORT NAME\n", argv[0]);
        return 2;
    }
    lPort = strtol(argv[2], NULL, 10);
    if (lPort < 70 || lPort > 32767) {
        fprintf(stderr, "%s: the facade takes ports from 70 to 32767\n", argv[0]);
        return 2;
    }
    if (Tavrin_Startup() != TAVRIN_OK) {
        fprintf(stderr, "socket library did not start\n");
        return 1;
    }
    if (HostIPStartup(argv[1], (int16_t)lPort) != TAVRIN_OK) {
        fprintf(stderr, "HostIPStartup refused\n");
        Tavrin_Cleanup();
        return 1;
    }
    iFailed |= lookup(argv[3], szAddress) != TAVRIN_OK || strchr(szAddress, '/') == NULL;
    iFailed |= lookup("no-such-device", szAddress) != TAVRIN_ERR_NOT_FOUND || strcmp(szAddress, "/") != 0;
    HostIPCleanup();
    Tavrin_Cleanup();
    return iFailed ? 1 : 0;
}
