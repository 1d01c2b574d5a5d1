// The host-IP facade: one preset server, one connection, look-ups by name.
#include "api/run_request.h"
#include "diag/trace_log.h"
#include "protocol/text_rules.h"
#include "tavrin/tavrin.h"

#include <cstring>
#include <mutex>
#include <string_view>

namespace tavrin {

char g_szHostIPServer[32] = {};
std::int32_t g_iHostIPPort = 0;
std::int32_t g_iHostIPTag = -1;
// Guards the facade's state; held for a whole query, so two host threads
// cannot both log the facade on.
std::mutex g_HostIPMutex;

namespace {

// Appends svText to the NUL-terminated text in a 32-byte buffer; what does
// not fit (with the terminator) is cut, nothing is written past the buffer.
void AppendBounded(char* pszBuf, std::string_view svText) {
    constexpr std::size_t cbBuf = 32;
    const void* pNul = std::memchr(pszBuf, 0, cbBuf);
    if (pNul == nullptr)
        return; // no terminator inside the buffer: nothing can be appended safely
    const std::size_t nLen = static_cast<std::size_t>(static_cast<const char*>(pNul) - pszBuf);
    const std::size_t nRoom = cbBuf - 1 - nLen;
    const std::size_t n = svText.size() < nRoom ? svText.size() : nRoom;
    std::memcpy(pszBuf + nLen, svText.data(), n);
    pszBuf[nLen + n] = '\0';
}

} // namespace

} // namespace tavrin

using namespace tavrin;

extern "C" {

TAVRIN_API int32_t TAVRIN_CALL HostIPStartup(const char* pszServer, int16_t nPort) {
    try {
        if (pszServer == nullptr)
            return TAVRIN_ERR_ARG;
        std::lock_guard<std::mutex> lock(g_HostIPMutex);
        if (g_szHostIPServer[0] != '\0')
            return TAVRIN_ERR_ARG;
        Tavrin_Startup();
        CopyText(g_szHostIPServer, sizeof g_szHostIPServer, std::string_view(pszServer));
        g_iHostIPPort = nPort;
        g_iHostIPTag = Tavrin_LogonServer(g_szHostIPServer, g_iHostIPPort, 0);
        return 0;
    } catch (...) {
        return TAVRIN_ERR_ARG;
    }
}

TAVRIN_API int32_t TAVRIN_CALL HostIPCleanup(void) {
    try {
        std::lock_guard<std::mutex> lock(g_HostIPMutex);
        if (g_iHostIPTag != -1) {
            Tavrin_LogoffServer(g_iHostIPTag);
            g_iHostIPTag = -1;
        }
        std::memset(g_szHostIPServer, 0, sizeof g_szHostIPServer);
    } catch (...) {
    }
    return 0;
}

TAVRIN_API int32_t TAVRIN_CALL HostIPQuery(const char* pszClient1, const char* pszName, const char* pszClient2,
                                           void* /*pReserved*/, char* pszAddress) {
    try {
        if (pszClient1 == nullptr || pszName == nullptr || pszClient2 == nullptr || pszAddress == nullptr) {
            SetLastRequestError(TAVRIN_ERR_ARG);
            return TAVRIN_ERR_ARG;
        }
        std::lock_guard<std::mutex> lock(g_HostIPMutex);
        if (g_szHostIPServer[0] == '\0') {
            g_TraceLog.Trace("HostIPQuery, have not started up", 0);
            SetLastRequestError(TAVRIN_ERR_ARG);
            return TAVRIN_ERR_ARG;
        }
        if (g_iHostIPTag == -1) {
            g_iHostIPTag = Tavrin_LogonServer(g_szHostIPServer, g_iHostIPPort, 0);
            if (g_iHostIPTag == -1) {
                SetLastRequestError(Tavrin_LastLogonError()); // why the facade could not log on
                return TAVRIN_ERR_CONNECTION_LOST;
            }
        }
        NvsDnsInfo info;
        std::memset(&info, 0, sizeof info);
        CopyText(info.szClient1, 16, std::string_view(pszClient1));
        CopyText(info.szClient2, 16, std::string_view(pszClient2));
        CopyText(info.szName, sizeof info.szName, std::string_view(pszName));
        const int32_t r = Tavrin_Query(g_iHostIPTag, &info, nullptr, TAVRIN_PROTOCOL_BINARY);
        AppendBounded(pszAddress, std::string_view(info.szAddrPart1));
        AppendBounded(pszAddress, "/");
        AppendBounded(pszAddress, std::string_view(info.szAddrPart2));
        return r;
    } catch (...) {
        return TAVRIN_ERR_ARG;
    }
}

} // extern "C"
