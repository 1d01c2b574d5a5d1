// Compiled as C++: the public header on its own, and each function-pointer
// type exactly the type of its export (a parameter or calling convention that
// disagrees fails the build).
#include "tavrin/tavrin.h"

#include <type_traits>

// Compares each function-pointer type of the public header with the real type of its export while
// compiling; nothing runs. The macro takes the address of the export inside decltype, which is
// never evaluated, so the check itself needs no linked library. Exact identity is stricter than an
// assignment: a noexcept function converts to a plain pointer type, yet std::is_same_v tells the
// two apart. The stringized arguments put the failing pair into the error message.
#define TAVRIN_CHECK_PFN(type, name)                                                                                   \
    static_assert(std::is_same_v<type, decltype(&name)>, #type " is not the type of " #name)

// One line per export: the type comes first, the function second, and a new export needs its own
// line.
TAVRIN_CHECK_PFN(TAVRIN_PFN_Startup, Tavrin_Startup);
TAVRIN_CHECK_PFN(TAVRIN_PFN_Cleanup, Tavrin_Cleanup);
TAVRIN_CHECK_PFN(TAVRIN_PFN_LogonServer, Tavrin_LogonServer);
TAVRIN_CHECK_PFN(TAVRIN_PFN_LogoffServer, Tavrin_LogoffServer);
TAVRIN_CHECK_PFN(TAVRIN_PFN_HostIPUpdate, HostIPUpdate);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetAllHostID, GetAllHostID);
TAVRIN_CHECK_PFN(TAVRIN_PFN_ClearAllHostID, ClearAllHostID);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetDllVersion, GetDllVersion);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetNewVersion, GetNewVersion);
TAVRIN_CHECK_PFN(TAVRIN_PFN_Query, Tavrin_Query);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetCount, Tavrin_GetCount);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetList, Tavrin_GetList);
TAVRIN_CHECK_PFN(TAVRIN_PFN_ConnectNVS, Tavrin_ConnectNVS);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetServerVersion, Tavrin_GetServerVersion);
TAVRIN_CHECK_PFN(TAVRIN_PFN_HostIPStartup, HostIPStartup);
TAVRIN_CHECK_PFN(TAVRIN_PFN_HostIPCleanup, HostIPCleanup);
TAVRIN_CHECK_PFN(TAVRIN_PFN_HostIPQuery, HostIPQuery);
TAVRIN_CHECK_PFN(TAVRIN_PFN_SetDebugOutput, Tavrin_SetDebugOutput);
TAVRIN_CHECK_PFN(TAVRIN_PFN_ResultText, Tavrin_ResultText);
TAVRIN_CHECK_PFN(TAVRIN_PFN_SetWireTap, Tavrin_SetWireTap);
TAVRIN_CHECK_PFN(TAVRIN_PFN_LastLogonError, Tavrin_LastLogonError);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetListEx, Tavrin_GetListEx);
TAVRIN_CHECK_PFN(TAVRIN_PFN_SetTimeouts, Tavrin_SetTimeouts);
TAVRIN_CHECK_PFN(TAVRIN_PFN_SetConnectionCallback, Tavrin_SetConnectionCallback);
TAVRIN_CHECK_PFN(TAVRIN_PFN_GetConnectionState, Tavrin_GetConnectionState);
TAVRIN_CHECK_PFN(TAVRIN_PFN_LastRequestError, Tavrin_LastRequestError);
TAVRIN_CHECK_PFN(TAVRIN_PFN_SetLogFile, Tavrin_SetLogFile);
#if !TAVRIN_VERSION_AT_LEAST(3, 2) || TAVRIN_VERSION_AT_LEAST(3, 99) || !TAVRIN_VERSION_AT_LEAST(2, 9)
#error "TAVRIN_VERSION_AT_LEAST does not say 3.2"
#endif

// The same five sizes are asserted in the C99 test, so a layout that differs between C and C++
// fails one of the two builds.
static_assert(sizeof(NvsDnsInfo) == 516 && sizeof(NvsTextEntry) == 204 && sizeof(NvsTextQuery) == 228 &&
              sizeof(NvsConnectRequest) == 256 && sizeof(NvsConnectResult) == 36);
