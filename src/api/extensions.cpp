// The exports added in 3.2: lists with an end, per-handle time-outs,
// connection events and state, the request detail and the log file's place.
// No exception leaves an export.
#include "api/registry.h"
#include "api/run_request.h"
#include "diag/trace_log.h"
#include "tavrin/tavrin.h"

namespace tavrin {

std::int32_t LastRequestError(); // exports.cpp

namespace {
constexpr int kTimeoutMinMs = 50;
constexpr int kTimeoutMaxMs = 120000;

bool InTimeoutRange(std::int32_t iMs) {
    return iMs >= kTimeoutMinMs && iMs <= kTimeoutMaxMs;
}
} // namespace

} // namespace tavrin

using namespace tavrin;

extern "C" {

TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetListEx(int32_t iTag, const char* pszClient1, const char* pszClient2,
                                                int32_t iListArg, int32_t iProtocol, TavrinDnsEntryCallback pfnDnsEntry,
                                                TavrinTextEntryCallback pfnTextEntry, TavrinListEndCallback pfnEnd,
                                                void* pUser) {
    auto fnRefused = [](std::int32_t r) {
        SetLastRequestError(r);
        return r;
    };
    try {
        if (pszClient1 == nullptr || pszClient2 == nullptr)
            return fnRefused(TAVRIN_ERR_ARG);
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return fnRefused(TAVRIN_ERR_NO_HANDLE);
        const bool bBinary = iProtocol == TAVRIN_PROTOCOL_BINARY;
        if ((bBinary ? pfnDnsEntry == nullptr : pfnTextEntry == nullptr) || pfnEnd == nullptr)
            return fnRefused(TAVRIN_ERR_ARG);
        if (!bBinary && CClientSock::CheckClientTexts(true, pszClient1, pszClient2) != 0)
            return fnRefused(TAVRIN_ERR_ARG);
        // A list still arriving on the handle ends first (-2), on this thread
        // and without the request lock, so its end callback may call in.
        sp->RetireList();
        CListTracker::SCallbacks cb;
        cb.pfnDns = pfnDnsEntry;
        cb.pfnText = pfnTextEntry;
        cb.pfnEnd = pfnEnd;
        cb.pUser = pUser;
        bool bEmpty = false;
        const std::int32_t r = RunRequest(iTag, sp, [&](CClientSock& s) {
            return s.BeginListEx(bBinary, pszClient1, pszClient2, iListArg, cb, &bEmpty);
        });
        if (r == 0 && bEmpty)
            pfnEnd(pUser, TAVRIN_LIST_COMPLETE, 0, 0);
        return r;
    } catch (...) {
        return fnRefused(TAVRIN_ERR_ARG);
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_SetTimeouts(int32_t iTag, int32_t iReplyWaitMs, int32_t iConnectCheckMs) {
    try {
        if (!InTimeoutRange(iReplyWaitMs) || !InTimeoutRange(iConnectCheckMs))
            return TAVRIN_ERR_ARG;
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return TAVRIN_ERR_NO_HANDLE;
        sp->SetTimeouts(iReplyWaitMs, iConnectCheckMs);
        return 0;
    } catch (...) {
        return TAVRIN_ERR_ARG;
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_SetConnectionCallback(int32_t iTag, TavrinConnectionCallback pfn, void* pUser) {
    try {
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return TAVRIN_ERR_NO_HANDLE;
        sp->SetConnectionCallback(pfn, pUser);
        return 0;
    } catch (...) {
        return TAVRIN_ERR_ARG;
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_GetConnectionState(int32_t iTag) {
    try {
        std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
        if (!sp)
            return TAVRIN_ERR_NO_HANDLE;
        return sp->ReportedConnected() ? TAVRIN_STATE_CONNECTED : TAVRIN_STATE_DISCONNECTED;
    } catch (...) {
        return TAVRIN_ERR_NO_HANDLE;
    }
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_LastRequestError(void) {
    return LastRequestError();
}

TAVRIN_API int32_t TAVRIN_CALL Tavrin_SetLogFile(const char* pszPath) {
    try {
        if (pszPath != nullptr && *pszPath == '\0')
            return TAVRIN_ERR_ARG;
        g_TraceLog.SetLogFile(pszPath);
        return 0;
    } catch (...) {
        return TAVRIN_ERR_ARG;
    }
}

} // extern "C"
