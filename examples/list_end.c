/* The whole device list with its end (Tavrin_GetListEx): list_end HOST PORT [--text] */
#include <tavrin/tavrin.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#define NAP() Sleep(10)
#else
#include <time.h>
#define NAP() nanosleep(&(struct timespec){0, 10000000}, NULL)
#endif
static atomic_int g_iEnd = -1000; /* set once, by the end callback */
static void TAVRIN_CALL OnDns(void* pUser, int32_t iCount, const NvsDnsInfo* p) { (void)pUser; (void)iCount; printf("  %s %s\n", p->szId, p->szName); }
static void TAVRIN_CALL OnText(void* pUser, int32_t n, const NvsTextEntry* p) { for (int32_t i = 0; i < n; ++i) printf("  %s %s\n", p[i].szItem0, p[i].szItem1); (void)pUser; }
static void TAVRIN_CALL OnEnd(void* pUser, int32_t iEnd, int32_t iReceived, int32_t iExpected) {
    printf("%s: end %d, %d of %d entries\n", (const char*)pUser, iEnd, iReceived, iExpected);
    atomic_store(&g_iEnd, iEnd);
}
int main(int argc, char** argv) {
    const int32_t iProtocol = argc > 3 && strcmp(argv[3], "--text") == 0 ? TAVRIN_PROTOCOL_TEXT : TAVRIN_PROTOCOL_BINARY;
    if (argc < 3 || Tavrin_Startup() != 0) return 2;
    const int32_t iTag = Tavrin_LogonServer(argv[1], atoi(argv[2]), 0);
    const int32_t r = iTag < 0 ? -1 : Tavrin_GetListEx(iTag, "example", "list_end", 0, iProtocol, OnDns, OnText, OnEnd, iProtocol == 5 ? "binary" : "text");
    if (r != 0) return printf("list failed: %d (%s)\n", r, Tavrin_ResultText(Tavrin_LastRequestError())), 1;
    while (atomic_load(&g_iEnd) == -1000) NAP();
    Tavrin_Cleanup(); return atomic_load(&g_iEnd) == TAVRIN_LIST_COMPLETE ? 0 : 1;
}
