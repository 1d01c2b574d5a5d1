// TCP transport of one connection: a connect bounded by its 6-second check,
// bounded send, close with a bounded join, and the receive thread.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin {

// A callback slot: an owner pointer passed back first, and a function.
// Firing an empty slot does nothing.
template <typename... Args> struct CSockCallback {
    void* m_pContext = nullptr;
    void (*m_pfnCallback)(void*, Args...) = nullptr;

    void Fire(Args... args) const {
        if (m_pfnCallback != nullptr)
            m_pfnCallback(m_pContext, args...);
    }
};

constexpr int SOCK_STATE_CLOSED = 0;
constexpr int SOCK_STATE_CONNECTING = 1;
constexpr int SOCK_STATE_CONNECTED = 2;

constexpr int kRecvChunk = 1460;      // at most this many bytes are handed on at a time
constexpr int kRecvBlock = 65536;     // bytes one receive call may take
constexpr int kRecvTimeoutMs = 10;    // receive time-out, used only without a receive waiter
constexpr int kConnectCheckMs = 6000; // select limit of the connect check
constexpr int kJoinLimitMs = 10000;   // join limit in Close
constexpr int kSendAttempts = 10;     // send calls per block
// How long one Send may wait for room in the send buffer (a server that
// accepts and stops reading): as long as a request waits for its reply.
constexpr int kSendTimeoutMs = 5000;

struct CRecvThreadState; // shared by the socket and its running receive thread
struct CRecvWorker;      // a receive thread kept for reuse (POSIX)

class CTcpSocket {
public:
    CTcpSocket();
    ~CTcpSocket();
    CTcpSocket(const CTcpSocket&) = delete;
    CTcpSocket& operator=(const CTcpSocket&) = delete;

    // What the socket tells its owner, each called with the owner pointer
    // first: bytes received, connected, an error, closed, the receive thread
    // ended on its own (see ReceiverEnded), and the stream handed back by a
    // requester with units left in the buffer (the owner scans them). Null
    // entries are not called.
    struct SOwnerCallbacks {
        void (*pfnReceived)(void*, const char*, std::int32_t) = nullptr;
        void (*pfnConnected)(void*) = nullptr;
        void (*pfnError)(void*) = nullptr;
        void (*pfnClosed)(void*) = nullptr;
        void (*pfnRecvEnded)(void*) = nullptr;
        void (*pfnScanBuffered)(void*) = nullptr;
    };
    // Binds the callbacks to pOwner; before the first Connect.
    void BindOwner(void* pOwner, const SOwnerCallbacks& cb) {
        BindCallback(m_cbReceived, pOwner, cb.pfnReceived);
        BindCallback(m_cbConnected, pOwner, cb.pfnConnected);
        BindCallback(m_cbError, pOwner, cb.pfnError);
        BindCallback(m_cbClosed, pOwner, cb.pfnClosed);
        BindCallback(m_cbRecvEnded, pOwner, cb.pfnRecvEnded);
        BindCallback(m_cbScanBuffered, pOwner, cb.pfnScanBuffered);
    }

    // A text longer than 16 characters: -1, the stored address unchanged.
    // Otherwise stored, cut to 15 characters; 0.
    int SetServerIP(const char* pszAddress);
    int SetPort(std::int32_t iPort);
    const char* GetServerIP() const { return m_szServerIP; }
    std::int32_t GetPort() const { return m_iPort; }

    // How Connect ended: connected (also when it already was), refused
    // before any platform call, or failed. ConnectFailure says why it did not
    // connect.
    enum class EConnect { Connected, Refused, Failed };
    EConnect Connect();
    // 0 when every byte was handed to the platform; -1 otherwise. Waits for
    // room at most kSendTimeoutMs in all, and not at all once Cancel was
    // called: both end as a failed send does.
    int Send(const char* pData, std::int32_t iLength);
    // Stops and joins the receive thread, shuts the socket down and closes it.
    // Allowed in every state and any number of times.
    void Close();

    // Marks the socket as being closed for good: a connect check or a send
    // waiting for room ends at once, and Connect refuses from here on. Any
    // thread may call it.
    void Cancel();
    bool IsCancelled() const { return m_bCancelled.load(std::memory_order_acquire); }
    // Why the last Connect failed, as a TAVRIN_LOGON_* code; 0 after a success.
    std::int32_t ConnectFailure() const { return m_iConnectFailure; }

    // Clears the run flag and wakes the receive thread without waiting for
    // it: it leaves at once (or when the chunk in hand has been handed on).
    // Close later joins it.
    void RequestStop();

    // Waits until the deadline on an event that this socket's receive thread
    // sets after handing a reply over; wakes together with the receive
    // thread when the reply's bytes arrive (see platform::EventWaitForReply).
    platform::WaitResult WaitForReply(platform::EventHandle hEvent, const platform::CDeadline& deadline);

    // The owner that the receive thread keeps alive while it runs.
    void SetOwnerKeepAlive(std::weak_ptr<void> wpOwner) { m_wpOwner = std::move(wpOwner); }

    // True on this socket's own receive thread.
    bool OnReceiveThread() const;

    // Ends the receive threads that wait, their connections closed, for the
    // next one (see StartReceiveThread) and joins them. Tavrin_Cleanup calls
    // it; the library's unload does the same.
    static void StopIdleReceiveThreads();
    // The procedure of a kept receive thread (pArg: a new
    // std::shared_ptr<CRecvWorker>, taken over): one connection's receive
    // loop after another.
    static void WorkerProc(void* pArg);

    int GetState() const { return m_iState; }
    // The connect check's limit and the send bound of this socket
    // (Tavrin_SetTimeouts: the send bound follows the reply wait).
    void SetConnectCheckMs(int iMilliseconds) { m_iConnectCheckMs.store(iMilliseconds, std::memory_order_relaxed); }
    void SetSendTimeoutMs(int iMilliseconds) { m_iSendTimeoutMs.store(iMilliseconds, std::memory_order_relaxed); }
    bool HasRecvThread() const { return m_hRecvThread != nullptr || m_spWorker != nullptr; }
    // True once the receive thread of the current connection has ended on
    // its own: the server closed the connection or a receive failed. Cleared
    // by the next successful Connect.
    bool ReceiverEnded() const { return m_bReceiverEnded.load(std::memory_order_acquire); }
    // On a receive thread of this socket whose stop has been requested: it
    // hands nothing more on. False on every other thread, receive threads of
    // other sockets included (a list callback may ask another connection).
    bool ReceiverStopped() const;

    // ---- The hand-over: a request reads its own reply ------------------------
    // Between a request's send and its reply the requesting thread reads the
    // socket itself, so that a reply wakes one thread (the requester), not
    // two (the receive thread, then the requester), and the receive thread
    // sleeps through it.
    //
    // 1. TakeStream, before the send: the socket leaves the receive thread's
    //    wait (platform::RecvWaiterTakeSocket) and the receive thread leaves
    //    the socket alone (one reader at a time: its stream mutex). Not taken
    //    on the receive thread itself, without a running receive thread or
    //    waiter, on platforms without the hand-over, or while the receive
    //    thread is busy (a host callback): the request then waits on its
    //    event (WaitForReply) and the reply comes as everything else does.
    // 2. ReadOwnReply, until the reply is held: where the platform allows it
    //    (Linux) the first read of a request is one blocking receive, bounded
    //    by the socket's receive time-out (the reply wait, set on the socket
    //    only when it changed); a stop (RequestStop, from any thread) ends it
    //    at once by shutting the socket's receiving side down, which it does
    //    only while the requester is inside that receive (decided under a
    //    mutex the requester takes before it enters it; the socket cannot be
    //    closed meanwhile, since closing needs the request lock the requester
    //    holds). Later reads, and every read elsewhere, wait for the socket or
    //    the request's event together (platform::EventWaitOrReadable), so
    //    that the event's wake-ups (a stop) end them too.
    // 3. The owner scans what was read; a list unit and everything after it
    //    stay in its buffer for the receive thread: GiveBackStreamToScan, and
    //    the receive thread is woken to scan them (m_cbScanBuffered), in
    //    order. Otherwise GiveBackStream once the reply is held or the wait
    //    ended. An end of the stream or a receive error met by the requester
    //    gives the stream back at once (ReadOwnReply: Ended) and the receive
    //    thread reports it, with its usual lines.
    bool TakeStream();
    bool StreamTaken() const { return m_spTakenState != nullptr; }
    // What one ReadOwnReply came to:
    //   Bytes       m_nBytes bytes were read into the buffer;
    //   Woken       the request's event was set (a stop, a held reply), or
    //               the read found nothing after all: look again;
    //   TimedOut    the deadline passed;
    //   Ended       the stream's end or a receive error: the stream was given
    //               back and the receive thread reports it;
    //   HandedBack  the wait cannot go on here (the receive thread's waiter
    //               gave up or failed): the stream was given back, and the
    //               request waits on its event.
    enum class EOwnRead { Bytes, Woken, TimedOut, Ended, HandedBack };
    struct COwnRead {
        EOwnRead m_eWhat;
        int m_nBytes;
    };
    COwnRead ReadOwnReply(platform::EventHandle hEvent, const platform::CDeadline& deadline, char* pBuf, int cbBuf);
    // Gives the stream back to the receive thread; nothing when not taken.
    void GiveBackStream() { ReturnStream(false, false); }
    // ... with units left in the owner's buffer for the receive thread.
    void GiveBackStreamToScan() { ReturnStream(false, true); }

private:
    // The tests' view of the internals (tests/support/client_sock_access.h).
    friend struct CTcpSocketTestAccess;

    template <typename... Args>
    static void BindCallback(CSockCallback<Args...>& slot, void* pOwner, void (*pfn)(void*, Args...)) {
        slot.m_pContext = pOwner;
        slot.m_pfnCallback = pfn;
    }

    void GetSocketError(std::string strText, std::int32_t* piCode);
    static void SockTrace(std::string strText);

    void StartReceiveThread();
    static void ReceiveThreadProc(void* pArg);
    void OnReceiverEnded(const CRecvThreadState* pState);

    std::shared_ptr<CRecvThreadState> RecvStateRef();
    // bEnded: the holder met the socket's end or an error; bScan: units
    // were left for the receive thread.
    void ReturnStream(bool bEnded, bool bScan);
    // The first read of a request, one blocking receive; nullopt when it
    // found nothing within its time-out though the deadline has not passed.
    std::optional<COwnRead> ReadOwnBlocking(CRecvThreadState& state, const platform::CDeadline& deadline, char* pBuf,
                                            int cbBuf);
    static void CutOwnRead(CRecvThreadState& state);

    // Waits until the socket has room to send: 1, or 0 when the time passed
    // or Cancel was called (or the wait failed).
    int WaitSendRoom(int iMilliseconds);

    // The connect check's limit and the send bound (SetConnectCheckMs,
    // SetSendTimeoutMs).
    std::atomic<int> m_iConnectCheckMs{kConnectCheckMs};
    std::atomic<int> m_iSendTimeoutMs{kSendTimeoutMs};

    char m_szServerIP[16];
    std::int32_t m_iPort = 0;
    int m_iState = SOCK_STATE_CLOSED;
    platform::ThreadHandle m_hRecvThread = nullptr;
    std::uint32_t m_dwRecvThreadId = 0;
    CSockCallback<> m_cbConnected;
    // Fired on the receive thread when it ends on its own (see ReceiverEnded).
    CSockCallback<> m_cbRecvEnded;
    // Fired on the receive thread when a requester handed the stream back
    // with units left in the connection's buffer: the owner scans them.
    CSockCallback<> m_cbScanBuffered;
    CSockCallback<const char*, std::int32_t> m_cbReceived;
    CSockCallback<> m_cbError;
    CSockCallback<> m_cbClosed;
    platform::SocketHandle m_hSocket = platform::kInvalidSocket;

#ifdef TAVRIN_TEST_SEAMS
    // Test hook: holds the connecting thread this long after it created the
    // receive thread.
    int m_iHoldAfterThreadCreateMs = 0;
#endif

    std::atomic<bool> m_bReceiverEnded{false};

    // Set while a connect is checked or a send waits for room (guarded by
    // m_CancelMutex); both run under the owner's request lock, never at once.
    platform::WakeHandle m_hCancel = nullptr;
    // The connect check's wake-up, from a successful Connect to the receive
    // waiter that takes it over.
    platform::WakeHandle m_hReceiveWake = nullptr;
    // ... or, instead of it, a kept receive thread's waiter, whose wake-up the
    // connect check used.
    platform::RecvWaiterHandle m_hKeptWaiter = nullptr;
    std::mutex m_CancelMutex;
    std::atomic<bool> m_bCancelled{false};
    std::int32_t m_iConnectFailure = 0;

    std::weak_ptr<void> m_wpOwner;
    // Where threads are reused: the thread that runs this connection's
    // receive loop, and the number of that loop among the thread's loops
    // (Close waits until it has ended). Written by Connect and Close only.
    std::shared_ptr<CRecvWorker> m_spWorker;
    std::uint64_t m_uWorkerJob = 0;
    // Written by Connect and Close; read by RequestStop and WaitForReply,
    // which may run on other host threads. Guarded by m_StateMutex.
    std::shared_ptr<CRecvThreadState> m_spRecvState;
    std::mutex m_StateMutex;
    // The state whose stream the requesting thread holds; only the thread
    // that holds the request lock touches it (and m_bFirstReadDone).
    std::shared_ptr<CRecvThreadState> m_spTakenState;
    bool m_bFirstReadDone = false; // this request's blocking read is behind it
};

} // namespace tavrin
