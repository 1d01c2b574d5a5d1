// Operating-system services used by the library, behind one small interface.
//
// Everything outside src/platform/ reaches the OS only through this header.
// The POSIX backend (posix/) and the Win32 backend (win32/) give the same
// behaviour; where POSIX differs from Windows the POSIX backend reproduces the
// Windows outcome that the callers rely on (error codes, auto-reset events,
// millisecond receive time-outs).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::platform {

// ---- Deadlines ------------------------------------------------------------

// The end of a wait on the monotonic clock, fixed once where the wait starts
// (a request's reply wait) and carried down to the call that sleeps, which
// alone turns it into the milliseconds it passes to the system.
class CDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // iMilliseconds from now; 0 or less: already passed.
    static CDeadline After(int iMilliseconds) {
        return CDeadline(Clock::now() + std::chrono::milliseconds(iMilliseconds > 0 ? iMilliseconds : 0),
                         iMilliseconds > 0 ? iMilliseconds : 0);
    }

    Clock::time_point End() const { return m_tEnd; }
    // The whole wait the deadline was made with.
    int Milliseconds() const { return m_iMilliseconds; }
    bool Passed() const { return Clock::now() >= m_tEnd; }
    // What is left, rounded up (a sleep of this length never ends before the
    // deadline); 0 once it has passed.
    int MillisecondsLeft() const {
        const auto llMicros = std::chrono::duration_cast<std::chrono::microseconds>(m_tEnd - Clock::now()).count();
        return llMicros <= 0 ? 0 : static_cast<int>((llMicros + 999) / 1000);
    }

private:
    CDeadline(Clock::time_point tEnd, int iMilliseconds) : m_tEnd(tEnd), m_iMilliseconds(iMilliseconds) {}
    Clock::time_point m_tEnd;
    int m_iMilliseconds;
};

// ---- Socket library -------------------------------------------------------

// Windows Sockets error codes that the logic compares against. The POSIX
// backend maps its own errno values onto these where the logic cares.
constexpr int kErrWouldBlock = 10035; // WSAEWOULDBLOCK
constexpr int kErrTimedOut = 10060;   // WSAETIMEDOUT

// Starts the socket library (WSAStartup 2.2 on Windows). 0 on success, -1 otherwise.
int SocketStartup();

using SocketHandle = std::intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// The error code of the last failed socket call on the calling thread.
int LastSocketError();
// Sets it to 0 (a send seam that fails without a code then reports none).
void ClearLastSocketError();

// socket(AF_INET, SOCK_STREAM, 0), ready for SocketConnect (on POSIX it is
// created non-blocking). kInvalidSocket on failure.
SocketHandle SocketCreate();

// ---- Wake-ups -------------------------------------------------------------

// A signal that a sleeping thread's wait also watches: once set it stays set
// (an eventfd on Linux, a pipe on other POSIX systems, a manual-reset event
// on Windows). Used to cut a connect check or a request's wait short.
struct WakeObject;
using WakeHandle = WakeObject*;
WakeHandle WakeCreate(); // nullptr when the platform has nothing left to give
void WakeSignal(WakeHandle hWake);
bool WakeIsSignalled(WakeHandle hWake);
void WakeClose(WakeHandle hWake);

// Starts a non-blocking connect to an IPv4 address (network byte order) and
// port (host order): the socket is non-blocking until SocketSetBlocking. 0
// when connected at once, -1 otherwise; LastSocketError is kErrWouldBlock
// while the connect goes on in the background.
int SocketConnect(SocketHandle hSocket, std::uint32_t dwAddrNet, std::uint16_t wPort);

// Puts a socket back into blocking mode. 0, or -1 on failure.
int SocketSetBlocking(SocketHandle hSocket);

constexpr int kSelectCancelled = -2;

// The select of the connect check: one socket in a write set and an exception
// set, with a time limit. Returns the number of ready (socket, set) pairs, 0
// when the limit passed, -1 on failure, kSelectCancelled when hCancel (may be
// null) was signalled first; *pbWrite / *pbExcept tell which set. For a
// socket in the exception set *piConnectError (may be null) receives the
// connect's error code (0 when unknown).
int SocketSelectWriteExcept(SocketHandle hSocket, int iTimeoutMs, WakeHandle hCancel, bool* pbWrite, bool* pbExcept,
                            int* piConnectError);

// What a failed connect's error code means to a host, as the log-on cause it
// reports: TAVRIN_LOGON_REFUSED (nothing listens), TAVRIN_LOGON_NO_ANSWER
// (timed out), TAVRIN_LOGON_UNREACHABLE (network or host unreachable, and
// every other code).
std::int32_t ConnectFailureOf(int iCode);

// getsockopt(SOL_SOCKET, SO_ERROR). Returns 0, or below 0 on failure.
int SocketGetPendingError(SocketHandle hSocket, int* piError);

// setsockopt(SOL_SOCKET, SO_RCVTIMEO) in milliseconds. Returns 0, or below 0.
int SocketSetRecvTimeout(SocketHandle hSocket, int iMilliseconds);

// recv: above 0 bytes received, 0 peer closed, below 0 failure. A receive that
// runs into the receive time-out fails with kErrTimedOut. Retries on EINTR.
int SocketRecv(SocketHandle hSocket, char* pBuf, int iLen);

// send without waiting for room: the number of bytes taken (possibly fewer),
// below 0 on failure, with LastSocketError kErrWouldBlock when the socket
// takes nothing now (its send buffer is full; SocketSelectWriteExcept waits
// for room). A socket in blocking mode without a receive waiter (Win32)
// blocks instead, bounded by its send time-out. Never raises SIGPIPE.
// Retries on EINTR. Goes through the send seam when one is set.
int SocketSend(SocketHandle hSocket, const char* pData, int iLen);

// setsockopt(SOL_SOCKET, SO_SNDTIMEO) in milliseconds: bounds a send on a
// blocking socket (Win32; POSIX sends never block, and it does nothing).
// Returns 0, or below 0.
int SocketSetSendTimeout(SocketHandle hSocket, int iMilliseconds);

// The backend's send itself, never through the seam.
int SocketSendDirect(SocketHandle hSocket, const char* pData, int iLen);

#ifdef TAVRIN_TEST_SEAMS
// Send seam, for tests only: a function called by SocketSend in place of the
// backend's send, so that a test can make it take fewer bytes, return 0 or
// fail (it may pass bytes on through SocketSendDirect). Null, the default,
// removes it. Set it while no connection sends. Built with the test seams
// only (the CMake option TAVRIN_TEST_SEAMS).
using SendSeam = int (*)(SocketHandle hSocket, const char* pData, int iLen);
void SetSendSeam(SendSeam pfnSeam);
#endif

// shutdown(SD_BOTH): 0, or -1 on failure.
int SocketShutdown(SocketHandle hSocket);

// closesocket: 0, or -1 on failure.
int SocketClose(SocketHandle hSocket);

// ---- Receive waits ----------------------------------------------------------
//
// What a connection's receive thread sleeps on while nothing arrives: its
// socket's readability together with a wake-up that Close signals, so that an
// idle connection costs no CPU and still stops at once. POSIX: poll on the
// socket and an eventfd of the waiter's own. Win32: a socket event
// (WSAEventSelect, FD_READ | FD_CLOSE) and a stop event, waited on together;
// the socket is then non-blocking, and SocketSend keeps the blocking
// behaviour for it.
struct RecvWaiterObject;
using RecvWaiterHandle = RecvWaiterObject*;

// Readable: the socket has something to read. Woken: a stop (RecvWaiterWake).
// ScanBuffered: a requester handed the stream back with units left in the
// connection's buffer (RecvWaiterWakeToScan). Failed: see RecvWaiterWait.
enum class RecvWaitResult { Readable, Woken, ScanBuffered, Failed };

// A waiter for the socket. nullptr when the platform has no descriptor or
// event left: the receive thread then falls back to its receive time-out.
RecvWaiterHandle RecvWaiterCreate(SocketHandle hSocket);
// The same, and hWake (may be null) is used up: on POSIX its descriptor
// becomes the waiter's wake-up (no second one is opened), elsewhere it is
// closed. A signal still set in it may end the first wait early.
RecvWaiterHandle RecvWaiterCreateWithWake(SocketHandle hSocket, WakeHandle hWake);
// Sleeps until the socket has bytes to read (or its end or an error):
// Readable; or until RecvWaiterWake: Woken, and every later wait too. A
// Readable result may be spurious: the receive that follows may find nothing
// (a blocking receive then runs into its time-out; on Win32 it reports
// kErrWouldBlock). Failed: the waiter is of no further use, and the socket
// is blocking again, so that its receive time-out paces the receive thread.
RecvWaitResult RecvWaiterWait(RecvWaiterHandle hWaiter);

// Planted faults of RecvWaiterWait, for tests only: the next iTimes waits of
// any waiter fail (Fail) or report the socket readable at once without
// looking at it (Readable). None removes them. Built with the test seams
// only; without them no fault is ever taken.
enum class RecvWaitFault { None, Fail, Readable };
#ifdef TAVRIN_TEST_SEAMS
void SetRecvWaitFault(RecvWaitFault eFault, int iTimes);
// The fault the current wait is to act out (None almost always); used by
// the backends.
RecvWaitFault TakeRecvWaitFault();
#else
inline RecvWaitFault TakeRecvWaitFault() {
    return RecvWaitFault::None;
}
#endif
// Ends the current and every later wait, from any thread.
void RecvWaiterWake(RecvWaiterHandle hWaiter);

// The platform's half of handing the stream to a requesting thread (the
// whole hand-over is described in net/tcp_socket.h). TakeSocket takes the
// socket out of the receive thread's wait (it then sleeps on its wake-up
// alone, and is not woken by the reply's bytes); false when the platform
// cannot. GiveBack puts it back; the receive thread wakes at once if bytes
// are waiting or bEnded (the requester met the socket's end or an error).
// WakeToScan wakes the receive thread for units the requester left in the
// buffer: its wait then returns ScanBuffered, once per call or group of calls
// (a stop outranks it). Only one thread takes a waiter's socket at a time;
// any thread may call WakeToScan. On Linux a socket given back while requests
// follow each other may stay out of the wait for a few milliseconds (parked,
// see platform_posix.cpp): the next request then takes it without a system
// call, and the receive thread puts it back by itself once requests stop.
// RecvWaiterWatch puts a parked socket back at once: called before a send
// whose answer is the receive thread's (a list); WakeToScan does the same.
bool RecvWaiterTakeSocket(RecvWaiterHandle hWaiter);
void RecvWaiterGiveBackSocket(RecvWaiterHandle hWaiter, bool bEnded);
void RecvWaiterWakeToScan(RecvWaiterHandle hWaiter);
void RecvWaiterWatch(RecvWaiterHandle hWaiter);
// True where the holder of a taken socket may read it with a blocking
// receive (bounded by SocketSetRecvTimeout, cut short by
// SocketShutdownReceive): the socket is in blocking mode and nothing else
// reads it (POSIX). False where it stays non-blocking while the waiter
// exists (Win32): the holder waits with EventWaitOrReadable.
bool RecvWaiterTakenReadBlocks(RecvWaiterHandle hWaiter);
// True once the waiter's wait failed for good and its socket went back to
// blocking mode (Win32); a requester holding the socket is then woken
// (EventWaitOrReadable reports it readable) and must give it back.
bool RecvWaiterGivenUp(RecvWaiterHandle hWaiter);

// A receive that never waits: above 0 bytes, 0 the peer's end, below 0 a
// failure (kErrWouldBlock when nothing is there).
int SocketRecvNow(SocketHandle hSocket, char* pBuf, int iLen);
// shutdown(SD_RECEIVE): a receive blocked on the socket returns 0 at once,
// and so does every later one. 0, or -1 on failure.
int SocketShutdownReceive(SocketHandle hSocket);
// Keeping a waiter for the next connection of the same receive thread (Linux;
// elsewhere Rebind fails and the waiter is closed as before). Release, at the
// end of a connection's receive loop and before its socket is closed: the
// socket leaves the epoll set. WakeHandle: the
// released waiter's wake-up as a borrowed WakeHandle (never WakeClose'd) for
// the next connect check (null while a socket is bound); a signal left in it
// (the stop that ended the loop among them) is removed with DrainWake. Rebind: the waiter starts clean for hSocket
// (one EPOLL_CTL_ADD); false when it cannot, and the waiter is then closed.
void RecvWaiterRelease(RecvWaiterHandle hWaiter);
WakeHandle RecvWaiterWakeHandle(RecvWaiterHandle hWaiter);
void RecvWaiterDrainWake(RecvWaiterHandle hWaiter);
bool RecvWaiterRebind(RecvWaiterHandle hWaiter, SocketHandle hSocket);
// Releases the waiter; no thread may be waiting on it. The socket stays open.
void RecvWaiterClose(RecvWaiterHandle hWaiter);

// inet_addr of a dotted text: the address in network byte order.
std::uint32_t InetAddr(const char* pszText);

// The first IPv4 address of a host name, as its four bytes in network order.
// false when the name does not resolve or has no IPv4 address. Thread-safe.
bool ResolveIPv4(const char* pszName, std::uint8_t abAddr[4]);

// ---- Events ---------------------------------------------------------------

// An auto-reset event: a Set wakes one waiter and clears itself; while nobody
// waits it stays set; Reset clears it. Waits run on a monotonic clock.
struct EventObject;
using EventHandle = EventObject*;

enum class WaitResult { Signalled, TimedOut, Abandoned, Failed };

// Creates an auto-reset event, not set. The label names the event for
// diagnostics only: no other process can open it. nullptr on failure.
EventHandle EventCreate(const char* pszLabel);
void EventSet(EventHandle hEvent);
void EventReset(EventHandle hEvent);
WaitResult EventWait(EventHandle hEvent, int iMilliseconds);
void EventClose(EventHandle hEvent);

// EventWait, until the deadline, for an event that the receive thread of
// hReceiver's socket sets once it has handed a reply over. The caller also
// wakes when bytes reach the socket, together with the receive thread
// instead of after it, and then waits a few microseconds for the hand-over:
// one wake-up per reply instead of two. With hReceiver nullptr it is
// EventWait.
WaitResult EventWaitForReply(EventHandle hEvent, RecvWaiterHandle hReceiver, const CDeadline& deadline);

// The wait of a requester that holds hWaiter's socket (RecvWaiterTakeSocket):
// until the socket has something to read (or its end), hEvent is set, or the
// deadline has passed. Signalled takes the event's signal.
enum class OwnWaitResult { Readable, Signalled, TimedOut, Failed };
OwnWaitResult EventWaitOrReadable(EventHandle hEvent, RecvWaiterHandle hWaiter, const CDeadline& deadline);

// ---- Page memory ------------------------------------------------------------

// Zero-filled memory straight from the system (an anonymous mapping;
// VirtualAlloc on Windows): a page costs resident memory only once it is
// written. nullptr on failure.
void* PagesAlloc(std::size_t cbSize);
void PagesFree(void* pMemory, std::size_t cbSize);

// Owner of one such block.
class CPageBuffer {
public:
    CPageBuffer() = default;
    explicit CPageBuffer(std::size_t cbSize)
        : m_pBytes(static_cast<std::uint8_t*>(PagesAlloc(cbSize))), m_cbSize(m_pBytes != nullptr ? cbSize : 0) {}
    ~CPageBuffer() { PagesFree(m_pBytes, m_cbSize); }
    CPageBuffer(CPageBuffer&& other) noexcept : m_pBytes(other.m_pBytes), m_cbSize(other.m_cbSize) {
        other.m_pBytes = nullptr;
        other.m_cbSize = 0;
    }
    CPageBuffer& operator=(CPageBuffer&& other) noexcept {
        if (this != &other) {
            PagesFree(m_pBytes, m_cbSize);
            m_pBytes = other.m_pBytes;
            m_cbSize = other.m_cbSize;
            other.m_pBytes = nullptr;
            other.m_cbSize = 0;
        }
        return *this;
    }
    CPageBuffer(const CPageBuffer&) = delete;
    CPageBuffer& operator=(const CPageBuffer&) = delete;

    std::uint8_t* get() const { return m_pBytes; }
    std::size_t size() const { return m_cbSize; }
    std::uint8_t& operator[](std::size_t n) const { return m_pBytes[n]; }
    explicit operator bool() const { return m_pBytes != nullptr; }

private:
    std::uint8_t* m_pBytes = nullptr;
    std::size_t m_cbSize = 0;
};

// ---- Threads --------------------------------------------------------------

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadProc = void (*)(void* pArg);

// Starts a thread at once. nullptr on failure; *pdwId receives its identifier.
ThreadHandle ThreadCreate(ThreadProc pfnProc, void* pArg, std::uint32_t* pdwId);

// Waits at most iMilliseconds for the thread to end.
WaitResult ThreadJoin(ThreadHandle hThread, int iMilliseconds);

// Releases the handle; a thread still running goes on by itself.
void ThreadClose(ThreadHandle hThread);

// True when called on the thread behind the handle.
bool ThreadIsCurrent(ThreadHandle hThread);

// True where a receive thread whose connection closed may be kept for the
// next connection (POSIX, where creating a thread costs about a connect);
// Windows threads are created and joined per connection.
bool ThreadReuseAllowed();

void SleepMs(int iMilliseconds);

// ---- Clock, debugger output, log file -------------------------------------

struct LocalTime {
    int iYear, iMonth, iDay, iHour, iMinute, iSecond;
};
LocalTime GetLocalTimeNow();

// Hands a NUL-terminated text to an attached debugger (OutputDebugStringA on
// Windows; POSIX has no such channel and drops it).
void DebuggerOutput(const char* pszText);

// The path of the log file: "c:\tavrin.log" on Windows, "/tmp/tavrin.log" on POSIX.
const char* DefaultLogPath();

// Opens the log file for writing, created or emptied ("w+"). On POSIX the
// file is never opened through a symbolic link, is created with mode 0600 and
// must be a regular file. Returns an opaque handle, or nullptr on failure.
struct LogFileObject;
using LogFileHandle = LogFileObject*;
LogFileHandle LogFileOpen(const char* pszPath);
// Writes the bytes and flushes them to the file. Failures are ignored.
void LogFileWrite(LogFileHandle hFile, const char* pData, std::size_t cbLen);
void LogFileClose(LogFileHandle hFile);

} // namespace tavrin::platform
