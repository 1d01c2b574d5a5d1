// The exported functions: lifecycle, log-on and log-off, and the requests.
// No exception leaves an export.
#include "api/registry.h"
#include "api/run_request.h"
#include "diag/trace_log.h"
#include "diag/wire_tap.h"
#include "net/tcp_socket.h"
#include "platform/platform.h"
#include "tavrin/tavrin.h"

#include <cstring>

namespace tavrin {

// The array size is a limit on the version text: "TAVRIN-" takes 7 of the 16 bytes and the
// terminator 1, which leaves 8 characters. A longer TAVRIN_VERSION_TEXT does not compile.
char g_szDllVersion[16] = "TAVRIN-" TAVRIN_VERSION_TEXT;
char g_szNewVersion[16] = "TAVRIN-" TAVRIN_VERSION_TEXT;
// The text that Tavrin_GetServerVersion returns: one buffer per calling
// thread, so that no thread's text changes while another thread asks.
thread_local char g_szServerVersion[64] = {};
// Why the last log-on on this thread failed (Tavrin_LastLogonError). A plain
// integer: thread-local storage without a destructor keeps the library
// unloadable.
thread_local std::int32_t t_iLastLogonError = 0;

// Must run on the thread that made the log-on, since the value is per thread. A successful log-on
// stores 0, which wipes the reason left by an earlier failure.
void SetLastLogonError(std::int32_t iCode) {
    t_iLastLogonError = iCode;
}

// Tavrin_LastRequestError: a plain integer for the same reason.
thread_local std::int32_t t_iLastRequestError = 0;

void SetLastRequestError(std::int32_t iCode) {
    t_iLastRequestError = iCode;
}
std::int32_t LastRequestError() {
    return t_iLastRequestError;
}

namespace {
// A request export's early refusal, before its connection is asked.
std::int32_t Refused(std::int32_t r) {
    t_iLastRequestError = r;
    return r;
}
} // namespace

} // namespace tavrin

using namespace tavrin;

extern "C" {

TAVRIN_API int32_t TAVRIN_CALL Tavrin_Startup(void) {
    try {
        return platform::SocketStartup() == 0 ? 0 : TAVRIN_ERR_ARG;
    } catch (...) {
        return TAVRIN_ERR_ARG;
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_Cleanup(void) {
    try {
        DeleteAllClientSocks();
        // Receive threads kept for the next log-on end with the clean-up.
        CTcpSocket::StopIdleReceiveThreads();
    } catch (...) {
    }
    return 0;
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_LogonServer(const char* pszServer, int32_t iPort, uint8_t bAllowDuplicate) {
    try {
        if (iPort < 70 || iPort > 65535 || pszServer == nullptr || *pszServer == '\0') {
            SetLastLogonError(TAVRIN_ERR_ARG);
            return TAVRIN_ERR_ARG;
        }
        return CClientSock::LogonServer(pszServer, iPort, bAllowDuplicate);
    } catch (...) {
        SetLastLogonError(TAVRIN_LOGON_NO_SOCKET);
        return TAVRIN_ERR_ARG;
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_LogoffServer(int32_t iTag) {
    try {
        return CClientSock::LogoffServer(iTag);
    } catch (...) {
        return TAVRIN_ERR_ARG;
    }
}

// This and the next two exports ignore their arguments and report success, so null pointers are
// accepted.
TAVRIN_API int32_t TAVRIN_CALL HostIPUpdate(void*, void*, void*, void*) {
    return 0;
}
TAVRIN_API int32_t TAVRIN_CALL GetAllHostID(void*, void*, void*) {
    return 0;
}
TAVRIN_API int32_t TAVRIN_CALL ClearAllHostID(void*, void*) {
    return 0;
}

TAVRIN_API char* TAVRIN_CALL GetDllVersion(void) {
    return g_szDllVersion;
}
TAVRIN_API char* TAVRIN_CALL GetNewVersion(void) {
    return g_szNewVersion;
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_Query(int32_t iTag, NvsDnsInfo* pDnsInfo, NvsTextQuery* pTextInfo,
                                            int32_t iProtocol) {
    try {
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return Refused(TAVRIN_ERR_NO_HANDLE);
        const bool bBinary = iProtocol == TAVRIN_PROTOCOL_BINARY;
        if (bBinary ? pDnsInfo == nullptr : pTextInfo == nullptr)
            return Refused(TAVRIN_ERR_ARG);
        if (const std::int32_t r =
                bBinary ? CClientSock::CheckQueryDNS(pDnsInfo) : CClientSock::CheckNVSByID(pTextInfo);
            r != 0)
            return Refused(r);
        return RunRequest(iTag, sp,
                          [&](CClientSock& s) { return bBinary ? s.QueryDNS(pDnsInfo) : s.GetNVSByID(pTextInfo); });
    } catch (...) {
        return Refused(TAVRIN_ERR_ARG);
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetCount(int32_t iTag, const char* pszClient1, const char* pszClient2,
                                               int32_t* piCount, int32_t iProtocol) {
    try {
        if (pszClient1 == nullptr || pszClient2 == nullptr || piCount == nullptr)
            return Refused(TAVRIN_ERR_ARG);
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return Refused(TAVRIN_ERR_NO_HANDLE);
        if (iProtocol != TAVRIN_PROTOCOL_BINARY && CClientSock::CheckClientTexts(false, pszClient1, pszClient2) != 0)
            return Refused(TAVRIN_ERR_ARG);
        return RunRequest(iTag, sp, [&](CClientSock& s) {
            return iProtocol == TAVRIN_PROTOCOL_BINARY ? s.DnsGetCount(pszClient1, pszClient2, piCount)
                                                       : s.GetNVSHostNum(pszClient1, pszClient2, piCount);
        });
    } catch (...) {
        return Refused(TAVRIN_ERR_ARG);
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetList(int32_t iTag, const char* pszClient1, const char* pszClient2,
                                              int32_t iListArg, DnsListCallback pfnDnsList,
                                              NvsTextListCallback pfnTextList, int32_t iProtocol) {
    try {
        if (pszClient1 == nullptr || pszClient2 == nullptr)
            return Refused(TAVRIN_ERR_ARG);
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return Refused(TAVRIN_ERR_NO_HANDLE);
        const bool bBinary = iProtocol == TAVRIN_PROTOCOL_BINARY;
        if (bBinary ? pfnDnsList == nullptr : pfnTextList == nullptr)
            return Refused(TAVRIN_ERR_ARG);
        if (!bBinary && CClientSock::CheckClientTexts(true, pszClient1, pszClient2) != 0)
            return Refused(TAVRIN_ERR_ARG);
        return RunRequest(iTag, sp, [&](CClientSock& s) {
            return bBinary ? s.DnsGetList(pszClient1, pszClient2, iListArg, pfnDnsList)
                           : s.GetNVSHostList(pszClient1, pszClient2, iListArg, pfnTextList);
        });
    } catch (...) {
        return Refused(TAVRIN_ERR_ARG);
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_ConnectNVS(int32_t iTag, const NvsConnectRequest* pConnectRequest,
                                                 NvsConnectResult* pConnectResult) {
    try {
        if (pConnectRequest == nullptr || pConnectResult == nullptr)
            return Refused(TAVRIN_ERR_ARG);
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return Refused(TAVRIN_ERR_NO_HANDLE);
        if (CClientSock::CheckConnectNVS(pConnectRequest) != 0)
            return Refused(TAVRIN_ERR_ARG);
        return RunRequest(iTag, sp, [&](CClientSock& s) { return s.ConnectNVS(pConnectRequest, pConnectResult); });
    } catch (...) {
        return Refused(TAVRIN_ERR_ARG);
    }
}

TAVRIN_API const char* TAVRIN_CALL Tavrin_GetServerVersion(int32_t iTag) {
    char* pszVersion = g_szServerVersion;
    try {
        std::memset(pszVersion, 0, sizeof g_szServerVersion);
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp) {
            Refused(TAVRIN_ERR_NO_HANDLE);
            return nullptr;
        }
        // A request woken by a log-off of its handle gives what a gone handle
        // gives: null (an empty text means the request failed).
        if (RunRequest(iTag, sp, [&](CClientSock& s) { return s.DnsGetServerVersion(pszVersion); }) ==
            TAVRIN_ERR_NO_HANDLE)
            return nullptr;
        return pszVersion;
    } catch (...) {
        Refused(TAVRIN_ERR_ARG);
        std::memset(pszVersion, 0, sizeof g_szServerVersion);
        return pszVersion;
    }
}

TAVRIN_API void TAVRIN_CALL Tavrin_SetDebugOutput(TavrinDebugOutput pfnOutput) {
    SetDebugOutputReceiver(pfnOutput);
}

TAVRIN_API void TAVRIN_CALL Tavrin_SetWireTap(TavrinWireTap pfnTap) {
    SetWireTap(pfnTap);
}

// Reads the calling thread's value only. A thread that has never logged on gets 0, the same as
// after a success. HostIPStartup logs on through Tavrin_LogonServer and returns 0 even if that
// fails, so the reason can be read here.
TAVRIN_API int32_t TAVRIN_CALL Tavrin_LastLogonError(void) {
    return t_iLastLogonError;
}

} // extern "C"
