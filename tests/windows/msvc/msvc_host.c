/* A host built the way a Visual Studio project builds one: compiled with
 * clang-cl for x86_64-pc-windows-msvc and linked with lld-link against the
 * short import library tavrin.lib, with no C runtime at all (its own entry
 * point, kernel32 for output). Logs on, counts on both framings, reads the
 * library's and the server's versions.
 *
 *   msvc_host.exe PORT          (server on 127.0.0.1)
 *
 * Prints "PASS ..." or "FAIL ..." per step and exits 0 only when all pass.
 */
#include <tavrin/tavrin.h>

/* The few kernel32 functions this host needs, declared here: without a C
 * runtime there is no SDK on the build machine, only the import libraries. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long nStdHandle);
__declspec(dllimport) int __stdcall WriteFile(void* hFile, const void* pBuffer, unsigned long cbToWrite,
                                              unsigned long* pcbWritten, void* pOverlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int uExitCode);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static int g_iFailed = 0;

static unsigned long Length(const char* psz) {
    unsigned long n = 0;
    while (psz[n] != '\0')
        ++n;
    return n;
}

static void Print(const char* psz) {
    unsigned long cbWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), psz, Length(psz), &cbWritten, 0);
}

static void PrintInt(long v) {
    char sz[24];
    int i = 23;
    int bNeg = v < 0;
    unsigned long u = bNeg ? (unsigned long)(-v) : (unsigned long)v;
    sz[i] = '\0';
    do {
        sz[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (bNeg)
        sz[--i] = '-';
    Print(sz + i);
}

static int Equal(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void Check(int bOk, const char* pszWhat, long iValue) {
    Print(bOk ? "PASS " : "FAIL ");
    Print(pszWhat);
    Print(": ");
    PrintInt(iValue);
    Print("\n");
    if (!bOk)
        ++g_iFailed;
}

/* The last argument of the command line as a port number; -1 when absent. */
static long PortFromCommandLine(void) {
    const char* p = GetCommandLineA();
    const char* pLast = 0;
    long v = 0;
    for (; *p != '\0'; ++p)
        if (*p == ' ' && p[1] != ' ' && p[1] != '\0')
            pLast = p + 1;
    if (pLast == 0 || *pLast < '0' || *pLast > '9')
        return -1;
    for (p = pLast; *p >= '0' && *p <= '9'; ++p)
        v = v * 10 + (*p - '0');
    return v;
}

void __stdcall HostEntry(void) {
    long iPort = PortFromCommandLine();
    int32_t iTag, iCount, r;
    const char* pszVersion;
    if (iPort <= 0) {
        Print("usage: msvc_host.exe PORT\n");
        ExitProcess(2);
    }
    pszVersion = GetDllVersion();
    Check(pszVersion != 0 && Equal(pszVersion, "TAVRIN-" TAVRIN_VERSION_TEXT), "GetDllVersion is TAVRIN-" TAVRIN_VERSION_TEXT, 0);
    Check(Tavrin_Startup() == 0, "Tavrin_Startup", 0);
    iTag = Tavrin_LogonServer("127.0.0.1", (int32_t)iPort, 0);
    Check(iTag >= 0, "Tavrin_LogonServer tag", iTag);
    if (iTag >= 0) {
        iCount = -1;
        r = Tavrin_GetCount(iTag, "msvc", "host", &iCount, TAVRIN_PROTOCOL_TEXT);
        Check(r == TAVRIN_OK && iCount > 0, "Tavrin_GetCount text framing, count", iCount);
        iCount = -1;
        r = Tavrin_GetCount(iTag, "msvc", "host", &iCount, TAVRIN_PROTOCOL_BINARY);
        Check(r == TAVRIN_OK && iCount > 0, "Tavrin_GetCount binary framing, count", iCount);
        pszVersion = Tavrin_GetServerVersion(iTag);
        Check(pszVersion != 0 && pszVersion[0] != '\0', "Tavrin_GetServerVersion", 0);
        if (pszVersion != 0) {
            Print("server version: ");
            Print(pszVersion);
            Print("\n");
        }
        Check(Tavrin_LogoffServer(iTag) == 0, "Tavrin_LogoffServer", 0);
    }
    Tavrin_Cleanup();
    Print(g_iFailed == 0 ? "msvc host: all passed\n" : "msvc host: FAILED\n");
    ExitProcess(g_iFailed == 0 ? 0 : 1);
}
