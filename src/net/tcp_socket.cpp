#include "net/tcp_socket.h"

#include "diag/trace_log.h"
#include "protocol/check_ip.h"
#include "tavrin/tavrin.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tavrin {

// What the socket and its receive thread share. The thread keeps it, and the
// owner of the socket, alive until it has left; so a join that runs out never
// leaves the thread with freed memory.
struct CRecvThreadState {
    CTcpSocket* m_pSocket = nullptr;
    platform::SocketHandle m_hSocket = platform::kInvalidSocket;
    std::shared_ptr<void> m_spOwner;
    // Who closes the descriptor when a join ran out: Close hands it to the
    // thread (kCloseHanded) unless the thread has already left (kThreadLeft),
    // so the number cannot be reused while the thread still receives on it.
    static constexpr int kRunning = 0, kThreadLeft = 1, kCloseHanded = 2;
    std::atomic<int> m_iCloseState{kRunning};
    std::shared_ptr<CRecvThreadState> m_spSelf; // the thread's own reference
    // This thread's own run flag: a stop addressed to this thread (Close,
    // RequestStop) clears it, and no later connection of the socket sets it
    // again, so a thread left behind by a join that ran out still ends.
    std::atomic<bool> m_bRun{true};
    // One reader of the stream at a time: the receive thread holds this while
    // it reads and hands units on (host callbacks included); a requester that
    // takes the stream sets m_bTaken under it, and the receive thread then
    // leaves the socket alone until it is given back.
    std::mutex m_StreamMutex;
    bool m_bTaken = false; // guarded by m_StreamMutex
    // The thread's wait failed and it runs on its receive time-out: the
    // stream is not handed over any more.
    std::atomic<bool> m_bWaiterFailed{false};
    // A requester's blocking read (CTcpSocket::ReadOwnBlocking): it sets
    // m_bInOwnRead under m_OwnReadMutex before the receive, unless the run
    // flag is already cleared; a stop that finds it set shuts the receiving
    // side down (m_bOwnReadCut), so no stale descriptor is ever shut down.
    std::mutex m_OwnReadMutex;
    bool m_bInOwnRead = false;  // guarded by m_OwnReadMutex
    bool m_bOwnReadCut = false; // guarded by m_OwnReadMutex
    // The receive time-out the requester last set on the socket (0: none
    // yet); touched only by the thread that holds the stream.
    int m_iOwnReadTimeoutMs = 0;
    // What the thread sleeps on between receives; null when the platform had
    // none to give, and the thread then wakes on its receive time-out.
    platform::RecvWaiterHandle m_hWaiter = nullptr;
    // The receive block, from untouched pages: an idle connection does not
    // pay for it. It belongs to the state rather than the thread, so it is
    // unmapped by Close after the join (the last reference), not by an
    // exiting thread: when many connections close at once their exits do
    // not queue behind each other's unmapping.
    platform::CPageBuffer m_bufBlock;

    // A kept thread's state (set before the loop starts): the loop releases
    // the waiter when it ends (m_bWaiterReleased), and the last reference
    // gives it to m_spKeeper, the thread that ran the loop, for its next
    // connection. Without a keeper the waiter is closed.
    bool m_bKeepWaiter = false;
    bool m_bWaiterReleased = false;
    std::shared_ptr<CRecvWorker> m_spKeeper;

    CRecvThreadState() = default;
    CRecvThreadState(const CRecvThreadState&) = delete;
    CRecvThreadState& operator=(const CRecvThreadState&) = delete;
    ~CRecvThreadState();
};

namespace {
thread_local const CTcpSocket* t_pRecvSocket = nullptr;
// The state of the receive thread running on this thread, if any.
thread_local const CRecvThreadState* t_pRecvState = nullptr;
// The kept thread (below) that this thread is, if any.
thread_local const CRecvWorker* t_pWorker = nullptr;

// A receive thread whose connection closed waits this long for the next
// log-on before it ends; at most this many wait at a time.
constexpr int kIdleThreadMs = 1000;
constexpr std::size_t kMaxIdleThreads = 64;
} // namespace

// ---- Receive threads kept for reuse ---------------------------------------
//
// Creating a thread costs about as much as a plain connect on Linux, and a
// log-on that created one could not get near a connect. Where the platform
// allows it, a receive thread whose connection has closed therefore waits a
// while (kIdleThreadMs) for the next connection and runs that one's receive
// loop, with the loop's own state (CRecvThreadState, receive block), as a
// new thread would; it keeps its waiter (epoll set, wake-up) for that next
// connection, so the log-on registers its socket and opens nothing. The connection's Close still waits (at most
// kJoinLimitMs) until its loop has ended, so nothing of a closed connection
// is touched afterwards; a thread whose Close stopped waiting (held in a
// host callback) ends after that loop and is not reused. Tavrin_Cleanup and
// the library's unload end the waiting threads.

struct CRecvWorker {
    platform::ThreadHandle m_hThread = nullptr;
    std::uint32_t m_dwId = 0;
    std::mutex m_Mutex;
    std::condition_variable m_Cond; // jobs handed over and loops ended
    // Guarded by m_Mutex:
    CRecvThreadState* m_pJob = nullptr; // handed over, not yet started
    std::uint64_t m_uJobsGiven = 0;     // loops handed to this thread so far
    std::uint64_t m_uJobsDone = 0;      // ... and ended
    bool m_bGiveUp = false;             // the current loop's Close stopped waiting: end after it
    bool m_bExit = false;               // end while waiting
    bool m_bPublished = false;          // m_hThread is set (the creator is past ThreadCreate)
    // The waiter of the thread's last connection, released and drained, for
    // the next one (a log-on then opens no epoll set and no wake-up); closed
    // when the thread ends.
    platform::RecvWaiterHandle m_hKeptWaiter = nullptr;
    bool m_bEnded = false; // past its last loop: keeps no waiter

    CRecvWorker() = default;
    CRecvWorker(const CRecvWorker&) = delete;
    CRecvWorker& operator=(const CRecvWorker&) = delete;
    ~CRecvWorker() { platform::RecvWaiterClose(m_hKeptWaiter); }
};

namespace {
// Gives a released waiter to spWorker for its next connection, or closes it.
// The wake-up is drained here, once nothing can signal it any more: the stop
// that ended the loop, a late stop or a park notice leave nothing behind.
void KeepWaiter(CRecvWorker* pWorker, platform::RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return;
    if (pWorker != nullptr) {
        std::lock_guard<std::mutex> lock(pWorker->m_Mutex);
        if (!pWorker->m_bEnded && pWorker->m_hKeptWaiter == nullptr) {
            platform::RecvWaiterDrainWake(hWaiter);
            pWorker->m_hKeptWaiter = std::exchange(hWaiter, nullptr);
        }
    }
    platform::RecvWaiterClose(hWaiter);
}
} // namespace

CRecvThreadState::~CRecvThreadState() {
    if (m_bWaiterReleased && !m_bWaiterFailed.load(std::memory_order_relaxed))
        KeepWaiter(m_spKeeper.get(), m_hWaiter);
    else
        platform::RecvWaiterClose(m_hWaiter);
}

namespace {

class CRecvThreadPool {
public:
    CRecvThreadPool() = default;
    CRecvThreadPool(const CRecvThreadPool&) = delete;
    CRecvThreadPool& operator=(const CRecvThreadPool&) = delete;
    ~CRecvThreadPool();

    // Hands pJob to a waiting thread or starts one; *puJob: the loop's
    // number on that thread. Null when no thread could be created.
    std::shared_ptr<CRecvWorker> Start(CRecvThreadState* pJob, std::uint64_t* puJob);
    // The kept waiter of a waiting thread, the one Start hands the next job
    // to first; *phWaiter null when none has one. The thread it came from is
    // returned, to take the waiter back should the log-on fail.
    std::shared_ptr<CRecvWorker> TakeKeptWaiter(platform::RecvWaiterHandle* phWaiter);
    // A thread whose loop ended: true when it may wait for the next one.
    bool Park(const std::shared_ptr<CRecvWorker>& spWorker);
    // A waiting thread whose time passed: true when it is out of the pool
    // and ends; false when a log-on took it meanwhile.
    bool Unpark(const std::shared_ptr<CRecvWorker>& spWorker);
    // A thread that ends by itself: joined by the next Start or StopIdle.
    void Left(std::shared_ptr<CRecvWorker> spWorker);
    void StopIdle();

private:
    void JoinLeft();

    std::mutex m_Mutex;
    std::vector<std::shared_ptr<CRecvWorker>> m_vecIdle; // guarded by m_Mutex
    std::vector<std::shared_ptr<CRecvWorker>> m_vecLeft; // guarded by m_Mutex
};

CRecvThreadPool g_RecvPool;
// Set once the pool is gone (unload, exit): a thread that ends a loop after
// that touches it no more. Trivially destructible, so it outlives the pool.
std::atomic<bool> g_bRecvPoolGone{false};

CRecvThreadPool::~CRecvThreadPool() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        g_bRecvPoolGone.store(true, std::memory_order_release);
    }
    StopIdle();
}

std::shared_ptr<CRecvWorker> CRecvThreadPool::Start(CRecvThreadState* pJob, std::uint64_t* puJob) {
    std::shared_ptr<CRecvWorker> spWorker;
    bool bJoin = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_vecIdle.empty()) {
            spWorker = std::move(m_vecIdle.back());
            m_vecIdle.pop_back();
        }
        bJoin = !m_vecLeft.empty();
    }
    if (bJoin)
        JoinLeft();
    if (spWorker) {
        {
            std::lock_guard<std::mutex> lock(spWorker->m_Mutex);
            spWorker->m_pJob = pJob;
            spWorker->m_bGiveUp = false;
            *puJob = ++spWorker->m_uJobsGiven;
        }
        spWorker->m_Cond.notify_all();
        return spWorker;
    }
    spWorker = std::make_shared<CRecvWorker>();
    spWorker->m_pJob = pJob;
    *puJob = spWorker->m_uJobsGiven = 1;
    auto* pArg = new std::shared_ptr<CRecvWorker>(spWorker);
    std::uint32_t dwId = 0;
    platform::ThreadHandle hThread = platform::ThreadCreate(&CTcpSocket::WorkerProc, pArg, &dwId);
    if (hThread == nullptr) {
        delete pArg;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(spWorker->m_Mutex);
        spWorker->m_hThread = hThread;
        spWorker->m_dwId = dwId;
        spWorker->m_bPublished = true;
    }
    spWorker->m_Cond.notify_all();
    return spWorker;
}

std::shared_ptr<CRecvWorker> CRecvThreadPool::TakeKeptWaiter(platform::RecvWaiterHandle* phWaiter) {
    *phWaiter = nullptr;
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_vecIdle.rbegin(); it != m_vecIdle.rend(); ++it) {
        std::lock_guard<std::mutex> lockWorker((*it)->m_Mutex);
        if ((*it)->m_hKeptWaiter != nullptr) {
            *phWaiter = std::exchange((*it)->m_hKeptWaiter, nullptr);
            return *it;
        }
    }
    return nullptr;
}

bool CRecvThreadPool::Park(const std::shared_ptr<CRecvWorker>& spWorker) {
    if (g_bRecvPoolGone.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (g_bRecvPoolGone.load(std::memory_order_acquire) || m_vecIdle.size() >= kMaxIdleThreads)
        return false;
    m_vecIdle.push_back(spWorker);
    return true;
}

bool CRecvThreadPool::Unpark(const std::shared_ptr<CRecvWorker>& spWorker) {
    if (g_bRecvPoolGone.load(std::memory_order_acquire))
        return true; // the pool is going with the library: the thread ends
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_vecIdle.begin(); it != m_vecIdle.end(); ++it) {
        if (*it == spWorker) {
            m_vecIdle.erase(it);
            return true;
        }
    }
    return false;
}

void CRecvThreadPool::Left(std::shared_ptr<CRecvWorker> spWorker) {
    if (g_bRecvPoolGone.load(std::memory_order_acquire))
        return; // the process is going: nobody joins it, as a detached thread
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_vecLeft.push_back(std::move(spWorker));
}

void CRecvThreadPool::JoinLeft() {
    std::vector<std::shared_ptr<CRecvWorker>> vecLeft;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        vecLeft.swap(m_vecLeft);
    }
    // Each is past its last loop: the join waits only for its exit.
    for (const std::shared_ptr<CRecvWorker>& sp : vecLeft) {
        platform::ThreadJoin(sp->m_hThread, kJoinLimitMs);
        platform::ThreadClose(sp->m_hThread);
        sp->m_hThread = nullptr;
    }
}

void CRecvThreadPool::StopIdle() {
    std::vector<std::shared_ptr<CRecvWorker>> vecIdle;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        vecIdle.swap(m_vecIdle);
    }
    for (const std::shared_ptr<CRecvWorker>& sp : vecIdle) {
        {
            std::lock_guard<std::mutex> lock(sp->m_Mutex);
            sp->m_bExit = true;
        }
        sp->m_Cond.notify_all();
    }
    for (const std::shared_ptr<CRecvWorker>& sp : vecIdle) {
        platform::ThreadJoin(sp->m_hThread, kJoinLimitMs);
        platform::ThreadClose(sp->m_hThread);
        sp->m_hThread = nullptr;
    }
    JoinLeft();
}

} // namespace

void CTcpSocket::StopIdleReceiveThreads() {
    g_RecvPool.StopIdle();
}

void CTcpSocket::WorkerProc(void* pArg) {
    std::shared_ptr<CRecvWorker> spWorker = std::move(*static_cast<std::shared_ptr<CRecvWorker>*>(pArg));
    delete static_cast<std::shared_ptr<CRecvWorker>*>(pArg);
    t_pWorker = spWorker.get();
    bool bOnItsOwn = true; // ends by itself (not told to by StopIdle)
    for (;;) {
        CRecvThreadState* pJob = nullptr;
        {
            std::lock_guard<std::mutex> lock(spWorker->m_Mutex);
            pJob = std::exchange(spWorker->m_pJob, nullptr);
        }
        ReceiveThreadProc(pJob);
        bool bGiveUp = false;
        {
            std::unique_lock<std::mutex> lock(spWorker->m_Mutex);
            bGiveUp = spWorker->m_bGiveUp;
            // The handle must be known before anyone may join the thread.
            spWorker->m_Cond.wait(lock, [&] { return spWorker->m_bPublished; });
        }
        // Waiting in the pool before the loop counts as ended: a clean-up
        // that follows the connection's Close finds the thread there.
        const bool bParked = !bGiveUp && g_RecvPool.Park(spWorker);
        {
            std::lock_guard<std::mutex> lock(spWorker->m_Mutex);
            ++spWorker->m_uJobsDone;
        }
        spWorker->m_Cond.notify_all();
        if (!bParked)
            break;
        std::unique_lock<std::mutex> lock(spWorker->m_Mutex);
        const auto fnCalled = [&] { return spWorker->m_pJob != nullptr || spWorker->m_bExit; };
        if (!spWorker->m_Cond.wait_for(lock, std::chrono::milliseconds(kIdleThreadMs), fnCalled)) {
            lock.unlock();
            if (g_RecvPool.Unpark(spWorker))
                break; // nobody came
            lock.lock();
            spWorker->m_Cond.wait(lock, fnCalled); // a log-on took it just now
        }
        if (spWorker->m_pJob == nullptr) {
            bOnItsOwn = false; // StopIdle joins it
            break;
        }
    }
    t_pWorker = nullptr;
    platform::RecvWaiterHandle hKept = nullptr;
    {
        std::lock_guard<std::mutex> lock(spWorker->m_Mutex);
        spWorker->m_bEnded = true;
        hKept = std::exchange(spWorker->m_hKeptWaiter, nullptr);
    }
    platform::RecvWaiterClose(hKept);
    if (bOnItsOwn)
        g_RecvPool.Left(std::move(spWorker));
}

bool CTcpSocket::ReceiverStopped() const {
    return t_pRecvSocket == this && t_pRecvState != nullptr && !t_pRecvState->m_bRun.load(std::memory_order_acquire);
}

CTcpSocket::CTcpSocket() {
    std::memset(m_szServerIP, 0, sizeof m_szServerIP);
}

CTcpSocket::~CTcpSocket() {
    Close();
}

int CTcpSocket::SetServerIP(const char* pszAddress) {
    if (pszAddress == nullptr)
        return -1;
    std::size_t nLen = std::strlen(pszAddress);
    if (nLen > 16)
        return -1;
    std::memset(m_szServerIP, 0, sizeof m_szServerIP);
    std::memcpy(m_szServerIP, pszAddress, nLen > 15 ? 15 : nLen);
    return 0;
}

int CTcpSocket::SetPort(std::int32_t iPort) {
    m_iPort = iPort;
    return 0;
}

bool CTcpSocket::OnReceiveThread() const {
    return t_pRecvSocket == this;
}

CTcpSocket::EConnect CTcpSocket::Connect() {
    if (m_iState == SOCK_STATE_CONNECTED)
        return EConnect::Connected;
    m_iConnectFailure = TAVRIN_LOGON_BAD_ADDRESS;
    if (m_iState == SOCK_STATE_CONNECTING)
        return EConnect::Refused;
    // A connection cannot be re-established from inside its own receive
    // thread (a host callback): that thread is still the receiver.
    if (OnReceiveThread())
        return EConnect::Refused;
    if (CheckIPAddress(m_szServerIP) != 1 || m_iPort <= 0)
        return EConnect::Refused;
    // A connection that is being closed is not connected again.
    if (IsCancelled()) {
        m_iConnectFailure = TAVRIN_LOGON_CANCELLED;
        return EConnect::Refused;
    }

    m_iState = SOCK_STATE_CONNECTING;
    m_hSocket = platform::SocketCreate();
    if (m_hSocket == platform::kInvalidSocket) {
        m_iConnectFailure = TAVRIN_LOGON_NO_SOCKET;
        std::int32_t iCode = platform::LastSocketError();
        GetSocketError("create socket error", &iCode);
        return EConnect::Failed;
    }

    // The connect runs in the background and the select check alone, with
    // its 6-second limit, decides it: a server that does not answer costs at
    // most those 6 s, never the system's own SYN retries (minutes).
    std::uint32_t dwAddr = platform::InetAddr(m_szServerIP);
    if (platform::SocketConnect(m_hSocket, dwAddr, static_cast<std::uint16_t>(m_iPort & 0xFFFF)) != 0) {
        std::int32_t iCode = platform::LastSocketError();
        if (iCode != platform::kErrWouldBlock) {
            m_iConnectFailure = platform::ConnectFailureOf(iCode);
            GetSocketError("socket connect", &iCode);
            return EConnect::Failed;
        }
    }

    bool bWrite = false, bExcept = false;
    int iConnectError = 0;
    // The wake-up that a Cancel from another thread signals exists only while
    // a connect is checked: an idle connection holds no descriptor for it.
    // A waiting receive thread's kept waiter lends its own (no descriptor is
    // opened), and serves the connection's receive thread afterwards.
    struct CKeptWaiterOwner {
        platform::RecvWaiterHandle m_h = nullptr;
        std::shared_ptr<CRecvWorker> m_spFrom;
        ~CKeptWaiterOwner() {
            if (m_h != nullptr) {
                platform::RecvWaiterDrainWake(m_h); // a Cancel's signal
                KeepWaiter(m_spFrom.get(), m_h);
            }
        }
    } keptOwner;
    if (platform::ThreadReuseAllowed())
        keptOwner.m_spFrom = g_RecvPool.TakeKeptWaiter(&keptOwner.m_h);
    platform::WakeHandle hCancel =
        keptOwner.m_h != nullptr ? platform::RecvWaiterWakeHandle(keptOwner.m_h) : platform::WakeCreate();
    {
        std::lock_guard<std::mutex> lock(m_CancelMutex);
        m_hCancel = hCancel;
    }
    int r = IsCancelled() ? platform::kSelectCancelled
                          : platform::SocketSelectWriteExcept(m_hSocket, m_iConnectCheckMs.load(), hCancel, &bWrite,
                                                              &bExcept, &iConnectError);
    {
        std::lock_guard<std::mutex> lock(m_CancelMutex);
        m_hCancel = nullptr;
    }
    // Connected or not, the wake-up leaves the check here: a connection
    // hands it on to its receive waiter, which would otherwise open another.
    struct CWakeOwner {
        platform::WakeHandle m_h;
        ~CWakeOwner() { platform::WakeClose(m_h); }
    } wakeOwner{keptOwner.m_h != nullptr ? nullptr : hCancel};
    const char* pszFail = nullptr;
    std::int32_t iCode = 0;
    if (r == platform::kSelectCancelled) {
        m_iConnectFailure = TAVRIN_LOGON_CANCELLED;
        iCode = 0;
        GetSocketError("connect cancelled", &iCode);
        return EConnect::Failed;
    }
    if (r < 0) {
        pszFail = "select socket <0";
        iCode = platform::LastSocketError();
        m_iConnectFailure = TAVRIN_LOGON_UNREACHABLE;
    } else if (r == 0) {
        pszFail = "select socket timeout";
        iCode = platform::LastSocketError();
        m_iConnectFailure = TAVRIN_LOGON_NO_ANSWER;
    } else if (r == 2) {
        pszFail = "select ret 2";
        iCode = platform::LastSocketError();
        m_iConnectFailure = platform::ConnectFailureOf(iConnectError);
    } else if (bExcept && iConnectError != 0) {
        // The connect itself failed (refused, unreachable): traced as a
        // failed connect call, as when the connect blocked.
        m_iConnectFailure = platform::ConnectFailureOf(iConnectError);
        iCode = iConnectError;
        GetSocketError("socket connect", &iCode);
        return EConnect::Failed;
    } else if (bExcept) {
        pszFail = "select isset except";
        iCode = 900;
        m_iConnectFailure = platform::ConnectFailureOf(iConnectError);
    } else if (!bWrite) {
        pszFail = "select not isset write";
        iCode = platform::LastSocketError();
        m_iConnectFailure = TAVRIN_LOGON_UNREACHABLE;
    }
    if (pszFail != nullptr) {
        SockTrace(pszFail);
        GetSocketError(pszFail, &iCode);
        return EConnect::Failed;
    }

    // Connected: the socket blocks again, as sends and receives expect; a
    // send on it while it blocks (no receive waiter) is bounded too.
    platform::SocketSetBlocking(m_hSocket);
    platform::SocketSetSendTimeout(m_hSocket, m_iSendTimeoutMs.load());
    int iPending = 0;
    if (platform::SocketGetPendingError(m_hSocket, &iPending) < 0)
        SockTrace("getsockopt < 0");

    m_iConnectFailure = 0;
    m_bReceiverEnded.store(false, std::memory_order_release);
    m_hReceiveWake = std::exchange(wakeOwner.m_h, nullptr);
    m_hKeptWaiter = std::exchange(keptOwner.m_h, nullptr);
    StartReceiveThread();
    return EConnect::Connected;
}

void CTcpSocket::Cancel() {
    m_bCancelled.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_CancelMutex);
    platform::WakeSignal(m_hCancel); // a connect being checked ends at once
}

void CTcpSocket::StartReceiveThread() {
    m_iState = SOCK_STATE_CONNECTED;
    m_cbConnected.Fire();
    auto spState = std::make_shared<CRecvThreadState>();
    spState->m_pSocket = this;
    spState->m_hSocket = m_hSocket;
    spState->m_spOwner = m_wpOwner.lock();
    spState->m_spSelf = spState;
    if (platform::RecvWaiterHandle hKept = std::exchange(m_hKeptWaiter, nullptr)) {
        // A kept waiter: one registration of the new socket.
        if (platform::RecvWaiterRebind(hKept, m_hSocket))
            spState->m_hWaiter = hKept;
        else
            platform::RecvWaiterClose(hKept);
    }
    if (spState->m_hWaiter == nullptr)
        spState->m_hWaiter = platform::RecvWaiterCreateWithWake(m_hSocket, std::exchange(m_hReceiveWake, nullptr));
    spState->m_bKeepWaiter = platform::ThreadReuseAllowed();

    // Stored before the thread starts: an end that it meets at once is then
    // recorded as this connection's (OnReceiverEnded compares the state).
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_spRecvState = spState;
    }
    bool bStarted = false;
    if (platform::ThreadReuseAllowed()) {
        // A thread kept from a closed connection, or a new one.
        m_spWorker = g_RecvPool.Start(spState.get(), &m_uWorkerJob);
        bStarted = m_spWorker != nullptr;
        if (bStarted) {
            m_dwRecvThreadId = m_spWorker->m_dwId;
            spState->m_spKeeper = m_spWorker; // read only by the state's last owner
        }
    } else {
        m_hRecvThread = platform::ThreadCreate(&CTcpSocket::ReceiveThreadProc, spState.get(), &m_dwRecvThreadId);
        bStarted = m_hRecvThread != nullptr;
    }
    if (bStarted) {
#ifdef TAVRIN_TEST_SEAMS
        if (m_iHoldAfterThreadCreateMs > 0)
            platform::SleepMs(m_iHoldAfterThreadCreateMs);
#endif
        SockTrace("CreateThread receive thread");
    } else {
        {
            std::lock_guard<std::mutex> lock(m_StateMutex);
            m_spRecvState.reset();
        }
        spState->m_spSelf.reset();
        std::int32_t iCode = 901;
        GetSocketError("create receive thread failed", &iCode);
    }
}

void CTcpSocket::ReceiveThreadProc(void* pArg) {
    auto* pRaw = static_cast<CRecvThreadState*>(pArg);
    std::shared_ptr<CRecvThreadState> spState = std::move(pRaw->m_spSelf);
    CTcpSocket* pSocket = spState->m_pSocket;
    t_pRecvSocket = pSocket;
    t_pRecvState = spState.get();
    const auto fnRunning = [&spState] { return spState->m_bRun.load(std::memory_order_acquire); };

    SockTrace("receive thread in");
    // One receive takes up to 64 KiB, so a long list costs few system calls;
    // the bytes are still handed on in chunks of at most 1460. The block is
    // mapped when the first bytes are there: a connection that never
    // receives (a log-on and log-off) costs no mapping.
    std::unique_ptr<char[]> spHeapBlock;
    char* abBuf = nullptr;
    const auto fnBlock = [&]() -> bool {
        if (abBuf != nullptr)
            return true;
        spState->m_bufBlock = platform::CPageBuffer(kRecvBlock);
        abBuf = reinterpret_cast<char*>(spState->m_bufBlock.get());
        if (abBuf == nullptr) {
            // No pages to map: the heap, touched or not.
            spHeapBlock.reset(new (std::nothrow) char[kRecvBlock]);
            abBuf = spHeapBlock.get();
        }
        if (abBuf != nullptr)
            return true;
        std::int32_t iCode = 902;
        pSocket->GetSocketError("receive block not allocated", &iCode);
        spState->m_bRun.store(false, std::memory_order_release);
        return false;
    };
    // Receives with a waiter never block; without one (or once its wait
    // failed) the time-out is what lets the thread notice Close.
    platform::RecvWaiterHandle hWaiter = spState->m_hWaiter;
    if (hWaiter == nullptr)
        platform::SocketSetRecvTimeout(spState->m_hSocket, kRecvTimeoutMs);

    bool bLinkEnded = false;
    while (fnRunning()) {
        if (hWaiter != nullptr) {
            // Asleep until bytes arrive, a requester hands units back, or a
            // stop addressed to this thread wakes it (the waiter is this
            // thread's own).
            const platform::RecvWaitResult eWait = platform::RecvWaiterWait(hWaiter);
            if (eWait == platform::RecvWaitResult::Woken)
                break;
            if (eWait == platform::RecvWaitResult::ScanBuffered) {
                std::lock_guard<std::mutex> lockStream(spState->m_StreamMutex);
                if (!spState->m_bTaken && fnRunning())
                    pSocket->m_cbScanBuffered.Fire();
                continue;
            }
            if (eWait == platform::RecvWaitResult::Failed) {
                hWaiter = nullptr; // from here on the receive time-out paces the loop
                platform::SocketSetRecvTimeout(spState->m_hSocket, kRecvTimeoutMs);
                spState->m_bWaiterFailed.store(true, std::memory_order_release);
            }
        }
        std::unique_lock<std::mutex> lockStream(spState->m_StreamMutex);
        if (spState->m_bTaken) {
            // A requester reads: its socket is out of this thread's wait.
            lockStream.unlock();
            if (hWaiter == nullptr)
                platform::SleepMs(kRecvTimeoutMs); // taken just before the wait failed
            continue;
        }
        if (!fnBlock())
            break;
        // With a waiter the socket was reported readable: a receive that
        // finds nothing (a requester took the bytes first) does not wait.
        int n = hWaiter != nullptr ? platform::SocketRecvNow(spState->m_hSocket, abBuf, kRecvBlock)
                                   : platform::SocketRecv(spState->m_hSocket, abBuf, kRecvBlock);
        if (n > 0) {
            // A stop while a host callback runs: the rest stays unread.
            for (int iFrom = 0; iFrom < n && fnRunning(); iFrom += kRecvChunk)
                pSocket->m_cbReceived.Fire(abBuf + iFrom, n - iFrom < kRecvChunk ? n - iFrom : kRecvChunk);
            continue;
        }
        lockStream.unlock();
        std::int32_t iCode = platform::LastSocketError();
        if (n < 0 && (iCode == platform::kErrTimedOut || iCode == platform::kErrWouldBlock))
            continue; // nothing there after all
        if (n == 0)
            iCode = 0;
        if (!fnRunning())
            break; // stopped while receiving: the shutdown ended the receive
        pSocket->GetSocketError("recv error", &iCode);
        bLinkEnded = true;
        break;
    }
    SockTrace("receive thread out");
    if (spState->m_bKeepWaiter && hWaiter != nullptr) {
        // Before the socket is closed: its registration goes with it.
        platform::RecvWaiterRelease(hWaiter);
        spState->m_bWaiterReleased = true;
    }
    if (bLinkEnded)
        pSocket->OnReceiverEnded(spState.get());
    t_pRecvSocket = nullptr;
    t_pRecvState = nullptr;
    if (spState->m_iCloseState.exchange(CRecvThreadState::kThreadLeft) == CRecvThreadState::kCloseHanded)
        platform::SocketClose(spState->m_hSocket);
    // Dropping the last references may free the owner (and this socket with it).
    std::shared_ptr<void> spOwner = std::move(spState->m_spOwner);
    spState.reset();
    spOwner.reset();
}

std::shared_ptr<CRecvThreadState> CTcpSocket::RecvStateRef() {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_spRecvState;
}

void CTcpSocket::RequestStop() {
    if (std::shared_ptr<CRecvThreadState> spState = RecvStateRef()) {
        spState->m_bRun.store(false, std::memory_order_release);
        platform::RecvWaiterWake(spState->m_hWaiter);
        CutOwnRead(*spState);
    }
}

void CTcpSocket::CutOwnRead(CRecvThreadState& state) {
    // After the run flag: the receive thread, should it see the socket's
    // shut receiving side, takes it for the stop and reports no end.
    std::lock_guard<std::mutex> lock(state.m_OwnReadMutex);
    if (state.m_bInOwnRead && !state.m_bOwnReadCut) {
        platform::SocketShutdownReceive(state.m_hSocket);
        state.m_bOwnReadCut = true;
    }
}

bool CTcpSocket::TakeStream() {
    if (m_spTakenState || OnReceiveThread() || m_iState != SOCK_STATE_CONNECTED)
        return false;
    std::shared_ptr<CRecvThreadState> spState = RecvStateRef();
    if (!spState || spState->m_hWaiter == nullptr || !spState->m_bRun.load(std::memory_order_acquire) ||
        spState->m_bWaiterFailed.load(std::memory_order_acquire) ||
        spState->m_iCloseState.load(std::memory_order_acquire) != CRecvThreadState::kRunning)
        return false;
    // A receive thread busy with the stream (a host callback) keeps it.
    std::unique_lock<std::mutex> lockStream(spState->m_StreamMutex, std::try_to_lock);
    if (!lockStream.owns_lock())
        return false;
    if (!platform::RecvWaiterTakeSocket(spState->m_hWaiter))
        return false;
    spState->m_bTaken = true;
    m_spTakenState = std::move(spState);
    m_bFirstReadDone = false;
    return true;
}

CTcpSocket::COwnRead CTcpSocket::ReadOwnReply(platform::EventHandle hEvent, const platform::CDeadline& deadline,
                                              char* pBuf, int cbBuf) {
    CRecvThreadState* pState = m_spTakenState.get();
    if (pState == nullptr)
        return {EOwnRead::HandedBack, 0};
    const platform::RecvWaiterHandle hWaiter = pState->m_hWaiter;
    if (!m_bFirstReadDone && platform::RecvWaiterTakenReadBlocks(hWaiter)) {
        // The reply almost always comes in one piece: the send and this
        // receive are the request's only system calls.
        m_bFirstReadDone = true;
        if (const std::optional<COwnRead> oRead = ReadOwnBlocking(*pState, deadline, pBuf, cbBuf))
            return *oRead;
    }
    switch (platform::EventWaitOrReadable(hEvent, hWaiter, deadline)) {
    case platform::OwnWaitResult::Signalled:
        return {EOwnRead::Woken, 0};
    case platform::OwnWaitResult::TimedOut:
        return {EOwnRead::TimedOut, 0};
    case platform::OwnWaitResult::Failed:
        ReturnStream(false, false);
        return {EOwnRead::HandedBack, 0};
    case platform::OwnWaitResult::Readable:
        break;
    }
    if (platform::RecvWaiterGivenUp(hWaiter)) {
        // The receive thread's wait failed meanwhile: it reads on its receive
        // time-out from here on, and the stream goes back to it.
        ReturnStream(false, false);
        return {EOwnRead::HandedBack, 0};
    }
    const int n = platform::SocketRecvNow(pState->m_hSocket, pBuf, cbBuf);
    if (n > 0)
        return {EOwnRead::Bytes, n};
    const int iCode = platform::LastSocketError();
    if (n < 0 && (iCode == platform::kErrWouldBlock || iCode == platform::kErrTimedOut))
        return {EOwnRead::Woken, 0}; // nothing there after all
    ReturnStream(true, false);
    return {EOwnRead::Ended, 0};
}

std::optional<CTcpSocket::COwnRead>
CTcpSocket::ReadOwnBlocking(CRecvThreadState& state, const platform::CDeadline& deadline, char* pBuf, int cbBuf) {
    if (deadline.Passed())
        return COwnRead{EOwnRead::TimedOut, 0};
    // The receive time-out is the whole reply wait, set only when the wait
    // changed: no setsockopt per request. The receive starts a moment after
    // the deadline was fixed, so it runs out at or just after it.
    if (state.m_iOwnReadTimeoutMs != deadline.Milliseconds()) {
        if (platform::SocketSetRecvTimeout(state.m_hSocket, deadline.Milliseconds()) != 0)
            return std::nullopt;
        state.m_iOwnReadTimeoutMs = deadline.Milliseconds();
    }
    {
        std::lock_guard<std::mutex> lock(state.m_OwnReadMutex);
        if (!state.m_bRun.load(std::memory_order_acquire))
            return COwnRead{EOwnRead::Woken, 0}; // stopped already: the caller sees it
        state.m_bInOwnRead = true;
    }
    const int n = platform::SocketRecv(state.m_hSocket, pBuf, cbBuf);
    const int iCode = platform::LastSocketError();
    bool bCut;
    {
        std::lock_guard<std::mutex> lock(state.m_OwnReadMutex);
        state.m_bInOwnRead = false;
        bCut = state.m_bOwnReadCut;
    }
    if (n > 0)
        return COwnRead{EOwnRead::Bytes, n};
    if (bCut)
        return COwnRead{EOwnRead::Woken, 0}; // ended by a stop, not by the peer
    if (n < 0 && (iCode == platform::kErrTimedOut || iCode == platform::kErrWouldBlock)) {
        if (deadline.Passed())
            return COwnRead{EOwnRead::TimedOut, 0};
        return std::nullopt; // woken early: the rest of the wait polls
    }
    ReturnStream(true, false);
    return COwnRead{EOwnRead::Ended, 0};
}

void CTcpSocket::ReturnStream(bool bEnded, bool bScan) {
    std::shared_ptr<CRecvThreadState> spState = std::move(m_spTakenState);
    if (!spState)
        return;
    std::lock_guard<std::mutex> lockStream(spState->m_StreamMutex);
    spState->m_bTaken = false;
    platform::RecvWaiterGiveBackSocket(spState->m_hWaiter, bEnded);
    if (bScan)
        platform::RecvWaiterWakeToScan(spState->m_hWaiter);
}

void CTcpSocket::OnReceiverEnded(const CRecvThreadState* pState) {
    {
        // Only the connection's current receive thread speaks for it: one
        // left behind by an earlier connection says nothing about this one.
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (m_spRecvState.get() != pState || !pState->m_bRun.load(std::memory_order_acquire))
            return;
        m_bReceiverEnded.store(true, std::memory_order_release);
    }
    m_cbRecvEnded.Fire();
}

platform::WaitResult CTcpSocket::WaitForReply(platform::EventHandle hEvent, const platform::CDeadline& deadline) {
    std::shared_ptr<CRecvThreadState> spState = RecvStateRef();
    // Only while the receive thread runs: otherwise no one hands bytes over.
    platform::RecvWaiterHandle hReceiver =
        spState && spState->m_iCloseState.load(std::memory_order_acquire) == CRecvThreadState::kRunning
            ? spState->m_hWaiter
            : nullptr;
    return platform::EventWaitForReply(hEvent, hReceiver, deadline);
}

int CTcpSocket::WaitSendRoom(int iMilliseconds) {
    platform::WakeHandle hCancel = platform::WakeCreate();
    {
        std::lock_guard<std::mutex> lock(m_CancelMutex);
        m_hCancel = hCancel;
    }
    bool bWrite = false, bExcept = false;
    int r = IsCancelled() || iMilliseconds <= 0
                ? 0
                : platform::SocketSelectWriteExcept(m_hSocket, iMilliseconds, hCancel, &bWrite, &bExcept, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_CancelMutex);
        m_hCancel = nullptr;
    }
    platform::WakeClose(hCancel);
    // Room, or an error that the next send reports.
    return r > 0 && !IsCancelled() ? 1 : 0;
}

int CTcpSocket::Send(const char* pData, std::int32_t iLength) {
    if (m_iState != SOCK_STATE_CONNECTED)
        return -1;
    if (!m_spTakenState) {
        // Not a request reading its own reply: what comes back is the
        // receive thread's, so a parked socket goes back into its wait.
        if (std::shared_ptr<CRecvThreadState> spState = RecvStateRef())
            platform::RecvWaiterWatch(spState->m_hWaiter);
    }
    std::int32_t iRemaining = iLength;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_iSendTimeoutMs.load());
    for (int iAttempt = 0; iAttempt < kSendAttempts; ++iAttempt) {
        int r = platform::SocketSend(m_hSocket, pData + (iLength - iRemaining), iRemaining);
        if (r == iRemaining)
            return 0;
        if (r > 0) {
            iRemaining -= r;
            platform::SleepMs(1);
            continue;
        }
        if (r == 0)
            continue;
        std::int32_t iCode = platform::LastSocketError();
        if (iCode == platform::kErrWouldBlock) {
            // The send buffer is full (the server does not read): a wait for
            // room is not a send call of its own, but it is bounded, and a
            // log-off or clean-up cuts it short. Either ends it as a failed
            // send.
            const auto llLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
            if (WaitSendRoom(llLeft > 0 ? static_cast<int>(llLeft) : 0) == 1) {
                --iAttempt;
                continue;
            }
            iCode = IsCancelled() ? platform::kErrWouldBlock : platform::kErrTimedOut;
        }
        GetSocketError("send < 0", &iCode);
        return -1;
    }
    return -1;
}

void CTcpSocket::Close() {
    SockTrace("Close in");
    RequestStop();

    bool bThreadStillRuns = false;
    if (std::shared_ptr<CRecvWorker> spWorker = std::move(m_spWorker)) {
        // The connection's receive loop ends; its thread then waits for the
        // next connection (or ends), as a joined thread would have gone.
        std::unique_lock<std::mutex> lock(spWorker->m_Mutex);
        const std::uint64_t uJob = m_uWorkerJob;
        const auto fnEnded = [&] { return spWorker->m_uJobsDone >= uJob; };
        if (fnEnded()) {
            lock.unlock();
            SockTrace("CloseHandle");
        } else if (OnReceiveThread() || t_pWorker == spWorker.get()) {
            // Closed from a host callback on the receive thread itself: it
            // cannot wait for itself; the loop ends once the callback returns.
        } else if (spWorker->m_Cond.wait_for(lock, std::chrono::milliseconds(kJoinLimitMs), fnEnded)) {
            lock.unlock();
            SockTrace("CloseHandle");
        } else {
            spWorker->m_bGiveUp = true; // held in a host callback: not reused
            lock.unlock();
            SockTrace("WAIT_TIMEOUT");
            bThreadStillRuns = true;
        }
    }
    if (m_hRecvThread != nullptr) {
        if (platform::ThreadIsCurrent(m_hRecvThread)) {
            // Closed from a host callback on the receive thread itself: it
            // cannot wait for itself; it leaves once the callback returns.
        } else {
            switch (platform::ThreadJoin(m_hRecvThread, kJoinLimitMs)) {
            case platform::WaitResult::Signalled:
                SockTrace("CloseHandle");
                break;
            case platform::WaitResult::Abandoned:
                SockTrace("WAIT_ABANDONED");
                bThreadStillRuns = true;
                break;
            case platform::WaitResult::TimedOut:
                SockTrace("WAIT_TIMEOUT");
                bThreadStillRuns = true;
                break;
            case platform::WaitResult::Failed:
                bThreadStillRuns = true;
                break;
            }
        }
        platform::ThreadClose(m_hRecvThread);
        m_hRecvThread = nullptr;
    }

    if (m_iState != SOCK_STATE_CLOSED && m_hSocket != platform::kInvalidSocket) {
        if (m_iState == SOCK_STATE_CONNECTED) {
            int r = platform::SocketShutdown(m_hSocket);
            if (r != 0)
                SockTrace("shutdown ret=" + std::to_string(r));
        }
        if (bThreadStillRuns && m_spRecvState &&
            m_spRecvState->m_iCloseState.exchange(CRecvThreadState::kCloseHanded) == CRecvThreadState::kRunning) {
            // The receive thread may still use the descriptor: the shutdown
            // above ends its next receive, and it closes the descriptor itself.
            m_cbClosed.Fire();
        } else if (platform::SocketClose(m_hSocket) != 0) {
            SockTrace("close socket error=" + std::to_string(platform::LastSocketError()));
        } else {
            m_cbClosed.Fire();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_spRecvState.reset();
    }
    m_spTakenState.reset(); // a stream taken by the request that closes it
    m_iState = SOCK_STATE_CLOSED;
    SockTrace("Close out");
}

void CTcpSocket::GetSocketError(std::string /*strText*/, std::int32_t* /*piCode*/) {
    SockTrace("GetSocketError in");
    m_cbError.Fire();
    SockTrace("GetSocketError out");
}

void CTcpSocket::SockTrace(std::string strText) {
    DebuggerOutput(strText);
}

} // namespace tavrin
