// What a connection costs while nothing happens, counted by the system
// rather than timed: the CPU time of a thread that waits for a reply that
// never comes, the context switches of an idle receive thread, and the
// mappings and address space left behind by many log-ons and log-offs.
#include "fixture.h"
#include "platform/platform.h"
#include "server_net.h"

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

using namespace tavrin;
using namespace tavrin::test;

namespace {

namespace srv = tavrin::platform::server;

// ---- Counters of /proc --------------------------------------------------------

// The number behind "strKey:" in a status file of /proc; -1 when absent.
long StatusValue(const std::string& strPath, const std::string& strKey) {
    std::ifstream in(strPath);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strKey.size() + 1, strKey + ":") == 0)
            return std::strtol(strLine.c_str() + strKey.size() + 1, nullptr, 10);
    }
    return -1;
}

// User plus system time of a thread or process in clock ticks (1/100 s), from
// fields 14 and 15 of its stat file; -1 when it cannot be read.
long CpuTicks(const std::string& strStatPath) {
    std::ifstream in(strStatPath);
    std::string strStat;
    std::getline(in, strStat);
    const std::size_t nParen = strStat.rfind(')'); // the name may hold spaces
    if (nParen == std::string::npos)
        return -1;
    std::istringstream fields(strStat.substr(nParen + 2));
    std::string strField;
    long lUser = -1, lSystem = -1;
    // Field 3 (the state) comes first here; utime is field 14.
    for (int i = 3; i <= 15 && fields >> strField; ++i) {
        if (i == 14)
            lUser = std::strtol(strField.c_str(), nullptr, 10);
        if (i == 15)
            lSystem = std::strtol(strField.c_str(), nullptr, 10);
    }
    return lUser < 0 || lSystem < 0 ? -1 : lUser + lSystem;
}

std::set<std::string> TaskIds() {
    std::set<std::string> setIds;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        setIds.insert(it->path().filename().string());
    return setIds;
}

std::size_t MapCount() {
    std::ifstream in("/proc/self/maps");
    std::string strLine;
    std::size_t n = 0;
    while (std::getline(in, strLine))
        ++n;
    return n;
}

// A listening socket that nobody serves: the library's connect completes in
// its backlog, and the test takes each connection itself. Unlike the scripted
// peer it runs no thread, so the library's threads are the only new ones.
class CBareListener {
public:
    CBareListener() { m_hListen = srv::ListenLoopback(0, 16, &m_wPort); }
    ~CBareListener() {
        for (platform::SocketHandle h : m_vecAccepted)
            srv::CloseSocket(h);
        if (m_hListen != platform::kInvalidSocket)
            srv::CloseSocket(m_hListen);
    }
    CBareListener(const CBareListener&) = delete;
    CBareListener& operator=(const CBareListener&) = delete;

    bool Ok() const { return m_hListen != platform::kInvalidSocket; }
    std::uint16_t Port() const { return m_wPort; }
    // Takes the next connection; false when none arrived within 3 s.
    bool Accept() {
        platform::SocketHandle h = srv::AcceptTimeout(m_hListen, 3000);
        if (h == platform::kInvalidSocket)
            return false;
        m_vecAccepted.push_back(h);
        return true;
    }
    void CloseAccepted() {
        for (platform::SocketHandle h : m_vecAccepted)
            srv::CloseSocket(h);
        m_vecAccepted.clear();
    }

private:
    platform::SocketHandle m_hListen = platform::kInvalidSocket;
    std::uint16_t m_wPort = 0;
    std::vector<platform::SocketHandle> m_vecAccepted;
};

std::atomic<int> g_iReceivedUnits{0};
void TAVRIN_CALL CountReceived(std::int32_t, std::int32_t iEvent, const std::uint8_t*, std::int32_t) {
    if (iEvent == TAVRIN_WIRE_RECEIVED)
        ++g_iReceivedUnits;
}

std::atomic<int> g_iListCalls{0};
// Holds the receive thread for a while on each entry, as a slow host would.
void TAVRIN_CALL SlowListEntry(std::int32_t, NvsDnsInfo*) {
    ++g_iListCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool WaitUntil(const std::function<bool()>& fnDone, int iMs = 3000) {
    for (int i = 0; i < iMs / 5 && !fnDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fnDone();
}

} // namespace

class ResourceTest : public PeerTest {
protected:
    void TearDown() override {
        Tavrin_SetWireTap(nullptr);
        PeerTest::TearDown();
    }
};

// A request that gets no reply sleeps through its 5000 ms: the wake-up it
// sleeps on must not be left signalled by earlier waits. Two ways it could
// be: a reply handed over while the requester slept in poll (the wake-up was
// written and must be drained), and a reply handed over while the requester
// was not in poll any more, or had already returned (nothing may be written
// then, or nobody drains it).
TEST_F(ResourceTest, ARequestWithoutReplySleepsThroughItsWait) {
    // The receive thread is held in the host's list callback (100 ms per
    // entry) in front of each answered count, in three ways:
    enum EMode {
        kTogether,     // entry and count in one send after a pause: the receive
                       // thread takes both at once and hands the count over to
                       // a requester asleep in poll
        kDuringEntry,  // the count arrives 30 ms into the entry's callback: the
                       // requester wakes on its bytes, finds no hand-over and
                       // sleeps on the event instead, then gets it handed over
        kLateCountToo, // the count alone after a pause, and a second count
                       // after the request has returned
    };
    // A round that writes the wake-up while the requester sleeps in poll has
    // it drained, also of what an earlier faulty round left there: the rounds
    // that could leave a stale signal come last.
    const EMode aeRounds[] = {kTogether,     kTogether,    kTogether,    kLateCountToo, kLateCountToo,
                              kLateCountToo, kDuringEntry, kDuringEntry, kDuringEntry};
    constexpr int kRounds = static_cast<int>(std::size(aeRounds));
    const Bytes entry = DeviceRecord(307, 1, DeviceFields{"cam", "10.0.0.1/80", "id", "t", 0, 0, 0});
    std::atomic<int> iCounts{0};
    g_iListCalls = 0;
    m_Peer.SetResponder([&](std::size_t nConn, const Unit& u) {
        if (u.bFrame || u.Command() != 306)
            return Bytes();
        const int iIndex = iCounts++;
        if (iIndex >= kRounds)
            return Bytes(); // the last request gets nothing
        switch (aeRounds[iIndex]) {
        case kTogether:
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return Concat({entry, Record(306, 1)});
        case kDuringEntry:
            m_Peer.Send(nConn, entry);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return Record(306, 1);
        case kLateCountToo:
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Record(306, 1);
    });
    const std::int32_t iTag = LogonReady();
    ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, &SlowListEntry, nullptr, 5), 0);
    Tavrin_SetWireTap(&CountReceived);
    int iEntries = 0;
    for (EMode eMode : aeRounds) {
        SCOPED_TRACE(static_cast<int>(eMode));
        std::int32_t iCount = 0;
        ASSERT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0);
        EXPECT_EQ(iCount, 1);
        iEntries += eMode == kLateCountToo ? 0 : 1;
        if (eMode == kLateCountToo) {
            const int iBefore = g_iReceivedUnits.load();
            ASSERT_TRUE(m_Peer.Send(0, Record(306, 2)));
            ASSERT_TRUE(WaitUntil([&] { return g_iReceivedUnits.load() > iBefore; }));
        }
    }
    EXPECT_EQ(g_iListCalls.load(), iEntries);

    const long lTicks0 = CpuTicks("/proc/thread-self/stat");
    ASSERT_GE(lTicks0, 0);
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 302);
    const long lTicks = CpuTicks("/proc/thread-self/stat") - lTicks0;
    // Asleep, the wait costs next to nothing; spinning, it costs 500 ticks.
    EXPECT_LE(lTicks, 100) << "CPU ticks (1/100 s) of the requesting thread over its 5000 ms wait";
}

// An idle connection's receive thread sleeps until bytes arrive: over a
// second it makes (almost) no context switch. One that woke on the 10 ms
// receive time-out would make about 100.
TEST_F(ResourceTest, AnIdleReceiveThreadSleeps) {
    CBareListener listener;
    ASSERT_TRUE(listener.Ok());
    const std::set<std::string> setBefore = TaskIds();
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", listener.Port(), 1);
    ASSERT_GE(iTag, 0);
    ASSERT_TRUE(listener.Accept());
    std::vector<std::string> vecNew;
    for (const std::string& str : TaskIds())
        if (setBefore.count(str) == 0)
            vecNew.push_back(str);
    ASSERT_EQ(vecNew.size(), 1u) << "the log-on starts one thread: the receive thread";
    const std::string strStatus = "/proc/self/task/" + vecNew[0] + "/status";
    // Let it reach its wait first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long lVoluntary0 = StatusValue(strStatus, "voluntary_ctxt_switches");
    const long lInvoluntary0 = StatusValue(strStatus, "nonvoluntary_ctxt_switches");
    ASSERT_GE(lVoluntary0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long lVoluntary = StatusValue(strStatus, "voluntary_ctxt_switches");
    const long lInvoluntary = StatusValue(strStatus, "nonvoluntary_ctxt_switches");
    ASSERT_GE(lVoluntary, 0) << "the receive thread is still there";
    EXPECT_LE(lVoluntary - lVoluntary0, 3) << "voluntary context switches in 1 s";
    EXPECT_LE(lInvoluntary - lInvoluntary0, 3) << "involuntary context switches in 1 s";
    EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
}

// Every connection maps its reassembly buffer and its receive block from
// the system (64 KiB each); log-off must give both back. 500 log-on/log-off
// cycles that kept them would add about 62 MiB of address space.
TEST_F(ResourceTest, LogonLogoffCyclesGiveTheirPagesBack) {
    CBareListener listener;
    ASSERT_TRUE(listener.Ok());
    auto fnCycle = [&] {
        const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", listener.Port(), 0);
        if (iTag < 0 || !listener.Accept())
            return false;
        const bool bOk = Tavrin_LogoffServer(iTag) == 0;
        listener.CloseAccepted();
        return bOk;
    };
    // The first cycles settle the thread stack cache and the heap.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(fnCycle());
    const long lVmKb0 = StatusValue("/proc/self/status", "VmSize");
    const std::size_t nMaps0 = MapCount();
    ASSERT_GT(lVmKb0, 0);
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(fnCycle()) << "cycle " << i;
    const long lVmKb = StatusValue("/proc/self/status", "VmSize");
    const std::size_t nMaps = MapCount();
    EXPECT_LE(lVmKb - lVmKb0, 4096) << "VmSize grew, in KiB";
    EXPECT_LE(nMaps, nMaps0 + 8) << "entries of /proc/self/maps";
}

// A list callback runs on the receive thread, which the library starts (and
// keeps for reuse): a host that uses a deep stack in a callback (here 640
// KiB, every page touched) must not overflow it. A receive thread started
// with a small stack (256 KiB) ends this test with a crash.
namespace {
constexpr std::size_t kDeepStackBytes = 640 * 1024;
std::atomic<int> g_iDeepCalls{0};

__attribute__((noinline)) int TouchStack() {
    volatile char abDeep[kDeepStackBytes];
    for (std::size_t i = 0; i < kDeepStackBytes; i += 4096)
        abDeep[i] = static_cast<char>(i >> 12);
    abDeep[kDeepStackBytes - 1] = 1;
    return abDeep[4096] + abDeep[kDeepStackBytes - 1];
}

void TAVRIN_CALL DeepStackEntry(std::int32_t, NvsDnsInfo*) {
    if (TouchStack() == 2)
        ++g_iDeepCalls;
}
} // namespace

TEST_F(ResourceTest, AListCallbackHasTheReceiveThreadsStack) {
    const Bytes entry = DeviceRecord(307, 1, DeviceFields{"cam", "10.0.0.1/80", "id", "t", 0, 0, 0});
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        if (u.bFrame || u.Command() != 306)
            return Bytes();
        return Concat({entry, Record(306, 1)});
    });
    g_iDeepCalls = 0;
    const std::int32_t iTag = LogonReady();
    ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, &DeepStackEntry, nullptr, 5), 0);
    std::int32_t iCount = 0;
    ASSERT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0);
    EXPECT_EQ(iCount, 1);
    EXPECT_TRUE(WaitUntil([] { return g_iDeepCalls.load() == 1; })) << "the entry reached the deep callback";
    EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
}

// A log-on takes a receive thread that an earlier connection left behind
// instead of creating one (POSIX): 100 log-ons, 4 connections open at a time,
// start 4 threads in all, not 100. The clean-up ends the threads that wait
// for a connection; without one they end after about a second of their own.
TEST_F(ResourceTest, LogonsReuseReceiveThreadsThatEndWithTheCleanupOrIdle) {
    CBareListener listener;
    ASSERT_TRUE(listener.Ok());
    constexpr int kOpen = 4;
    const auto fnRounds = [&](int iRounds, std::set<std::string>* pSeen, const std::set<std::string>& setBefore) {
        for (int r = 0; r < iRounds; ++r) {
            std::vector<std::int32_t> vecTags;
            for (int i = 0; i < kOpen; ++i) {
                vecTags.push_back(Tavrin_LogonServer("127.0.0.1", listener.Port(), 1));
                if (vecTags.back() < 0 || !listener.Accept())
                    return false;
            }
            for (const std::string& str : TaskIds())
                if (setBefore.count(str) == 0)
                    pSeen->insert(str);
            for (std::int32_t iTag : vecTags)
                if (Tavrin_LogoffServer(iTag) != 0)
                    return false;
            listener.CloseAccepted();
        }
        return true;
    };
    const std::set<std::string> setBefore = TaskIds();
    std::set<std::string> setSeen;
    ASSERT_TRUE(fnRounds(25, &setSeen, setBefore));
    EXPECT_EQ(setSeen.size(), static_cast<std::size_t>(kOpen)) << "threads started for 100 log-ons";
    EXPECT_EQ(Tavrin_Cleanup(), 0);
    EXPECT_EQ(TaskIds(), setBefore) << "threads of the library left after the clean-up";

    // Left waiting without a clean-up, they end by themselves.
    setSeen.clear();
    ASSERT_TRUE(fnRounds(1, &setSeen, setBefore));
    EXPECT_EQ(TaskIds().size(), setBefore.size() + kOpen) << "the threads wait for the next log-on";
    EXPECT_TRUE(WaitUntil([&] { return TaskIds() == setBefore; }, 3000)) << "idle receive threads did not end";
}
