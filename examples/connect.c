/* Asks the server to arrange a connection to a device, and shows each
 * refusal a server may answer with.
 *
 * NvsConnectRequest carries seven arguments that the library sends unchanged
 * as the text command "CONNECTNVS"; what they mean is agreed between host and
 * server. The reference server reads them as: szArg0 the device identifier,
 * szArg1 the user, szArg2 the proxy, iArg5 a number whose negative values it
 * treats as a time-out; the others it ignores.
 *
 *   connect HOST PORT ID
 *
 * Exit status: 0 every case gave its expected result, 1 otherwise, 2 misuse,
 * 3 log-on failed.
 */
#include <tavrin/tavrin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct SConnectCase {
    const char* pszWhat;
    const char* pszDevice; /* NULL: the device named on the command line */
    const char* pszUser;
    const char* pszProxy;
    int32_t iArg5;
    int32_t iExpected;
} SConnectCase;

static const SConnectCase g_aCases[] = {
    {"accepted", NULL, "example-user", "", 1, TAVRIN_OK},
    {"unknown device", "no-such-device", "example-user", "", 1, TAVRIN_ERR_WRONG_REPLY}, /* FACTORYIDINVALID */
    {"no user", NULL, "", "", 1, TAVRIN_ERR_USER_INVALID},                               /* USERINVALID */
    {"refused proxy", NULL, "example-user", "badproxy", 1, TAVRIN_ERR_PROXY_INVALID},    /* PROXYINVALID */
    {"server timed out", NULL, "example-user", "", -1, TAVRIN_ERR_TIMEOUT},              /* TIMEOUT */
};

int main(int argc, char** argv) {
    int32_t iTag;
    size_t i;
    int iFailed = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST PORT ID\n", argv[0]);
        return 2;
    }
    if (Tavrin_Startup() != TAVRIN_OK) {
        fprintf(stderr, "socket library did not start\n");
        return 1;
    }
    iTag = Tavrin_LogonServer(argv[1], atoi(argv[2]), 0);
    if (iTag < 0) {
        fprintf(stderr, "log-on to %s:%s failed\n", argv[1], argv[2]);
        Tavrin_Cleanup();
        return 3;
    }
    for (i = 0; i < sizeof g_aCases / sizeof g_aCases[0]; ++i) {
        const SConnectCase* pCase = &g_aCases[i];
        NvsConnectRequest request;
        NvsConnectResult result;
        int32_t r;
        memset(&request, 0, sizeof request);
        memset(&result, 0, sizeof result);
        /* Every text must end inside its field (tabs and line feeds would
         * break the command): snprintf cuts and terminates. */
        snprintf(request.szArg0, sizeof request.szArg0, "%s", pCase->pszDevice ? pCase->pszDevice : argv[3]);
        snprintf(request.szArg1, sizeof request.szArg1, "%s", pCase->pszUser);
        snprintf(request.szArg2, sizeof request.szArg2, "%s", pCase->pszProxy);
        request.iArg5 = pCase->iArg5;
        r = Tavrin_ConnectNVS(iTag, &request, &result);
        printf("%-17s %d (%s)", pCase->pszWhat, (int)r, Tavrin_ResultText(r));
        if (r == TAVRIN_OK) /* the result record is written only on success */
            printf(": %s, %d", result.szField5, (int)result.iField6);
        printf("%s\n", r == pCase->iExpected ? "" : "  <- unexpected");
        iFailed |= r != pCase->iExpected;
    }
    Tavrin_LogoffServer(iTag);
    Tavrin_Cleanup();
    return iFailed ? 1 : 0;
}
