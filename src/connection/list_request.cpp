// The connection's side of the 3.2 host API: lists with an end, the
// reconnect reports and the loss notices (see list_tracker.h, conn_events.h).
#include "connection/client_sock.h"
#include "connection/request_detail.h"

namespace tavrin {

std::int32_t CClientSock::BeginListEx(bool bBinary, const char* pszClient1, const char* pszClient2,
                                      std::int32_t iListArg, const CListTracker::SCallbacks& cb, bool* pbEmpty) {
    *pbEmpty = false;
    std::int32_t iCount = 0;
    const std::int32_t r =
        bBinary ? DnsGetCount(pszClient1, pszClient2, &iCount) : GetNVSHostNum(pszClient1, pszClient2, &iCount);
    if (r != 0)
        return r;
#ifdef TAVRIN_TEST_SEAMS
    if (m_fnAfterListCount)
        m_fnAfterListCount();
#endif
    if (iCount <= 0) {
        *pbEmpty = true; // nothing to list: no list request goes out
        return 0;
    }
    // The list takes over the list replies of its framing: the callback of
    // Tavrin_GetList for that framing is dropped, so no late entry of this
    // list reaches it.
    if (bBinary)
        m_pfnDnsList.store(nullptr, std::memory_order_release);
    else
        m_pfnTextList.store(nullptr, std::memory_order_release);
    // A stall puts the connection down as a missing reply does. The handler
    // runs on the list's timer thread and keeps only the events alive; the
    // tracker outlives it (log-off waits for the timer thread).
    CListTracker* pTracker = &m_ListTracker;
    std::shared_ptr<CConnectionEvents> spEvents = m_spEvents;
    m_ListTracker.Begin(bBinary, cb, iCount, ReplyWaitMs(), [pTracker, spEvents] {
        pTracker->SetResetPending();
        spEvents->PostLost(TAVRIN_REQ_NO_REPLY);
        spEvents->Flush();
    });
    const std::int32_t rSend =
        bBinary ? SendDnsList(pszClient1, pszClient2, iListArg) : SendTextList(pszClient1, pszClient2);
    if (rSend != 0) {
        m_ListTracker.Abort(); // not sent: no callback
        return rSend;
    }
    // The server may have closed the connection right after the count: a
    // receive thread that met the end before the list began found no list
    // to end (it has posted the loss already), so the list ends as lost here
    // instead of stalling. The end flag is set before the receive thread
    // looks for a list, and Begin stored the list under the tracker's lock,
    // so one of the two always sees the other.
    if (m_Socket.ReceiverEnded() && !IsStopping())
        m_ListTracker.RequestEnd(TAVRIN_LIST_LOST);
    return 0;
}

std::int32_t CClientSock::EnsureConnectedReporting() {
    if (m_ListTracker.TakeResetPending() && !IsStopping())
        m_Socket.Close(); // a list stalled on this connection: late entries must not join the next one
    const bool bDown =
        !m_spEvents->Connected() || m_Socket.GetState() != SOCK_STATE_CONNECTED || m_Socket.ReceiverEnded();
    const std::int32_t r = EnsureConnected();
    if (!bDown || IsStopping())
        return r;
    ReportReconnect(r == 0);
    return r;
}

void CClientSock::ReportReconnect(bool bRestored) {
    if (bRestored) {
        m_spEvents->PostReconnected();
    } else {
        const std::int32_t iWhy = m_Socket.ConnectFailure();
        NoteRequestDetail(iWhy);
        m_spEvents->PostReconnectFailed(iWhy);
    }
}

void CClientSock::NoteLinkDown(std::int32_t iWhy) {
    if (IsStopping())
        return; // log-off and clean-up: the list ends with -2, no event
    m_ListTracker.RequestEnd(TAVRIN_LIST_LOST);
    m_spEvents->PostLost(iWhy);
}

void CClientSock::FlushNotices() {
    m_ListTracker.DeliverEnd();
    m_spEvents->Flush();
}

} // namespace tavrin
