/* A small host program: logs on to a directory server, asks how many devices
 * it knows on both framings, reads its version, and logs off.
 *
 *   host HOST PORT
 */
#include <tavrin/tavrin.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    if (Tavrin_Startup() != 0) {
        fprintf(stderr, "socket library did not start\n");
        return 1;
    }
    int32_t tag = Tavrin_LogonServer(argv[1], atoi(argv[2]), 0);
    if (tag < 0) {
        /* Why it failed belongs to this thread's last log-on: read it at once. */
        int32_t cause = Tavrin_LastLogonError();
        fprintf(stderr, "log-on to %s port %s failed: %s (%d)\n", argv[1], argv[2], Tavrin_ResultText(cause), (int)cause);
        return 1;
    }
    int status = 0;
    int32_t count = 0;
    int32_t r = Tavrin_GetCount(tag, "example", "host", &count, TAVRIN_PROTOCOL_TEXT);
    if (r == TAVRIN_OK)
        printf("devices (text): %d\n", (int)count);
    else {
        fprintf(stderr, "%d: %s\n", (int)r, Tavrin_ResultText(r));
        status = 1;
    }
    r = Tavrin_GetCount(tag, "example", "host", &count, TAVRIN_PROTOCOL_BINARY);
    if (r == TAVRIN_OK)
        printf("devices (binary): %d\n", (int)count);
    else {
        fprintf(stderr, "%d: %s\n", (int)r, Tavrin_ResultText(r));
        status = 1;
    }
    const char* version = Tavrin_GetServerVersion(tag);
    printf("server version: %s\n", version ? version : "(none)");
    Tavrin_LogoffServer(tag);
    Tavrin_Cleanup();
    return status;
}
