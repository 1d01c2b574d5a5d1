/* Compiled as strict C99: the public header must need nothing else. */
#include "tavrin/tavrin.h"

/* Turns properties of the public header into build failures, using only what C99 offers. Each size
   check declares an array type whose length is 1 when the struct has the expected size and -1
   otherwise, and a negative length is a compile error. The table further down takes the address of
   each listed export as a static initializer, so a signature that differs from its pointer type is
   diagnosed there. Apart from the small probe function nothing here runs; compiling is the test. */
typedef char check_dns_info[sizeof(NvsDnsInfo) == 516 ? 1 : -1];
typedef char check_text_entry[sizeof(NvsTextEntry) == 204 ? 1 : -1];
typedef char check_text_query[sizeof(NvsTextQuery) == 228 ? 1 : -1];
typedef char check_connect_request[sizeof(NvsConnectRequest) == 256 ? 1 : -1];
typedef char check_connect_result[sizeof(NvsConnectResult) == 36 ? 1 : -1];

/* Uses a result constant in a return statement, so the header must define it as something plain C
   accepts as an int. */
int tavrin_header_c99_probe(void) {
    return TAVRIN_ERR_TIMEOUT;
}

/* Every export converts to its function-pointer type without a cast: a type
 * that disagrees with the declaration fails this file (-Werror). */
struct tavrin_header_c99_table {
    /* The initializer of the table is positional, so the members must stay in the same order as
       the exports listed there. */
    TAVRIN_PFN_Startup pfnStartup;
    TAVRIN_PFN_Cleanup pfnCleanup;
    TAVRIN_PFN_LogonServer pfnLogonServer;
    TAVRIN_PFN_LogoffServer pfnLogoffServer;
    TAVRIN_PFN_HostIPUpdate pfnHostIPUpdate;
    TAVRIN_PFN_GetAllHostID pfnGetAllHostID;
    TAVRIN_PFN_ClearAllHostID pfnClearAllHostID;
    TAVRIN_PFN_GetDllVersion pfnGetDllVersion;
    TAVRIN_PFN_GetNewVersion pfnGetNewVersion;
    TAVRIN_PFN_Query pfnQuery;
    TAVRIN_PFN_GetCount pfnGetCount;
    TAVRIN_PFN_GetList pfnGetList;
    TAVRIN_PFN_ConnectNVS pfnConnectNVS;
    TAVRIN_PFN_GetServerVersion pfnGetServerVersion;
    TAVRIN_PFN_HostIPStartup pfnHostIPStartup;
    TAVRIN_PFN_HostIPCleanup pfnHostIPCleanup;
    TAVRIN_PFN_HostIPQuery pfnHostIPQuery;
    TAVRIN_PFN_SetDebugOutput pfnSetDebugOutput;
    TAVRIN_PFN_ResultText pfnResultText;
    TAVRIN_PFN_SetWireTap pfnSetWireTap;
    TAVRIN_PFN_LastLogonError pfnLastLogonError;
    TAVRIN_PFN_GetListEx pfnGetListEx;
    TAVRIN_PFN_SetTimeouts pfnSetTimeouts;
    TAVRIN_PFN_SetConnectionCallback pfnSetConnectionCallback;
    TAVRIN_PFN_GetConnectionState pfnGetConnectionState;
    TAVRIN_PFN_LastRequestError pfnLastRequestError;
    TAVRIN_PFN_SetLogFile pfnSetLogFile;
};

/* A new export goes at the same position here and in the struct. An initializer that is too short
   is legal C and leaves the last members null. */
const struct tavrin_header_c99_table g_tavrin_header_c99_table = {
    Tavrin_Startup,  Tavrin_Cleanup, Tavrin_LogonServer,    Tavrin_LogoffServer,     HostIPUpdate,
    GetAllHostID,    ClearAllHostID, GetDllVersion,         GetNewVersion,           Tavrin_Query,
    Tavrin_GetCount, Tavrin_GetList, Tavrin_ConnectNVS,     Tavrin_GetServerVersion, HostIPStartup,
    HostIPCleanup,   HostIPQuery,    Tavrin_SetDebugOutput, Tavrin_ResultText,       Tavrin_SetWireTap,
    Tavrin_LastLogonError, Tavrin_GetListEx, Tavrin_SetTimeouts, Tavrin_SetConnectionCallback,
    Tavrin_GetConnectionState, Tavrin_LastRequestError, Tavrin_SetLogFile,
};
