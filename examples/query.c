/* Looks devices up, on both framings, and shows what a miss looks like.
 *
 * The binary framing (selector 5) finds a device by identifier or by name:
 * NvsDnsInfo.szId wins when both are set, szName is sent in lower case.
 * The text framing ("GETNVSBYID") finds a device by identifier only.
 *
 *   query HOST PORT ID NAME
 *
 * Exit status: 0 every lookup found its device and the misses were reported
 * as misses, 1 otherwise, 2 misuse, 3 log-on failed.
 */
#include <tavrin/tavrin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Copies a text into a fixed-width record field, cut to fit. */
static void set_text(char* pszField, size_t cbField, const char* pszText) {
    snprintf(pszField, cbField, "%s", pszText);
}

/* Binary lookup by identifier (pszId) or by name (pszName). */
static int32_t query_binary(int32_t iTag, const char* pszId, const char* pszName) {
    NvsDnsInfo info;
    int32_t r;
    memset(&info, 0, sizeof info); /* a record with both keys empty is refused: -1013 */
    set_text(info.szClient1, sizeof info.szClient1, "example");
    set_text(info.szClient2, sizeof info.szClient2, "query");
    if (pszId != NULL)
        set_text(info.szId, sizeof info.szId, pszId);
    if (pszName != NULL)
        set_text(info.szName, sizeof info.szName, pszName);
    r = Tavrin_Query(iTag, &info, NULL, TAVRIN_PROTOCOL_BINARY);
    printf("binary by %s %s: %d (%s)", pszId != NULL ? "id" : "name", pszId != NULL ? pszId : pszName, (int)r,
           Tavrin_ResultText(r));
    if (r == TAVRIN_OK)
        printf(": id %s, name %s, address %s/%s, info %u %u %u, time %s", info.szId, info.szName, info.szAddrPart1,
               info.szAddrPart2, (unsigned)info.dwInfo1, (unsigned)info.dwInfo2, (unsigned)info.dwInfo3, info.szTime);
    printf("\n");
    return r;
}

/* Text lookup by identifier. The server's answer is three ";"-separated
 * items; what they mean is agreed between host and server (the reference
 * server answers name;address;channels). */
static int32_t query_text(int32_t iTag, const char* pszId) {
    NvsTextQuery query;
    int32_t r;
    memset(&query, 0, sizeof query);
    set_text(query.szNvsId, sizeof query.szNvsId, pszId);
    r = Tavrin_Query(iTag, NULL, &query, TAVRIN_PROTOCOL_TEXT);
    printf("text by id %s: %d (%s)", pszId, (int)r, Tavrin_ResultText(r));
    if (r == TAVRIN_OK)
        printf(": items %s, %s, %d", query.szItem0, query.szItem1, (int)query.iItem2);
    printf("\n");
    return r;
}

int main(int argc, char** argv) {
    int32_t iTag;
    int iFailed = 0;
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT ID NAME\n", argv[0]);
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

    /* Hits. */
    iFailed |= query_binary(iTag, argv[3], NULL) != TAVRIN_OK;
    iFailed |= query_binary(iTag, NULL, argv[4]) != TAVRIN_OK;
    iFailed |= query_text(iTag, argv[3]) != TAVRIN_OK;

    /* Misses. The binary framing answers "not found" as -103; on the text
     * framing the reference server answers with a reply of another kind
     * (304). A time-out (302) or a lost connection (107) is not a miss. */
    iFailed |= query_binary(iTag, "no-such-device", NULL) != TAVRIN_ERR_NOT_FOUND;
    iFailed |= query_text(iTag, "no-such-device") != TAVRIN_ERR_WRONG_REPLY;
    /* Neither key: refused before anything is sent. */
    iFailed |= query_binary(iTag, NULL, NULL) != TAVRIN_ERR_NO_DEVICE_KEY;

    Tavrin_LogoffServer(iTag);
    Tavrin_Cleanup();
    return iFailed ? 1 : 0;
}
