// The library's connection code on the Win32 backend (run under Wine): the
// receive thread's fallback when its wait fails, a readiness report without
// data, and a receive thread left behind by a closed connection, which must
// end on its own instead of spinning. Links the library's internal static
// library and drives it against a scripted loopback peer.
#include "blocked_send.h"
#include "check_list.h"
#include "handle_load.h"
#include "request_cases.h"

#include "connection/client_sock.h"
#include "platform/platform.h"
#include "tavrin/tavrin.h"
#include "test_peer.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat = tavrin::platform;
using namespace tavrin::test;
using tavrin::wintest::CCheckList;
using tavrin::wintest::ExpectedGot;

namespace {

// Shared by each test here; a failed check is recorded and the run goes on to the next test, and
// main turns the totals into the exit code through Summary.
CCheckList g_Checks;

// Sums kernel and user time over the threads of the process, so a receive thread that spins shows
// up even while the calling thread sleeps. The value counts from process start; a caller takes the
// difference of two readings.
double ProcessCpuSeconds() {
    FILETIME ftCreate, ftExit, ftKernel, ftUser;
    if (!::GetProcessTimes(::GetCurrentProcess(), &ftCreate, &ftExit, &ftKernel, &ftUser))
        return 0.0;
    // A FILETIME holds 100 ns units in two 32-bit halves. The high half is widened before the
    // shift, because shifting a 32-bit value by 32 is undefined. With a high half of 0 and a low
    // half of 2,500,000 the result is 0.25 s.
    auto fnSeconds = [](const FILETIME& ft) {
        return static_cast<double>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e7;
    };
    return fnSeconds(ftKernel) + fnSeconds(ftUser);
}

// CPU time the process spends over a second in which it should sleep.
double CpuOverOneSecond() {
    const double dStart = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return ProcessCpuSeconds() - dStart;
}

// Scripts a peer for the binary requests: 306 is answered with iCount, 307 with two device
// records. Text frames and other commands get empty bytes, which TestLogFile relies on when it
// sends the list replies itself.
CTestPeer::Responder Answers(std::int32_t iCount) {
    return [iCount](std::size_t, const Unit& u) {
        if (u.bFrame)
            return Bytes();
        if (u.Command() == 307) {
            DeviceFields d;
            d.strName = "Cam";
            d.strId = "NVS-1";
            return Concat({DeviceRecord(307, 0, d), DeviceRecord(307, 1, d)});
        }
        return u.Command() == 306 ? Record(306, iCount) : Bytes();
    };
}

// Makes one count request over the binary protocol (5) and records whether it succeeded with the
// expected number. The count starts at -1, so a call that returns 0 without storing a count fails
// the check instead of matching by chance.
bool CountIs(std::int32_t iTag, std::int32_t iExpected, const std::string& strName) {
    std::int32_t iCount = -1;
    const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, 5);
    return g_Checks.Check(r == 0 && iCount == iExpected, strName,
                          "result " + std::to_string(r) + ", count " + std::to_string(iCount));
}

// The receive wait fails once: the thread goes on with the socket blocking
// again, paced by its receive time-out, not spinning on WSAEWOULDBLOCK.
void TestWaitFailureFallsBackWithoutSpinning() {
    CTestPeer peer;
    if (!g_Checks.Check(peer.Start(), "fallback: peer started"))
        return;
    peer.SetResponder(Answers(6));
    // Armed before the log-on, so the fault is already in place when the new connection's receive
    // thread starts to wait.
    plat::SetRecvWaitFault(plat::RecvWaitFault::Fail, 1);
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0, "fallback: log-on"))
        return;
    CountIs(iTag, 6, "fallback: the receive thread still delivers replies after its wait failed");
    // A thread looping on a would-block error burns close to one CPU second per second, while one
    // sleeping in its receive uses next to none. The 0.3 limit lies between the two: 0.02 passes,
    // 0.95 fails.
    const double dCpu = CpuOverOneSecond();
    g_Checks.Check(dCpu < 0.3, "fallback: an idle connection on the receive time-out does not spin",
                   std::to_string(dCpu) + " s of CPU in 1 s");
    // The idle second takes the thread through its time-out path; this request shows that it still
    // reads replies after that.
    CountIs(iTag, 6, "fallback: and again after a second");
    Tavrin_LogoffServer(iTag);
    // The fault setting takes no handle, so it is cleared here to keep it from reaching the
    // connections of later tests.
    plat::SetRecvWaitFault(plat::RecvWaitFault::None, 0);
}

// Readiness reports without data (the receive then finds WSAEWOULDBLOCK on
// the non-blocking socket) must not end the receive thread.
void TestReadinessWithoutDataKeepsTheThread() {
    CTestPeer peer;
    if (!g_Checks.Check(peer.Start(), "readiness: peer started"))
        return;
    peer.SetResponder(Answers(8));
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0, "readiness: log-on"))
        return;
    // Set after the log-on, unlike in the wait failure test, so the false reports meet a
    // connection that is already up.
    plat::SetRecvWaitFault(plat::RecvWaitFault::Readable, 5);
    // Leaves the receive thread time to meet false reports before there is a real reply to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CountIs(iTag, 8, "readiness: a would-block after a spurious readiness report leaves the thread running");
    // The right count alone does not prove that the thread survived, since a request on a lost
    // connection reconnects and also succeeds. A second connection at the peer would give that
    // away.
    g_Checks.Check(peer.ConnectionCount() == 1, "readiness: no reconnect was needed",
                   ExpectedGot(1, static_cast<long long>(peer.ConnectionCount())));
    Tavrin_LogoffServer(iTag);
    plat::SetRecvWaitFault(plat::RecvWaitFault::None, 0);
}

// A list callback that blocks until released.
struct CGate {
    // Guards the two flags and the thread id, which the receive thread and the test thread both
    // use; m_Cond signals changes of either flag.
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    // Set by the first callback and not cleared, so one gate blocks one callback.
    bool m_bEntered = false;
    bool m_bRelease = false;
    // The thread that ran the callback, kept so the test can later ask ThreadGone whether it
    // ended. It stays 0 if the callback never came.
    DWORD m_dwTid = 0;
    // Optional work for the callback to do on the receive thread before it blocks. The test must
    // set it before asking for the list.
    std::function<void()> m_fnInside;
};
// The list callback has no user pointer, so it finds its gate here. The gate is a local of the
// running test: the pointer is set before the list request and cleared before the gate goes out of
// scope.
CGate* g_pGate = nullptr;

// Holds the receive thread inside a list callback. The first call notes its thread, wakes the
// test, runs m_fnInside and then waits for the release; the test uses that time to close and
// reconnect the socket under the thread.
void TAVRIN_CALL GateList(int32_t, NvsDnsInfo*) {
    CGate& g = *g_pGate;
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(g.m_Mutex);
        // The peer's reply has more than one record. Returning here keeps m_fnInside to one run
        // and m_dwTid at the thread of the first call.
        if (g.m_bEntered)
            return;
        g.m_bEntered = true;
        g.m_dwTid = ::GetCurrentThreadId();
        // Copied under the lock so it can run without it. The test thread needs the mutex to see
        // m_bEntered, and would be held up for the whole nested request otherwise.
        fn = g.m_fnInside;
    }
    g.m_Cond.notify_all();
    if (fn)
        fn();
    std::unique_lock<std::mutex> lock(g.m_Mutex);
    // The predicate covers a release that came before this wait began. The 30 s limit has to stay
    // above the 10 s join that TestLeftoverAfterTheJoinRunsOut sits through, or the callback would
    // return before the join runs out.
    g.m_Cond.wait_for(lock, std::chrono::seconds(30), [&g] { return g.m_bRelease; });
}

// Takes the place of the socket send through SetSendSeam and reports an error without touching the
// socket, so a send failure can be had on demand while the peer is healthy.
int FailingSend(plat::SocketHandle, const char*, int) {
    return -1;
}

// Waits on the thread's handle, which becomes signalled when the thread ends; SYNCHRONIZE is the
// one right this wait needs. Returns false if the thread still runs after iTimeoutMs.
bool ThreadGone(DWORD dwTid, int iTimeoutMs) {
    HANDLE h = ::OpenThread(SYNCHRONIZE, FALSE, dwTid);
    if (h == nullptr)
        return true; // already gone
    const DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(iTimeoutMs));
    ::CloseHandle(h);
    return r == WAIT_OBJECT_0;
}

// A request inside the callback fails to send (the socket closes from the
// receive thread itself); another thread's request connects again; when the
// callback returns, the old receive thread leaves.
void TestLeftoverThreadEnds() {
    CTestPeer peer;
    if (!g_Checks.Check(peer.Start(), "leftover: peer started"))
        return;
    peer.SetResponder(Answers(4));
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0, "leftover: log-on"))
        return;
    CGate gate;
    g_pGate = &gate;
    // -100 means that the nested request has not returned yet. The polling loop below waits for it
    // to change, and if the callback never ran the check reports "expected 107, got -100".
    std::atomic<std::int32_t> iInside{-100};
    // Runs on the receive thread, inside the callback. The Close that follows the failed send is
    // therefore made by the very thread it would have to join, which is the situation under test.
    gate.m_fnInside = [&] {
        plat::SetSendSeam(&FailingSend);
        std::int32_t iCount = 0;
        iInside = Tavrin_GetCount(iTag, "", "", &iCount, 5);
        plat::SetSendSeam(nullptr);
    };
    // The peer answers this with its 307 records, and the first entry brings the receive thread
    // into GateList.
    g_Checks.Check(Tavrin_GetList(iTag, "", "", 0, &GateList, nullptr, 5) == 0, "leftover: list sent");
    {
        std::unique_lock<std::mutex> lock(gate.m_Mutex);
        // The outcome is not checked here: if the callback never starts, iInside stays at -100 and
        // the check on 107 fails.
        gate.m_Cond.wait_for(lock, std::chrono::seconds(5), [&gate] { return gate.m_bEntered; });
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (iInside.load() == -100 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_Checks.Check(iInside.load() == 107, "leftover: the request inside the callback gets 107",
                   ExpectedGot(107, iInside.load()));
    // The gate is still closed, so the old receive thread sits in its callback while this reply
    // has to arrive through a new connection.
    CountIs(iTag, 4, "leftover: another thread's request connects again");
    {
        std::lock_guard<std::mutex> lock(gate.m_Mutex);
        gate.m_bRelease = true;
    }
    gate.m_Cond.notify_all();
    // The test for 0 is needed because ThreadGone answers true for an id it cannot open, so a
    // callback that never ran would look like a thread that left.
    g_Checks.Check(gate.m_dwTid != 0 && ThreadGone(gate.m_dwTid, 3000),
                   "leftover: the old receive thread leaves once its callback returns");
    // Measured after the old thread should be gone, so a leftover loop on the closed socket or in
    // the new connection's thread would show as CPU time.
    const double dCpu = CpuOverOneSecond();
    g_Checks.Check(dCpu < 0.3, "leftover: nothing spins afterwards", std::to_string(dCpu) + " s of CPU in 1 s");
    CountIs(iTag, 4, "leftover: the handle works afterwards");
    Tavrin_LogoffServer(iTag);
    g_pGate = nullptr;
}

// The callback outlasts the 10 s join of the Close that a failed send makes:
// the export reconnects, and the old thread is left to finish by itself.
void TestLeftoverAfterTheJoinRunsOut() {
    CTestPeer peer;
    if (!g_Checks.Check(peer.Start(), "join ran out: peer started"))
        return;
    peer.SetResponder(Answers(4));
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0, "join ran out: log-on"))
        return;
    CGate gate;
    g_pGate = &gate;
    g_Checks.Check(Tavrin_GetList(iTag, "", "", 0, &GateList, nullptr, 5) == 0, "join ran out: list sent");
    {
        std::unique_lock<std::mutex> lock(gate.m_Mutex);
        gate.m_Cond.wait_for(lock, std::chrono::seconds(5), [&gate] { return gate.m_bEntered; });
    }
    // Here the failing send is met by the test thread, not by the receive thread, so the Close can
    // try to join the receive thread that GateList is holding.
    plat::SetSendSeam(&FailingSend);
    std::int32_t iCount = 0;
    const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, 5); // joins 10 s, then reconnects
    plat::SetSendSeam(nullptr);
    // The request itself still fails although the connection is restored: its result is that of
    // the failed send, and the new connection serves later requests.
    g_Checks.Check(r == 107, "join ran out: the failed send gives 107", ExpectedGot(107, r));
    // The log-on made the first connection, so a second one at the peer is the reconnect.
    g_Checks.Check(peer.WaitForConnections(2), "join ran out: the export reconnected",
                   ExpectedGot(2, static_cast<long long>(peer.ConnectionCount())));
    {
        std::lock_guard<std::mutex> lock(gate.m_Mutex);
        gate.m_bRelease = true;
    }
    gate.m_Cond.notify_all();
    // The gate was opened just before, well within its own 30 s limit, so the thread's exit
    // follows from the release and not from the gate timing out.
    g_Checks.Check(gate.m_dwTid != 0 && ThreadGone(gate.m_dwTid, 3000),
                   "join ran out: the old receive thread leaves once its callback returns");
    const double dCpu = CpuOverOneSecond();
    g_Checks.Check(dCpu < 0.3, "join ran out: nothing spins afterwards", std::to_string(dCpu) + " s of CPU in 1 s");
    CountIs(iTag, 4, "join ran out: the handle works afterwards");
    Tavrin_LogoffServer(iTag);
    g_pGate = nullptr;
}

// ---- The host API of 3.2 on the Win32 backend ---------------------------------
// Lists with an end (timer thread from the Win32 thread functions, FIN and RST
// seen through the Win32 receive wait), time-outs, events, request detail and
// the log file (the Win32 log file code).

struct CListLog {
    // Callbacks arrive on the receive thread and on a separate end thread while the test thread
    // reads, so the fields below are used under this mutex.
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::vector<std::string> m_vecIds;
    // One id per callback, not per entry. The complete text list arrives as replies of two and one
    // items, giving two thread ids for three entries in m_vecIds.
    std::vector<DWORD> m_vecEntryThreads;
    bool m_bWrongUser = false;
    // Set when an entry comes in after an end was recorded, which would break the rule that the
    // end is the last callback of a list.
    bool m_bEntryAfterEnd = false;
    // A counter rather than a flag, so that an end reported twice can be told from a single one.
    int m_iEnds = 0;
    // The counts start at -1, which no case expects, so an end that never came cannot pass for a
    // correct one.
    std::int32_t m_iEnd = -999, m_iReceived = -1, m_iExpected = -1;
    DWORD m_dwEndThread = 0;

    // A binary entry comes alone and is passed on as a list of one id, so that both protocols
    // share the bookkeeping in Entry.
    static void TAVRIN_CALL OnDns(void* pUser, int32_t, const NvsDnsInfo* pEntry) {
        static_cast<CListLog*>(pUser)->Entry(pUser, {pEntry->szId});
    }
    // Copies the first item of each entry, where TextItem puts the id, into strings of its own.
    // The whole reply goes to Entry in one call, so it counts as one callback.
    static void TAVRIN_CALL OnText(void* pUser, int32_t iCount, const NvsTextEntry* pEntries) {
        std::vector<std::string> v;
        for (int32_t i = 0; i < iCount; ++i)
            v.push_back(pEntries[i].szItem0);
        static_cast<CListLog*>(pUser)->Entry(pUser, v);
    }
    // Stores the reason and both counts under the lock and wakes WaitEnd. A second end would
    // overwrite the values but also raise m_iEnds to 2, which the test rejects.
    static void TAVRIN_CALL OnEnd(void* pUser, int32_t iEnd, int32_t iReceived, int32_t iExpected) {
        auto* p = static_cast<CListLog*>(pUser);
        std::lock_guard<std::mutex> lock(p->m_Mutex);
        ++p->m_iEnds;
        p->m_iEnd = iEnd;
        p->m_iReceived = iReceived;
        p->m_iExpected = iExpected;
        p->m_dwEndThread = ::GetCurrentThreadId();
        p->m_Cond.notify_all();
    }
    // Common path of both entry callbacks: notes the calling thread and order against the end,
    // appends the ids in arrival order and wakes WaitIds.
    void Entry(void* pUser, const std::vector<std::string>& vecIds) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bWrongUser |= pUser != this;
        m_bEntryAfterEnd |= m_iEnds > 0;
        m_vecEntryThreads.push_back(::GetCurrentThreadId());
        m_vecIds.insert(m_vecIds.end(), vecIds.begin(), vecIds.end());
        m_Cond.notify_all();
    }
    // Returns true at once if the end has already been recorded, and false if none comes within
    // iMs.
    bool WaitEnd(int iMs = 10000) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_iEnds > 0; });
    }
    // Waits for at least n ids, not exactly n; surplus entries are caught later by the comparison
    // with the full expected list.
    bool WaitIds(std::size_t n, int iMs = 5000) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecIds.size() >= n; });
    }
};

// Builds one text list item with the id as the first field, so TextItem("D0") starts with
// "D0;cam;1". The id returns in szItem0, which is how the test tells entries apart.
std::string TextItem(const std::string& strId) {
    return strId + ";cam;1;10.0.0.1/8000;model;1";
}

Bytes BinaryEntry(const std::string& strId) {
    DeviceFields d;
    d.strName = "cam";
    d.strId = strId;
    return DeviceRecord(307, 3, d);
}

// Count 3; the list: the first iSend of D0, D1, D2 (text: two replies).
CTestPeer::Responder ListPeer(int iSend) {
    // Text requests arrive as frames and are told apart by the words in their body, binary ones by
    // command number. Anything that is neither a count nor a list request gets empty bytes.
    return [iSend](std::size_t, const Unit& u) {
        if (u.bFrame) {
            const std::string strBody = u.Body();
            if (strBody.find("GETNVSHOSTNUM") != std::string::npos)
                return TextReply({"REGISTER", "NVSNUM", "3"});
            if (strBody.find("GETNVSHOSTLIST") == std::string::npos)
                return Bytes();
            Bytes b = TextReply({"REGISTER", "NVSLIST", "2", TextItem("D0"), TextItem("D1")});
            // The first text reply already holds two entries, so iSend has an effect here from 3
            // up: with 2 the peer stops after D1, with 3 a second reply brings D2. The tests pass
            // 2 or 3.
            return iSend >= 3 ? Concat({b, TextReply({"REGISTER", "NVSLIST", "1", TextItem("D2")})}) : b;
        }
        if (u.Command() == 306)
            return Record(306, 3);
        if (u.Command() != 307)
            return Bytes();
        Bytes b;
        // One record per entry: iSend 2 gives D0 and D1, one short of the 3 that the count reply
        // announces, which leaves the list open.
        for (int i = 0; i < iSend; ++i)
            b = Concat({b, BinaryEntry("D" + std::to_string(i))});
        return b;
    };
}

// What finishes the list: Complete sends every announced entry; Fin, Rst and Logoff cut the
// connection after two of three; Stall does nothing more and lets the list's wait run out.
enum class EndCase { Complete, Fin, Rst, Logoff, Stall };

// Runs each kind of end over both protocols. Every case has its own peer and log-on, so a
// connection broken in one case does not carry over into the next.
void TestListEnds() {
    struct SCase {
        const char* pszName;
        EndCase eCase;
        int iProtocol;
        std::int32_t iEnd;
        std::size_t nReceived;
    };
    // Protocol 5 is the binary one and 0 the text one. The last column is the number of entries
    // that get through: 3 when complete, otherwise the 2 that the peer sends.
    const SCase aCases[] = {
        {"binary complete", EndCase::Complete, 5, TAVRIN_LIST_COMPLETE, 3},
        {"text complete", EndCase::Complete, 0, TAVRIN_LIST_COMPLETE, 3},
        {"binary FIN", EndCase::Fin, 5, TAVRIN_LIST_LOST, 2},
        {"text FIN", EndCase::Fin, 0, TAVRIN_LIST_LOST, 2},
        {"binary RST", EndCase::Rst, 5, TAVRIN_LIST_LOST, 2},
        {"text RST", EndCase::Rst, 0, TAVRIN_LIST_LOST, 2},
        {"binary log-off", EndCase::Logoff, 5, TAVRIN_LIST_CLOSED, 2},
        {"text log-off", EndCase::Logoff, 0, TAVRIN_LIST_CLOSED, 2},
        {"binary stall", EndCase::Stall, 5, TAVRIN_LIST_STALLED, 2},
        {"text stall", EndCase::Stall, 0, TAVRIN_LIST_STALLED, 2},
    };
    for (const SCase& c : aCases) {
        const std::string strName = std::string("list end, ") + c.pszName;
        CTestPeer peer;
        if (!g_Checks.Check(peer.Start(), strName + ": peer started"))
            continue;
        peer.SetResponder(ListPeer(c.eCase == EndCase::Complete ? 3 : 2));
        const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
        // A client's connect can succeed before the server has accepted, so the test also waits
        // for the peer to hold the connection; closing or resetting connection 0 below needs it.
        if (!g_Checks.Check(iTag >= 0 && peer.WaitForConnections(1), strName + ": log-on"))
            continue;
        // Shortens the wait to 200 ms before the list is asked for, so the stall is reported well
        // inside the 10 s of WaitEnd.
        if (c.eCase == EndCase::Stall)
            Tavrin_SetTimeouts(iTag, 200, 6000);
        CListLog log;
        // Both entry callbacks are passed whatever the protocol; the replies decide which one
        // runs, OnDns for binary records or OnText for text items.
        const std::int32_t r = Tavrin_GetListEx(iTag, "c1", "c2", 0, c.iProtocol, &CListLog::OnDns, &CListLog::OnText,
                                                &CListLog::OnEnd, &log);
        // The entries must have been delivered before the connection is broken. Otherwise a reset
        // could overtake them and the received count would vary from run to run.
        g_Checks.Check(r == 0 && log.WaitIds(c.eCase == EndCase::Complete ? 3 : 2), strName + ": entries arrive",
                       ExpectedGot(0, r));
        if (c.eCase == EndCase::Fin)
            peer.CloseConnection(0);
        else if (c.eCase == EndCase::Rst)
            peer.ResetConnection(0);
        else if (c.eCase == EndCase::Logoff)
            Tavrin_LogoffServer(iTag);
        const bool bEnded = log.WaitEnd();
        // Leaves time for a wrong second end or a late entry to be recorded, which the checks
        // below would otherwise miss.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(log.m_Mutex);
        std::vector<std::string> vecWant = {"D0", "D1", "D2"};
        // Cuts the wanted ids to the number received: with nReceived 2, D0 and D1 remain.
        vecWant.resize(c.nReceived);
        // Starts false when no entry came. Besides failing the check, this keeps the later
        // condition from calling front() on an empty vector, since it tests bOneThread first.
        bool bOneThread = !log.m_vecEntryThreads.empty();
        for (DWORD dw : log.m_vecEntryThreads)
            bOneThread &= dw == log.m_vecEntryThreads.front() && dw != ::GetCurrentThreadId();
        g_Checks.Check(bEnded && log.m_iEnds == 1 && log.m_iEnd == c.iEnd, strName + ": ends once with its reason",
                       ExpectedGot(c.iEnd, log.m_iEnd) + ", ends " + std::to_string(log.m_iEnds));
        // For the text cases the expected 3 can come from the count reply alone, because the list
        // replies announce 2 and 1 items.
        g_Checks.Check(log.m_iReceived == static_cast<std::int32_t>(c.nReceived) && log.m_iExpected == 3 &&
                           log.m_vecIds == vecWant,
                       strName + ": received and expected counted, entries in order",
                       std::to_string(log.m_iReceived) + " of " + std::to_string(log.m_iExpected));
        g_Checks.Check(
            bOneThread && log.m_dwEndThread != ::GetCurrentThreadId() &&
                log.m_dwEndThread != log.m_vecEntryThreads.front() && !log.m_bWrongUser && !log.m_bEntryAfterEnd,
            strName + ": entries on the receive thread, the end on its own thread after them, pUser in each");
        // The log-off case has already given up its handle to provoke the end.
        if (c.eCase != EndCase::Logoff)
            Tavrin_LogoffServer(iTag);
    }
}

// Collects connection events as (event, detail) pairs in order of arrival. The tests compare the
// whole sequence, so a missing, repeated or misplaced event fails.
struct CEventLog {
    std::mutex m_Mutex;
    std::vector<std::pair<std::int32_t, std::int32_t>> m_vecEvents;
    bool m_bWrongUser = false;
    static void TAVRIN_CALL On(void* pUser, int32_t, int32_t iEvent, int32_t iDetail) {
        auto* p = static_cast<CEventLog*>(pUser);
        std::lock_guard<std::mutex> lock(p->m_Mutex);
        p->m_vecEvents.emplace_back(iEvent, iDetail);
    }
    // Returns a copy taken under the lock, so the caller can compare and print it while the
    // callback may still add events.
    std::vector<std::pair<std::int32_t, std::int32_t>> Events() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_vecEvents;
    }
};

// Formats events for a failure message: {1,0} and {2,5} become "(1,0)(2,5)", and no events give an
// empty string.
std::string EventsText(const std::vector<std::pair<std::int32_t, std::int32_t>>& v) {
    std::string s;
    for (const auto& e : v)
        s += "(" + std::to_string(e.first) + "," + std::to_string(e.second) + ")";
    return s;
}

// FIN and RST each reported once as lost (503), the reconnect once as
// restored; a missing reply with a 200 ms wait as lost (502) with 302 and
// its detail.
void TestConnectionEventsAndDetail() {
    for (int iCase = 0; iCase < 3; ++iCase) {
        const char* pszCase = iCase == 0 ? "FIN" : iCase == 1 ? "RST" : "missing reply";
        const std::string strName = std::string("events, ") + pszCase;
        CTestPeer peer;
        if (!g_Checks.Check(peer.Start(), strName + ": peer started"))
            continue;
        if (iCase == 2) {
            // Each count reply is 300 ms late. That is too late for the 200 ms wait set below, but
            // in time once the wait is back at 5000 ms, so one responder serves the failing and
            // the succeeding request.
            peer.SetResponder([](std::size_t, const Unit& u) {
                if (u.bFrame || u.Command() != 306)
                    return Bytes();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return Record(306, 6);
            });
        } else {
            peer.SetResponder(Answers(6));
        }
        const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
        if (!g_Checks.Check(iTag >= 0 && peer.WaitForConnections(1), strName + ": log-on"))
            continue;
        CEventLog events;
        Tavrin_SetConnectionCallback(iTag, &CEventLog::On, &events);
        std::int32_t iCount = 0;
        if (iCase == 0) {
            peer.CloseConnection(0);
        } else if (iCase == 1) {
            peer.ResetConnection(0);
        } else {
            Tavrin_SetTimeouts(iTag, 200, 6000);
            const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, 5);
            // Read directly after the request, because it describes the last one and another
            // request would replace it.
            const std::int32_t iDetail = Tavrin_LastRequestError();
            g_Checks.Check(r == 302 && iDetail == TAVRIN_REQ_NO_REPLY,
                           strName + ": a 300 ms reply with a 200 ms wait is 302, no reply (502)",
                           ExpectedGot(302, r) + ", detail " + std::to_string(iDetail));
            // Without this the reconnecting request below would run into the same 200 ms limit and
            // fail too.
            Tavrin_SetTimeouts(iTag, 5000, 6000);
        }
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // A FIN or RST is noticed by the library in its own time, so the state is polled for up to
        // 3 s. The check after the loop reads it again and reports a time-out as a failure.
        while (Tavrin_GetConnectionState(iTag) != TAVRIN_STATE_DISCONNECTED && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g_Checks.Check(Tavrin_GetConnectionState(iTag) == TAVRIN_STATE_DISCONNECTED, strName + ": state down");
        // Made on a handle whose connection is down, so success with the right count needs a new
        // connection first.
        const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, 5);
        g_Checks.Check(r == 0 && iCount == 6 && Tavrin_GetConnectionState(iTag) == TAVRIN_STATE_CONNECTED,
                       strName + ": the next request reconnects", ExpectedGot(0, r));
        // Gives the restored event time to arrive, and a wrong duplicate time to show, before the
        // sequence is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The detail tells the causes apart: the late reply made the library give up the
        // connection itself, while FIN and RST came from the peer.
        const std::int32_t iWhy = iCase == 2 ? TAVRIN_REQ_NO_REPLY : TAVRIN_REQ_LINK_LOST;
        const std::vector<std::pair<std::int32_t, std::int32_t>> vecWant = {{TAVRIN_CONN_LOST, iWhy},
                                                                            {TAVRIN_CONN_RESTORED, 0}};
        g_Checks.Check(events.Events() == vecWant, strName + ": lost once with its reason, restored once",
                       EventsText(events.Events()));
        Tavrin_LogoffServer(iTag);
    }
}

// Nothing listens any more: the reconnect's cause (405) is the detail and
// is reported once.
void TestFailedReconnect() {
    CTestPeer peer;
    if (!g_Checks.Check(peer.Start(), "failed reconnect: peer started"))
        return;
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0 && peer.WaitForConnections(1), "failed reconnect: log-on"))
        return;
    CEventLog events;
    Tavrin_SetConnectionCallback(iTag, &CEventLog::On, &events);
    // Ends both the connection and the listener, so the loss is seen first and each later attempt
    // to connect is refused.
    peer.Stop();
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Tavrin_GetConnectionState(iTag) != TAVRIN_STATE_DISCONNECTED && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::int32_t iCount = 0;
    bool bAll = true;
    // Two requests are needed to show the difference between result and event: both must return
    // 107 with the refused log-on as detail, yet the event list below holds a single failed
    // reconnect.
    for (int i = 0; i < 2; ++i)
        bAll &= Tavrin_GetCount(iTag, "", "", &iCount, 5) == 107 && Tavrin_LastRequestError() == TAVRIN_LOGON_REFUSED;
    g_Checks.Check(bAll, "failed reconnect: 107 with the reconnect's cause 405");
    const std::vector<std::pair<std::int32_t, std::int32_t>> vecWant = {
        {TAVRIN_CONN_LOST, TAVRIN_REQ_LINK_LOST}, {TAVRIN_CONN_RECONNECT_FAILED, TAVRIN_LOGON_REFUSED}};
    g_Checks.Check(events.Events() == vecWant, "failed reconnect: reported once", EventsText(events.Events()));
    Tavrin_LogoffServer(iTag);
}

// Atomic because CountText raises it from a library thread while the test thread polls it.
std::atomic<int> g_iTextCalls{0};
void TAVRIN_CALL CountText(int32_t, NvsTextEntry*) {
    ++g_iTextCalls;
}

// Looks for the text in the first 4096 bytes, which is enough for a new log with a few lines. A
// file that is missing or cannot be read gives false.
bool FileHolds(const std::string& strPath, const std::string& strText) {
    // Write sharing is allowed because the library may still have the log open for writing;
    // without it the open would fail with a sharing violation.
    HANDLE h = ::CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    char abBuf[4096];
    DWORD dwRead = 0;
    const BOOL bOk = ::ReadFile(h, abBuf, sizeof abBuf, &dwRead, nullptr);
    ::CloseHandle(h);
    // The buffer has no terminating zero, so the string is built from the number of bytes read.
    return bOk && std::string(abBuf, dwRead).find(strText) != std::string::npos;
}

// The Win32 log file moved to another place, then turned off.
void TestLogFile() {
    CTestPeer peer;
    if (!g_Checks.Check(peer.Start(), "log file: peer started"))
        return;
    peer.SetResponder(Answers(2));
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0 && peer.WaitForConnections(1), "log file: log-on"))
        return;
    // In the program's working folder, which exists (a fresh prefix's temp
    // folder may not yet).
    char szDir[MAX_PATH] = {};
    ::GetCurrentDirectoryA(MAX_PATH, szDir);
    // The process id keeps two runs in the same folder apart: process 4321 uses
    // tavrin-moved-4321.log. The delete below removes a leftover, whose old lines could satisfy
    // the search.
    const std::string strMoved =
        std::string(szDir) + "\\tavrin-moved-" + std::to_string(::GetCurrentProcessId()) + ".log";
    ::DeleteFileA(strMoved.c_str());
    // An empty path is refused with -1 and must not count as turning the log off, which is what
    // nullptr does further down.
    g_Checks.Check(Tavrin_SetLogFile("") == -1 && Tavrin_SetLogFile(strMoved.c_str()) == 0, "log file: moved");
    // A list reply announcing 9 entries (the log entry) and a good one behind
    // it: when the callback has seen the second, the first was handled. No
    // request serves as the barrier, so the test does not depend on how a
    // requester takes the stream.
    std::string strSteps;
    // Provokes one log entry and waits until it was handled. It is used twice, with the log on and
    // with it off, so both checks rest on the same events.
    auto fnProvoke = [&] {
        const int iBefore = g_iTextCalls.load();
        const std::int32_t rList = Tavrin_GetList(iTag, "", "", 0, nullptr, &CountText, 0);
        // The peer's responder leaves text requests unanswered, so these bytes are the first list
        // data to arrive. They go out in one send, the faulty reply ahead of the good one.
        const bool bSent = peer.Send(0, Concat({TextReply({"REGISTER", "NVSLIST", "9"}),
                                                TextReply({"REGISTER", "NVSLIST", "1", "a;b;1;c;d;2"})}));
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Compared with the count from before the call, since the counter keeps its value between
        // the two uses.
        while (g_iTextCalls.load() == iBefore && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        strSteps = "list " + std::to_string(rList) + ", sent " + std::to_string(bSent) + ", callback " +
                   std::to_string(g_iTextCalls.load() - iBefore);
    };
    fnProvoke();
    g_Checks.Check(FileHolds(strMoved, "\t:\tProcessCommandF9EA error 2,num=9"),
                   "log file: the entry is in the new place",
                   strSteps + ", attributes " + std::to_string(::GetFileAttributesA(strMoved.c_str())));
    // The order matters: the log is turned off before its file is deleted, so that a file found
    // after the second round could come only from an entry written while off.
    Tavrin_SetLogFile(nullptr);
    ::DeleteFileA(strMoved.c_str());
    fnProvoke();
    // INVALID_FILE_ATTRIBUTES here means that the file does not exist. Because fnProvoke waited
    // for the callback, the faulty reply has been handled by now.
    g_Checks.Check(::GetFileAttributesA(strMoved.c_str()) == INVALID_FILE_ATTRIBUTES, "log file: off writes nothing");
    Tavrin_LogoffServer(iTag);
}

// Host threads requesting on one handle while lists arrive on it: a
// request that takes the stream while bytes already wait (reported to the
// receive thread's event, which the platform does not report again on the
// requester's) must see them; every answer right, every list whole.
void TestRequestersBesideLists() {
    CTestPeer peer;
    if (!g_Checks.Check(peer.Start(), "beside lists: peer started"))
        return;
    peer.SetResponder(LoadResponder());
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0 && peer.WaitForConnections(1), "beside lists: log-on"))
        return;
    // One requester shares the stream with the receive thread alone; three also compete with each
    // other for it.
    for (int nRequesters : {1, 3}) {
        const SLoadResult r = RunRequestersBesideLists(peer, iTag, nRequesters, 12);
        const std::string strWho = std::to_string(nRequesters) + " requester(s)";
        // The demand for at least one answer keeps a run in which nothing was answered from
        // passing with zero failures.
        g_Checks.Check(r.llFailed == 0 && r.llAnswers > 0, "beside lists, " + strWho + ": every answer right",
                       Describe(r));
        g_Checks.Check(r.iListsWhole == r.iListsAsked, "beside lists, " + strWho + ": every list whole", Describe(r));
    }
    Tavrin_LogoffServer(iTag);
}

// A server that accepts and never reads: a send that blocks ends after its
// bound as a failed send (107, one reconnect); a log-off or clean-up cuts it
// short (-2 for it and for a request queued behind it, no reconnect).
void TestBlockedSend() {
    enum class EEnd { Bound, Logoff, Cleanup };
    for (const EEnd eEnd : {EEnd::Bound, EEnd::Logoff, EEnd::Cleanup}) {
        const std::string strName = eEnd == EEnd::Bound    ? "blocked send, bound"
                                    : eEnd == EEnd::Logoff ? "blocked send, log-off"
                                                           : "blocked send, clean-up";
        CTestPeer peer;
        if (!g_Checks.Check(peer.Start(), strName + ": peer started"))
            return;
        // Turned off before the log-on, so what the client sends piles up until the socket buffers
        // are full and a send has to wait.
        peer.SetReading(false);
        const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
        if (!g_Checks.Check(iTag >= 0 && peer.WaitForConnections(1), strName + ": log-on"))
            return;
        CBlockedSend blocked;
        if (!g_Checks.Check(blocked.Start(iTag, 300), strName + ": a send blocked"))
            return;
        // A server that never lets go is closed after 12 s: the fault shows
        // as a failed check instead of a hang.
        std::atomic<bool> bDone{false};
        // Polls 1200 times 10 ms, which is 12 s, and leaves within about one step once bDone is
        // set. It uses peer and bDone by reference, so it must be joined before they go out of
        // scope.
        std::thread watchdog([&] {
            for (int i = 0; i < 1200 && !bDone.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!bDone.load())
                peer.Stop();
        });
        if (eEnd == EEnd::Bound) {
            // Longer than the watchdog's 12 s, so even a send freed by stopping the peer still
            // yields a result for the check.
            const int r = blocked.WaitResult(14000);
            bDone.store(true);
            watchdog.join();
            g_Checks.Check(r == 107, strName + ": the send fails (107)", ExpectedGot(107, r));
            // A window around the 5000 ms bound that allows for a slow machine: 5030 ms passes,
            // 900 ms means the send gave up early, and 12000 ms means the watchdog had to end it.
            g_Checks.Check(blocked.BlockedForMs() >= 4000 && blocked.BlockedForMs() < 10000,
                           strName + ": after its 5000 ms", std::to_string(blocked.BlockedForMs()) + " ms");
            g_Checks.Check(peer.WaitForConnections(2), strName + ": one reconnect");
            Tavrin_LogoffServer(iTag);
            continue;
        }
        // 1 is neither success nor the expected -2, so a request that stored nothing is seen as a
        // failure.
        std::atomic<int> iQueued{1};
        std::thread queued([&] {
            std::int32_t iCount = 0;
            iQueued.store(Tavrin_GetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY));
        });
        // Gives the second request time to queue behind the blocked one before the stop begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto t0 = std::chrono::steady_clock::now();
        const std::int32_t rStop = eEnd == EEnd::Cleanup ? Tavrin_Cleanup() : Tavrin_LogoffServer(iTag);
        // Taken before the joins, so the time covers the log-off or clean-up alone.
        const long long llStopMs = MillisSince(t0);
        bDone.store(true);
        watchdog.join();
        queued.join();
        g_Checks.Check(rStop == 0 && llStopMs < 2000, strName + ": returns at once",
                       std::to_string(llStopMs) + " ms, result " + std::to_string(rStop));
        const int r = blocked.WaitResult(3000);
        g_Checks.Check(r == -2, strName + ": the blocked request returns -2", ExpectedGot(-2, r));
        g_Checks.Check(iQueued.load() == -2, strName + ": the queued request returns -2",
                       ExpectedGot(-2, iQueued.load()));
        // Waits 200 ms for a second connection and passes if none comes: a request cut short by a
        // stop must not reconnect as the one that hits its bound does.
        g_Checks.Check(!peer.WaitForConnections(2, 200), strName + ": no reconnect");
    }
}

// The request cases that the Linux tests run, on the Win32 reply waits and
// hand-over.
void TestSharedRequestCases() {
    namespace cs = tavrin::test::cases;
    // The shared cases return a description of what went wrong, and an empty string is a pass. The
    // text doubles as the detail of the failed check.
    auto fnCheck = [](const std::string& strName, const std::string& strFailure) {
        g_Checks.Check(strFailure.empty(), strName, strFailure);
    };
    // The process time reader is passed in because it uses a Win32 call, while the case itself is
    // shared with other platforms.
    fnCheck("replies after 1.5 s and 4.5 s are answered, and the waits sleep",
            cs::SlowRepliesAreAnsweredAndTheWaitSleeps(&ProcessCpuSeconds));
    fnCheck("a list after a time-out arrives whole", cs::ListAfterATimeOutArrivesWhole());
    fnCheck("a half unit of the old connection does not swallow the new stream",
            cs::HalfUnitOfTheOldConnectionIsDropped());
    // Covers the four pairings of protocol and arrival order, since a list beside a reply may come
    // before or after the answer the requester waits for.
    for (const bool bBinary : {true, false})
        for (const bool bListFirst : {false, true})
            fnCheck(std::string("list beside a reply (") + (bBinary ? "binary" : "text") +
                        (bListFirst ? ", list first" : ", reply first") + "): in order, on the receive thread",
                    cs::ListBesideReplyReachesTheReceiveThreadInOrder(bBinary, bListFirst));
}

// The measurement behind TestRequestersBesideLists: two requester threads and a lister
// on one handle for the given seconds; prints the answers and lists.
int RunStress(int iSeconds) {
    CTestPeer peer;
    if (!peer.Start())
        return 1;
    peer.SetResponder(LoadResponder());
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (iTag < 0)
        return 1;
    // Here the run is limited by time, where the test above passes 12 and no duration.
    const SLoadResult r = RunRequestersBesideLists(peer, iTag, 2, 0, std::chrono::seconds(iSeconds));
    std::printf("stress %d s: %s\n", iSeconds, Describe(r).c_str());
    Tavrin_LogoffServer(iTag);
    // The figures are printed but not judged, so the exit code is 1 just when the peer or the
    // log-on fails.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (Tavrin_Startup() != 0) {
        g_Checks.Check(false, "Tavrin_Startup");
        return g_Checks.Summary();
    }
    // Needs exactly the switch and a number of seconds, as in "--stress 30". This mode runs the
    // measurement in place of the checks and returns its own exit code.
    if (argc == 3 && std::strcmp(argv[1], "--stress") == 0) {
        const int r = RunStress(std::atoi(argv[2]));
        Tavrin_Cleanup();
        return r;
    }
    TestRequestersBesideLists();
    TestBlockedSend();
    TestSharedRequestCases();
    TestWaitFailureFallsBackWithoutSpinning();
    TestReadinessWithoutDataKeepsTheThread();
    TestLeftoverThreadEnds();
    TestLeftoverAfterTheJoinRunsOut();
    TestListEnds();
    TestConnectionEventsAndDetail();
    TestFailedReconnect();
    TestLogFile();
    // The clean-up comes before the summary line, so the library is shut down by the time the
    // result is printed.
    Tavrin_Cleanup();
    return g_Checks.Summary();
}
