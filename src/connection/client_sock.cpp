#include "connection/client_sock.h"

#include "diag/trace_log.h"
#include "protocol/text_rules.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace tavrin {

std::mutex g_TagMutex;
std::int32_t g_iTagCounter = -1;

namespace {

std::int32_t DrawTag() {
    std::lock_guard<std::mutex> lock(g_TagMutex);
    if (g_iTagCounter == INT32_MAX)
        g_iTagCounter = 0; // the next tag after 2147483647 is 0
    else
        g_iTagCounter += 1;
    if (g_iTagCounter < 0)
        g_iTagCounter = 0;
    return g_iTagCounter;
}

// Reassembly buffers of connections that were destroyed, zero throughout,
// kept for the next ones: mapping and unmapping one would cost a log-on and
// log-off two system calls. Few of those that ever held bytes (their pages
// stay resident); more of those never written to, which hold address space
// only, as many as receive threads are kept waiting: a burst of log-ons
// that reuses kept threads reuses their connections' buffers too.
struct CSpareRecvBufs {
    static constexpr std::size_t kMaxTouched = 4;
    static constexpr std::size_t kMaxUntouched = 64;
    std::mutex m_Mutex;
    // Guarded by m_Mutex:
    std::array<platform::CPageBuffer, kMaxTouched> m_aTouched;
    std::size_t m_nTouched = 0;
    std::array<platform::CPageBuffer, kMaxUntouched> m_aUntouched;
    std::size_t m_nUntouched = 0;
    ~CSpareRecvBufs();
};
CSpareRecvBufs g_SpareRecvBufs;
// Set once the store is gone (at unload or exit): a buffer given back after
// that is simply unmapped. Trivially destructible, so it outlives the store.
// (A receive thread that logged the process off from a host callback may
// still destroy its connection while the process exits.)
std::atomic<bool> g_bSpareRecvBufsGone{false};

CSpareRecvBufs::~CSpareRecvBufs() {
    g_bSpareRecvBufsGone.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (platform::CPageBuffer& buf : m_aTouched)
        buf = platform::CPageBuffer();
    for (platform::CPageBuffer& buf : m_aUntouched)
        buf = platform::CPageBuffer();
    m_nTouched = m_nUntouched = 0;
}

// *pbTouched: the buffer held bytes before (a resident one is taken first).
platform::CPageBuffer TakeRecvBuf(bool* pbTouched) {
    *pbTouched = false;
    if (!g_bSpareRecvBufsGone.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_SpareRecvBufs.m_Mutex);
        if (g_SpareRecvBufs.m_nTouched > 0) {
            *pbTouched = true;
            return std::move(g_SpareRecvBufs.m_aTouched[--g_SpareRecvBufs.m_nTouched]);
        }
        if (g_SpareRecvBufs.m_nUntouched > 0)
            return std::move(g_SpareRecvBufs.m_aUntouched[--g_SpareRecvBufs.m_nUntouched]);
    }
    return platform::CPageBuffer(kRecvBufSize);
}

// Zero behind cbUsed already (the buffer's invariant): only the bytes held
// are cleared before the buffer is kept. bTouched: it ever held bytes.
void GiveRecvBuf(platform::CPageBuffer buf, std::size_t cbUsed, bool bTouched) {
    if (!buf || g_bSpareRecvBufsGone.load(std::memory_order_acquire))
        return;
    std::memset(buf.get(), 0, cbUsed);
    std::lock_guard<std::mutex> lock(g_SpareRecvBufs.m_Mutex);
    if (bTouched) {
        if (g_SpareRecvBufs.m_nTouched < CSpareRecvBufs::kMaxTouched)
            g_SpareRecvBufs.m_aTouched[g_SpareRecvBufs.m_nTouched++] = std::move(buf);
    } else if (g_SpareRecvBufs.m_nUntouched < CSpareRecvBufs::kMaxUntouched) {
        g_SpareRecvBufs.m_aUntouched[g_SpareRecvBufs.m_nUntouched++] = std::move(buf);
    }
}

// The event names carry the tag for diagnostics only; the events themselves
// are private to this process. A 10-digit tag fits: the buffer is sized for
// the longest name.
std::string EventLabel(const char* pszFormat, std::int32_t iTag) {
    char szName[48];
    std::snprintf(szName, sizeof szName, pszFormat, static_cast<int>(iTag));
    return szName;
}

} // namespace

CClientSock::CClientSock() {
    // The socket is a member; its callback slots lead to this connection, the
    // only way the socket layer reaches the connection.
    CTcpSocket::SOwnerCallbacks cb;
    cb.pfnReceived = &CClientSock::OnReceivedThunk;
    cb.pfnConnected = &CClientSock::OnConnectedThunk;
    cb.pfnError = &CClientSock::OnErrorThunk;
    cb.pfnClosed = &CClientSock::OnClosedThunk;
    cb.pfnRecvEnded = &CClientSock::OnRecvEndedThunk;
    cb.pfnScanBuffered = &CClientSock::OnScanBufferedThunk;
    m_Socket.BindOwner(this, cb);
    // The reassembly buffer starts zeroed (it stays zero behind what it holds).
    m_RecvBuf = TakeRecvBuf(&m_bRecvBufTouched);
    if (!m_RecvBuf)
        throw std::bad_alloc();
    m_nRecvLen = 0;
    m_DnsReply.assign(wire::kDnsDeviceLength + 4, 0);
    // The tag, and its trace line (level 0: written nowhere).
    m_iTag = DrawTag();
    m_spEvents = std::make_shared<CConnectionEvents>(m_iTag);
    g_TraceLog.TraceLazy(0, [&] { return "create new CClientSock m_iTag=" + SignedDecimal(m_iTag); });
    m_nFrameSeq = 0;
    m_hReplyEvent = platform::EventCreate(EventLabel("event%d", m_iTag).c_str());
    m_hCountEvent = platform::EventCreate(EventLabel("Tavrin_GetNVSNumEvent_%d", m_iTag).c_str());
    m_iNvsCount = 0;
}

CClientSock::~CClientSock() {
    // The receive thread must be gone before the events are: close the socket
    // first if nobody has (a connection destroyed without Destroy()).
    if (m_Socket.HasRecvThread() || m_Socket.GetState() != SOCK_STATE_CLOSED)
        m_Socket.Close();
    if (m_hReplyEvent != nullptr)
        platform::EventClose(m_hReplyEvent);
    if (m_hCountEvent != nullptr)
        platform::EventClose(m_hCountEvent);
    m_hReplyEvent = nullptr;
    m_hCountEvent = nullptr;
    GiveRecvBuf(std::move(m_RecvBuf), static_cast<std::size_t>(m_nRecvLen > 0 ? m_nRecvLen : 0), m_bRecvBufTouched);
}

std::shared_ptr<CClientSock> CClientSock::Create() {
    auto sp = std::make_shared<CClientSock>();
    sp->m_Socket.SetOwnerKeepAlive(std::weak_ptr<void>(std::static_pointer_cast<void>(sp)));
    return sp;
}

void CClientSock::BeginStop() {
    m_bStopping.store(true, std::memory_order_release);
    // A connect in progress (a reconnect) ends at once, and none starts.
    m_Socket.Cancel();
    m_Socket.RequestStop();
    // A request waiting for its reply returns at once.
    WakeRequester();
}

void CClientSock::Destroy() {
    g_TraceLog.TraceLazy(0, [&] { return "delete new CClientSock m_iTag=" + SignedDecimal(m_iTag); });
    BeginStop();
    // Log-off reports no connection event; a running list ends with -2.
    m_spEvents->Close();
    m_ListTracker.RequestEnd(TAVRIN_LIST_CLOSED);
    {
        // Wait for a request in flight on another thread to finish before the
        // socket goes, so no send meets a socket in the middle of closing.
        std::lock_guard<std::mutex> lock(m_RequestMutex);
        m_Socket.Close();
    }
    m_ListTracker.Shutdown();
}

// ---- Held replies ---------------------------------------------------------

std::uint32_t CClientSock::HeldDnsCommand() {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    return wire::GetU32(m_DnsReply.data() + wire::kDnsOffCommand);
}

std::vector<std::uint8_t> CClientSock::HeldDnsReply() {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    return m_DnsReply;
}

std::string CClientSock::HeldTextField(std::size_t nIndex) {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    return nIndex < m_arrHeldFields.size() ? m_arrHeldFields[nIndex] : std::string();
}

std::int32_t CClientSock::HeldCount() {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    return m_iHeldCount;
}

void CClientSock::SetExpectedRequest(const std::array<std::uint8_t, wire::kDnsFixed>& request) {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    m_DnsRequest = request;
}

} // namespace tavrin
