// Reassembly of the received byte stream and routing of the units.
#include "connection/client_sock.h"

#include "connection/request_detail.h"
#include "diag/trace_log.h"
#include "diag/wire_tap.h"
#include "protocol/unit_scanner.h"

#include <cstring>
#include <optional>
#include <thread>

namespace tavrin {

void CClientSock::OnReceivedThunk(void* pOwner, const char* pData, std::int32_t iCount) {
    static_cast<CClientSock*>(pOwner)->OnReceived(pData, iCount);
}
void CClientSock::OnConnectedThunk(void* pOwner) {
    static_cast<CClientSock*>(pOwner)->OnConnected();
}
void CClientSock::OnErrorThunk(void* pOwner) {
    static_cast<CClientSock*>(pOwner)->OnError();
}
void CClientSock::OnClosedThunk(void* pOwner) {
    static_cast<CClientSock*>(pOwner)->OnClosed();
}
void CClientSock::OnRecvEndedThunk(void* pOwner) {
    static_cast<CClientSock*>(pOwner)->OnRecvEnded();
}
void CClientSock::OnScanBufferedThunk(void* pOwner) {
    static_cast<CClientSock*>(pOwner)->OnScanBuffered();
}

void CClientSock::OnScanBuffered() {
    m_bLeftForReceiver = false;
    ScanRecvBuf();
}

bool CClientSock::OnRequesterReceived(const char* pData, std::int32_t iCount) {
    m_bRequesterScan = true;
    for (std::int32_t iFrom = 0; iFrom < iCount; iFrom += kRecvChunk) {
        const std::int32_t n = iCount - iFrom < kRecvChunk ? iCount - iFrom : kRecvChunk;
        if (m_bLeftForReceiver) {
            // Behind a unit left for the receive thread: kept, in order.
            AppendReceived(pData + iFrom, n);
        } else {
            OnReceived(pData + iFrom, n);
        }
    }
    m_bRequesterScan = false;
    return m_bLeftForReceiver;
}

void CClientSock::TakeStreamForRequest() {
    // Written only once the stream is this thread's: the receive thread
    // touches the mark only while it holds the stream.
    if (m_Socket.TakeStream())
        m_bLeftForReceiver = false;
}

void CClientSock::OnConnected() {
    // Runs on the connecting thread before the new receive thread starts;
    // a receive thread of an earlier connection no longer touches the buffer
    // (its stop was requested when that connection closed).
    if (m_nRecvLen > 0) {
        std::memset(m_RecvBuf.get(), 0, static_cast<std::size_t>(m_nRecvLen));
        m_nRecvLen = 0;
    }
}

void CClientSock::OnRecvEnded() {
    WakeRequester();
    NoteLinkDown(TAVRIN_REQ_LINK_LOST);
    FlushNotices();
}

void CClientSock::WakeRequester() {
    {
        std::lock_guard<std::mutex> lock(m_ReplyMutex);
        if (m_hReplyEvent != nullptr)
            platform::EventSet(m_hReplyEvent);
        if (m_hCountEvent != nullptr)
            platform::EventSet(m_hCountEvent);
    }
}

// Invariant: every byte from m_nRecvLen to the end of m_RecvBuf is zero. It
// is kept by zeroing only what is vacated (by compaction or an overflow
// drop), so the cost of a chunk is proportional to the bytes handled.
void CClientSock::OnReceived(const char* pData, std::int32_t iCount) {
    if (!AppendReceived(pData, iCount))
        return;
    if (!m_bRequesterScan)
        m_bLeftForReceiver = false; // the receive thread scans everything held
    ScanRecvBuf();
}

bool CClientSock::AppendReceived(const char* pData, std::int32_t iCount) {
    if (pData == nullptr || iCount <= 0 || iCount > kRecvBufHold)
        return false;
    std::uint8_t* pBuf = m_RecvBuf.get();
    if (m_nRecvLen + iCount > kRecvBufHold) {
        // Everything held is dropped, a partial unit included; the chunk
        // becomes the new start of the buffer.
        TapWire(m_iTag, TAVRIN_WIRE_SKIPPED, pBuf, m_nRecvLen);
        std::memset(pBuf, 0, static_cast<std::size_t>(m_nRecvLen));
        m_nRecvLen = 0;
    }
    std::memcpy(pBuf + m_nRecvLen, pData, static_cast<std::size_t>(iCount));
    m_nRecvLen += iCount;
    m_bRecvBufTouched = true;
    return true;
}

void CClientSock::ScanRecvBuf() {
    std::uint8_t* pBuf = m_RecvBuf.get();
    const std::int32_t L = m_nRecvLen;
    CUnitScanner scanner(pBuf, L);
    std::int32_t p = 0;          // the bytes before p are done with
    std::int32_t iSkipFrom = -1; // a skipped run not yet tapped: it goes out just before the next unit
    auto fnEndSkip = [&] {
        if (iSkipFrom >= 0) {
            TapWire(m_iTag, TAVRIN_WIRE_SKIPPED, pBuf + iSkipFrom, p - iSkipFrom);
            iSkipFrom = -1;
        }
    };
    for (;;) {
        if (m_bStopping.load(std::memory_order_acquire))
            break; // logged off: hand nothing more to the host
        if (m_Socket.ReceiverStopped())
            return; // this connection was closed: the buffer is no longer this thread's
        const SScanUnit unit = scanner.Next();
        const std::uint8_t* pUnit = pBuf + unit.iOffset;
        if (unit.eKind == EScanUnit::NeedMore)
            break;
        if (unit.eKind == EScanUnit::Skipped) {
            iSkipFrom = unit.iOffset;
            p = unit.iOffset + unit.iLength;
            continue;
        }
        if (unit.eKind == EScanUnit::Record) {
            if (m_bRequesterScan && wire::GetU32(pUnit + wire::kDnsOffCommand) == wire::kCmdList) {
                m_bLeftForReceiver = true; // list entries reach the host on the receive thread
                break;
            }
            fnEndSkip();
            TapWire(m_iTag, TAVRIN_WIRE_RECEIVED, pUnit, unit.iLength);
            ProcessDnsPacket(pUnit, unit.iLength);
        } else if (m_bRequesterScan) {
            // Parsed once: a list reply stays for the receive thread,
            // anything else is handled from the fields parsed here.
            ParseCommandFrame(pUnit, unit.iLength);
            if (ParsedFrameIsList()) {
                m_bLeftForReceiver = true;
                break;
            }
            fnEndSkip();
            TapWire(m_iTag, TAVRIN_WIRE_RECEIVED, pUnit, unit.iLength);
            HandleParsedFrame();
        } else {
            fnEndSkip();
            TapWire(m_iTag, TAVRIN_WIRE_RECEIVED, pUnit, unit.iLength);
            ProcessCommandF9EA(pUnit, unit.iLength);
        }
        p = unit.iOffset + unit.iLength;
    }
    fnEndSkip();
    // Compaction: the rest moves to the front; what it vacated is zeroed.
    const std::int32_t iRest = L - p;
    if (p > 0) {
        std::memmove(pBuf, pBuf + p, static_cast<std::size_t>(iRest));
        std::memset(pBuf + iRest, 0, static_cast<std::size_t>(p));
    }
    m_nRecvLen = iRest;
}

void CClientSock::ProcessDnsPacket(const std::uint8_t* pRecord, std::int32_t iLength) {
    const std::uint32_t dwCommand = wire::GetU32(pRecord + wire::kDnsOffCommand);
    if (dwCommand == wire::kCmdList) {
        OnDnsListEntry(pRecord, iLength);
        return;
    }
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    if (dwCommand != wire::GetU32(m_DnsRequest.data() + wire::kDnsOffCommand))
        return; // not what the last request expects: dropped
    if (!m_bDnsReplyHeld) {
        const std::size_t cbLen = static_cast<std::size_t>(iLength);
        // Zero behind the reply, at least up to one byte past a device entry.
        const std::size_t cbArea = cbLen + 1 > wire::kDnsDeviceLength + 4u ? cbLen + 1 : wire::kDnsDeviceLength + 4u;
        m_DnsReply.assign(cbArea, 0);
        std::memcpy(m_DnsReply.data(), pRecord, cbLen);
        m_bDnsReplyHeld = true;
    }
    platform::EventSet(m_hReplyEvent);
}

// ---- Waits ------------------------------------------------------------------

void CClientSock::ArmReplyWait() {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    m_bDnsReplyHeld = false;
    m_bTextReplyHeld = false;
    platform::EventReset(m_hReplyEvent);
}

void CClientSock::ArmCountWait() {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    m_iNvsCount = -1;
    m_bCountHeld = false;
    m_iHeldCount = -1;
    if (m_hCountEvent != nullptr)
        platform::EventReset(m_hCountEvent);
}

bool CClientSock::WaitReply(int iMilliseconds) {
    if (m_hReplyEvent == nullptr)
        return false;
    return m_Socket.WaitForReply(m_hReplyEvent, platform::CDeadline::After(iMilliseconds)) ==
           platform::WaitResult::Signalled;
}

std::int32_t CClientSock::WaitCount(int iMilliseconds) {
    if (m_hCountEvent == nullptr)
        return -1;
    switch (m_Socket.WaitForReply(m_hCountEvent, platform::CDeadline::After(iMilliseconds))) {
    case platform::WaitResult::Signalled:
        return 0;
    case platform::WaitResult::TimedOut:
        return -2;
    default:
        return -3;
    }
}

std::optional<ReplyWait> CClientSock::WaitSettled(bool CClientSock::*pbHeld) {
    {
        // The flags are set before the events: a stop or an end that came
        // before this look is seen here, a later one wakes the wait.
        std::lock_guard<std::mutex> lock(m_ReplyMutex);
        if (this->*pbHeld)
            return ReplyWait::Held;
    }
    if (m_bStopping.load(std::memory_order_acquire))
        return ReplyWait::Stopped;
    if (m_Socket.ReceiverEnded())
        return ReplyWait::LinkLost;
    return std::nullopt;
}

std::optional<ReplyWait> CClientSock::WaitReadingOwn(bool CClientSock::*pbHeld, platform::EventHandle hEvent,
                                                     const platform::CDeadline& deadline) {
    // Replies are small: a few KiB per receive keep what a request reads
    // ahead of a list (which it leaves to the receive thread) short.
    char abBuf[4096];
    for (;;) {
        if (const std::optional<ReplyWait> eSettled = WaitSettled(pbHeld))
            return *eSettled;
        const CTcpSocket::COwnRead read =
            m_Socket.ReadOwnReply(hEvent, deadline, abBuf, static_cast<int>(sizeof abBuf));
        switch (read.m_eWhat) {
        case CTcpSocket::EOwnRead::Bytes:
            if (OnRequesterReceived(abBuf, read.m_nBytes)) {
                // A list unit came: it and what follows go to the receive
                // thread, which is woken for them; the reply may follow.
                m_Socket.GiveBackStreamToScan();
                return std::nullopt;
            }
            continue;
        case CTcpSocket::EOwnRead::Woken:
            continue;
        case CTcpSocket::EOwnRead::TimedOut: {
            std::lock_guard<std::mutex> lock(m_ReplyMutex);
            return this->*pbHeld ? ReplyWait::Held : ReplyWait::TimedOut;
        }
        case CTcpSocket::EOwnRead::Ended:
            // The end of the stream or a failed receive: the receive thread
            // reports it, as it always has, and ends.
        case CTcpSocket::EOwnRead::HandedBack:
            return std::nullopt; // the caller waits as usual
        }
        return std::nullopt;
    }
}

ReplyWait CClientSock::WaitHeld(bool CClientSock::*pbHeld, int iMilliseconds) {
    const platform::EventHandle hEvent = pbHeld == &CClientSock::m_bCountHeld ? m_hCountEvent : m_hReplyEvent;
    if (hEvent == nullptr)
        return ReplyWait::TimedOut;
    const platform::CDeadline deadline = platform::CDeadline::After(iMilliseconds);
    if (m_Socket.StreamTaken()) {
        if (const std::optional<ReplyWait> eOwn = WaitReadingOwn(pbHeld, hEvent, deadline)) {
            m_Socket.GiveBackStream();
            return *eOwn;
        }
        // Handed back: the receive thread delivers the rest.
    }
    for (;;) {
        if (const std::optional<ReplyWait> eSettled = WaitSettled(pbHeld))
            return *eSettled;
        const platform::WaitResult eWait = m_Socket.WaitForReply(hEvent, deadline);
        if (eWait == platform::WaitResult::Signalled)
            continue; // a reply, possibly of the other framing, or a wake-up
        std::lock_guard<std::mutex> lock(m_ReplyMutex);
        if (this->*pbHeld)
            return ReplyWait::Held;
        return eWait == platform::WaitResult::TimedOut ? ReplyWait::TimedOut : ReplyWait::WaitFailed;
    }
}

std::int32_t CClientSock::ReplyMissing(ReplyWait eWait) {
    switch (eWait) {
    case ReplyWait::Stopped:
        NoteRequestDetail(TAVRIN_REQ_CLOSED);
        return TAVRIN_ERR_NO_HANDLE; // logged off meanwhile: as if the tag were already gone
    case ReplyWait::LinkLost:
        NoteRequestDetail(TAVRIN_REQ_LINK_LOST);
        NoteLinkDown(TAVRIN_REQ_LINK_LOST);
        NoteLinkLostInWait();
        m_Socket.Close();
        return TAVRIN_ERR_CONNECTION_LOST;
    case ReplyWait::TimedOut:
        NoteRequestDetail(TAVRIN_REQ_NO_REPLY);
        break;
    case ReplyWait::WaitFailed:
    case ReplyWait::Held:
        break;
    }
    NoteLinkDown(TAVRIN_REQ_NO_REPLY);
    m_Socket.Close();
    return TAVRIN_ERR_TIMEOUT;
}

std::int32_t CClientSock::EnsureConnected() {
    if (m_Socket.GetState() == SOCK_STATE_CONNECTED && !m_Socket.ReceiverEnded())
        return 0;
    if (m_Socket.GetState() != SOCK_STATE_CLOSED || m_Socket.HasRecvThread())
        m_Socket.Close();
    if (m_Socket.Connect() == CTcpSocket::EConnect::Connected)
        return 0;
    m_Socket.Close();
    return TAVRIN_ERR_CONNECTION_LOST;
}

} // namespace tavrin
