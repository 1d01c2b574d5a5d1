// Log-on and log-off: the registry's side of a connection's life (the
// duplicate and table checks, the slot, the tag's release).
#include "api/registry.h"
#include "connection/client_sock.h"
#include "diag/trace_log.h"
#include "platform/platform.h"
#include "protocol/check_ip.h"
#include "protocol/text_rules.h"
#include "tavrin/tavrin.h"

#include <string>

namespace tavrin {

std::string CClientSock::ResolveHostName(const char* pszName) {
    std::uint8_t abAddr[4];
    if (pszName == nullptr || !platform::ResolveIPv4(pszName, abAddr))
        return std::string();
    return IntToDecimal(abAddr[0]) + "." + IntToDecimal(abAddr[1]) + "." + IntToDecimal(abAddr[2]) + "." +
           IntToDecimal(abAddr[3]);
}

std::int32_t CClientSock::LogonServer(const char* pszServer, std::int32_t iPort, std::uint8_t bAllowDuplicate) {
    auto fnFail = [](std::int32_t iWhy) {
        SetLastLogonError(iWhy);
        return TAVRIN_ERR_ARG;
    };
    if (pszServer == nullptr || *pszServer == '\0')
        return fnFail(TAVRIN_ERR_ARG);
    // Only texts that are not four dotted numbers are resolved.
    std::string strAddress;
    if (CheckIPAddress(pszServer) != 0) {
        strAddress = pszServer;
    } else {
        strAddress = ResolveHostName(pszServer);
        if (strAddress.empty())
            return fnFail(TAVRIN_LOGON_UNRESOLVED);
    }
    // Refusals made before a connection exists use up no tag.
    if (bAllowDuplicate == 0 && FindClientSockByServer(strAddress.c_str(), iPort))
        return fnFail(TAVRIN_LOGON_DUPLICATE);
    if (CountClientSocks() >= static_cast<int>(kMaxClientSocks))
        return fnFail(TAVRIN_LOGON_TABLE_FULL);
    // While it connects, the new connection is known to the clean-up,
    // which cuts the connect short.
    std::shared_ptr<CClientSock> sp = Create();
    sp->m_Socket.SetServerIP(strAddress.c_str());
    sp->m_Socket.SetPort(iPort);
    CPendingLogon pending(sp);
    if (sp->m_Socket.Connect() != CTcpSocket::EConnect::Connected) {
        const std::int32_t iWhy = sp->m_Socket.ConnectFailure();
        sp->Destroy();
        return fnFail(iWhy != 0 ? iWhy : TAVRIN_LOGON_UNREACHABLE);
    }
    // The checks are made again under the registry's lock, so two host
    // threads logging on at once cannot overfill it or both pass as first.
    // The duplicate test compares the same address text as the first one.
    const int iSlot = AddClientSock(sp, strAddress.c_str(), bAllowDuplicate != 0);
    if (iSlot < 0) {
        sp->Destroy();
        return fnFail(iSlot == kAddCancelled   ? TAVRIN_LOGON_CANCELLED
                      : iSlot == kAddDuplicate ? TAVRIN_LOGON_DUPLICATE
                                               : TAVRIN_LOGON_TABLE_FULL);
    }
    SetLastLogonError(0);
    return sp->m_iTag;
}

std::int32_t CClientSock::LogoffServer(std::int32_t iTag) {
    g_TraceLog.TraceLazy(0, [] { return std::string("CClientSock::LogoffServer in"); });
    std::shared_ptr<CClientSock> sp = TakeClientSockByTag(iTag);
    if (!sp) {
        g_TraceLog.TraceLazy(0, [] { return std::string("CClientSock::LogoffServer out"); });
        return TAVRIN_ERR_ARG;
    }
    sp->Destroy();
    g_TraceLog.TraceLazy(0, [] { return std::string("CClientSock::LogoffServer out"); });
    return 0;
}

} // namespace tavrin
