// One connection of the library to one directory server: the object behind a
// handle. It owns its socket, its events, its request record, its reply area,
// its reassembly buffer and its field array.
#pragma once

#include "connection/conn_events.h"
#include "connection/list_tracker.h"
#include "net/tcp_socket.h"
#include "platform/platform.h"
#include "protocol/field_array.h"
#include "protocol/wire.h"
#include "tavrin/tavrin.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

constexpr int kReplyWaitMs = 5000;  // default reply wait of a handle (Tavrin_SetTimeouts)
constexpr int kRecvBufSize = 65536; // reassembly buffer; at most 65535 bytes held
constexpr int kRecvBufHold = 65535;
constexpr int kFieldCount = 1024;  // capacity of the field array
constexpr int kListEntriesMax = 8; // entries of one text list reply

// How a request's wait for its reply ended.
enum class ReplyWait { Held, TimedOut, WaitFailed, Stopped, LinkLost };

// How the text reply handler (ProcessCommandF9EA) ended. Only the reader of
// the stream sees it, never a host; the values are the handler's own (its
// log lines and tests name them), apart from the exports' result codes.
enum class TextReplyResult : std::int32_t {
    Handled = 0,        // handled or ignored
    TooShort = -1,      // shorter than a frame header ("error 1" in the log)
    NoListTaker = -1,   // a list reply with no callback and no list to take it
    TooManyEntries = -2 // a list reply of more than 8 entries ("error 2" in the log)
};

// The tag counter: -1 at load, so the first tag is 0. Guarded by
// g_TagMutex, which is held only while a tag is drawn.
extern std::mutex g_TagMutex;
extern std::int32_t g_iTagCounter;

class CClientSock {
public:
    CClientSock();
    ~CClientSock();
    CClientSock(const CClientSock&) = delete;
    CClientSock& operator=(const CClientSock&) = delete;

    // Builds a connection owned by a shared pointer whose receive thread keeps
    // it alive while it runs.
    static std::shared_ptr<CClientSock> Create();

    // ---- Log-on and log-off (class-wide) --------------------------------
    static std::int32_t LogonServer(const char* pszServer, std::int32_t iPort, std::uint8_t bAllowDuplicate);
    static std::int32_t LogoffServer(std::int32_t iTag);

    // The destruction of a registered connection: the deletion trace line,
    // the socket closed (the receive thread joined, unless this is that very
    // thread), no further unit handed on. Memory and events go when the last
    // reference does.
    void Destroy();
    // First half of a fast clean-up: tells the receive thread to stop.
    void BeginStop();

    // ---- What the registry asks of a connection ---------------------------
    std::int32_t Tag() const { return m_iTag; }
    std::int32_t ServerPort() const { return m_Socket.GetPort(); }
    // Whether this connection was made to the address text and port.
    bool ServesAt(const char* pszAddress, std::int32_t iPort) const {
        return m_Socket.GetPort() == iPort && std::strcmp(m_Socket.GetServerIP(), pszAddress) == 0;
    }
    // Cuts a log-on in progress short: its connect check ends at once, no
    // later connect starts, and it does not register.
    void CancelConnect() { m_Socket.Cancel(); }
    bool ConnectCancelled() const { return m_Socket.IsCancelled(); }
    // Connects the socket again (after a failed send): true when connected.
    bool ConnectAgain() { return m_Socket.Connect() == CTcpSocket::EConnect::Connected; }

    // ---- Running a request (api/run_request.h) ----------------------------
    // Serialises requests on this connection: held by the request exports
    // from arming the wait to the end of reading the reply (and the reconnect).
    [[nodiscard]] std::unique_lock<std::mutex> LockRequests() { return std::unique_lock<std::mutex>(m_RequestMutex); }
    bool IsStopping() const { return m_bStopping.load(std::memory_order_acquire); }
    // EnsureConnected, reporting a reconnect after a loss (restored or
    // failed) and resetting a connection whose list stalled.
    std::int32_t EnsureConnectedReporting();
    // The outcome of a reconnect as a connection event: restored, or failed
    // (the reason noted as the request's detail too).
    void ReportReconnect(bool bRestored);
    // Delivers list ends and connection events posted meanwhile; called
    // without any lock of the connection.
    void FlushNotices();

    // ---- Host API settings and state (extensions.cpp) ---------------------
    // Tavrin_SetTimeouts: the reply wait (read when a wait starts), the
    // connect check's limit; a send waits for room at most as long as a reply.
    void SetTimeouts(int iReplyWaitMs, int iConnectCheckMs) {
        m_iReplyWaitMs.store(iReplyWaitMs, std::memory_order_relaxed);
        m_Socket.SetConnectCheckMs(iConnectCheckMs);
        m_Socket.SetSendTimeoutMs(iReplyWaitMs);
    }
    void SetConnectionCallback(TavrinConnectionCallback pfn, void* pUser) { m_spEvents->SetCallback(pfn, pUser); }
    // The state the connection events last reported: up, or lost.
    bool ReportedConnected() const { return m_spEvents->Connected(); }
    // A list of Tavrin_GetListEx still arriving ends (-2), on the calling
    // thread, which holds no lock of the connection.
    void RetireList() { m_ListTracker.Retire(); }
    // Under the request lock: asks the count, begins the list and sends its
    // request. *pbEmpty: the count was 0, nothing was sent, the list is
    // complete (the caller ends it once it holds no lock).
    std::int32_t BeginListEx(bool bBinary, const char* pszClient1, const char* pszClient2, std::int32_t iListArg,
                             const CListTracker::SCallbacks& cb, bool* pbEmpty);

    // ---- Argument checks ------------------------------------------------------
    // What a request refuses without asking the connection: made by the
    // exports before they wait for the request lock. 0 when the request may go.
    static std::int32_t CheckQueryDNS(const NvsDnsInfo* pInfo);             // -1013: neither key
    static std::int32_t CheckNVSByID(const NvsTextQuery* pQuery);           // -1: no identifier, too long
    static std::int32_t CheckConnectNVS(const NvsConnectRequest* pRequest); // -1: too long
    static std::int32_t CheckClientTexts(bool bList, const char* pszClient1, const char* pszClient2); // -1: too long

    // ---- Binary requests ------------------------------------------------------
    std::int32_t DnsGetCount(const char* pszClient1, const char* pszClient2, std::int32_t* piCount);
    std::int32_t DnsGetList(const char* pszClient1, const char* pszClient2, std::int32_t iListArg,
                            DnsListCallback pfnList);
    std::int32_t QueryDNS(NvsDnsInfo* pInfo);
    std::int32_t DnsGetServerVersion(char* pszVersion);

    // ---- Text requests --------------------------------------------------------
    std::int32_t GetNVSHostNum(const char* pszClient1, const char* pszClient2, std::int32_t* piCount);
    std::int32_t GetNVSHostList(const char* pszClient1, const char* pszClient2, std::int32_t iListArg,
                                NvsTextListCallback pfnList);
    std::int32_t GetNVSByID(NvsTextQuery* pQuery);
    std::int32_t ConnectNVS(const NvsConnectRequest* pRequest, NvsConnectResult* pResult);

private:
    // The tests' view of the internals (tests/support/client_sock_access.h).
    friend struct CClientSockTestAccess;

    static std::string ResolveHostName(const char* pszName);

    // ---- Frames (command text on the wire) -------------------------------
    std::int32_t BuildFrame(const char* pBody, std::int32_t iBodyLength, std::uint8_t* pOut);
    std::int32_t SendCommand(std::string strCommand);
    // Hands one whole unit (frame or record) to the wire tap and the socket:
    // 0, or 107 after a failed send, which closes the socket.
    std::int32_t SendUnit(const std::uint8_t* pUnit, std::int32_t iLen);

    // ---- Receiving and routing --------------------------------------------
    static void OnReceivedThunk(void* pOwner, const char* pData, std::int32_t iCount);
    static void OnConnectedThunk(void* pOwner);
    static void OnErrorThunk(void* pOwner);
    static void OnClosedThunk(void* pOwner);
    static void OnRecvEndedThunk(void* pOwner);
    void OnReceived(const char* pData, std::int32_t iCount);
    // Appends received bytes to the reassembly buffer (dropping what is held
    // when they would overflow it); false for bytes that are refused.
    bool AppendReceived(const char* pData, std::int32_t iCount);
    // A new connection starts a new byte stream: a unit left half-received
    // by the last one is dropped, so it cannot swallow the new stream's start.
    void OnConnected();
    // The receive thread ended on its own: a waiting request is woken.
    void OnRecvEnded();
    void OnError() {}
    void OnClosed() {}
    void ScanRecvBuf();
    // ProcessCommandF9EA in two steps, for a reader that must look at a frame
    // before handling it: the fields parsed from a whole frame (at least its
    // header long); whether they are a list reply (it calls the host's text
    // list callback); the handling of the parsed fields.
    void ParseCommandFrame(const std::uint8_t* pFrame, std::int32_t iLength);
    bool ParsedFrameIsList() const;
    TextReplyResult HandleParsedFrame();
    // On the receive thread, after a requester handed the stream back with
    // units left in the buffer: scans them.
    void OnScanBuffered();
    static void OnScanBufferedThunk(void* pOwner);
    // The requesting thread's read of its own reply: bytes taken from the
    // socket while it holds the stream. Units are handled as the receive
    // thread would; a unit that would call a list callback, and everything
    // after it, stays in the buffer for the receive thread. True when units
    // were left.
    bool OnRequesterReceived(const char* pData, std::int32_t iCount);
    void ProcessDnsPacket(const std::uint8_t* pRecord, std::int32_t iLength);
    TextReplyResult ProcessCommandF9EA(const std::uint8_t* pFrame, std::int32_t iLength);

    // ---- Waits --------------------------------------------------------------
    void ArmReplyWait();
    void ArmCountWait();
    // Waits until a reply of the request's own kind is held (a reply of the
    // other framing shares the reply event), the connection is being closed
    // (log-off, clean-up), or its receive thread has ended on its own.
    ReplyWait WaitDnsReply(int iMilliseconds) { return WaitHeld(&CClientSock::m_bDnsReplyHeld, iMilliseconds); }
    ReplyWait WaitTextReply(int iMilliseconds) { return WaitHeld(&CClientSock::m_bTextReplyHeld, iMilliseconds); }
    ReplyWait WaitCountReply(int iMilliseconds) { return WaitHeld(&CClientSock::m_bCountHeld, iMilliseconds); }
    // The events themselves: whether the reply event was set within the
    // time; 0 when the count event was, -2 when not, -3 when the wait failed.
    bool WaitReply(int iMilliseconds);
    std::int32_t WaitCount(int iMilliseconds);
    // The result of a request whose wait ended without its reply. On a time
    // out the socket is closed, so that a reply that comes later cannot be
    // taken for the answer of a later request. A lost link gives 107 and
    // marks the request (NoteLinkLostInWait), so that no reconnect follows.
    std::int32_t ReplyMissing(ReplyWait eWait);
    // Before a request sends: a connection that has been closed (after a
    // time-out or a failed send) or whose receive thread has ended is
    // connected again. 0 when it is usable; 107 otherwise (the socket closed).
    std::int32_t EnsureConnected();
    // The handle's reply wait (Tavrin_SetTimeouts), read when a wait starts.
    int ReplyWaitMs() const { return m_iReplyWaitMs.load(std::memory_order_relaxed); }

    ReplyWait WaitHeld(bool CClientSock::*pbHeld, int iMilliseconds);
    // How the wait stands without waiting: held, stopped, link lost, or
    // nothing yet.
    std::optional<ReplyWait> WaitSettled(bool CClientSock::*pbHeld);
    // The wait of a requester that holds the stream: it reads the socket
    // itself until its reply is held, a wake-up, a unit it must leave to the
    // receive thread (then it hands the stream back and waits as usual), or
    // the end of the time.
    // nullopt: the stream was handed back, and the caller waits as usual.
    std::optional<ReplyWait> WaitReadingOwn(bool CClientSock::*pbHeld, platform::EventHandle hEvent,
                                            const platform::CDeadline& deadline);
    // Takes the stream for the request about to be sent (see CTcpSocket::TakeStream).
    void TakeStreamForRequest();
    // Wakes a requester waiting on either event without holding a reply.
    void WakeRequester();
    void HoldTextReply(); // under m_ReplyMutex: snapshot the fields, set the reply event

    // Copies out of the held replies, under the reply lock.
    std::uint32_t HeldDnsCommand();
    std::vector<std::uint8_t> HeldDnsReply();
    std::string HeldTextField(std::size_t nIndex);
    std::int32_t HeldCount();
    void SetExpectedRequest(const std::array<std::uint8_t, wire::kDnsFixed>& request);

    // ---- Request helpers --------------------------------------------------------
    std::int32_t SendDnsList(const char* pszClient1, const char* pszClient2, std::int32_t iListArg);
    void OnDnsListEntry(const std::uint8_t* pRecord, std::int32_t iLength);
    std::int32_t Exchange(const std::array<std::uint8_t, wire::kDnsFixed>& rec, std::vector<std::uint8_t>* pReply);
    std::int32_t SendTextList(const char* pszClient1, const char* pszClient2);
    std::int32_t ExchangeText(std::string strCommand);
    // The connection went down for iWhy (a TAVRIN_REQ_* code): a running
    // list of Tavrin_GetListEx ends with TAVRIN_LIST_LOST, the loss is posted.
    void NoteLinkDown(std::int32_t iWhy);

    // ---- State --------------------------------------------------------------------
    std::int32_t m_nFrameSeq = 0;
    std::array<std::uint8_t, wire::kDnsFixed> m_DnsRequest{};
    // The last accepted reply, zero behind its length (at least up to the end
    // of a device entry), so reads at fixed offsets never see stale bytes.
    std::vector<std::uint8_t> m_DnsReply;
    CFieldArray m_arrFields{kFieldCount};
    platform::EventHandle m_hReplyEvent = nullptr;
    platform::EventHandle m_hCountEvent = nullptr;
    std::int32_t m_iNvsCount = 0;
    // Untouched pages until bytes arrive: they read as zero, so the
    // zero-behind-the-data invariant holds from the start at no cost.
    platform::CPageBuffer m_RecvBuf;
    std::int32_t m_nRecvLen = 0;
    bool m_bRecvBufTouched = false; // bytes were ever written to it (its pages are resident)
    CTcpSocket m_Socket;
    std::int32_t m_iTag = -1;
    std::atomic<NvsTextListCallback> m_pfnTextList{nullptr};
    std::atomic<DnsListCallback> m_pfnDnsList{nullptr};

    // The handle's reply wait (Tavrin_SetTimeouts).
    std::atomic<int> m_iReplyWaitMs{kReplyWaitMs};
    // The list of Tavrin_GetListEx and the connection events.
    CListTracker m_ListTracker;
    std::shared_ptr<CConnectionEvents> m_spEvents;
#ifdef TAVRIN_TEST_SEAMS
    // Runs between a whole list's count and the start of the list (tests
    // hold the request there to order it against the receive thread).
    std::function<void()> m_fnAfterListCount;
#endif

    // See LockRequests.
    std::mutex m_RequestMutex;

    // Guards the reply state shared with the receive thread: the expected
    // command, the reply area, the count, the "held" marks and the held text
    // fields below. The field array m_arrFields is not shared: only the
    // receive thread reads and writes it; requests read the held copy.
    std::mutex m_ReplyMutex;
    // A reply is held from its arrival until the next wait is armed: a later
    // reply of the same kind then neither replaces it nor disturbs the
    // requester that is reading it.
    bool m_bDnsReplyHeld = false;
    bool m_bTextReplyHeld = false;
    bool m_bCountHeld = false;
    std::int32_t m_iHeldCount = -1;
    // The fields of the held text reply (the consumers read fields 1, 2, 5, 6).
    std::array<std::string, 8> m_arrHeldFields;

    std::atomic<bool> m_bStopping{false};

    // Set while a requester scans: list units stop the scan.
    bool m_bRequesterScan = false;
    // A requester met a list unit: it and everything after it in the buffer
    // are the receive thread's to scan.
    bool m_bLeftForReceiver = false;
};

} // namespace tavrin
