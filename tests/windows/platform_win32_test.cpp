// Checks of the Win32 platform backend on the real Windows services (run
// under Wine on the build machine): socket results and error codes, the
// receive time-out, the receive waits, page memory, auto-reset events,
// threads, the clock and the log file.
// Peers are loopback listeners on 127.0.0.1 that the program opens itself.
#include "check_list.h"

#include "platform/platform.h"
#include "server_net.h"
#include "tavrin/tavrin.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace plat = tavrin::platform;
namespace srv = tavrin::platform::server;
using tavrin::wintest::CCheckList;
using tavrin::wintest::ExpectedGot;

namespace {

// Shared by all the tests. Check records a result and returns it, which lets a test stop early
// when its setup failed; main turns the summary into the exit code.
CCheckList g_Checks;

// Uses the steady clock, so a change of the system time during a wait does not distort the
// measured duration.
long long MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

std::uint32_t AddrNet(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    // Network byte order as the bytes lie in memory, read back as a host integer.
    const std::uint8_t ab[4] = {b0, b1, b2, b3};
    std::uint32_t dw;
    std::memcpy(&dw, ab, 4);
    return dw;
}

// A connected pair: the backend's client socket and the accepted server end.
struct CConnectedPair {
    // kInvalidSocket marks an end that is not open. The destructor relies on it to close just what
    // a partly failed Open left behind.
    plat::SocketHandle m_hListen = plat::kInvalidSocket;
    plat::SocketHandle m_hClient = plat::kInvalidSocket;
    plat::SocketHandle m_hServer = plat::kInvalidSocket;

    // Connects and accepts on one thread. That works because the listener's backlog completes the
    // TCP connection before accept is called.
    bool Open() {
        std::uint16_t wPort = 0;
        m_hListen = srv::ListenLoopback(0, 4, &wPort);
        m_hClient = plat::SocketCreate();
        if (m_hListen == plat::kInvalidSocket || m_hClient == plat::kInvalidSocket)
            return false;
        if (plat::SocketConnect(m_hClient, AddrNet(127, 0, 0, 1), wPort) != 0) {
            // The connect is non-blocking: would-block means that it is under way, while another
            // error code means that it has failed.
            if (plat::LastSocketError() != plat::kErrWouldBlock)
                return false;
            bool bWrite = false, bExcept = false;
            // The end of the connect shows as writability. A result of 1 with the exception flag
            // alone would be a refusal, hence the extra test of bWrite.
            if (plat::SocketSelectWriteExcept(m_hClient, 5000, nullptr, &bWrite, &bExcept, nullptr) != 1 || !bWrite)
                return false;
        }
        // The receive tests expect a blocking socket with a time-out, so the client is switched
        // back once the connect is complete.
        if (plat::SocketSetBlocking(m_hClient) != 0)
            return false;
        m_hServer = srv::AcceptTimeout(m_hListen, 5000);
        return m_hServer != plat::kInvalidSocket;
    }
    // The client goes back through the backend under test, the other two through the server
    // helpers. A test that closes an end itself must set its member to kInvalidSocket first.
    ~CConnectedPair() {
        if (m_hClient != plat::kInvalidSocket)
            plat::SocketClose(m_hClient);
        if (m_hServer != plat::kInvalidSocket)
            srv::CloseSocket(m_hServer);
        if (m_hListen != plat::kInvalidSocket)
            srv::CloseSocket(m_hListen);
    }
};

void TestInetAddr() {
    struct Case {
        const char* m_pszText;
        std::uint32_t m_dwExpected;
    };
    // The broadcast address and a failed parse share the value 0xFFFFFFFF, so that row cannot tell
    // success from failure; the others cover too large a number, letters, trailing text, empty and
    // null.
    const Case aCases[] = {
        {"127.0.0.1", AddrNet(127, 0, 0, 1)},
        {"192.168.1.10", AddrNet(192, 168, 1, 10)},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"1.2.3.256", 0xFFFFFFFFu},
        {"a.b.c.d", 0xFFFFFFFFu},
        {"1.2.3.4x", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
        {nullptr, 0xFFFFFFFFu},
    };
    for (const Case& c : aCases) {
        std::uint32_t dw = plat::InetAddr(c.m_pszText);
        // Null is replaced by a word for the label, since building a std::string from a null
        // pointer is undefined.
        g_Checks.Check(dw == c.m_dwExpected, std::string("InetAddr(") + (c.m_pszText ? c.m_pszText : "null") + ")",
                       ExpectedGot(c.m_dwExpected, dw));
    }
    // Leading zeros: inet_addr reads them as octal on Windows, as inet_aton
    // does on POSIX. Noted, not judged: only the value matters to the caller.
    char szNote[96];
    std::snprintf(szNote, sizeof szNote, "InetAddr(\"010.001.002.003\") = %08lx",
                  static_cast<unsigned long>(plat::InetAddr("010.001.002.003")));
    g_Checks.Note(szNote);
}

void TestResolve() {
    std::uint8_t ab[4] = {0, 0, 0, 0};
    bool bOk = plat::ResolveIPv4("localhost", ab);
    g_Checks.Check(bOk && ab[0] == 127, "ResolveIPv4(localhost) gives 127.x.x.x");
    // Cleared so that the 127 left by the first lookup cannot make the second check pass.
    std::memset(ab, 0, sizeof ab);
    bOk = plat::ResolveIPv4("127.0.0.1", ab);
    g_Checks.Check(bOk && ab[0] == 127 && ab[1] == 0 && ab[2] == 0 && ab[3] == 1, "ResolveIPv4(127.0.0.1)");
    g_Checks.Check(!plat::ResolveIPv4(nullptr, ab), "ResolveIPv4(null) is false");
}

void TestConnectAndSelect() {
    CConnectedPair pair;
    g_Checks.Check(pair.Open(), "connect to a loopback listener");
    // The flags start at the opposite of the expected values, so the check passes only if the call
    // really writes both.
    bool bWrite = false, bExcept = true;
    int r = plat::SocketSelectWriteExcept(pair.m_hClient, 6000, nullptr, &bWrite, &bExcept, nullptr);
    g_Checks.Check(r == 1 && bWrite && !bExcept, "select: a connected socket is in the write set only",
                   "r=" + std::to_string(r) + " write=" + std::to_string(bWrite) +
                       " except=" + std::to_string(bExcept));
    // Starts at -1 so that the expected 0 has to come from the call.
    int iErr = -1;
    g_Checks.Check(plat::SocketGetPendingError(pair.m_hClient, &iErr) == 0 && iErr == 0,
                   "SO_ERROR of a connected socket is 0", ExpectedGot(0, iErr));

    // A port that nobody listens on: take one from a listener and close it.
    std::uint16_t wPort = 0;
    // Port 0 lets the system choose a free port. Once the listener is closed, a connect to that
    // number is refused.
    plat::SocketHandle hTmp = srv::ListenLoopback(0, 1, &wPort);
    srv::CloseSocket(hTmp);
    plat::SocketHandle hRefused = plat::SocketCreate();
    auto t0 = std::chrono::steady_clock::now();
    r = plat::SocketConnect(hRefused, AddrNet(127, 0, 0, 1), wPort);
    // Taken before any other socket call, since the last error is kept per thread and a later
    // failure would replace it.
    int iCode = plat::LastSocketError();
    g_Checks.Check(r == -1 && iCode == plat::kErrWouldBlock, "a connect goes on in the background (WSAEWOULDBLOCK)",
                   "r=" + std::to_string(r) + " code=" + std::to_string(iCode));
    // The refusal comes through the check: the exception set, with the
    // connect's own error code.
    int iConnectError = 0;
    // The would-block above says nothing of the outcome. This call waits for it and hands the
    // connect's own code back through its last argument.
    r = plat::SocketSelectWriteExcept(hRefused, 6000, nullptr, &bWrite, &bExcept, &iConnectError);
    long long llMs = MsSince(t0);
    g_Checks.Check(
        r >= 1 && bExcept && iConnectError == 10061, "refused connect: exception set, WSAECONNREFUSED (10061)",
        "r=" + std::to_string(r) + " except=" + std::to_string(bExcept) + " code=" + std::to_string(iConnectError));
    g_Checks.Check(plat::ConnectFailureOf(iConnectError) == TAVRIN_LOGON_REFUSED,
                   "WSAECONNREFUSED is the log-on cause refused");
    g_Checks.Note("refused connect took " + std::to_string(llMs) + " ms");
    // The code is taken at the failure: tracing in between must not change it.
    plat::SocketSetBlocking(plat::kInvalidSocket);
    // The call on an invalid socket has just left 10038 (WSAENOTSOCK), a known value to compare
    // with after the debugger line.
    iCode = plat::LastSocketError();
    plat::DebuggerOutput("platform test: a line for the debugger\n");
    g_Checks.Check(plat::LastSocketError() == iCode && iCode == 10038, "LastSocketError survives a debugger line");
    // A cancel signal ends the check at once.
    plat::WakeHandle hCancel = plat::WakeCreate();
    // Signalled before the check starts. The connected socket is writable as well, so this also
    // shows that the cancel takes precedence over readiness.
    plat::WakeSignal(hCancel);
    g_Checks.Check(plat::SocketSelectWriteExcept(pair.m_hClient, 6000, hCancel, &bWrite, &bExcept, nullptr) ==
                       plat::kSelectCancelled,
                   "a signalled cancel ends the connect check");
    plat::WakeClose(hCancel);
    g_Checks.Check(plat::SocketClose(hRefused) == 0, "closesocket of a refused socket");

    g_Checks.Check(plat::SocketClose(plat::kInvalidSocket) == -1 && plat::LastSocketError() == 10038,
                   "closesocket(INVALID_SOCKET) fails with WSAENOTSOCK (10038)",
                   "code=" + std::to_string(plat::LastSocketError()));
}

void TestReceive() {
    CConnectedPair pair;
    if (!g_Checks.Check(pair.Open(), "receive: connected pair"))
        return;
    // Sets the limit for the idle receives below; on a blocking socket without one, the first of
    // them would not return.
    g_Checks.Check(plat::SocketSetRecvTimeout(pair.m_hClient, 10) == 0, "SO_RCVTIMEO of 10 ms is accepted");
    char acBuf[64];
    long long llWorst = 0;
    bool bAllTimedOut = true;
    for (int i = 0; i < 5; ++i) {
        // Repeated because one time-out must not leave the socket in a state that changes the
        // next. The longest duration is noted, not judged, as timer resolution varies between
        // systems.
        auto t0 = std::chrono::steady_clock::now();
        int n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
        long long llMs = MsSince(t0);
        if (llMs > llWorst)
            llWorst = llMs;
        if (n != -1 || plat::LastSocketError() != plat::kErrTimedOut)
            bAllTimedOut = false;
    }
    g_Checks.Check(bAllTimedOut, "an idle receive fails with WSAETIMEDOUT (10060), five times in a row");
    g_Checks.Note("receive time-out of 10 ms took at most " + std::to_string(llWorst) + " ms");

    // After the time-outs the socket still receives.
    srv::SendAll(pair.m_hServer, "abc", 3);
    int n = -1;
    // A receive may time out before the bytes arrive, so it is tried again: 200 tries of 10 ms
    // give about two seconds.
    for (int i = 0; i < 200 && n <= 0; ++i)
        n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
    g_Checks.Check(n == 3 && std::memcmp(acBuf, "abc", 3) == 0, "bytes arrive after receive time-outs",
                   ExpectedGot(3, n));
    g_Checks.Check(plat::SocketSend(pair.m_hClient, "xyz", 3) == 3, "send after receive time-outs");
    char acPeer[8];
    g_Checks.Check(srv::RecvTimeout(pair.m_hServer, acPeer, sizeof acPeer, 5000) == 3, "peer receives the send");
    // Zero is a valid result for an empty send and must not be taken for an error or a closed
    // connection.
    g_Checks.Check(plat::SocketSend(pair.m_hClient, acBuf, 0) == 0, "send of 0 bytes returns 0");

    // Graceful close by the peer: recv returns 0.
    srv::ShutdownSend(pair.m_hServer);
    n = -1;
    for (int i = 0; i < 200 && n < 0 && plat::LastSocketError() == plat::kErrTimedOut; ++i)
        n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
    g_Checks.Check(n == 0, "recv returns 0 when the peer has closed its end", ExpectedGot(0, n));

    g_Checks.Check(plat::SocketShutdown(pair.m_hClient) == 0, "shutdown(SD_BOTH) of a connected socket");
}

void TestSendToReset() {
    CConnectedPair pair;
    if (!g_Checks.Check(pair.Open(), "reset: connected pair"))
        return;
    srv::AbortiveClose(pair.m_hServer);
    // The handle is already closed; without this the destructor would close it a second time.
    pair.m_hServer = plat::kInvalidSocket;
    int r = 0;
    // The first sends may still succeed, because the reset takes a moment to arrive. Fifty rounds
    // with 10 ms pauses allow it about half a second.
    for (int i = 0; i < 50 && r >= 0; ++i) {
        r = plat::SocketSend(pair.m_hClient, "x", 1);
        if (r >= 0)
            plat::SleepMs(10);
    }
    // Saved before the checks run. The code is noted and not compared, since Windows can report a
    // broken connection as reset or as aborted.
    int iCode = plat::LastSocketError();
    g_Checks.Check(r < 0, "send to a reset connection fails");
    g_Checks.Note("send after a reset failed with " + std::to_string(iCode));
}

void TestEvents() {
    // Both get the same label on purpose. Win32 events created under one kernel name would be a
    // single object, and setting hA would then wake a wait on hB.
    plat::EventHandle hA = plat::EventCreate("event0");
    plat::EventHandle hB = plat::EventCreate("event0");
    if (!g_Checks.Check(hA != nullptr && hB != nullptr, "EventCreate"))
        return;
    g_Checks.Check(plat::EventWait(hA, 0) == plat::WaitResult::TimedOut, "a new event is not set");
    plat::EventSet(hA);
    // Tested while hA is still set: after the next wait has consumed the signal, this check would
    // prove nothing.
    g_Checks.Check(plat::EventWait(hB, 0) == plat::WaitResult::TimedOut,
                   "two events with the same label are distinct objects");
    // This wait consumes the signal, which the following zero-limit wait confirms by timing out.
    g_Checks.Check(plat::EventWait(hA, 0) == plat::WaitResult::Signalled, "a set event wakes a wait");
    g_Checks.Check(plat::EventWait(hA, 0) == plat::WaitResult::TimedOut, "the wake-up clears it (auto-reset)");
    plat::EventSet(hA);
    plat::EventReset(hA);
    g_Checks.Check(plat::EventWait(hA, 0) == plat::WaitResult::TimedOut, "reset clears a set event");
    auto t0 = std::chrono::steady_clock::now();
    g_Checks.Check(plat::EventWait(hA, 30) == plat::WaitResult::TimedOut, "a wait with a limit times out");
    g_Checks.Note("30 ms event wait took " + std::to_string(MsSince(t0)) + " ms");
    g_Checks.Check(plat::EventWait(nullptr, 0) == plat::WaitResult::Failed, "a wait on no event fails");
    plat::EventClose(hA);
    plat::EventClose(hB);
    // No result to compare: the step passes when closing a null handle returns without a crash.
    plat::EventClose(nullptr);
}

// Lives on the stack of TestThreads and is used by the threads through a pointer, so the test must
// see each thread finish with it before returning.
struct CThreadProbe {
    plat::EventHandle m_hGo = nullptr;
    plat::EventHandle m_hDone = nullptr;
    // A plain member, not an atomic: the creator writes it before setting m_hGo and the thread
    // reads it after that wait, so the event puts the two in order.
    plat::ThreadHandle m_hSelf = nullptr;
    std::atomic<bool> m_bSawItself{false};
    std::atomic<int> m_iSelfJoin{-1};
    std::atomic<int> m_iRuns{0};
};

// Runs in both thread tests. In the second one m_hSelf is null, and the test does not look at the
// self-checks again.
void ProbeProc(void* pv) {
    auto* p = static_cast<CThreadProbe*>(pv);
    p->m_iRuns.fetch_add(1);
    // Held here until the test gives the go. The limit of ten seconds lets the thread end even if
    // the signal never comes.
    plat::EventWait(p->m_hGo, 10000);
    p->m_bSawItself = plat::ThreadIsCurrent(p->m_hSelf);
    p->m_iSelfJoin = static_cast<int>(plat::ThreadJoin(p->m_hSelf, 0));
    // Must stay the last use of the probe: the second test has no handle to join and takes this
    // signal as the end.
    plat::EventSet(p->m_hDone);
}

void TestThreads() {
    CThreadProbe probe;
    probe.m_hGo = plat::EventCreate("go");
    probe.m_hDone = plat::EventCreate("done");
    std::uint32_t dwId = 0;
    // The thread may run before this assignment is complete, which is why it touches m_hSelf only
    // after the go signal.
    probe.m_hSelf = plat::ThreadCreate(ProbeProc, &probe, &dwId);
    if (!g_Checks.Check(probe.m_hSelf != nullptr && dwId != 0, "ThreadCreate gives a handle and an id"))
        return;
    g_Checks.Check(!plat::ThreadIsCurrent(probe.m_hSelf), "ThreadIsCurrent is false on another thread");
    // The thread is still waiting for m_hGo, so a 20 ms join is bound to reach its limit.
    g_Checks.Check(plat::ThreadJoin(probe.m_hSelf, 20) == plat::WaitResult::TimedOut,
                   "join of a running thread times out");
    plat::EventSet(probe.m_hGo);
    // The probe's results are read after this join, when the thread has written them all.
    g_Checks.Check(plat::ThreadJoin(probe.m_hSelf, 5000) == plat::WaitResult::Signalled, "join of an ended thread");
    g_Checks.Check(probe.m_iRuns == 1 && probe.m_bSawItself, "the procedure ran once and saw itself as current");
    g_Checks.Check(probe.m_iSelfJoin == static_cast<int>(plat::WaitResult::Failed), "a thread cannot join itself");
    plat::ThreadClose(probe.m_hSelf);

    // A closed handle does not stop the thread.
    probe.m_hSelf = nullptr;
    plat::EventReset(probe.m_hDone); // the first thread's signal
    plat::ThreadHandle h = plat::ThreadCreate(ProbeProc, &probe, nullptr);
    plat::ThreadClose(h);
    // The first thread's wait consumed the earlier go (auto-reset), so the second thread is held
    // until this signal, after its handle was closed.
    plat::EventSet(probe.m_hGo);
    // The count is read after the done signal: 2 shows that the second thread really ran and that
    // the signal is not left over from the first.
    g_Checks.Check(plat::EventWait(probe.m_hDone, 5000) == plat::WaitResult::Signalled && probe.m_iRuns == 2,
                   "a thread goes on after its handle was closed");
    g_Checks.Check(plat::ThreadCreate(nullptr, nullptr, nullptr) == nullptr, "ThreadCreate without a procedure fails");
    plat::EventClose(probe.m_hGo);
    plat::EventClose(probe.m_hDone);
}

void TestClock() {
    std::time_t t = std::time(nullptr);
    std::tm* pTm = std::localtime(&t);
    // The C fields above are offset: tm_year counts from 1900 and tm_mon from 0, so they are
    // adjusted before the comparison.
    plat::LocalTime lt = plat::GetLocalTimeNow();
    // Compared with the C runtime's local time; a second boundary between the
    // two readings may move the minute or hour, never the date but at midnight.
    bool bSameDay = lt.iYear == pTm->tm_year + 1900 && lt.iMonth == pTm->tm_mon + 1 && lt.iDay == pTm->tm_mday;
    // Seconds may reach 60, which leaves room for a leap second.
    bool bInRange =
        lt.iHour >= 0 && lt.iHour < 24 && lt.iMinute >= 0 && lt.iMinute < 60 && lt.iSecond >= 0 && lt.iSecond < 61;
    char sz[64];
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d", lt.iYear, lt.iMonth, lt.iDay, lt.iHour, lt.iMinute,
                  lt.iSecond);
    g_Checks.Check(bSameDay && bInRange, "GetLocalTimeNow matches the C runtime's local date", sz);
}

// Reads in binary mode, so line ends are not translated. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string ReadWhole(const char* pszPath) {
    std::string str;
    if (std::FILE* pf = std::fopen(pszPath, "rb")) {
        char ac[256];
        std::size_t n;
        while ((n = std::fread(ac, 1, sizeof ac, pf)) > 0)
            str.append(ac, n);
        std::fclose(pf);
    }
    return str;
}

void TestLogFile() {
    g_Checks.Check(std::strcmp(plat::DefaultLogPath(), "c:\\tavrin.log") == 0, "the log file is c:\\tavrin.log");
    const char* pszPath = "platform_test.log";
    // Gives the file old content first; otherwise the check that opening empties it would pass on
    // a new file too.
    if (std::FILE* pf = std::fopen(pszPath, "wb")) {
        std::fputs("left over from an earlier run", pf);
        std::fclose(pf);
    }
    plat::LogFileHandle hLog = plat::LogFileOpen(pszPath);
    if (!g_Checks.Check(hLog != nullptr, "LogFileOpen of an existing file"))
        return;
    // An unreadable file would look empty as well. The read of "firstsecond" further down shows
    // that reading works while the log is open.
    g_Checks.Check(ReadWhole(pszPath).empty(), "the open empties the file");
    // The length is passed explicitly and no separator is expected, so the two writes must give
    // exactly 5 + 6 = 11 bytes.
    plat::LogFileWrite(hLog, "first", 5);
    plat::LogFileWrite(hLog, "second", 6);
    // Read before the close on purpose: entries must be visible to a reader while the log handle
    // is still held.
    std::string str = ReadWhole(pszPath);
    g_Checks.Check(str == "firstsecond", "entries are readable while the file is open, back to back", str);
    // Has to run before LogFileClose, as the refusal depends on the first writer still being
    // there.
    g_Checks.Check(plat::LogFileOpen(pszPath) == nullptr, "a second writer is refused while the file is open");
    plat::LogFileClose(hLog);
    // Removed after the close, since Windows may refuse to delete a file that is still open.
    std::remove(pszPath);

    g_Checks.Check(plat::LogFileOpen(".") == nullptr, "LogFileOpen refuses a directory");
    g_Checks.Check(plat::LogFileOpen("no_such_dir\\x.log") == nullptr, "LogFileOpen in a missing folder fails");
    plat::LogFileWrite(nullptr, "x", 1); // dropped, no crash
    plat::LogFileClose(nullptr);
}

// ---- Receive waits ------------------------------------------------------------

// A receive thread's wait: asleep until the peer sends, reports the peer's
// end (also on every wait after it), and a wake-up that is never used up.
void TestRecvWaiter() {
    CConnectedPair pair;
    if (!g_Checks.Check(pair.Open(), "receive waiter: connected pair"))
        return;
    plat::RecvWaiterHandle hWaiter = plat::RecvWaiterCreate(pair.m_hClient);
    if (!g_Checks.Check(hWaiter != nullptr, "RecvWaiterCreate (socket event and stop event)"))
        return;
    // -1 stands for a wait that has not returned yet. It is atomic because the waiter thread
    // writes it while this thread reads it.
    std::atomic<int> iResult{-1};
    std::thread waiter([&] { iResult = static_cast<int>(plat::RecvWaiterWait(hWaiter)); });
    // Gives the thread time to start and enter the wait. With no data sent, a result within these
    // 50 ms would be a false wake-up.
    plat::SleepMs(50);
    g_Checks.Check(iResult == -1, "an idle socket keeps the waiter asleep");
    srv::SendAll(pair.m_hServer, "abc", 3);
    // The join comes before the receive, so the wait has ended while the bytes were still unread.
    waiter.join();
    g_Checks.Check(iResult == static_cast<int>(plat::RecvWaitResult::Readable), "bytes end the wait as readable");
    char acBuf[64];
    int n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
    g_Checks.Check(n == 3 && std::memcmp(acBuf, "abc", 3) == 0, "the bytes follow the report", ExpectedGot(3, n));
    // The buffer holds 64 bytes and the first receive took all 3, so nothing is left for this one.
    n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
    g_Checks.Check(n == -1 && plat::LastSocketError() == plat::kErrWouldBlock,
                   "a receive with nothing there fails with WSAEWOULDBLOCK (the socket is non-blocking)",
                   ExpectedGot(plat::kErrWouldBlock, plat::LastSocketError()));

    srv::ShutdownSend(pair.m_hServer);
    bool bEnd = true;
    // Waits three times with no receive in between: the end of the stream must go on being
    // reported, not just the first time.
    for (int i = 0; i < 3; ++i)
        bEnd = bEnd && plat::RecvWaiterWait(hWaiter) == plat::RecvWaitResult::Readable;
    g_Checks.Check(bEnd, "the peer's end is reported readable on every wait");
    g_Checks.Check(plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf) == 0, "recv then returns 0");

    // Woken before anyone waits. Both waits must see it, unlike an auto-reset event, where the
    // first would use the signal up.
    plat::RecvWaiterWake(hWaiter);
    g_Checks.Check(plat::RecvWaiterWait(hWaiter) == plat::RecvWaitResult::Woken &&
                       plat::RecvWaiterWait(hWaiter) == plat::RecvWaitResult::Woken,
                   "after a wake-up every wait returns woken");
    plat::RecvWaiterClose(hWaiter);

    // A wake-up from another thread ends a wait on a socket that stays idle.
    CConnectedPair idle;
    if (!g_Checks.Check(idle.Open(), "receive waiter: second pair"))
        return;
    hWaiter = plat::RecvWaiterCreate(idle.m_hClient);
    // Set back to -1 before the second thread starts; the first was joined above, so nobody else
    // writes to it now.
    iResult = -1;
    std::thread sleeper([&] { iResult = static_cast<int>(plat::RecvWaiterWait(hWaiter)); });
    // Lets the sleeper reach its wait. Should it be late, the wake-up is still there when it
    // arrives, so the result is the same.
    plat::SleepMs(30);
    const auto t0 = std::chrono::steady_clock::now();
    // The clock is read just before this call, so the note measures the time from wake-up to the
    // end of the thread.
    plat::RecvWaiterWake(hWaiter);
    sleeper.join();
    g_Checks.Check(iResult == static_cast<int>(plat::RecvWaitResult::Woken), "a wake-up ends an idle wait");
    g_Checks.Note("an idle wait ended " + std::to_string(MsSince(t0)) + " ms after the wake-up");
    plat::RecvWaiterClose(hWaiter);
    g_Checks.Check(plat::RecvWaiterCreate(plat::kInvalidSocket) == nullptr, "no waiter without a socket");
}

// The receive wait's planted faults: a failed wait gives the socket back its
// blocking mode, so the receive that follows waits for its time-out instead
// of failing at once with WSAEWOULDBLOCK (which made the receive thread spin);
// a readiness report without data leaves a would-block for the receive.
void TestRecvWaiterFaults() {
    CConnectedPair pair;
    if (!g_Checks.Check(pair.Open(), "receive waiter faults: connected pair"))
        return;
    plat::RecvWaiterHandle hWaiter = plat::RecvWaiterCreate(pair.m_hClient);
    if (!g_Checks.Check(hWaiter != nullptr, "receive waiter faults: waiter"))
        return;
    char acBuf[16];
    // The peer sends nothing at this point, so a readable report can come only from the planted
    // fault.
    plat::SetRecvWaitFault(plat::RecvWaitFault::Readable, 1);
    g_Checks.Check(plat::RecvWaiterWait(hWaiter) == plat::RecvWaitResult::Readable,
                   "a planted readiness report comes at once");
    // The socket became non-blocking with its waiter, so this receive returns at once although no
    // time-out has been set.
    int n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
    g_Checks.Check(n == -1 && plat::LastSocketError() == plat::kErrWouldBlock,
                   "the receive after it finds nothing: WSAEWOULDBLOCK",
                   ExpectedGot(plat::kErrWouldBlock, plat::LastSocketError()));
    plat::SetRecvWaitFault(plat::RecvWaitFault::Fail, 1);
    g_Checks.Check(plat::RecvWaiterWait(hWaiter) == plat::RecvWaitResult::Failed, "a failed wait reports Failed");
    // The fault is removed first, so that the second Failed comes from the waiter's own state and
    // not from another planted failure.
    plat::SetRecvWaitFault(plat::RecvWaitFault::None, 0);
    g_Checks.Check(plat::RecvWaiterWait(hWaiter) == plat::RecvWaitResult::Failed, "a waiter that failed stays failed");
    // Needed because the socket blocks again: on this idle connection a receive without a time-out
    // would not return.
    plat::SocketSetRecvTimeout(pair.m_hClient, 30);
    n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
    g_Checks.Check(n == -1 && plat::LastSocketError() == plat::kErrTimedOut,
                   "after a failed wait the socket blocks again: the receive ends by its time-out",
                   ExpectedGot(plat::kErrTimedOut, plat::LastSocketError()));
    // The recovery is complete only if data still gets through, so the last step sends two bytes
    // over the same socket.
    srv::SendAll(pair.m_hServer, "xy", 2);
    n = plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
    g_Checks.Check(n == 2, "and still delivers bytes", ExpectedGot(2, n));
    plat::RecvWaiterClose(hWaiter);
}

// The socket is non-blocking once its waiter exists: a send never waits
// for room (a server that stops reading cannot hold the sender); it takes
// what fits and reports a full buffer as would-block at once. Waiting for
// room between the sends, every byte of a send larger than the socket
// buffers reaches the peer in order.
void TestSendWhileWaited() {
    CConnectedPair pair;
    if (!g_Checks.Check(pair.Open(), "send under the socket event: connected pair"))
        return;
    plat::RecvWaiterHandle hWaiter = plat::RecvWaiterCreate(pair.m_hClient);
    if (!g_Checks.Check(hWaiter != nullptr, "send under the socket event: waiter"))
        return;
    // 16 MiB is 16777216 bytes, chosen to exceed the socket buffers so that the sender must run
    // into a full one while the reader sleeps.
    const int cbTotal = 16 * 1024 * 1024;
    std::string strData(static_cast<std::size_t>(cbTotal), '\0');
    // i * 7 alone repeats every 256 bytes, so a lost block could go unseen. Adding i >> 16 shifts
    // each 64 KiB block by one: byte 0 is 0, byte 65536 is 1, and all 256 blocks differ.
    for (int i = 0; i < cbTotal; ++i)
        strData[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + (i >> 16));
    // Atomic because the reader thread updates them. strData is shared without a lock, as nobody
    // changes it once the threads run.
    std::atomic<long long> llReceived{0};
    std::atomic<bool> bSame{true};
    std::thread reader([&] {
        plat::SleepMs(100); // the sender fills the buffers first
        std::string strBuf(65536, '\0');
        // Ends at the full count or on a failed receive. The 5 second limit keeps the join below
        // from hanging when the sender gave up early.
        while (llReceived < cbTotal) {
            const int n = srv::RecvTimeout(pair.m_hServer, &strBuf[0], 65536, 5000);
            if (n <= 0)
                break;
            // llReceived is the stream position, so the comparison finds lost, repeated and
            // reordered bytes alike. It must run before the counter moves.
            if (std::memcmp(strBuf.data(), strData.data() + llReceived, static_cast<std::size_t>(n)) != 0)
                bSame = false;
            llReceived += n;
        }
    });
    int iSent = 0;
    bool bSawFull = false;
    // The cap on calls ends the loop even if the send keeps reporting a full buffer; the check of
    // iSent then fails.
    for (int nCalls = 0; iSent < cbTotal && nCalls < 1000000; ++nCalls) {
        const int r = plat::SocketSend(pair.m_hClient, strData.data() + iSent, cbTotal - iSent);
        // A send may take part of what is offered, so the next one goes on from the new offset.
        if (r > 0) {
            iSent += r;
            continue;
        }
        // The error code is read straight after the send, before the select can replace it.
        if (r < 0 && plat::LastSocketError() == plat::kErrWouldBlock) {
            bSawFull = true;
            bool bWrite = false, bExcept = false;
            // Waits up to 5 seconds for room instead of retrying in a tight loop. With no room by
            // then the transfer is given up.
            if (plat::SocketSelectWriteExcept(pair.m_hClient, 5000, nullptr, &bWrite, &bExcept, nullptr) != 1)
                break;
            continue;
        }
        break;
    }
    // Joined before the results are read, and before strData, which the thread uses by reference,
    // goes out of scope.
    reader.join();
    g_Checks.Check(bSawFull, "a full send buffer is reported at once (would block), not waited for");
    g_Checks.Check(iSent == cbTotal, "waiting for room between sends, all 16 MiB are taken",
                   ExpectedGot(cbTotal, iSent));
    // The cast to int is within range, since the count cannot exceed the 16777216 bytes sent.
    g_Checks.Check(llReceived == cbTotal && bSame, "the peer receives every byte in order",
                   ExpectedGot(cbTotal, static_cast<int>(llReceived)));
    plat::RecvWaiterClose(hWaiter);
}

// A request's wait: signalled by the hand-over, whether it came before the
// wait, while asleep, or after the reply's bytes woke it; bytes that are not
// handed over do not end it before its limit.
void TestReplyWait() {
    CConnectedPair pair;
    if (!g_Checks.Check(pair.Open(), "reply wait: connected pair"))
        return;
    plat::RecvWaiterHandle hWaiter = plat::RecvWaiterCreate(pair.m_hClient);
    plat::EventHandle hEvent = plat::EventCreate("reply");
    if (!g_Checks.Check(hWaiter != nullptr && hEvent != nullptr, "reply wait: waiter and event"))
        return;
    // First case: the signal is there before the wait begins and must not be lost.
    plat::EventSet(hEvent);
    g_Checks.Check(plat::EventWaitForReply(hEvent, hWaiter, plat::CDeadline::After(1000)) ==
                       plat::WaitResult::Signalled,
                   "a signal given before the wait ends it");
    // A limit of 0 turns the wait into a poll, which shows whether the signal is still set without
    // delaying the test.
    g_Checks.Check(plat::EventWaitForReply(hEvent, hWaiter, plat::CDeadline::After(0)) == plat::WaitResult::TimedOut,
                   "the wait took the signal (auto-reset)");

    // Plays the receive thread: it waits for bytes, reads them, then hands over by setting the
    // event. Meanwhile the main thread waits for the reply on the same waiter.
    std::thread receiver([&] {
        if (plat::RecvWaiterWait(hWaiter) == plat::RecvWaitResult::Readable) {
            char acBuf[64];
            plat::SocketRecv(pair.m_hClient, acBuf, sizeof acBuf);
            plat::SleepMs(20); // longer than the hand-over spin
            plat::EventSet(hEvent);
        }
    });
    // Sends late, so that the main thread is normally asleep by then. With both pauses the
    // hand-over comes after about 40 ms, far below the 5000 ms limit.
    std::thread peer([&] {
        plat::SleepMs(20);
        srv::SendAll(pair.m_hServer, "reply", 5);
    });
    g_Checks.Check(plat::EventWaitForReply(hEvent, hWaiter, plat::CDeadline::After(5000)) ==
                       plat::WaitResult::Signalled,
                   "the hand-over after the reply's bytes ends the wait");
    peer.join();
    // Both threads must be finished here: a late EventSet would end the next wait, which has to
    // run to its limit.
    receiver.join();

    srv::SendAll(pair.m_hServer, "noise", 5); // left unread: nobody hands it over
    auto t0 = std::chrono::steady_clock::now();
    const plat::WaitResult eNoise = plat::EventWaitForReply(hEvent, hWaiter, plat::CDeadline::After(150));
    const long long llMs = MsSince(t0);
    // Accepts 140 ms for a limit of 150, as timer resolution can make a wait end slightly early.
    g_Checks.Check(eNoise == plat::WaitResult::TimedOut && llMs >= 140,
                   "bytes that are not handed over leave the wait to its limit", std::to_string(llMs) + " ms");
    plat::EventClose(hEvent);
    plat::RecvWaiterClose(hWaiter);
}

void TestPages() {
    plat::CPageBuffer buf(65536);
    if (!g_Checks.Check(buf && buf.size() == 65536, "VirtualAlloc of 64 KiB"))
        return;
    bool bZero = true;
    // A step of 509 reads 129 bytes and touches every 4 KiB page several times. The last sample is
    // at 65152, so the final byte is checked separately.
    for (std::size_t i = 0; i < buf.size(); i += 509)
        bZero = bZero && buf[i] == 0;
    g_Checks.Check(bZero && buf[65535] == 0, "the pages read as zero");
    // Marks the last byte before the move, so that finding it in the new owner proves that the
    // content came along.
    buf[65535] = 1;
    plat::CPageBuffer moved(std::move(buf));
    // The old buffer must test as empty, or two objects would claim the same block.
    g_Checks.Check(!buf && moved[65535] == 1, "ownership moves with the block");
}

} // namespace

int main() {
    // Comes first because Winsock calls fail until WSAStartup has succeeded. A failure here is
    // recorded and the tests still run.
    g_Checks.Check(plat::SocketStartup() == 0, "WSAStartup 2.2");
    TestInetAddr();
    TestResolve();
    TestConnectAndSelect();
    TestReceive();
    TestSendToReset();
    TestRecvWaiter();
    TestRecvWaiterFaults();
    TestSendWhileWaited();
    TestReplyWait();
    TestPages();
    TestEvents();
    TestThreads();
    TestClock();
    TestLogFile();
    // The summary is the exit code, so a script can judge the run without reading the output.
    return g_Checks.Summary();
}
