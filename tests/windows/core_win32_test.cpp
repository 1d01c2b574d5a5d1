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

namespace plat = tavrin::platform;
using namespace tavrin::test;
using tavrin::wintest::CCheckList;
using tavrin::wintest::ExpectedGot;

namespace {

CCheckList g_Checks;

double ProcessCpuSeconds() {
    FILETIME ftCreate, ftExit, ftKernel, ftUser;
    if (!::GetProcessTimes(::GetCurrentProcess(), &ftCreate, &ftExit, &ftKernel, &ftUser))
        return 0.0;
    auto fnSeconds = [](const FILETIME& ft) {
        return static_cast<double>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) /
               1e7;
    };
    return fnSeconds(ftKernel) + fnSeconds(ftUser);
}

// CPU time the process spends over a second in which it should sleep.
double CpuOverOneSecond() {
    const double dStart = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return ProcessCpuSeconds() - dStart;
}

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
    plat::SetRecvWaitFault(plat::RecvWaitFault::Fail, 1);
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (!g_Checks.Check(iTag >= 0, "fallback: log-on"))
        return;
    CountIs(iTag, 6, "fallback: the receive thread still delivers replies after its wait failed");
    const double dCpu = CpuOverOneSecond();
    g_Checks.Check(dCpu < 0.3, "fallback: an idle connection on the receive time-out does not spin",
                   std::to_string(dCpu) + " s of CPU in 1 s");
    CountIs(iTag, 6, "fallback: and again after a second");
    Tavrin_LogoffServer(iTag);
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
    plat::SetRecvWaitFault(plat::RecvWaitFault::Readable, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CountIs(iTag, 8, "readiness: a would-block after a spurious readiness report leaves the thread running");
    g_Checks.Check(peer.ConnectionCount() == 1, "readiness: no reconnect was needed",
                   ExpectedGot(1, static_cast<long long>(peer.ConnectionCount())));
    Tavrin_LogoffServer(iTag);
    plat::SetRecvWaitFault(plat::RecvWaitFault::None, 0);
}

// A list callback that blocks until released.
struct CGate {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bEntered = false;
    bool m_bRelease = false;
    DWORD m_dwTid = 0;
    std::function<void()> m_fnInside;
};
CGate* g_pGate = nullptr;

void TAVRIN_CALL GateList(int32_t, NvsDnsInfo*) {
    CGate& g = *g_pGate;
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(g.m_Mutex);
        if (g.m_bEntered)
            return;
        g.m_bEntered = true;
        g.m_dwTid = ::GetCurrentThreadId();
        fn = g.m_fnInside;
    }
    g.m_Cond.notify_all();
    if (fn)
        fn();
    std::unique_lock<std::mutex> lock(g.m_Mutex);
    g.m_Cond.wait_for(lock, std::chrono::seconds(30), [&g] { return g.m_bRelease; });
}

int FailingSend(plat::SocketHandle, const char*, int) {
    return -1;
}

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
    std::atomic<std::int32_t> iInside{-100};
    gate.m_fnInside = [&] {
        plat::SetSendSeam(&FailingSend);
        std::int32_t iCount = 0;
        iInside = Tavrin_GetCount(iTag, "", "", &iCount, 5);
        plat::SetSendSeam(nullptr);
    };
    g_Checks.Check(Tavrin_GetList(iTag, "", "", 0, &GateList, nullptr, 5) == 0, "leftover: list sent");
    {
        std::unique_lock<std::mutex> lock(gate.m_Mutex);
        gate.m_Cond.wait_for(lock, std::chrono::seconds(5), [&gate] { return gate.m_bEntered; });
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (iInside.load() == -100 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_Checks.Check(iInside.load() == 107, "leftover: the request inside the callback gets 107",
                   ExpectedGot(107, iInside.load()));
    CountIs(iTag, 4, "leftover: another thread's request connects again");
    {
        std::lock_guard<std::mutex> lock(gate.m_Mutex);
        gate.m_bRelease = true;
    }
    gate.m_Cond.notify_all();
    g_Checks.Check(gate.m_dwTid != 0 && ThreadGone(gate.m_dwTid, 3000),
                   "leftover: the old receive thread leaves once its callback returns");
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
    plat::SetSendSeam(&FailingSend);
    std::int32_t iCount = 0;
    const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, 5); // joins 10 s, then reconnects
    plat::SetSendSeam(nullptr);
    g_Checks.Check(r == 107, "join ran out: the failed send gives 107", ExpectedGot(107, r));
    g_Checks.Check(peer.WaitForConnections(2), "join ran out: the export reconnected",
                   ExpectedGot(2, static_cast<long long>(peer.ConnectionCount())));
    {
        std::lock_guard<std::mutex> lock(gate.m_Mutex);
        gate.m_bRelease = true;
    }
    gate.m_Cond.notify_all();
    g_Checks.Check(gate.m_dwTid != 0 && ThreadGone(gate.m_dwTid, 3000),
                   "join ran out: the old receive thread leaves once its callback returns");
    const double dCpu = CpuOverOneSecond();
    g_Checks.Check(dCpu < 0.3, "join ran out: nothing spins afterwards", std::to_string(dCpu) + " s of CPU in 1 s");
    CountIs(iTag, 4, "join ran out: the handle works afterwards");
    Tavrin_LogoffServer(iTag);
    g_pGate = nullptr;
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
    for (int nRequesters : {1, 3}) {
        const SLoadResult r = RunRequestersBesideLists(peer, iTag, nRequesters, 12);
        const std::string strWho = std::to_string(nRequesters) + " requester(s)";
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
        std::thread watchdog([&] {
            for (int i = 0; i < 1200 && !bDone.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!bDone.load())
                peer.Stop();
        });
        if (eEnd == EEnd::Bound) {
            const int r = blocked.WaitResult(14000);
            bDone.store(true);
            watchdog.join();
            g_Checks.Check(r == 107, strName + ": the send fails (107)", ExpectedGot(107, r));
            g_Checks.Check(blocked.BlockedForMs() >= 4000 && blocked.BlockedForMs() < 10000,
                           strName + ": after its 5000 ms", std::to_string(blocked.BlockedForMs()) + " ms");
            g_Checks.Check(peer.WaitForConnections(2), strName + ": one reconnect");
            Tavrin_LogoffServer(iTag);
            continue;
        }
        std::atomic<int> iQueued{1};
        std::thread queued([&] {
            std::int32_t iCount = 0;
            iQueued.store(Tavrin_GetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto t0 = std::chrono::steady_clock::now();
        const std::int32_t rStop = eEnd == EEnd::Cleanup ? Tavrin_Cleanup() : Tavrin_LogoffServer(iTag);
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
        g_Checks.Check(!peer.WaitForConnections(2, 200), strName + ": no reconnect");
    }
}

// The request cases that the Linux tests run, on the Win32 reply waits and
// hand-over.
void TestSharedRequestCases() {
    namespace cs = tavrin::test::cases;
    auto fnCheck = [](const std::string& strName, const std::string& strFailure) {
        g_Checks.Check(strFailure.empty(), strName, strFailure);
    };
    fnCheck("replies after 1.5 s and 4.5 s are answered, and the waits sleep",
            cs::SlowRepliesAreAnsweredAndTheWaitSleeps(&ProcessCpuSeconds));
    fnCheck("a list after a time-out arrives whole", cs::ListAfterATimeOutArrivesWhole());
    fnCheck("a half unit of the old connection does not swallow the new stream",
            cs::HalfUnitOfTheOldConnectionIsDropped());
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
    const SLoadResult r = RunRequestersBesideLists(peer, iTag, 2, 0, std::chrono::seconds(iSeconds));
    std::printf("stress %d s: %s\n", iSeconds, Describe(r).c_str());
    Tavrin_LogoffServer(iTag);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (Tavrin_Startup() != 0) {
        g_Checks.Check(false, "Tavrin_Startup");
        return g_Checks.Summary();
    }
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
    Tavrin_Cleanup();
    return g_Checks.Summary();
}
