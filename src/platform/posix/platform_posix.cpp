// POSIX backend of the platform layer.
#include "../platform.h"
#include "../reply_wait.h"
#include "tavrin/tavrin.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#include <sys/time.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define TAVRIN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_THREAD_SANITIZER 1
#endif
#endif
#ifndef TAVRIN_THREAD_SANITIZER
#define TAVRIN_THREAD_SANITIZER 0
#endif

namespace tavrin::platform {

namespace {

thread_local int t_iLastSocketError = 0;

// Maps errno onto the Windows Sockets codes the logic compares against;
// other values pass through as they are.
int MapErrno(int iErr) {
    switch (iErr) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return kErrTimedOut;
    case EINPROGRESS:
        return kErrWouldBlock;
    default:
        return iErr;
    }
}

int Fail() {
    t_iLastSocketError = MapErrno(errno);
    return -1;
}

} // namespace

int WakeReadFd(WakeHandle hWake); // the descriptor that polls readable once signalled

int SocketStartup() {
    return 0;
}

int LastSocketError() {
    return t_iLastSocketError;
}

void ClearLastSocketError() {
    t_iLastSocketError = 0;
}

SocketHandle SocketCreate() {
    // Non-blocking from the start: the connect runs in the background
    // without a system call of its own to get there.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Fail();
        return kInvalidSocket;
    }
    return fd;
}

int SocketConnect(SocketHandle hSocket, std::uint32_t dwAddrNet, std::uint16_t wPort) {
    const int fd = static_cast<int>(hSocket); // non-blocking since SocketCreate
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wPort);
    sa.sin_addr.s_addr = dwAddrNet;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r < 0) {
        if (errno == EINTR) {
            // An interrupted connect goes on in the background; the select
            // check that follows waits for its outcome.
            t_iLastSocketError = kErrWouldBlock;
            return -1;
        }
        return Fail(); // EINPROGRESS maps to kErrWouldBlock
    }
    return 0;
}

int SocketSetBlocking(SocketHandle hSocket) {
    // FIONBIO changes the one flag in one call (no F_GETFL first).
    int iOff = 0;
    if (::ioctl(static_cast<int>(hSocket), FIONBIO, &iOff) < 0)
        return Fail();
    return 0;
}

std::int32_t ConnectFailureOf(int iCode) {
    switch (iCode) {
    case ECONNREFUSED:
        return TAVRIN_LOGON_REFUSED;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
        return TAVRIN_LOGON_UNREACHABLE;
    case ETIMEDOUT:
        return TAVRIN_LOGON_NO_ANSWER;
    default:
        return TAVRIN_LOGON_UNREACHABLE;
    }
}

int SocketSelectWriteExcept(SocketHandle hSocket, int iTimeoutMs, WakeHandle hCancel, bool* pbWrite, bool* pbExcept,
                            int* piConnectError) {
    // poll() instead of select(): an fd_set cannot hold descriptors at or
    // above FD_SETSIZE, and a host with many connections has such descriptors.
    pollfd apfd[2];
    apfd[0].fd = static_cast<int>(hSocket);
    apfd[0].events = POLLOUT | POLLPRI;
    apfd[0].revents = 0;
    apfd[1].fd = hCancel != nullptr ? WakeReadFd(hCancel) : -1; // a negative descriptor is ignored
    apfd[1].events = POLLIN;
    apfd[1].revents = 0;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    int r;
    for (;;) {
        int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
        r = ::poll(apfd, 2, iLeft < 0 ? 0 : iLeft);
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    *pbWrite = false;
    *pbExcept = false;
    if (piConnectError != nullptr)
        *piConnectError = 0;
    if (r < 0)
        return Fail();
    if (apfd[1].revents != 0)
        return kSelectCancelled;
    if (r == 0) {
        t_iLastSocketError = 0;
        return 0;
    }
    // Windows reports a failed connect in the exception set and a connected
    // socket in the write set. A connected socket that the peer has already
    // closed still counts as connected there. A socket with an error pending
    // polls POLLERR: only then is the error fetched.
    int iErr = 0;
    if ((apfd[0].revents & (POLLERR | POLLNVAL)) != 0) {
        socklen_t len = sizeof iErr;
        ::getsockopt(apfd[0].fd, SOL_SOCKET, SO_ERROR, &iErr, &len);
    }
    bool bFailed = iErr != 0 || ((apfd[0].revents & (POLLERR | POLLNVAL)) != 0);
    if (bFailed) {
        *pbExcept = true;
        if (piConnectError != nullptr)
            *piConnectError = iErr;
        return 1;
    }
    if (apfd[0].revents & (POLLOUT | POLLHUP))
        *pbWrite = true;
    return (*pbWrite ? 1 : 0) + (*pbExcept ? 1 : 0);
}

int SocketGetPendingError(SocketHandle hSocket, int* piError) {
    socklen_t len = sizeof(int);
    if (::getsockopt(static_cast<int>(hSocket), SOL_SOCKET, SO_ERROR, piError, &len) < 0)
        return Fail();
    return 0;
}

int SocketSetRecvTimeout(SocketHandle hSocket, int iMilliseconds) {
    timeval tv;
    tv.tv_sec = iMilliseconds / 1000;
    tv.tv_usec = (iMilliseconds % 1000) * 1000;
    if (::setsockopt(static_cast<int>(hSocket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        return Fail();
    return 0;
}

int SocketRecv(SocketHandle hSocket, char* pBuf, int iLen) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(hSocket), pBuf, static_cast<size_t>(iLen), 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return Fail();
    }
}

int SocketRecvNow(SocketHandle hSocket, char* pBuf, int iLen) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(hSocket), pBuf, static_cast<size_t>(iLen), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            t_iLastSocketError = kErrWouldBlock;
            return -1;
        }
        return Fail();
    }
}

int SocketShutdownReceive(SocketHandle hSocket) {
    if (::shutdown(static_cast<int>(hSocket), SHUT_RD) != 0)
        return Fail();
    return 0;
}

int SocketSendDirect(SocketHandle hSocket, const char* pData, int iLen) {
    // Never waits for room: a server that stops reading cannot hold the
    // sender here; the caller waits, bounded and cancellable.
    for (;;) {
        ssize_t n = ::send(static_cast<int>(hSocket), pData, static_cast<size_t>(iLen), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            t_iLastSocketError = kErrWouldBlock;
            return -1;
        }
        return Fail();
    }
}

int SocketSetSendTimeout(SocketHandle /*hSocket*/, int /*iMilliseconds*/) {
    // Every send here is MSG_DONTWAIT: none blocks, so there is nothing to
    // bound, and a connect costs no system call for it.
    return 0;
}

int SocketShutdown(SocketHandle hSocket) {
    if (::shutdown(static_cast<int>(hSocket), SHUT_RDWR) != 0)
        return Fail();
    return 0;
}

int SocketClose(SocketHandle hSocket) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(static_cast<int>(hSocket)) != 0 && errno != EINTR)
        return Fail();
    return 0;
}

// ---- Wake-up descriptors ---------------------------------------------------

namespace {

// A descriptor that poll sees readable once it has been signalled: an eventfd
// on Linux (one descriptor), a non-blocking pipe elsewhere (two).
struct CWakeFd {
    int m_fdRead = -1;
    int m_fdWrite = -1;

    bool Open() {
#ifdef __linux__
        m_fdRead = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_fdWrite = m_fdRead;
        return m_fdRead >= 0;
#else
        int afd[2];
        if (::pipe(afd) != 0)
            return false;
        for (int fd : afd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        m_fdRead = afd[0];
        m_fdWrite = afd[1];
        return true;
#endif
    }
    void Close() {
        if (m_fdRead >= 0)
            ::close(m_fdRead);
        if (m_fdWrite >= 0 && m_fdWrite != m_fdRead)
            ::close(m_fdWrite);
        m_fdRead = m_fdWrite = -1;
    }
    void Signal() const {
        const std::uint64_t qOne = 1;
        ssize_t r;
        do {
            r = ::write(m_fdWrite, &qOne, m_fdWrite == m_fdRead ? sizeof qOne : 1);
        } while (r < 0 && errno == EINTR);
    }
    void Drain() const {
        std::uint64_t aq[8];
        while (::read(m_fdRead, aq, sizeof aq) > 0 && m_fdRead != m_fdWrite) {
        }
    }
};

// Polls until something is reported on one of the descriptors or the time
// (in milliseconds, -1 without limit) has passed; retries on EINTR with the
// time left. The result of poll.
int PollFor(pollfd* pfds, nfds_t nCount, int iTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs < 0 ? 0 : iTimeoutMs);
    for (;;) {
        int r = ::poll(pfds, nCount, iTimeoutMs);
        if (r >= 0 || errno != EINTR)
            return r;
        if (iTimeoutMs >= 0) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(tEnd - Clock::now()).count();
            iTimeoutMs = us <= 0 ? 0 : static_cast<int>((us + 999) / 1000);
        }
    }
}

} // namespace

struct WakeObject {
    CWakeFd m_Fd;
};

WakeHandle WakeCreate() {
    auto* pObj = new (std::nothrow) WakeObject;
    if (pObj == nullptr)
        return nullptr;
    if (!pObj->m_Fd.Open()) {
        delete pObj;
        return nullptr;
    }
    return pObj;
}

void WakeSignal(WakeHandle hWake) {
    if (hWake != nullptr)
        hWake->m_Fd.Signal();
}

bool WakeIsSignalled(WakeHandle hWake) {
    if (hWake == nullptr)
        return false;
    pollfd pfd;
    pfd.fd = hWake->m_Fd.m_fdRead;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return ::poll(&pfd, 1, 0) > 0;
}

void WakeClose(WakeHandle hWake) {
    if (hWake == nullptr)
        return;
    hWake->m_Fd.Close();
    delete hWake;
}

int WakeReadFd(WakeHandle hWake) {
    return hWake->m_Fd.m_fdRead;
}

// Linux: the receive thread sleeps in epoll on the socket and its wake-up,
// so a requester can take the socket out of that wait (EPOLL_CTL_MOD with no
// events) without waking the thread. Elsewhere: poll, and no hand-over.
//
// A stream given back is not put back into the wait at once when requests
// come one after another: it stays out ("parked") and the receive thread,
// told once, sleeps with a time limit instead, and puts the socket back
// itself when a whole limit passed without a request. A request on a parked
// stream then takes it without a system call, and gives it back without
// one: a request costs its send, one poll and one receive. The limit starts
// at kParkFirstMs and doubles while requests keep coming, up to kParkMaxMs,
// so a long series of requests wakes the receive thread a few times a second
// at most. A send that is not a request's own (a list), a wake to scan and an end
// met by a requester put the socket back at once. Out of the wait the socket
// stays registered for its peer's end and errors (EPOLLRDHUP; bytes do not
// wake the thread): an end of a parked stream puts it back at once, and one
// that comes while a requester holds the socket silences the registration
// (no events) until the requester gives it back.
namespace {
constexpr int kParkFirstMs = 10;
constexpr int kParkMaxMs = 80;
} // namespace

struct RecvWaiterObject {
    int m_fdSocket = -1;
    // Signalled by a stop, a wake to scan and a park notice; between
    // connections it is the connect check's cancel wake-up (RecvWaiterWakeHandle).
    WakeObject m_WakeObj;
    CWakeFd& m_Wake = m_WakeObj.m_Fd;
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bScanAsked{false};
    int m_fdEpoll = -1;
    // Guarded by m_Mutex (held only around the registration's changes,
    // never across a wait).
    std::mutex m_Mutex;
    bool m_bArmed = false;     // the socket is in the epoll set with EPOLLIN
    bool m_bSilenced = false;  // ... with no events at all (an end came while it was taken)
    bool m_bTaken = false;     // a requester holds the socket
    bool m_bReleased = false;  // the socket left the epoll set (RecvWaiterRelease): no more changes
    bool m_bParked = false;    // the receive thread's wait has a limit and puts a parked socket back
    unsigned m_uTakes = 0;     // requests so far
    unsigned m_uTakesSeen = 0; // ... when the current limited wait began
    int m_iParkMs = kParkFirstMs;
    std::chrono::steady_clock::time_point m_tLastGiveBack{};
};

namespace {

#ifdef __linux__
constexpr std::uint32_t kArmedEvents = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kOutEvents = EPOLLRDHUP; // taken or parked: its end and errors only

bool SetEventsLocked(RecvWaiterHandle hWaiter, std::uint32_t uEvents) {
    if (hWaiter->m_bReleased)
        return false; // a requester gives back the stream of a loop that has ended
    epoll_event ev{};
    ev.events = uEvents;
    ev.data.fd = hWaiter->m_fdSocket;
    return ::epoll_ctl(hWaiter->m_fdEpoll, EPOLL_CTL_MOD, hWaiter->m_fdSocket, &ev) == 0;
}

// Puts the socket back into the receive thread's wait; under m_Mutex.
// Level-triggered: bytes or an end already there wake the thread at once.
bool ArmLocked(RecvWaiterHandle hWaiter) {
    if (!SetEventsLocked(hWaiter, kArmedEvents))
        return false;
    hWaiter->m_bArmed = true;
    hWaiter->m_bSilenced = false;
    hWaiter->m_bParked = false;
    hWaiter->m_iParkMs = kParkFirstMs;
    return true;
}

// The limit of the receive thread's next epoll wait (-1: none), putting a
// parked socket back when no request came during the last limit; false when
// that failed. Under m_Mutex.
bool NextWaitLimitLocked(RecvWaiterHandle hWaiter, int* piTimeoutMs) {
    *piTimeoutMs = -1;
    if (hWaiter->m_bArmed)
        return true;
    if (!hWaiter->m_bTaken && hWaiter->m_bParked && hWaiter->m_uTakes == hWaiter->m_uTakesSeen)
        return ArmLocked(hWaiter);
    if (hWaiter->m_bParked && hWaiter->m_iParkMs < kParkMaxMs)
        hWaiter->m_iParkMs *= 2; // requests keep coming
    hWaiter->m_bParked = true;
    hWaiter->m_uTakesSeen = hWaiter->m_uTakes;
    *piTimeoutMs = hWaiter->m_iParkMs;
    return true;
}
#endif

} // namespace

RecvWaiterHandle RecvWaiterCreate(SocketHandle hSocket) {
    return RecvWaiterCreateWithWake(hSocket, nullptr);
}

RecvWaiterHandle RecvWaiterCreateWithWake(SocketHandle hSocket, WakeHandle hWake) {
    // The wake-up's descriptor becomes the waiter's own: one descriptor
    // serves the connect check and the receive thread.
    CWakeFd wake;
    if (hWake != nullptr) {
        wake = hWake->m_Fd;
        delete hWake;
    }
    if (hSocket == kInvalidSocket) {
        wake.Close();
        return nullptr;
    }
    auto* pObj = new (std::nothrow) RecvWaiterObject;
    if (pObj == nullptr) {
        wake.Close();
        return nullptr;
    }
    pObj->m_Wake = wake;
    if (pObj->m_Wake.m_fdRead < 0 && !pObj->m_Wake.Open()) {
        delete pObj;
        return nullptr;
    }
    pObj->m_fdSocket = static_cast<int>(hSocket);
#ifdef __linux__
    pObj->m_fdEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (pObj->m_fdEpoll >= 0) {
        epoll_event ev{};
        ev.events = kArmedEvents;
        ev.data.fd = pObj->m_fdSocket;
        epoll_event evWake{};
        evWake.events = EPOLLIN;
        evWake.data.fd = pObj->m_Wake.m_fdRead;
        if (::epoll_ctl(pObj->m_fdEpoll, EPOLL_CTL_ADD, pObj->m_fdSocket, &ev) != 0 ||
            ::epoll_ctl(pObj->m_fdEpoll, EPOLL_CTL_ADD, pObj->m_Wake.m_fdRead, &evWake) != 0) {
            ::close(pObj->m_fdEpoll);
            pObj->m_fdEpoll = -1; // poll, without hand-over
        } else {
            pObj->m_bArmed = true;
        }
    }
#endif
    return pObj;
}

RecvWaitResult RecvWaiterWait(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return RecvWaitResult::Failed;
    if (hWaiter->m_bStopped.load(std::memory_order_acquire))
        return RecvWaitResult::Woken;
    switch (TakeRecvWaitFault()) {
    case RecvWaitFault::Fail:
        return RecvWaitResult::Failed; // the socket never left blocking mode
    case RecvWaitFault::Readable:
        return RecvWaitResult::Readable;
    case RecvWaitFault::None:
        break;
    }
#ifdef __linux__
    if (hWaiter->m_fdEpoll >= 0) {
        for (;;) {
            int iTimeoutMs;
            {
                std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
                if (!NextWaitLimitLocked(hWaiter, &iTimeoutMs))
                    return RecvWaitResult::Failed;
            }
            epoll_event aev[2];
            const int r = ::epoll_wait(hWaiter->m_fdEpoll, aev, 2, iTimeoutMs);
            if (r < 0 && errno != EINTR)
                return RecvWaitResult::Failed;
            bool bSocket = false;
            for (int i = 0; i < r; ++i) {
                if (aev[i].data.fd == hWaiter->m_Wake.m_fdRead) {
                    // A stop stays (the wake-up is not drained for it);
                    // otherwise drained, so that a wake to scan is taken once.
                    if (hWaiter->m_bStopped.load(std::memory_order_acquire))
                        return RecvWaitResult::Woken;
                    hWaiter->m_Wake.Drain();
                    if (hWaiter->m_bStopped.load(std::memory_order_acquire))
                        return RecvWaitResult::Woken;
                    if (hWaiter->m_bScanAsked.exchange(false, std::memory_order_acq_rel))
                        return RecvWaitResult::ScanBuffered;
                    // A park notice: the next wait has a limit.
                } else {
                    bSocket = true;
                }
            }
            if (bSocket) {
                std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
                if (hWaiter->m_bArmed)
                    return RecvWaitResult::Readable;
                // The end or an error of a socket out of the wait.
                if (!hWaiter->m_bTaken)
                    return ArmLocked(hWaiter) ? RecvWaitResult::Readable : RecvWaitResult::Failed;
                // Its holder meets the end itself and gives the socket back.
                if (!SetEventsLocked(hWaiter, 0))
                    return RecvWaitResult::Failed;
                hWaiter->m_bSilenced = true;
            }
            // The limit passed, a park notice or a signal: look again.
        }
    }
#endif
    pollfd apfd[2];
    apfd[0].fd = hWaiter->m_fdSocket;
    apfd[0].events = POLLIN;
    apfd[1].fd = hWaiter->m_Wake.m_fdRead;
    apfd[1].events = POLLIN;
    apfd[0].revents = apfd[1].revents = 0;
    if (PollFor(apfd, 2, -1) < 0)
        return RecvWaitResult::Failed;
    if (apfd[1].revents != 0) {
        hWaiter->m_Wake.Drain();
        hWaiter->m_bScanAsked.store(false, std::memory_order_relaxed);
        return hWaiter->m_bStopped.load(std::memory_order_acquire) ? RecvWaitResult::Woken
                                                                   : RecvWaitResult::ScanBuffered;
    }
    return RecvWaitResult::Readable; // bytes, the peer's end, or an error for recv to report
}

bool RecvWaiterTakeSocket(RecvWaiterHandle hWaiter) {
#ifdef __linux__
    if (hWaiter == nullptr || hWaiter->m_fdEpoll < 0)
        return false;
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    if (hWaiter->m_bArmed) {
        if (!SetEventsLocked(hWaiter, kOutEvents))
            return false;
        hWaiter->m_bArmed = false;
    }
    hWaiter->m_bTaken = true;
    ++hWaiter->m_uTakes;
    return true;
#else
    (void)hWaiter;
    return false;
#endif
}

void RecvWaiterGiveBackSocket(RecvWaiterHandle hWaiter, bool bEnded) {
#ifdef __linux__
    if (hWaiter == nullptr || hWaiter->m_fdEpoll < 0)
        return;
    bool bNotice = false;
    {
        std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
        hWaiter->m_bTaken = false;
        const auto tNow = std::chrono::steady_clock::now();
        const bool bSoon = tNow - hWaiter->m_tLastGiveBack < std::chrono::milliseconds(kParkFirstMs);
        hWaiter->m_tLastGiveBack = tNow;
        if (hWaiter->m_bArmed || (hWaiter->m_bParked && !bEnded && !hWaiter->m_bSilenced))
            return; // parked: the receive thread's limited wait puts it back
        if (bEnded || !bSoon || hWaiter->m_bSilenced) {
            // The end is the receive thread's to report; a request on its own
            // gives the socket back as before.
            ArmLocked(hWaiter);
            return;
        }
        // Requests follow each other: the receive thread is told once to
        // wait with a limit, and the socket stays parked.
        bNotice = true;
    }
    if (bNotice)
        hWaiter->m_Wake.Signal();
#else
    (void)hWaiter;
    (void)bEnded;
#endif
}

void RecvWaiterWatch(RecvWaiterHandle hWaiter) {
#ifdef __linux__
    if (hWaiter == nullptr || hWaiter->m_fdEpoll < 0)
        return;
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    if (!hWaiter->m_bArmed && !hWaiter->m_bTaken)
        ArmLocked(hWaiter);
#else
    (void)hWaiter;
#endif
}

bool RecvWaiterTakenReadBlocks(RecvWaiterHandle hWaiter) {
    // The socket is blocking after its connect and the receive thread reads
    // it only with MSG_DONTWAIT; a socket can be taken only with epoll.
    return hWaiter != nullptr && hWaiter->m_fdEpoll >= 0;
}

bool RecvWaiterGivenUp(RecvWaiterHandle /*hWaiter*/) {
    // A failed wait leaves the socket as it was: a requester polls the
    // socket itself and goes on reading.
    return false;
}

void RecvWaiterWakeToScan(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return;
    // What follows the units left behind is the receive thread's to read.
    RecvWaiterWatch(hWaiter);
    hWaiter->m_bScanAsked.store(true, std::memory_order_release);
    hWaiter->m_Wake.Signal();
}

void RecvWaiterWake(RecvWaiterHandle hWaiter) {
    // The first stop writes the wake-up; it stays readable for every later one.
    if (hWaiter != nullptr && !hWaiter->m_bStopped.exchange(true, std::memory_order_acq_rel))
        hWaiter->m_Wake.Signal();
}

void RecvWaiterRelease(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return;
#ifdef __linux__
    // Deleted explicitly: closing the socket removes its registration only
    // when no duplicate of the descriptor exists. m_fdSocket stays until the
    // next Rebind: a requester may still poll the socket for its end.
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    if (hWaiter->m_fdEpoll >= 0 && !hWaiter->m_bReleased)
        ::epoll_ctl(hWaiter->m_fdEpoll, EPOLL_CTL_DEL, hWaiter->m_fdSocket, nullptr);
    hWaiter->m_bArmed = false;
#else
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
#endif
    hWaiter->m_bReleased = true;
}

void RecvWaiterDrainWake(RecvWaiterHandle hWaiter) {
    if (hWaiter != nullptr)
        hWaiter->m_Wake.Drain();
}

WakeHandle RecvWaiterWakeHandle(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    return hWaiter->m_bReleased ? &hWaiter->m_WakeObj : nullptr;
}

bool RecvWaiterRebind(RecvWaiterHandle hWaiter, SocketHandle hSocket) {
#ifdef __linux__
    if (hWaiter == nullptr || hWaiter->m_fdEpoll < 0 || hSocket == kInvalidSocket)
        return false;
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    if (!hWaiter->m_bReleased)
        return false;
    epoll_event ev{};
    ev.events = kArmedEvents;
    ev.data.fd = static_cast<int>(hSocket);
    if (::epoll_ctl(hWaiter->m_fdEpoll, EPOLL_CTL_ADD, static_cast<int>(hSocket), &ev) != 0)
        return false;
    hWaiter->m_fdSocket = static_cast<int>(hSocket);
    hWaiter->m_bReleased = false;
    hWaiter->m_bStopped.store(false, std::memory_order_relaxed);
    hWaiter->m_bScanAsked.store(false, std::memory_order_relaxed);
    hWaiter->m_bArmed = true;
    hWaiter->m_bSilenced = false;
    hWaiter->m_bTaken = false;
    hWaiter->m_bParked = false;
    hWaiter->m_uTakes = 0;
    hWaiter->m_uTakesSeen = 0;
    hWaiter->m_iParkMs = kParkFirstMs;
    hWaiter->m_tLastGiveBack = {};
    return true;
#else
    (void)hWaiter;
    (void)hSocket;
    return false;
#endif
}

void RecvWaiterClose(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return;
    if (hWaiter->m_fdEpoll >= 0)
        ::close(hWaiter->m_fdEpoll);
    hWaiter->m_Wake.Close();
    delete hWaiter;
}

// ---- Page memory --------------------------------------------------------------

void* PagesAlloc(std::size_t cbSize) {
    if (cbSize == 0)
        return nullptr;
    void* p = ::mmap(nullptr, cbSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void PagesFree(void* pMemory, std::size_t cbSize) {
    if (pMemory != nullptr)
        ::munmap(pMemory, cbSize);
}

std::uint32_t InetAddr(const char* pszText) {
    in_addr a;
    if (pszText == nullptr || ::inet_aton(pszText, &a) == 0)
        return INADDR_NONE;
    return a.s_addr;
}

// ---- Events ---------------------------------------------------------------

struct EventObject {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bSignalled = false;                 // guarded by m_Mutex
    std::atomic<bool> m_bSignalledHint{false}; // a lock-free look for the hand-over spin
    // A waiter asleep in poll (EventWaitForReply) is woken through its own
    // wake-up descriptor; guarded by m_Mutex.
    const CWakeFd* m_pPollWaiter = nullptr;
    bool m_bPollWaiterSignalled = false;
    // How long recent replies took from the start of their wait (a running
    // average, microseconds): EventWaitForReply waits awake first only while
    // replies come sooner than a wake-up would cost.
    std::atomic<int> m_iReplyMicros{0};
    // What a waiter asleep in poll is woken through (see EventWake).
    CWakeFd m_Wake;
    bool m_bWakeTried = false;
};

namespace {

// Takes the signal; under m_Mutex.
bool TakeSignal(EventHandle hEvent) {
    if (!hEvent->m_bSignalled)
        return false;
    hEvent->m_bSignalled = false; // auto-reset: one wait takes the signal
    hEvent->m_bSignalledHint.store(false, std::memory_order_relaxed);
    return true;
}

// The event's own wake-up descriptor for EventWaitForReply, opened at the
// first wait that needs it and closed with the event. One requester waits on
// an event at a time (requests on a connection are serialised), so one
// descriptor per event is enough; it lives in the event rather than in the
// waiting thread, so the library holds no thread-local storage with a
// destructor and can be unloaded. Under m_Mutex.
const CWakeFd* EventWake(EventHandle hEvent) {
    if (!hEvent->m_bWakeTried) {
        hEvent->m_bWakeTried = true;
        if (!hEvent->m_Wake.Open())
            hEvent->m_Wake = CWakeFd{};
    }
    return hEvent->m_Wake.m_fdRead >= 0 ? &hEvent->m_Wake : nullptr;
}

} // namespace

EventHandle EventCreate(const char* /*pszLabel*/) {
    return new (std::nothrow) EventObject;
}

void EventSet(EventHandle hEvent) {
    if (hEvent == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(hEvent->m_Mutex);
        hEvent->m_bSignalled = true;
        hEvent->m_bSignalledHint.store(true, std::memory_order_release);
        // Under the lock: the waiter cannot leave (and close its descriptor)
        // before the signal is written.
        if (hEvent->m_pPollWaiter != nullptr && !hEvent->m_bPollWaiterSignalled) {
            hEvent->m_pPollWaiter->Signal();
            hEvent->m_bPollWaiterSignalled = true;
        }
    }
    hEvent->m_Cond.notify_one();
}

void EventReset(EventHandle hEvent) {
    if (hEvent == nullptr)
        return;
    std::lock_guard<std::mutex> lock(hEvent->m_Mutex);
    hEvent->m_bSignalled = false;
    hEvent->m_bSignalledHint.store(false, std::memory_order_relaxed);
}

WaitResult EventWait(EventHandle hEvent, int iMilliseconds) {
    if (hEvent == nullptr)
        return WaitResult::Failed;
    const auto tEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds < 0 ? 0 : iMilliseconds);
    std::unique_lock<std::mutex> lock(hEvent->m_Mutex);
    if (!hEvent->m_Cond.wait_until(lock, tEnd, [hEvent] { return hEvent->m_bSignalled; }))
        return WaitResult::TimedOut;
    TakeSignal(hEvent);
    return WaitResult::Signalled;
}

namespace {

using Clock = std::chrono::steady_clock;

// Takes the signal if the receive thread sets it before tSpinEnd, awake.
bool SpinForSignal(EventHandle hEvent, Clock::time_point tSpinEnd) {
    do {
        if (hEvent->m_bSignalledHint.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(hEvent->m_Mutex);
            if (TakeSignal(hEvent))
                return true;
        }
        std::this_thread::yield();
    } while (Clock::now() < tSpinEnd);
    return false;
}

WaitResult WaitForReplyAsleep(EventHandle hEvent, RecvWaiterHandle hReceiver, const CWakeFd* pWake,
                              Clock::time_point tEnd);

} // namespace

WaitResult EventWaitForReply(EventHandle hEvent, RecvWaiterHandle hReceiver, const CDeadline& deadline) {
    if (hEvent == nullptr)
        return WaitResult::Failed;
    const CWakeFd* pWake = nullptr;
    if (hReceiver != nullptr && !deadline.Passed()) {
        std::lock_guard<std::mutex> lock(hEvent->m_Mutex);
        pWake = EventWake(hEvent);
    }
    if (pWake == nullptr)
        return EventWait(hEvent, deadline.MillisecondsLeft());
    const Clock::time_point tStart = Clock::now();
    const Clock::time_point tEnd = deadline.End();
    WaitResult eResult;
    if (replywait::SpinsFirst(hEvent->m_iReplyMicros) &&
        SpinForSignal(hEvent, tStart + std::chrono::microseconds(replywait::kEarlySpinMicros)))
        eResult = WaitResult::Signalled;
    else
        eResult = WaitForReplyAsleep(hEvent, hReceiver, pWake, tEnd);
    if (eResult == WaitResult::Signalled)
        replywait::RecordReply(hEvent->m_iReplyMicros,
                               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tStart).count());
    return eResult;
}

namespace {

// One sleep of a waiter registered on hEvent (m_pPollWaiter set under the
// event's lock): poll on the socket and the waiter's wake-up, then the
// registration removed, a written wake-up drained and the signal taken if
// set. The poll's result; *pbTaken: the signal was taken; *psRevents: what
// poll reported for the socket.
int SleepOnSocketAndEvent(EventHandle hEvent, int fdSocket, const CWakeFd* pWake, int iTimeoutMs, bool* pbTaken,
                          short* psRevents) {
    pollfd apfd[2];
    apfd[0].fd = fdSocket;
    apfd[0].events = POLLIN;
    apfd[1].fd = pWake->m_fdRead;
    apfd[1].events = POLLIN;
    apfd[0].revents = apfd[1].revents = 0;
    const int r = iTimeoutMs <= 0 ? 0 : PollFor(apfd, 2, iTimeoutMs);
    bool bSignalWritten;
    {
        std::lock_guard<std::mutex> lock(hEvent->m_Mutex);
        hEvent->m_pPollWaiter = nullptr;
        bSignalWritten = hEvent->m_bPollWaiterSignalled;
        *pbTaken = TakeSignal(hEvent);
    }
    if (bSignalWritten)
        pWake->Drain();
    *psRevents = apfd[0].revents;
    return r;
}

WaitResult WaitForReplyAsleep(EventHandle hEvent, RecvWaiterHandle hReceiver, const CWakeFd* pWake,
                              Clock::time_point tEnd) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(hEvent->m_Mutex);
            if (TakeSignal(hEvent))
                return WaitResult::Signalled;
            hEvent->m_pPollWaiter = pWake;
            hEvent->m_bPollWaiterSignalled = false;
        }
        // Asleep until the reply's bytes reach the socket (the receive thread
        // wakes at the same moment) or the receive thread sets the event.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tEnd - Clock::now()).count();
        bool bTaken = false;
        short sRevents = 0;
        const int r = SleepOnSocketAndEvent(hEvent, hReceiver->m_fdSocket, pWake,
                                            us <= 0 ? 0 : static_cast<int>((us + 999) / 1000), &bTaken, &sRevents);
        if (bTaken)
            return WaitResult::Signalled;
        if (r == 0)
            return WaitResult::TimedOut;
        if (r < 0 || (sRevents & POLLNVAL) != 0)
            return EventWait(hEvent, static_cast<int>((us + 999) / 1000));
        if (sRevents == 0)
            continue; // a stale wake-up signal
        // Bytes arrived: stay awake for the hand-over.
        if (SpinForSignal(hEvent, Clock::now() + std::chrono::microseconds(replywait::kHandOverSpinMicros)))
            return WaitResult::Signalled;
        // Not handed over (the bytes were not the reply, or the receive thread
        // is busy). Bytes still unread: sleep on the event alone, or poll would
        // return at once; otherwise wait for the next bytes as before.
        pollfd pfd;
        pfd.fd = hReceiver->m_fdSocket;
        pfd.events = POLLIN;
        pfd.revents = 0;
        if (PollFor(&pfd, 1, 0) != 0) {
            const auto usLeft = std::chrono::duration_cast<std::chrono::microseconds>(tEnd - Clock::now()).count();
            return EventWait(hEvent, usLeft <= 0 ? 0 : static_cast<int>((usLeft + 999) / 1000));
        }
    }
}

} // namespace

OwnWaitResult EventWaitOrReadable(EventHandle hEvent, RecvWaiterHandle hWaiter, const CDeadline& deadline) {
    if (hEvent == nullptr || hWaiter == nullptr)
        return OwnWaitResult::Failed;
    const CWakeFd* pWake;
    {
        std::lock_guard<std::mutex> lock(hEvent->m_Mutex);
        if (TakeSignal(hEvent))
            return OwnWaitResult::Signalled;
        pWake = EventWake(hEvent);
        if (pWake == nullptr)
            return OwnWaitResult::Failed;
        hEvent->m_pPollWaiter = pWake;
        hEvent->m_bPollWaiterSignalled = false;
    }
    bool bTaken = false;
    short sRevents = 0;
    const int r =
        SleepOnSocketAndEvent(hEvent, hWaiter->m_fdSocket, pWake, deadline.MillisecondsLeft(), &bTaken, &sRevents);
    if (bTaken)
        return OwnWaitResult::Signalled;
    if (r < 0)
        return OwnWaitResult::Failed;
    if (r == 0)
        return OwnWaitResult::TimedOut;
    if (sRevents != 0)
        return OwnWaitResult::Readable;
    return OwnWaitResult::Signalled; // a stale wake-up: the caller looks again
}

void EventClose(EventHandle hEvent) {
    if (hEvent == nullptr)
        return;
    hEvent->m_Wake.Close();
    delete hEvent;
}

// ---- Threads --------------------------------------------------------------

// The thread's own record outlives the handle when a join runs out: the
// running thread and the handle share it, and whoever is last frees it.
struct ThreadShared {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bDone = false;
    ThreadProc m_pfnProc = nullptr;
    void* m_pArg = nullptr;
};

struct ThreadObject {
    pthread_t m_Thread{};
    std::shared_ptr<ThreadShared> m_spShared;
    bool m_bJoined = false;
};

namespace {

void* ThreadTrampoline(void* pv) {
    std::shared_ptr<ThreadShared> sp(*static_cast<std::shared_ptr<ThreadShared>*>(pv));
    delete static_cast<std::shared_ptr<ThreadShared>*>(pv);
    sp->m_pfnProc(sp->m_pArg);
    {
        std::lock_guard<std::mutex> lock(sp->m_Mutex);
        sp->m_bDone = true;
    }
    sp->m_Cond.notify_all();
    return nullptr;
}

std::atomic<std::uint32_t> g_dwNextThreadId{1};

} // namespace

ThreadHandle ThreadCreate(ThreadProc pfnProc, void* pArg, std::uint32_t* pdwId) {
    std::unique_ptr<ThreadObject> pObj(new (std::nothrow) ThreadObject);
    if (!pObj)
        return nullptr;
    pObj->m_spShared = std::make_shared<ThreadShared>();
    pObj->m_spShared->m_pfnProc = pfnProc;
    pObj->m_spShared->m_pArg = pArg;
    auto* pStart = new (std::nothrow) std::shared_ptr<ThreadShared>(pObj->m_spShared);
    if (pStart == nullptr)
        return nullptr;
    if (::pthread_create(&pObj->m_Thread, nullptr, ThreadTrampoline, pStart) != 0) {
        delete pStart;
        return nullptr;
    }
    if (pdwId != nullptr)
        *pdwId = g_dwNextThreadId.fetch_add(1);
    return pObj.release();
}

WaitResult ThreadJoin(ThreadHandle hThread, int iMilliseconds) {
    if (hThread == nullptr)
        return WaitResult::Failed;
    if (hThread->m_bJoined)
        return WaitResult::Signalled;
    if (::pthread_equal(hThread->m_Thread, ::pthread_self()))
        return WaitResult::Failed; // a thread cannot wait for itself
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 31)) && !TAVRIN_THREAD_SANITIZER
    // One wait on the thread's own exit (the kernel wakes it): no condition
    // variable for the thread to signal on its way out. (The thread
    // sanitizer does not know this join and would report every thread as
    // leaked: it gets the portable wait below.)
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long llNs = static_cast<long long>(ts.tv_nsec) + (iMilliseconds < 0 ? 0 : iMilliseconds) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(llNs / 1000000000LL);
    ts.tv_nsec = static_cast<long>(llNs % 1000000000LL);
    int r;
    do {
        r = ::pthread_clockjoin_np(hThread->m_Thread, nullptr, CLOCK_MONOTONIC, &ts);
    } while (r == EINTR);
    if (r == ETIMEDOUT)
        return WaitResult::TimedOut;
    if (r != 0)
        return WaitResult::Failed;
#else
    {
        std::unique_lock<std::mutex> lock(hThread->m_spShared->m_Mutex);
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds < 0 ? 0 : iMilliseconds);
        ThreadShared* pShared = hThread->m_spShared.get();
        if (!pShared->m_Cond.wait_until(lock, tEnd, [pShared] { return pShared->m_bDone; }))
            return WaitResult::TimedOut;
    }
    ::pthread_join(hThread->m_Thread, nullptr);
#endif
    hThread->m_bJoined = true;
    return WaitResult::Signalled;
}

void ThreadClose(ThreadHandle hThread) {
    if (hThread == nullptr)
        return;
    if (!hThread->m_bJoined)
        ::pthread_detach(hThread->m_Thread);
    delete hThread;
}

bool ThreadIsCurrent(ThreadHandle hThread) {
    return hThread != nullptr && ::pthread_equal(hThread->m_Thread, ::pthread_self());
}

bool ThreadReuseAllowed() {
    return true;
}

void SleepMs(int iMilliseconds) {
    timespec ts;
    ts.tv_sec = iMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(iMilliseconds % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- Clock, debugger output, log file -------------------------------------

LocalTime GetLocalTimeNow() {
    std::time_t t = std::time(nullptr);
    std::tm tmv;
    ::localtime_r(&t, &tmv);
    return LocalTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
}

void DebuggerOutput(const char* /*pszText*/) {
    // No debugger channel on POSIX: like Windows with no debugger attached.
}

const char* DefaultLogPath() {
    return "/tmp/tavrin.log";
}

struct LogFileObject {
    int m_fd = -1;
};

LogFileHandle LogFileOpen(const char* pszPath) {
    // O_NOFOLLOW: a symbolic link planted at the path is not followed.
    // O_NONBLOCK: opening a FIFO planted there does not hang; the regular-file
    // check below then refuses it. The file is emptied only after that check.
    int fd = ::open(pszPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return nullptr;
    }
    int iFlags = ::fcntl(fd, F_GETFL);
    if (iFlags >= 0)
        ::fcntl(fd, F_SETFL, iFlags & ~O_NONBLOCK);
    auto* pObj = new (std::nothrow) LogFileObject;
    if (pObj == nullptr) {
        ::close(fd);
        return nullptr;
    }
    pObj->m_fd = fd;
    return pObj;
}

void LogFileWrite(LogFileHandle hFile, const char* pData, std::size_t cbLen) {
    if (hFile == nullptr)
        return;
    while (cbLen > 0) {
        ssize_t n = ::write(hFile->m_fd, pData, cbLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pData += n;
        cbLen -= static_cast<std::size_t>(n);
    }
}

void LogFileClose(LogFileHandle hFile) {
    if (hFile == nullptr)
        return;
    ::close(hFile->m_fd);
    delete hFile;
}

} // namespace tavrin::platform
