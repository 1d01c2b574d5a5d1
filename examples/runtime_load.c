/* A host that does not link the library: it loads it at run time and finds
 * each export by its plain name, typed with the header's TAVRIN_PFN_ types.
 * On Windows that is LoadLibraryA and GetProcAddress on tavrin.dll; elsewhere
 * dlopen and dlsym on libtavrin.so.3.
 *
 *   runtime_load HOST PORT [LIBRARY [DEVICE-ID]]
 *
 * LIBRARY defaults to "tavrin.dll" (found next to the program first) or
 * "libtavrin.so.3" (found on the loader's search path). DEVICE-ID is the
 * device that the text query asks for (default NVS-1001, of the sample
 * table); a server that does not know it answers with another reply (304),
 * which the example reports and does not count as a failure, so it runs
 * against any device table.
 * Exit status: 0 ok, 1 a request failed, 2 misuse, 3 log-on failed,
 * 4 the library or one of its exports was not found.
 */
#include <tavrin/tavrin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
typedef HMODULE library_t;
static library_t load_library(const char* pszPath) {
    return LoadLibraryA(pszPath);
}
static void* find_export(library_t h, const char* pszName) {
    /* FARPROC to a plain pointer; the caller copies it into the export's type. */
    FARPROC pfn = GetProcAddress(h, pszName);
    void* p = NULL;
    memcpy(&p, &pfn, sizeof p);
    return p;
}
static void unload_library(library_t h) {
    FreeLibrary(h);
}
#define DEFAULT_LIBRARY "tavrin.dll"
#else
#include <dlfcn.h>
typedef void* library_t;
static library_t load_library(const char* pszPath) {
    return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
}
static void* find_export(library_t h, const char* pszName) {
    return dlsym(h, pszName);
}
static void unload_library(library_t h) {
    dlclose(h);
}
#define DEFAULT_LIBRARY "libtavrin.so.3"
#endif

/* The exports this host uses. */
typedef struct STavrin {
    TAVRIN_PFN_Startup pfnStartup;
    TAVRIN_PFN_Cleanup pfnCleanup;
    TAVRIN_PFN_LogonServer pfnLogonServer;
    TAVRIN_PFN_LogoffServer pfnLogoffServer;
    TAVRIN_PFN_GetDllVersion pfnGetDllVersion;
    TAVRIN_PFN_GetCount pfnGetCount;
    TAVRIN_PFN_Query pfnQuery;
    TAVRIN_PFN_GetServerVersion pfnGetServerVersion;
    TAVRIN_PFN_ResultText pfnResultText;
    TAVRIN_PFN_LastLogonError pfnLastLogonError;
} STavrin;

/* Looks one export up; reports a missing one. Converting the object pointer
 * that the loader returns to a function pointer is what every run-time
 * loading host does; both platforms define it. */
#define FIND(api, h, field, name)                                                                                      \
    do {                                                                                                               \
        void* p_ = find_export((h), (name));                                                                           \
        if (p_ == NULL) {                                                                                              \
            fprintf(stderr, "export %s not found\n", (name));                                                          \
            bOk = 0;                                                                                                   \
        }                                                                                                              \
        memcpy(&(api)->field, &p_, sizeof p_);                                                                         \
    } while (0)

static int bind_all(library_t h, STavrin* pApi) {
    int bOk = 1;
    FIND(pApi, h, pfnStartup, "Tavrin_Startup");
    FIND(pApi, h, pfnCleanup, "Tavrin_Cleanup");
    FIND(pApi, h, pfnLogonServer, "Tavrin_LogonServer");
    FIND(pApi, h, pfnLogoffServer, "Tavrin_LogoffServer");
    FIND(pApi, h, pfnGetDllVersion, "GetDllVersion");
    FIND(pApi, h, pfnGetCount, "Tavrin_GetCount");
    FIND(pApi, h, pfnQuery, "Tavrin_Query");
    FIND(pApi, h, pfnGetServerVersion, "Tavrin_GetServerVersion");
    FIND(pApi, h, pfnResultText, "Tavrin_ResultText");
    FIND(pApi, h, pfnLastLogonError, "Tavrin_LastLogonError");
    return bOk;
}

int main(int argc, char** argv) {
    const char* pszLibrary = DEFAULT_LIBRARY;
    library_t hLibrary;
    STavrin api;
    int32_t iTag, iCount = 0, r;
    const char* pszVersion;
    NvsTextQuery query;
    int iStatus = 0;

    const char* pszDevice = "NVS-1001";

    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s HOST PORT [LIBRARY [DEVICE-ID]]\n", argv[0]);
        return 2;
    }
    if (argc >= 4)
        pszLibrary = argv[3];
    if (argc == 5)
        pszDevice = argv[4];
    hLibrary = load_library(pszLibrary);
    if (hLibrary == NULL) {
        fprintf(stderr, "could not load %s\n", pszLibrary);
        return 4;
    }
    if (!bind_all(hLibrary, &api)) {
        unload_library(hLibrary);
        return 4;
    }
    printf("loaded %s: %s\n", pszLibrary, api.pfnGetDllVersion());

    if (api.pfnStartup() != TAVRIN_OK) {
        fprintf(stderr, "socket library did not start\n");
        unload_library(hLibrary);
        return 1;
    }
    iTag = api.pfnLogonServer(argv[1], atoi(argv[2]), 0);
    if (iTag < 0) {
        /* Read the cause at once: it belongs to this thread's last log-on. */
        r = api.pfnLastLogonError();
        fprintf(stderr, "log-on to %s port %s failed: %s (%d)\n", argv[1], argv[2], api.pfnResultText(r), (int)r);
        api.pfnCleanup();
        unload_library(hLibrary);
        return 3;
    }
    r = api.pfnGetCount(iTag, "example", "runtime", &iCount, TAVRIN_PROTOCOL_BINARY);
    printf("count: %d (%s) %d\n", (int)r, api.pfnResultText(r), (int)iCount);
    iStatus |= r != TAVRIN_OK;

    memset(&query, 0, sizeof query);
    snprintf(query.szNvsId, sizeof query.szNvsId, "%s", pszDevice);
    r = api.pfnQuery(iTag, NULL, &query, TAVRIN_PROTOCOL_TEXT);
    if (r == TAVRIN_ERR_WRONG_REPLY) {
        /* The reference server answers an unknown identifier with a reply of another kind. */
        printf("query %s: %d (%s): the server does not know this device\n", pszDevice, (int)r, api.pfnResultText(r));
    } else {
        printf("query %s: %d (%s) %s\n", pszDevice, (int)r, api.pfnResultText(r), r == TAVRIN_OK ? query.szItem0 : "");
        iStatus |= r != TAVRIN_OK;
    }

    pszVersion = api.pfnGetServerVersion(iTag);
    printf("server version: %s\n", pszVersion != NULL && pszVersion[0] != '\0' ? pszVersion : "(not read)");
    iStatus |= pszVersion == NULL || pszVersion[0] == '\0';

    api.pfnLogoffServer(iTag);
    /* Clean up before unloading: no receive thread may outlive the library. */
    api.pfnCleanup();
    unload_library(hLibrary);
    return iStatus;
}
