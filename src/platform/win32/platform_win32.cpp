// Win32 backend of the platform layer: Windows Sockets 2 and the kernel's
// events, threads, clock, debugger output and files.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "../platform.h"
#include "../reply_wait.h"
#include "tavrin/tavrin.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace tavrin::platform {

static_assert(sizeof(SocketHandle) >= sizeof(SOCKET), "a SOCKET must fit the handle type");
static_assert(static_cast<SocketHandle>(INVALID_SOCKET) == kInvalidSocket, "INVALID_SOCKET must map to kInvalidSocket");
static_assert(kErrWouldBlock == WSAEWOULDBLOCK && kErrTimedOut == WSAETIMEDOUT, "error codes are Windows' own");

namespace {

// The error of the last failed socket call, taken right after the call. The
// callers may trace (OutputDebugStringA) between the failure and the moment
// they ask for the code, and kernel calls may overwrite the thread's
// last-error value on the way.
thread_local int t_iLastSocketError = 0;

int Fail() {
    t_iLastSocketError = ::WSAGetLastError();
    return -1;
}

SOCKET ToSocket(SocketHandle hSocket) {
    return static_cast<SOCKET>(hSocket);
}

} // namespace

int SocketStartup() {
    WSADATA wsa;
    // Every call starts the library again; Windows counts the starts and the
    // library never calls WSACleanup.
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0 ? 0 : -1;
}

int LastSocketError() {
    return t_iLastSocketError;
}

void ClearLastSocketError() {
    t_iLastSocketError = 0;
}

SocketHandle SocketCreate() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        Fail();
        return kInvalidSocket;
    }
    // Sockets are inheritable by default; a child process that the host
    // starts must not keep the directory connection open.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<SocketHandle>(s);
}

int SocketConnect(SocketHandle hSocket, std::uint32_t dwAddrNet, std::uint16_t wPort) {
    u_long ulNonBlocking = 1;
    if (::ioctlsocket(ToSocket(hSocket), FIONBIO, &ulNonBlocking) == SOCKET_ERROR)
        return Fail();
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = ::htons(wPort);
    sa.sin_addr.s_addr = dwAddrNet;
    if (::connect(ToSocket(hSocket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR)
        return Fail(); // WSAEWOULDBLOCK while the connect goes on
    return 0;
}

int SocketSetBlocking(SocketHandle hSocket) {
    u_long ulNonBlocking = 0;
    if (::ioctlsocket(ToSocket(hSocket), FIONBIO, &ulNonBlocking) == SOCKET_ERROR)
        return Fail();
    return 0;
}

std::int32_t ConnectFailureOf(int iCode) {
    switch (iCode) {
    case WSAECONNREFUSED:
        return TAVRIN_LOGON_REFUSED;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
        return TAVRIN_LOGON_UNREACHABLE;
    case WSAETIMEDOUT:
        return TAVRIN_LOGON_NO_ANSWER;
    default:
        return TAVRIN_LOGON_UNREACHABLE;
    }
}

int SocketSelectWriteExcept(SocketHandle hSocket, int iTimeoutMs, WakeHandle hCancel, bool* pbWrite, bool* pbExcept,
                            int* piConnectError) {
    // Windows' fd_set is a counted array of handles, not a bit set, so any
    // socket value fits; nfds is ignored. select cannot watch an event, so
    // with a cancel signal the limit is waited out in slices of 20 ms.
    constexpr int kSliceMs = 20;
    if (iTimeoutMs < 0)
        iTimeoutMs = 0;
    *pbWrite = false;
    *pbExcept = false;
    if (piConnectError != nullptr)
        *piConnectError = 0;
    const ULONGLONG tEnd = ::GetTickCount64() + static_cast<ULONGLONG>(iTimeoutMs);
    fd_set setWrite;
    fd_set setExcept;
    int r;
    for (;;) {
        if (hCancel != nullptr && WakeIsSignalled(hCancel))
            return kSelectCancelled;
        const ULONGLONG tNow = ::GetTickCount64();
        int iLeft = tNow >= tEnd ? 0 : static_cast<int>(tEnd - tNow);
        const int iSlice = hCancel != nullptr && iLeft > kSliceMs ? kSliceMs : iLeft;
        FD_ZERO(&setWrite);
        FD_ZERO(&setExcept);
        FD_SET(ToSocket(hSocket), &setWrite);
        FD_SET(ToSocket(hSocket), &setExcept);
        timeval tv;
        tv.tv_sec = iSlice / 1000;
        tv.tv_usec = (iSlice % 1000) * 1000;
        r = ::select(0, nullptr, &setWrite, &setExcept, &tv);
        if (r != 0 || iSlice == iLeft)
            break;
    }
    if (r == SOCKET_ERROR)
        return Fail();
    if (r == 0) {
        t_iLastSocketError = 0;
        return 0;
    }
    *pbWrite = FD_ISSET(ToSocket(hSocket), &setWrite) != 0;
    *pbExcept = FD_ISSET(ToSocket(hSocket), &setExcept) != 0;
    if (*pbExcept && piConnectError != nullptr) {
        int iErr = 0;
        int iLen = static_cast<int>(sizeof iErr);
        if (::getsockopt(ToSocket(hSocket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&iErr), &iLen) == 0)
            *piConnectError = iErr;
    }
    return r;
}

// ---- Wake-ups -------------------------------------------------------------

struct WakeObject {
    HANDLE m_hEvent = nullptr; // manual reset: once set, stays set
};

namespace {

// A new T holding a new unnamed kernel event (not set) in m_hEvent; nullptr
// when either cannot be made. Wake-ups and events are both built this way.
template <typename T> T* NewWithEvent(BOOL bManualReset) {
    HANDLE h = ::CreateEventA(nullptr, bManualReset, FALSE, nullptr);
    if (h == nullptr)
        return nullptr;
    auto* pObj = new (std::nothrow) T;
    if (pObj == nullptr) {
        ::CloseHandle(h);
        return nullptr;
    }
    pObj->m_hEvent = h;
    return pObj;
}

} // namespace

WakeHandle WakeCreate() {
    return NewWithEvent<WakeObject>(TRUE);
}

void WakeSignal(WakeHandle hWake) {
    if (hWake != nullptr)
        ::SetEvent(hWake->m_hEvent);
}

bool WakeIsSignalled(WakeHandle hWake) {
    return hWake != nullptr && ::WaitForSingleObject(hWake->m_hEvent, 0) == WAIT_OBJECT_0;
}

void WakeClose(WakeHandle hWake) {
    if (hWake == nullptr)
        return;
    ::CloseHandle(hWake->m_hEvent);
    delete hWake;
}

int SocketGetPendingError(SocketHandle hSocket, int* piError) {
    int iLen = static_cast<int>(sizeof(int));
    if (::getsockopt(ToSocket(hSocket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(piError), &iLen) == SOCKET_ERROR)
        return Fail();
    return 0;
}

int SocketSetRecvTimeout(SocketHandle hSocket, int iMilliseconds) {
    // Winsock takes SO_RCVTIMEO as a DWORD count of milliseconds (not a timeval).
    DWORD dwMs = iMilliseconds < 0 ? 0 : static_cast<DWORD>(iMilliseconds);
    if (::setsockopt(ToSocket(hSocket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof dwMs) ==
        SOCKET_ERROR)
        return Fail();
    return 0;
}

int SocketRecv(SocketHandle hSocket, char* pBuf, int iLen) {
    for (;;) {
        int n = ::recv(ToSocket(hSocket), pBuf, iLen, 0);
        if (n != SOCKET_ERROR)
            return n;
        if (::WSAGetLastError() == WSAEINTR)
            continue;
        // A receive time-out fails with WSAETIMEDOUT; the socket keeps working.
        return Fail();
    }
}

int SocketSendDirect(SocketHandle hSocket, const char* pData, int iLen) {
    // Windows raises no signal on a broken connection; send just fails.
    // A connection's socket is non-blocking while its receive thread waits on
    // its socket event (WSAEventSelect): a full send buffer then fails with
    // WSAEWOULDBLOCK, and the caller waits for room, bounded and
    // cancellable. A blocking socket is bounded by its send time-out.
    int iTaken = 0;
    for (;;) {
        int n = ::send(ToSocket(hSocket), pData + iTaken, iLen - iTaken, 0);
        if (n != SOCKET_ERROR) {
            iTaken += n;
            if (iTaken >= iLen || n == 0)
                return iTaken;
            continue;
        }
        const int iErr = ::WSAGetLastError();
        if (iErr == WSAEINTR)
            continue;
        if (iTaken > 0)
            return iTaken; // what was taken; the next send reports the rest
        return Fail();
    }
}

int SocketSetSendTimeout(SocketHandle hSocket, int iMilliseconds) {
    // A DWORD count of milliseconds, as for SO_RCVTIMEO.
    DWORD dwMs = iMilliseconds < 0 ? 0 : static_cast<DWORD>(iMilliseconds);
    if (::setsockopt(ToSocket(hSocket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof dwMs) ==
        SOCKET_ERROR)
        return Fail();
    return 0;
}

int SocketRecvNow(SocketHandle hSocket, char* pBuf, int iLen) {
    // While a waiter exists the socket is non-blocking: an empty socket
    // fails with WSAEWOULDBLOCK.
    for (;;) {
        int n = ::recv(ToSocket(hSocket), pBuf, iLen, 0);
        if (n != SOCKET_ERROR)
            return n;
        if (::WSAGetLastError() == WSAEINTR)
            continue;
        return Fail();
    }
}

int SocketShutdownReceive(SocketHandle hSocket) {
    if (::shutdown(ToSocket(hSocket), SD_RECEIVE) != 0)
        return Fail();
    return 0;
}

int SocketShutdown(SocketHandle hSocket) {
    if (::shutdown(ToSocket(hSocket), SD_BOTH) != 0)
        return Fail();
    return 0;
}

int SocketClose(SocketHandle hSocket) {
    if (::closesocket(ToSocket(hSocket)) != 0)
        return Fail();
    return 0;
}

// ---- Receive waits ----------------------------------------------------------

struct RecvWaiterObject {
    SOCKET m_Socket = INVALID_SOCKET;
    HANDLE m_hSocketEvent = nullptr; // WSAEventSelect FD_READ | FD_CLOSE, manual reset
    HANDLE m_hStopEvent = nullptr;   // manual reset: once set, stays set
    HANDLE m_hScanEvent = nullptr;   // auto-reset: units left in the buffer
    HANDLE m_hOwnEvent = nullptr;    // the socket's event while a requester holds it
    // Guarded by m_Mutex, which also orders the socket's association with
    // its events and the reading of its recorded network events.
    bool m_bEndSeen = false; // FD_CLOSE was reported to the receive thread
    bool m_bTaken = false;   // a requester holds the socket
    // The socket is blocking again after a failed wait.
    bool m_bGivenUp = false;
    std::mutex m_Mutex;
};

RecvWaiterHandle RecvWaiterCreate(SocketHandle hSocket) {
    if (hSocket == kInvalidSocket)
        return nullptr;
    auto* pObj = new (std::nothrow) RecvWaiterObject;
    if (pObj == nullptr)
        return nullptr;
    pObj->m_Socket = ToSocket(hSocket);
    pObj->m_hSocketEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pObj->m_hStopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pObj->m_hScanEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pObj->m_hOwnEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The socket becomes non-blocking here; SocketSend keeps blocking
    // behaviour for it. FD_READ is signalled again after every recv that
    // leaves bytes behind; FD_CLOSE once.
    if (pObj->m_hSocketEvent == nullptr || pObj->m_hStopEvent == nullptr || pObj->m_hScanEvent == nullptr ||
        pObj->m_hOwnEvent == nullptr ||
        ::WSAEventSelect(pObj->m_Socket, pObj->m_hSocketEvent, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
        RecvWaiterClose(pObj);
        return nullptr;
    }
    return pObj;
}

namespace {

// Ends the socket's association with its event and makes it blocking again,
// so that recv waits for its receive time-out instead of failing at once
// with WSAEWOULDBLOCK.
RecvWaitResult GiveUpWaiter(RecvWaiterHandle hWaiter) {
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    ::WSAEventSelect(hWaiter->m_Socket, nullptr, 0);
    u_long ulBlocking = 0;
    ::ioctlsocket(hWaiter->m_Socket, FIONBIO, &ulBlocking);
    hWaiter->m_bGivenUp = true;
    // A requester that holds the socket waits on its own event, which the
    // socket no longer sets: woken, it sees the waiter given up.
    ::SetEvent(hWaiter->m_hOwnEvent);
    return RecvWaitResult::Failed;
}

} // namespace

RecvWaitResult RecvWaiterWait(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return RecvWaitResult::Failed;
    {
        std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
        if (hWaiter->m_bGivenUp)
            return RecvWaitResult::Failed;
    }
    switch (TakeRecvWaitFault()) {
    case RecvWaitFault::Fail:
        return GiveUpWaiter(hWaiter);
    case RecvWaitFault::Readable:
        return RecvWaitResult::Readable;
    case RecvWaitFault::None:
        break;
    }
    bool bEndSeen;
    {
        std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
        bEndSeen = hWaiter->m_bEndSeen;
    }
    if (bEndSeen) {
        // The peer's end is signalled only once: from here on every wait
        // reports the socket readable, and recv delivers the rest and the end.
        return ::WaitForSingleObject(hWaiter->m_hStopEvent, 0) == WAIT_OBJECT_0 ? RecvWaitResult::Woken
                                                                                : RecvWaitResult::Readable;
    }
    HANDLE ah[3] = {hWaiter->m_hStopEvent, hWaiter->m_hScanEvent, hWaiter->m_hSocketEvent};
    const DWORD r = ::WaitForMultipleObjects(3, ah, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0)
        return RecvWaitResult::Woken;
    if (r == WAIT_OBJECT_0 + 1)
        return RecvWaitResult::ScanBuffered;
    if (r != WAIT_OBJECT_0 + 2)
        return GiveUpWaiter(hWaiter);
    WSANETWORKEVENTS ne;
    std::memset(&ne, 0, sizeof ne);
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    if (hWaiter->m_bTaken) {
        // Set just before a requester took the socket: the network events
        // recorded from here on are the requester's, and it was told of
        // what was waiting when it took the socket (see TakeSocket).
        ::ResetEvent(hWaiter->m_hSocketEvent);
        return RecvWaitResult::Readable;
    }
    // Clears the socket event and the recorded network events. Should that
    // fail, the event is cleared by hand: left set, every later wait would
    // return at once.
    if (::WSAEnumNetworkEvents(hWaiter->m_Socket, hWaiter->m_hSocketEvent, &ne) != 0)
        ::ResetEvent(hWaiter->m_hSocketEvent);
    else if ((ne.lNetworkEvents & FD_CLOSE) != 0)
        hWaiter->m_bEndSeen = true;
    return RecvWaitResult::Readable;
}

void RecvWaiterWake(RecvWaiterHandle hWaiter) {
    if (hWaiter != nullptr)
        ::SetEvent(hWaiter->m_hStopEvent);
}

namespace {

// Whether a receive on the (non-blocking) socket would find something:
// bytes, the peer's end, or an error for the receive to report. A new
// association with an event does not report what was already there (the
// platform need not signal it again, and it clears the recorded events), so
// whoever takes the socket's events over looks for itself.
bool SocketHasInput(SOCKET s) {
    char b;
    if (::recv(s, &b, 1, MSG_PEEK) != SOCKET_ERROR)
        return true; // a byte, or 0: the end
    return ::WSAGetLastError() != WSAEWOULDBLOCK;
}

} // namespace

bool RecvWaiterTakeSocket(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    // After the end was reported the receive thread reads the rest and the
    // end itself: the requester waits for it to report them.
    if (hWaiter->m_bGivenUp || hWaiter->m_bEndSeen)
        return false;
    // The socket's network events go to the requester's event from here on:
    // the receive thread's socket event is no longer set by the reply.
    ::ResetEvent(hWaiter->m_hOwnEvent);
    if (::WSAEventSelect(hWaiter->m_Socket, hWaiter->m_hOwnEvent, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
        ::WSAEventSelect(hWaiter->m_Socket, hWaiter->m_hSocketEvent, FD_READ | FD_CLOSE);
        return false;
    }
    hWaiter->m_bTaken = true;
    // Bytes or an end already there (reported to the receive thread's event,
    // or not yet reported at all) wake the requester at once.
    if (SocketHasInput(hWaiter->m_Socket))
        ::SetEvent(hWaiter->m_hOwnEvent);
    return true;
}

void RecvWaiterGiveBackSocket(RecvWaiterHandle hWaiter, bool bEnded) {
    if (hWaiter == nullptr)
        return;
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    hWaiter->m_bTaken = false;
    if (hWaiter->m_bGivenUp)
        return;
    ::WSAEventSelect(hWaiter->m_Socket, hWaiter->m_hSocketEvent, FD_READ | FD_CLOSE);
    // Bytes already waiting, or an end the requester met or that was
    // recorded for its event (FD_CLOSE is reported once): the receive thread
    // is woken to take them.
    if (bEnded || SocketHasInput(hWaiter->m_Socket))
        ::SetEvent(hWaiter->m_hSocketEvent);
}

bool RecvWaiterTakenReadBlocks(RecvWaiterHandle /*hWaiter*/) {
    // The socket stays non-blocking while its events are selected.
    return false;
}

bool RecvWaiterGivenUp(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return true;
    std::lock_guard<std::mutex> lock(hWaiter->m_Mutex);
    return hWaiter->m_bGivenUp;
}

void RecvWaiterWakeToScan(RecvWaiterHandle hWaiter) {
    if (hWaiter != nullptr)
        ::SetEvent(hWaiter->m_hScanEvent);
}

RecvWaiterHandle RecvWaiterCreateWithWake(SocketHandle hSocket, WakeHandle hWake) {
    WakeClose(hWake); // the waiter has events of its own
    return RecvWaiterCreate(hSocket);
}

void RecvWaiterWatch(RecvWaiterHandle /*hWaiter*/) {
    // A socket given back is tied to the receive thread's event at once.
}

// Receive threads are not kept on Windows: a waiter serves one connection.
void RecvWaiterRelease(RecvWaiterHandle /*hWaiter*/) {}

WakeHandle RecvWaiterWakeHandle(RecvWaiterHandle /*hWaiter*/) {
    return nullptr;
}

void RecvWaiterDrainWake(RecvWaiterHandle /*hWaiter*/) {}

bool RecvWaiterRebind(RecvWaiterHandle /*hWaiter*/, SocketHandle /*hSocket*/) {
    return false;
}

void RecvWaiterClose(RecvWaiterHandle hWaiter) {
    if (hWaiter == nullptr)
        return;
    // The socket is left as it is (closed by now, or closed by its owner).
    if (hWaiter->m_hSocketEvent != nullptr)
        ::CloseHandle(hWaiter->m_hSocketEvent);
    if (hWaiter->m_hStopEvent != nullptr)
        ::CloseHandle(hWaiter->m_hStopEvent);
    if (hWaiter->m_hScanEvent != nullptr)
        ::CloseHandle(hWaiter->m_hScanEvent);
    if (hWaiter->m_hOwnEvent != nullptr)
        ::CloseHandle(hWaiter->m_hOwnEvent);
    delete hWaiter;
}

// ---- Page memory --------------------------------------------------------------

void* PagesAlloc(std::size_t cbSize) {
    if (cbSize == 0)
        return nullptr;
    // Committed pages are zero and join the working set only when touched.
    return ::VirtualAlloc(nullptr, cbSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void PagesFree(void* pMemory, std::size_t /*cbSize*/) {
    if (pMemory != nullptr)
        ::VirtualFree(pMemory, 0, MEM_RELEASE);
}

std::uint32_t InetAddr(const char* pszText) {
    if (pszText == nullptr)
        return INADDR_NONE;
    return ::inet_addr(pszText);
}

// ---- Events ---------------------------------------------------------------

struct EventObject {
    HANDLE m_hEvent = nullptr;
    // Set before the kernel event, cleared by a reset or a successful wait: a
    // look without a system call for the hand-over spin. The kernel event
    // alone decides.
    std::atomic<bool> m_bSignalledHint{false};
    // How long recent replies took from the start of their wait (a running
    // average, microseconds); see EventWaitForReply.
    std::atomic<int> m_iReplyMicros{0};
};

namespace {

WaitResult MapWait(DWORD dwResult) {
    switch (dwResult) {
    case WAIT_OBJECT_0:
        return WaitResult::Signalled;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    case WAIT_ABANDONED:
        return WaitResult::Abandoned;
    default:
        return WaitResult::Failed;
    }
}

DWORD ToWaitMs(int iMilliseconds) {
    return iMilliseconds < 0 ? 0 : static_cast<DWORD>(iMilliseconds);
}

} // namespace

EventHandle EventCreate(const char* /*pszLabel*/) {
    // No name: a named event would be shared with every other process that
    // makes the same name, so a reply in one process could end a wait in
    // another. The label only serves diagnostics on other backends.
    return NewWithEvent<EventObject>(FALSE /* auto-reset */);
}

void EventSet(EventHandle hEvent) {
    if (hEvent == nullptr)
        return;
    hEvent->m_bSignalledHint.store(true, std::memory_order_release);
    ::SetEvent(hEvent->m_hEvent);
}

void EventReset(EventHandle hEvent) {
    if (hEvent == nullptr)
        return;
    hEvent->m_bSignalledHint.store(false, std::memory_order_relaxed);
    ::ResetEvent(hEvent->m_hEvent);
}

WaitResult EventWait(EventHandle hEvent, int iMilliseconds) {
    if (hEvent == nullptr)
        return WaitResult::Failed;
    const WaitResult eResult = MapWait(::WaitForSingleObject(hEvent->m_hEvent, ToWaitMs(iMilliseconds)));
    if (eResult == WaitResult::Signalled)
        hEvent->m_bSignalledHint.store(false, std::memory_order_relaxed);
    return eResult;
}

namespace {

long long MicrosNow() {
    static const long long s_llFreq = [] {
        LARGE_INTEGER li;
        ::QueryPerformanceFrequency(&li);
        return li.QuadPart > 0 ? li.QuadPart : 1;
    }();
    LARGE_INTEGER li;
    ::QueryPerformanceCounter(&li);
    return li.QuadPart / s_llFreq * 1000000 + li.QuadPart % s_llFreq * 1000000 / s_llFreq;
}

} // namespace

namespace {

// Takes the event if it is set before llSpinEnd (MicrosNow), awake.
bool SpinForSignal(EventHandle hEvent, long long llSpinEnd) {
    do {
        if (hEvent->m_bSignalledHint.load(std::memory_order_acquire) &&
            ::WaitForSingleObject(hEvent->m_hEvent, 0) == WAIT_OBJECT_0) {
            hEvent->m_bSignalledHint.store(false, std::memory_order_relaxed);
            return true;
        }
        ::SwitchToThread();
    } while (MicrosNow() < llSpinEnd);
    return false;
}

WaitResult WaitForReplyAsleep(EventHandle hEvent, RecvWaiterHandle hReceiver, const CDeadline& deadline);

} // namespace

WaitResult EventWaitForReply(EventHandle hEvent, RecvWaiterHandle hReceiver, const CDeadline& deadline) {
    if (hEvent == nullptr)
        return WaitResult::Failed;
    if (hReceiver == nullptr || deadline.Passed())
        return EventWait(hEvent, deadline.MillisecondsLeft());
    const long long llStart = MicrosNow();
    WaitResult eResult;
    if (replywait::SpinsFirst(hEvent->m_iReplyMicros) && SpinForSignal(hEvent, llStart + replywait::kEarlySpinMicros))
        eResult = WaitResult::Signalled;
    else
        eResult = WaitForReplyAsleep(hEvent, hReceiver, deadline);
    if (eResult == WaitResult::Signalled)
        replywait::RecordReply(hEvent->m_iReplyMicros, MicrosNow() - llStart);
    return eResult;
}

namespace {

WaitResult WaitForReplyAsleep(EventHandle hEvent, RecvWaiterHandle hReceiver, const CDeadline& deadline) {
    auto fnLeft = [&deadline] { return deadline.MillisecondsLeft(); };
    for (;;) {
        // Asleep until the reply's bytes reach the socket (the receive thread
        // wakes on the same socket event) or the event is set.
        HANDLE ah[2] = {hEvent->m_hEvent, hReceiver->m_hSocketEvent};
        const DWORD r = ::WaitForMultipleObjects(2, ah, FALSE, ToWaitMs(fnLeft()));
        if (r == WAIT_OBJECT_0) {
            hEvent->m_bSignalledHint.store(false, std::memory_order_relaxed);
            return WaitResult::Signalled;
        }
        if (r == WAIT_TIMEOUT)
            return WaitResult::TimedOut;
        if (r != WAIT_OBJECT_0 + 1)
            return EventWait(hEvent, fnLeft());
        // Bytes arrived: stay awake for the hand-over.
        if (SpinForSignal(hEvent, MicrosNow() + replywait::kHandOverSpinMicros))
            return WaitResult::Signalled;
        // The socket event still set: the receive thread has not taken the
        // bytes yet, and waiting on it again would return at once.
        if (::WaitForSingleObject(hReceiver->m_hSocketEvent, 0) == WAIT_OBJECT_0)
            return EventWait(hEvent, fnLeft());
    }
}

} // namespace

OwnWaitResult EventWaitOrReadable(EventHandle hEvent, RecvWaiterHandle hWaiter, const CDeadline& deadline) {
    if (hEvent == nullptr || hWaiter == nullptr)
        return OwnWaitResult::Failed;
    HANDLE ah[2] = {hEvent->m_hEvent, hWaiter->m_hOwnEvent};
    const DWORD r = ::WaitForMultipleObjects(2, ah, FALSE, ToWaitMs(deadline.MillisecondsLeft()));
    if (r == WAIT_OBJECT_0) {
        hEvent->m_bSignalledHint.store(false, std::memory_order_relaxed);
        return OwnWaitResult::Signalled;
    }
    if (r == WAIT_TIMEOUT)
        return OwnWaitResult::TimedOut;
    if (r != WAIT_OBJECT_0 + 1)
        return OwnWaitResult::Failed;
    WSANETWORKEVENTS ne;
    std::memset(&ne, 0, sizeof ne);
    // Clears the requester's event; FD_READ comes again after the next recv.
    if (::WSAEnumNetworkEvents(hWaiter->m_Socket, hWaiter->m_hOwnEvent, &ne) != 0)
        ::ResetEvent(hWaiter->m_hOwnEvent);
    return OwnWaitResult::Readable;
}

void EventClose(EventHandle hEvent) {
    if (hEvent == nullptr)
        return;
    ::CloseHandle(hEvent->m_hEvent);
    delete hEvent;
}

// ---- Threads --------------------------------------------------------------

struct ThreadObject {
    HANDLE m_hThread = nullptr;
    DWORD m_dwId = 0;
};

namespace {

// What the new thread needs; the thread owns it and frees it first thing, so
// the handle may be closed before the thread has even started.
struct ThreadStart {
    ThreadProc m_pfnProc;
    void* m_pArg;
};

DWORD WINAPI ThreadTrampoline(LPVOID pv) {
    ThreadStart start = *static_cast<ThreadStart*>(pv);
    delete static_cast<ThreadStart*>(pv);
    // No exception may unwind into the kernel's thread start.
    try {
        start.m_pfnProc(start.m_pArg);
    } catch (...) {
    }
    return 0;
}

} // namespace

ThreadHandle ThreadCreate(ThreadProc pfnProc, void* pArg, std::uint32_t* pdwId) {
    if (pfnProc == nullptr)
        return nullptr;
    auto* pObj = new (std::nothrow) ThreadObject;
    if (pObj == nullptr)
        return nullptr;
    auto* pStart = new (std::nothrow) ThreadStart{pfnProc, pArg};
    if (pStart == nullptr) {
        delete pObj;
        return nullptr;
    }
    pObj->m_hThread = ::CreateThread(nullptr, 0, ThreadTrampoline, pStart, 0, &pObj->m_dwId);
    if (pObj->m_hThread == nullptr) {
        delete pStart;
        delete pObj;
        return nullptr;
    }
    if (pdwId != nullptr)
        *pdwId = pObj->m_dwId;
    return pObj;
}

WaitResult ThreadJoin(ThreadHandle hThread, int iMilliseconds) {
    if (hThread == nullptr)
        return WaitResult::Failed;
    if (ThreadIsCurrent(hThread))
        return WaitResult::Failed; // a thread cannot wait for itself
    return MapWait(::WaitForSingleObject(hThread->m_hThread, ToWaitMs(iMilliseconds)));
}

void ThreadClose(ThreadHandle hThread) {
    if (hThread == nullptr)
        return;
    // Closing the handle does not stop the thread; it runs on by itself.
    ::CloseHandle(hThread->m_hThread);
    delete hThread;
}

bool ThreadIsCurrent(ThreadHandle hThread) {
    return hThread != nullptr && hThread->m_dwId == ::GetCurrentThreadId();
}

bool ThreadReuseAllowed() {
    return false;
}

void SleepMs(int iMilliseconds) {
    ::Sleep(iMilliseconds < 0 ? 0 : static_cast<DWORD>(iMilliseconds));
}

// ---- Clock, debugger output, log file -------------------------------------

LocalTime GetLocalTimeNow() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

void DebuggerOutput(const char* pszText) {
    if (pszText == nullptr)
        return;
    // Tracing must not disturb the caller's view of the last error.
    DWORD dwErr = ::GetLastError();
    ::OutputDebugStringA(pszText);
    ::SetLastError(dwErr);
}

const char* DefaultLogPath() {
    return "c:\\tavrin.log";
}

struct LogFileObject {
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};

LogFileHandle LogFileOpen(const char* pszPath) {
    if (pszPath == nullptr)
        return nullptr;
    // "w+": created or emptied, read and write. The file is opened as it
    // stands (a symbolic link or junction planted at the path is not
    // followed), must be a plain disk file, and is emptied only after that
    // check. Other processes may read it while it is open, not write it.
    HANDLE h = ::CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    bool bPlainFile = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) != 0 &&
                      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!bPlainFile || ::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        ::SetEndOfFile(h) == 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    auto* pObj = new (std::nothrow) LogFileObject;
    if (pObj == nullptr) {
        ::CloseHandle(h);
        return nullptr;
    }
    pObj->m_hFile = h;
    return pObj;
}

void LogFileWrite(LogFileHandle hFile, const char* pData, std::size_t cbLen) {
    if (hFile == nullptr)
        return;
    // WriteFile on this unbuffered handle hands every byte to the system at
    // once, which is what a flush of a buffered stream achieves: the entry is
    // in the file for any reader when this returns. FlushFileBuffers (a sync
    // to the disk) is deliberately not called: a server could otherwise make
    // every received frame wait for the disk.
    while (cbLen > 0) {
        DWORD dwChunk = cbLen > 0x40000000u ? 0x40000000u : static_cast<DWORD>(cbLen);
        DWORD dwWritten = 0;
        if (::WriteFile(hFile->m_hFile, pData, dwChunk, &dwWritten, nullptr) == 0 || dwWritten == 0)
            return;
        pData += dwWritten;
        cbLen -= dwWritten;
    }
}

void LogFileClose(LogFileHandle hFile) {
    if (hFile == nullptr)
        return;
    ::CloseHandle(hFile->m_hFile);
    delete hFile;
}

} // namespace tavrin::platform
