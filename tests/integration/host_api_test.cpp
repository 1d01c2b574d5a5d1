// The host API of 3.2 against a scripted peer: lists with an end on both
// framings (complete, server closed, log-off, stalled), the context pointer
// in every callback, per-handle time-outs, connection events and state, the
// request detail, and the log file's place.
#include "api/registry.h"
#include "client_sock_access.h"
#include "fixture.h"
#include "server_net.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>

namespace tavrin::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBinary = TAVRIN_PROTOCOL_BINARY;
constexpr int kText = TAVRIN_PROTOCOL_TEXT;

std::string FileText(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What one list of Tavrin_GetListEx delivered, as seen by its callbacks.
struct CListLog {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::vector<std::string> m_vecIds;
    std::set<std::thread::id> m_setEntryThreads;
    int m_iEntryCalls = 0;
    bool m_bWrongUser = false;
    bool m_bEntryAfterEnd = false;
    int m_iEnds = 0;
    std::int32_t m_iEnd = -999, m_iReceived = -1, m_iExpected = -1;
    std::thread::id m_EndThread;
    // Run inside the first entry callback, if set.
    std::function<void()> m_fnOnFirstEntry;

    static CListLog& Of(void* pUser, bool* pbWrong) {
        auto* p = static_cast<CListLog*>(pUser);
        *pbWrong = p == nullptr || p->m_uMagic != kMagic;
        return *p;
    }
    static void TAVRIN_CALL OnDns(void* pUser, int32_t, const NvsDnsInfo* pEntry) {
        bool bWrong = false;
        CListLog& l = Of(pUser, &bWrong);
        l.Entry(bWrong, {pEntry->szId});
    }
    static void TAVRIN_CALL OnText(void* pUser, int32_t iCount, const NvsTextEntry* pEntries) {
        bool bWrong = false;
        CListLog& l = Of(pUser, &bWrong);
        std::vector<std::string> v;
        for (int32_t i = 0; i < iCount; ++i)
            v.push_back(pEntries[i].szItem0);
        l.Entry(bWrong, v);
    }
    static void TAVRIN_CALL OnEnd(void* pUser, int32_t iEnd, int32_t iReceived, int32_t iExpected) {
        bool bWrong = false;
        CListLog& l = Of(pUser, &bWrong);
        std::lock_guard<std::mutex> lock(l.m_Mutex);
        l.m_bWrongUser |= bWrong;
        ++l.m_iEnds;
        l.m_iEnd = iEnd;
        l.m_iReceived = iReceived;
        l.m_iExpected = iExpected;
        l.m_EndThread = std::this_thread::get_id();
        l.m_Cond.notify_all();
    }
    void Entry(bool bWrong, const std::vector<std::string>& vecIds) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bWrongUser |= bWrong;
            m_bEntryAfterEnd |= m_iEnds > 0;
            ++m_iEntryCalls;
            m_setEntryThreads.insert(std::this_thread::get_id());
            m_vecIds.insert(m_vecIds.end(), vecIds.begin(), vecIds.end());
            if (m_iEntryCalls == 1)
                fn = m_fnOnFirstEntry;
            m_Cond.notify_all();
        }
        if (fn)
            fn();
    }
    bool WaitEnd(int iMs = 10000) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_iEnds > 0; });
    }
    bool WaitIds(std::size_t n, int iMs = 5000) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecIds.size() >= n; });
    }
    std::int32_t List(std::int32_t iTag, int iProtocol) {
        return Tavrin_GetListEx(iTag, "c1", "c2", 0, iProtocol, &OnDns, &OnText, &OnEnd, this);
    }

    static constexpr std::uint32_t kMagic = 0x4C495354;
    std::uint32_t m_uMagic = kMagic;
};

Bytes BinaryEntry(const std::string& strId, std::int32_t iTotal) {
    DeviceFields d;
    d.strName = "cam-" + strId;
    d.strId = strId;
    d.strAddress = "10.0.0.1/8000";
    return DeviceRecord(307, iTotal, d);
}

std::string TextItem(const std::string& strId) {
    return strId + ";cam;1;10.0.0.1/8000;model;1";
}

// Count 3 on both framings; the list: the first iSend of D0, D1, D2
// (text: D0 and D1 in one reply, D2 in a second).
CTestPeer::Responder ListPeer(int iSend) {
    return [iSend](std::size_t, const Unit& u) {
        if (u.bFrame) {
            const std::string strBody = u.Body();
            if (strBody.find("GETNVSHOSTNUM") != std::string::npos)
                return TextReply({"REGISTER", "NVSNUM", "3"});
            if (strBody.find("GETNVSHOSTLIST") == std::string::npos)
                return Bytes();
            if (iSend == 1)
                return TextReply({"REGISTER", "NVSLIST", "1", TextItem("D0")});
            Bytes b = TextReply({"REGISTER", "NVSLIST", "2", TextItem("D0"), TextItem("D1")});
            if (iSend >= 3)
                b = Concat({b, TextReply({"REGISTER", "NVSLIST", "1", TextItem("D2")})});
            return b;
        }
        if (u.Command() == 306)
            return Record(306, 3);
        if (u.Command() != 307)
            return Bytes();
        Bytes b;
        for (int i = 0; i < iSend; ++i)
            b = Concat({b, BinaryEntry("D" + std::to_string(i), 3)});
        return b;
    };
}

enum class ListCase { Complete, ServerCloses, ServerResets, Logoff, Stalls };

struct ListEndCase {
    const char* pszName;
    ListCase eCase;
    int iProtocol;
    std::int32_t iEnd;
    std::size_t nReceived;
};

class ListEndTest : public PeerTest, public ::testing::WithParamInterface<ListEndCase> {};

// Each end reason on each framing: the entries arrive in order on one
// thread that is not the host's, every callback carries the context
// pointer, the end comes once and after the last entry.
TEST_P(ListEndTest, EndsOnceAfterItsEntries) {
    const ListEndCase& c = GetParam();
    const bool bAll = c.eCase == ListCase::Complete;
    m_Peer.SetResponder(ListPeer(bAll ? 3 : c.iProtocol == kText ? 2 : 1));
    const std::int32_t iTag = LogonReady();
    if (c.eCase == ListCase::Stalls) {
        ASSERT_EQ(Tavrin_SetTimeouts(iTag, 200, 6000), 0);
    }
    CListLog log;
    const std::thread::id mainThread = std::this_thread::get_id();
    ASSERT_EQ(log.List(iTag, c.iProtocol), 0);
    const std::size_t nFirst = c.iProtocol == kText ? 2 : 1;
    ASSERT_TRUE(log.WaitIds(bAll ? 3 : nFirst));
    switch (c.eCase) {
    case ListCase::ServerCloses:
        m_Peer.CloseConnection(0);
        break;
    case ListCase::ServerResets:
        m_Peer.ResetConnection(0);
        break;
    case ListCase::Logoff:
        ASSERT_EQ(Tavrin_LogoffServer(iTag), 0);
        EXPECT_EQ(log.m_iEnds, 1); // ended before the log-off returned
        break;
    case ListCase::Complete:
    case ListCase::Stalls:
        break;
    }
    ASSERT_TRUE(log.WaitEnd());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a second end would show
    std::lock_guard<std::mutex> lock(log.m_Mutex);
    EXPECT_EQ(log.m_iEnds, 1);
    EXPECT_EQ(log.m_iEnd, c.iEnd);
    EXPECT_EQ(log.m_iReceived, static_cast<std::int32_t>(c.nReceived));
    EXPECT_EQ(log.m_iExpected, 3);
    std::vector<std::string> vecWant = {"D0", "D1", "D2"};
    vecWant.resize(c.nReceived);
    EXPECT_EQ(log.m_vecIds, vecWant);
    EXPECT_FALSE(log.m_bWrongUser);
    EXPECT_FALSE(log.m_bEntryAfterEnd);
    ASSERT_EQ(log.m_setEntryThreads.size(), 1u);
    EXPECT_NE(*log.m_setEntryThreads.begin(), mainThread);
    // The end runs on the list's own thread: neither the host's nor the
    // receive thread, so it may make requests on the same handle.
    EXPECT_NE(log.m_EndThread, mainThread);
    EXPECT_NE(log.m_EndThread, *log.m_setEntryThreads.begin());
    if (c.eCase == ListCase::Stalls) {
        EXPECT_EQ(Tavrin_GetConnectionState(iTag), TAVRIN_STATE_DISCONNECTED);
    }
}

const ListEndCase kListEndCases[] = {
    {"BinaryComplete", ListCase::Complete, kBinary, TAVRIN_LIST_COMPLETE, 3},
    {"TextComplete", ListCase::Complete, kText, TAVRIN_LIST_COMPLETE, 3},
    {"BinaryServerCloses", ListCase::ServerCloses, kBinary, TAVRIN_LIST_LOST, 1},
    {"TextServerCloses", ListCase::ServerCloses, kText, TAVRIN_LIST_LOST, 2},
    {"BinaryServerResets", ListCase::ServerResets, kBinary, TAVRIN_LIST_LOST, 1},
    {"TextServerResets", ListCase::ServerResets, kText, TAVRIN_LIST_LOST, 2},
    {"BinaryLogoff", ListCase::Logoff, kBinary, TAVRIN_LIST_CLOSED, 1},
    {"TextLogoff", ListCase::Logoff, kText, TAVRIN_LIST_CLOSED, 2},
    {"BinaryStalls", ListCase::Stalls, kBinary, TAVRIN_LIST_STALLED, 1},
    {"TextStalls", ListCase::Stalls, kText, TAVRIN_LIST_STALLED, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, ListEndTest, ::testing::ValuesIn(kListEndCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

class HostApiTest : public PeerTest {};

// The count is asked on the list's own framing, before the list.
TEST_F(HostApiTest, ListAsksTheCountFirstOnItsFraming) {
    m_Peer.SetResponder(ListPeer(3));
    const std::int32_t iTag = LogonReady();
    for (int iProtocol : {kBinary, kText}) {
        CListLog log;
        const std::size_t nUnits = m_Peer.Units(0).size();
        ASSERT_EQ(log.List(iTag, iProtocol), 0);
        ASSERT_TRUE(log.WaitEnd());
        const std::vector<Unit> vecUnits = m_Peer.Units(0);
        ASSERT_EQ(vecUnits.size(), nUnits + 2);
        const Unit& count = vecUnits[nUnits];
        const Unit& list = vecUnits[nUnits + 1];
        EXPECT_EQ(count.bFrame, iProtocol == kText);
        EXPECT_EQ(list.bFrame, iProtocol == kText);
        if (iProtocol == kText) {
            EXPECT_NE(count.Body().find("GETNVSHOSTNUM\tc1\tc2"), std::string::npos);
            EXPECT_NE(list.Body().find("GETNVSHOSTLIST\tc1\tc2"), std::string::npos);
        } else {
            EXPECT_EQ(count.Command(), 306u);
            EXPECT_EQ(list.Command(), 307u);
        }
        EXPECT_EQ(log.m_iEnd, TAVRIN_LIST_COMPLETE);
    }
}

// A list the server counts as empty is complete at once: the end comes on
// the calling thread before Tavrin_GetListEx returns, and no list is asked.
TEST_F(HostApiTest, EmptyListEndsBeforeTheCallReturns) {
    m_Peer.SetResponder(CountingResponder(0));
    const std::int32_t iTag = LogonReady();
    for (int iProtocol : {kBinary, kText}) {
        CListLog log;
        ASSERT_EQ(log.List(iTag, iProtocol), 0);
        EXPECT_EQ(log.m_iEnds, 1);
        EXPECT_EQ(log.m_iEnd, TAVRIN_LIST_COMPLETE);
        EXPECT_EQ(log.m_iReceived, 0);
        EXPECT_EQ(log.m_iExpected, 0);
        EXPECT_EQ(log.m_EndThread, std::this_thread::get_id());
        EXPECT_FALSE(log.m_bWrongUser);
    }
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 2));
    for (const Unit& u : m_Peer.Units(0))
        EXPECT_TRUE(u.bFrame ? u.Body().find("GETNVSHOSTLIST") == std::string::npos : u.Command() != 307u);
}

// A failed count is the result, with no callback at all; refused arguments
// are checked before anything is sent.
TEST_F(HostApiTest, FailedCountOrRefusedArgumentsMakeNoCallback) {
    const std::int32_t iTag = LogonReady(); // the peer never answers
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 100, 6000), 0);
    CListLog log;
    EXPECT_EQ(log.List(iTag, kBinary), 302);
    EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_REQ_NO_REPLY);
    EXPECT_EQ(Tavrin_GetListEx(iTag, nullptr, "", 0, kBinary, &CListLog::OnDns, nullptr, &CListLog::OnEnd, &log), -1);
    EXPECT_EQ(Tavrin_GetListEx(iTag, "", "", 0, kBinary, nullptr, &CListLog::OnText, &CListLog::OnEnd, &log), -1);
    EXPECT_EQ(Tavrin_GetListEx(iTag, "", "", 0, kText, &CListLog::OnDns, nullptr, &CListLog::OnEnd, &log), -1);
    EXPECT_EQ(Tavrin_GetListEx(iTag, "", "", 0, kText, nullptr, &CListLog::OnText, nullptr, &log), -1);
    EXPECT_EQ(Tavrin_GetListEx(iTag + 1000, "", "", 0, kText, nullptr, &CListLog::OnText, &CListLog::OnEnd, &log), -2);
    EXPECT_EQ(Tavrin_LastRequestError(), -2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.m_iEnds, 0);
    EXPECT_EQ(log.m_iEntryCalls, 0);
}

// A server that closes the connection right after answering the count: the
// list ends as lost, never as stalled, whether the receive thread met the
// end before the list had begun (the request is held between the count and
// the list until it has) or after.
TEST_F(HostApiTest, ListOnAServerThatClosesAfterTheCountEndsAsLost) {
    m_Peer.SetResponder([this](std::size_t nConn, const Unit& u) {
        const bool bCount = u.bFrame ? u.Body().find("GETNVSHOSTNUM") != std::string::npos : u.Command() == 306;
        if (bCount) {
            m_Peer.Send(nConn, u.bFrame ? TextReply({"REGISTER", "NVSNUM", "3"}) : Record(306, 3));
            m_Peer.CloseConnection(nConn);
        }
        return Bytes();
    });
    const std::int32_t iTag = LogonReady();
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 1000, 6000), 0); // a stall would show after 1 s
    std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
    ASSERT_TRUE(sp);
    for (bool bEndFirst : {true, false}) {
        for (int iProtocol : {kBinary, kText}) {
            CTcpSocket& sock = CClientSockTestAccess::Socket(*sp);
            bool bEnded = false;
            CClientSockTestAccess::AfterListCount(*sp) = [&] {
                for (int i = 0; bEndFirst && i < 3000 && !sock.ReceiverEnded(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                bEnded = sock.ReceiverEnded();
            };
            CListLog log;
            const std::int32_t r = log.List(iTag, iProtocol);
            CClientSockTestAccess::AfterListCount(*sp) = nullptr;
            const char* pszCase = iProtocol == kText ? "text" : "binary";
            if (bEndFirst) {
                EXPECT_TRUE(bEnded) << pszCase;
            }
            if (r != 0) {
                EXPECT_EQ(r, 107) << pszCase; // the list's send itself failed: no end comes
                continue;
            }
            ASSERT_TRUE(log.WaitEnd()) << pszCase;
            std::lock_guard<std::mutex> lock(log.m_Mutex);
            EXPECT_EQ(log.m_iEnd, TAVRIN_LIST_LOST) << pszCase << (bEndFirst ? ", ended first" : "");
            EXPECT_EQ(log.m_iReceived, 0);
            EXPECT_EQ(log.m_iExpected, 3);
        }
    }
}

// The end callback may list again on the same handle.
struct SAgain {
    std::int32_t iTag = -1;
    std::atomic<int> iEntries{0};
    std::atomic<std::int32_t> iResult{-100};
    CListLog second;
    static void TAVRIN_CALL OnDns(void* pUser, int32_t, const NvsDnsInfo*) { ++static_cast<SAgain*>(pUser)->iEntries; }
    static void TAVRIN_CALL OnEnd(void* pUser, int32_t, int32_t, int32_t) {
        auto* p = static_cast<SAgain*>(pUser);
        p->iResult = p->second.List(p->iTag, kBinary);
    }
};

TEST_F(HostApiTest, EndCallbackMayListAgain) {
    m_Peer.SetResponder(ListPeer(3));
    const std::int32_t iTag = LogonReady();
    SAgain again;
    again.iTag = iTag;
    ASSERT_EQ(Tavrin_GetListEx(iTag, "", "", 0, kBinary, &SAgain::OnDns, nullptr, &SAgain::OnEnd, &again), 0);
    ASSERT_TRUE(again.second.WaitEnd());
    // The second list may end before its Tavrin_GetListEx has returned into
    // the first end callback: wait (bounded) for that result too.
    for (int i = 0; i < 500 && again.iResult.load() == -100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(again.iEntries.load(), 3);
    EXPECT_EQ(again.iResult.load(), 0);
    EXPECT_EQ(again.second.m_iEnd, TAVRIN_LIST_COMPLETE);
    EXPECT_EQ(again.second.m_iReceived, 3);
}

// The binary entries' iCount (the server's total) takes the place of the
// count asked first; on the text path more entries than counted raise it.
TEST_F(HostApiTest, ServerTotalInTheEntriesWins) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (u.bFrame) {
            if (u.Body().find("GETNVSHOSTNUM") != std::string::npos)
                return TextReply({"REGISTER", "NVSNUM", "1"});
            return TextReply({"REGISTER", "NVSLIST", "2", TextItem("D0"), TextItem("D1")});
        }
        if (u.Command() == 306)
            return Record(306, 3);
        return u.Command() == 307 ? Concat({BinaryEntry("D0", 2), BinaryEntry("D1", 2)}) : Bytes();
    });
    const std::int32_t iTag = LogonReady();
    for (int iProtocol : {kBinary, kText}) {
        CListLog log;
        ASSERT_EQ(log.List(iTag, iProtocol), 0);
        ASSERT_TRUE(log.WaitEnd());
        EXPECT_EQ(log.m_iEnd, TAVRIN_LIST_COMPLETE);
        EXPECT_EQ(log.m_iReceived, 2);
        EXPECT_EQ(log.m_iExpected, 2);
    }
}

// ---- Time-outs ----------------------------------------------------------------

TEST_F(HostApiTest, TimeoutsOutOfRangeAreRefused) {
    const std::int32_t iTag = LogonReady();
    const std::int32_t aBad[] = {-1, 0, 49, 120001, INT32_MAX, INT32_MIN};
    for (std::int32_t iBad : aBad) {
        EXPECT_EQ(Tavrin_SetTimeouts(iTag, iBad, 6000), -1) << iBad;
        EXPECT_EQ(Tavrin_SetTimeouts(iTag, 5000, iBad), -1) << iBad;
    }
    EXPECT_EQ(Tavrin_SetTimeouts(iTag + 1000, 5000, 6000), -2);
    EXPECT_EQ(Tavrin_SetTimeouts(iTag, 50, 50), 0);
    EXPECT_EQ(Tavrin_SetTimeouts(iTag, 120000, 120000), 0);
}

// A responder that answers the binary count after a delay.
CTestPeer::Responder SlowCount(int iDelayMs, std::int32_t iValue) {
    return [iDelayMs, iValue](std::size_t, const Unit& u) {
        if (u.bFrame || u.Command() != 306)
            return Bytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(iDelayMs));
        return Record(306, iValue);
    };
}

// A reply after 300 ms with a 200 ms wait: 302, the connection is reset,
// and the next request connects again and gets its own answer.
TEST_F(HostApiTest, ShortReplyWaitResetsTheConnection) {
    m_Peer.SetResponder(SlowCount(300, 7));
    const std::int32_t iTag = LogonReady();
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 200, 6000), 0);
    std::int32_t iCount = -1;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 302);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(290)); // the 200 ms wait, not the 5000 ms one
    EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_REQ_NO_REPLY);
    EXPECT_EQ(Tavrin_GetConnectionState(iTag), TAVRIN_STATE_DISCONNECTED);
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 1000, 6000), 0);
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(iCount, 7);
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
}

// A reply after 7 s with an 8 s wait is answered (the default would give 302).
TEST_F(HostApiTest, LongReplyWaitIsWaitedOut) {
    m_Peer.SetResponder(SlowCount(7000, 9));
    const std::int32_t iTag = LogonReady();
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 8000, 6000), 0);
    std::int32_t iCount = -1;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(iCount, 9);
    EXPECT_EQ(Tavrin_LastRequestError(), 0);
    EXPECT_EQ(m_Peer.ConnectionCount(), 1u);
}

// A reconnect to a server that does not accept gives up after the handle's
// connect check (300 ms here, 6 s by default) with 406.
TEST_F(HostApiTest, ConnectCheckBoundsTheReconnect) {
    const std::int32_t iTag = LogonReady();
    const std::uint16_t wPort = m_Peer.Port();
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 5000, 300), 0);
    m_Peer.Stop(); // FIN: the next request reconnects
    const auto tEnd = Clock::now() + std::chrono::seconds(3);
    while (Tavrin_GetConnectionState(iTag) != TAVRIN_STATE_DISCONNECTED && Clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A listener whose backlog is full: connects neither succeed nor fail.
    std::uint16_t wBound = 0;
    platform::SocketHandle hListen = platform::server::ListenLoopback(wPort, 0, &wBound);
    ASSERT_NE(hListen, platform::kInvalidSocket);
    std::vector<platform::SocketHandle> vecFill;
    bool bFull = false;
    for (int i = 0; i < 64 && !bFull; ++i) {
        platform::SocketHandle h = platform::kInvalidSocket;
        const auto e = platform::server::ConnectWithin("127.0.0.1", wPort, 300, &h);
        bFull = e == platform::server::ConnectOutcome::TimedOut;
        if (e == platform::server::ConnectOutcome::Connected)
            vecFill.push_back(h);
        else if (!bFull)
            break;
    }
    if (bFull) {
        std::int32_t iCount = 0;
        const Clock::time_point t0 = Clock::now();
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 107);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
        EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_LOGON_NO_ANSWER);
    }
    for (platform::SocketHandle h : vecFill)
        platform::server::CloseSocket(h);
    platform::server::CloseSocket(hListen);
    if (!bFull)
        GTEST_SKIP() << "the loopback backlog could not be filled";
}

// ---- Connection events ------------------------------------------------------------

struct CEventLog {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::vector<std::pair<std::int32_t, std::int32_t>> m_vecEvents;
    bool m_bWrong = false;
    std::int32_t m_iTag = -1;
    static void TAVRIN_CALL On(void* pUser, int32_t iTag, int32_t iEvent, int32_t iDetail) {
        auto* p = static_cast<CEventLog*>(pUser);
        std::lock_guard<std::mutex> lock(p->m_Mutex);
        p->m_bWrong |= iTag != p->m_iTag;
        p->m_vecEvents.emplace_back(iEvent, iDetail);
        p->m_Cond.notify_all();
    }
    bool WaitCount(std::size_t n, int iMs = 5000) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vecEvents.size() >= n; });
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> Events() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_vecEvents;
    }
};

int FailingSend(platform::SocketHandle, const char*, int) {
    return -1;
}

enum class LossCase { Fin, Rst, MissingReply, FailedSend };
struct LossEventCase {
    const char* pszName;
    LossCase eCase;
    std::int32_t iDetail;
};

class ConnectionEventTest : public PeerTest, public ::testing::WithParamInterface<LossEventCase> {};

// Each loss is reported once with its reason; the reconnect of the next
// request once as restored; the state follows.
TEST_P(ConnectionEventTest, LossAndRestoreEachOnce) {
    const LossEventCase& c = GetParam();
    m_Peer.SetResponder(c.eCase == LossCase::MissingReply ? SlowCount(400, 5) : CountingResponder(5));
    const std::int32_t iTag = LogonReady();
    CEventLog events;
    events.m_iTag = iTag;
    ASSERT_EQ(Tavrin_SetConnectionCallback(iTag, &CEventLog::On, &events), 0);
    EXPECT_EQ(Tavrin_GetConnectionState(iTag), TAVRIN_STATE_CONNECTED);
    std::int32_t iCount = 0;
    switch (c.eCase) {
    case LossCase::Fin:
        m_Peer.CloseConnection(0);
        break;
    case LossCase::Rst:
        m_Peer.ResetConnection(0);
        break;
    case LossCase::MissingReply:
        ASSERT_EQ(Tavrin_SetTimeouts(iTag, 100, 6000), 0);
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 302);
        ASSERT_EQ(Tavrin_SetTimeouts(iTag, 5000, 6000), 0);
        break;
    case LossCase::FailedSend:
        platform::SetSendSeam(&FailingSend);
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 107);
        platform::SetSendSeam(nullptr);
        break;
    }
    ASSERT_TRUE(events.WaitCount(1));
    if (c.eCase == LossCase::FailedSend) {
        // The export reconnects at once after a failed send.
        ASSERT_TRUE(events.WaitCount(2));
        EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_REQ_SEND_FAILED);
    } else {
        EXPECT_EQ(Tavrin_GetConnectionState(iTag), TAVRIN_STATE_DISCONNECTED);
        ASSERT_TRUE(m_Peer.WaitForConnections(1));
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    }
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(Tavrin_GetConnectionState(iTag), TAVRIN_STATE_CONNECTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a repeated event would show
    const std::vector<std::pair<std::int32_t, std::int32_t>> vecWant = {{TAVRIN_CONN_LOST, c.iDetail},
                                                                        {TAVRIN_CONN_RESTORED, 0}};
    EXPECT_EQ(events.Events(), vecWant);
    EXPECT_FALSE(events.m_bWrong);
}

const LossEventCase kLossCases[] = {
    {"Fin", LossCase::Fin, TAVRIN_REQ_LINK_LOST},
    {"Rst", LossCase::Rst, TAVRIN_REQ_LINK_LOST},
    {"MissingReply", LossCase::MissingReply, TAVRIN_REQ_NO_REPLY},
    {"FailedSend", LossCase::FailedSend, TAVRIN_REQ_SEND_FAILED},
};
INSTANTIATE_TEST_SUITE_P(Cases, ConnectionEventTest, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A reconnect that fails is reported once with its cause, however often
// requests try again; log-off reports nothing.
TEST_F(HostApiTest, FailedReconnectIsReportedOnceWithItsCause) {
    const std::int32_t iTag = LogonReady();
    CEventLog events;
    events.m_iTag = iTag;
    ASSERT_EQ(Tavrin_SetConnectionCallback(iTag, &CEventLog::On, &events), 0);
    m_Peer.Stop(); // FIN, and nothing listens any more
    ASSERT_TRUE(events.WaitCount(1));
    std::int32_t iCount = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 107);
        EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_LOGON_REFUSED);
    }
    EXPECT_EQ(Tavrin_GetConnectionState(iTag), TAVRIN_STATE_DISCONNECTED);
    EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
    EXPECT_EQ(Tavrin_GetConnectionState(iTag), -2);
    const std::vector<std::pair<std::int32_t, std::int32_t>> vecWant = {
        {TAVRIN_CONN_LOST, TAVRIN_REQ_LINK_LOST}, {TAVRIN_CONN_RECONNECT_FAILED, TAVRIN_LOGON_REFUSED}};
    EXPECT_EQ(events.Events(), vecWant);
    EXPECT_EQ(Tavrin_SetConnectionCallback(iTag, &CEventLog::On, &events), -2);
}

// The connection callback may call into the library, requests on its own
// handle included: no lock of the library is held while it runs.
struct SReentrant {
    std::int32_t iTag = -1;
    std::atomic<std::int32_t> iStateInLost{-100};
    std::atomic<std::int32_t> iCountInRestored{-100};
    std::atomic<int> iCalls{0};
    static void TAVRIN_CALL On(void* pUser, int32_t iTag, int32_t iEvent, int32_t) {
        auto* p = static_cast<SReentrant*>(pUser);
        if (iEvent == TAVRIN_CONN_LOST)
            p->iStateInLost = Tavrin_GetConnectionState(iTag);
        if (iEvent == TAVRIN_CONN_RESTORED) {
            std::int32_t iCount = 0;
            p->iCountInRestored = Tavrin_GetCount(iTag, "", "", &iCount, kBinary);
        }
        ++p->iCalls;
    }
};

TEST_F(HostApiTest, ConnectionCallbackMayCallIn) {
    m_Peer.SetResponder(CountingResponder(2));
    const std::int32_t iTag = LogonReady();
    SReentrant r;
    r.iTag = iTag;
    ASSERT_EQ(Tavrin_SetConnectionCallback(iTag, &SReentrant::On, &r), 0);
    m_Peer.CloseConnection(0);
    const auto tEnd = Clock::now() + std::chrono::seconds(3);
    while (r.iCalls.load() < 1 && Clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(r.iStateInLost.load(), TAVRIN_STATE_DISCONNECTED);
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0); // reconnects: RESTORED inside this call
    EXPECT_EQ(r.iCountInRestored.load(), 0);
    EXPECT_EQ(r.iCalls.load(), 2);
    EXPECT_EQ(Tavrin_LastRequestError(), 0); // the outer request's, not the callback's
}

// A list that stalls puts the connection down (502), and the next request
// connects again: the late entries cannot join a later list.
TEST_F(HostApiTest, StalledListResetsTheConnection) {
    m_Peer.SetResponder(ListPeer(1));
    const std::int32_t iTag = LogonReady();
    CEventLog events;
    events.m_iTag = iTag;
    ASSERT_EQ(Tavrin_SetConnectionCallback(iTag, &CEventLog::On, &events), 0);
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 150, 6000), 0);
    CListLog log;
    ASSERT_EQ(log.List(iTag, kBinary), 0);
    ASSERT_TRUE(log.WaitEnd());
    EXPECT_EQ(log.m_iEnd, TAVRIN_LIST_STALLED);
    ASSERT_TRUE(events.WaitCount(1));
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
    const std::vector<std::pair<std::int32_t, std::int32_t>> vecWant = {{TAVRIN_CONN_LOST, TAVRIN_REQ_NO_REPLY},
                                                                        {TAVRIN_CONN_RESTORED, 0}};
    EXPECT_EQ(events.Events(), vecWant);
}

// ---- Request detail -----------------------------------------------------------------

TEST_F(HostApiTest, DetailOfTheServersTimeoutAndOfNoReply) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (u.bFrame && u.Body().find("CONNECTNVS") != std::string::npos)
            return TextReply({"REGISTER", "TIMEOUT"});
        return Bytes();
    });
    const std::int32_t iTag = LogonReady();
    NvsConnectRequest req{};
    std::strcpy(req.szArg0, "NVS-1");
    NvsConnectResult res{};
    EXPECT_EQ(Tavrin_ConnectNVS(iTag, &req, &res), 302);
    EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_REQ_SERVER_TIMEOUT);
    EXPECT_STREQ(Tavrin_ResultText(Tavrin_LastRequestError()), "the server answered TIMEOUT");
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 100, 6000), 0);
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kText), 302);
    EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_REQ_NO_REPLY);
    // The version request's cause when it gives "".
    EXPECT_STREQ(Tavrin_GetServerVersion(iTag), "");
    EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_REQ_NO_REPLY);
    // Thread-local: another thread sees its own (none).
    std::int32_t iOther = -100;
    std::thread([&] { iOther = Tavrin_LastRequestError(); }).join();
    EXPECT_EQ(iOther, 0);
}

TEST_F(HostApiTest, DetailOfALinkLostDuringTheWait) {
    const std::int32_t iTag = LogonReady(); // never answers
    std::thread reset([this] {
        if (m_Peer.WaitForUnits(0, 1))
            m_Peer.ResetConnection(0);
    });
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 107);
    reset.join();
    EXPECT_EQ(Tavrin_LastRequestError(), TAVRIN_REQ_LINK_LOST);
    // Unlike a failed send, a link lost during the wait is not followed by a
    // reconnect in the same call: the next request connects first.
    EXPECT_FALSE(m_Peer.WaitForConnections(2, 300)) << "no reconnect in the same call";
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 200, 6000), 0);
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 302);
    EXPECT_TRUE(m_Peer.WaitForConnections(2)) << "the next request connected";
}

TEST_F(HostApiTest, DetailOfALogoffDuringTheWait) {
    const std::int32_t iTag = LogonReady(); // never answers
    std::atomic<std::int32_t> iResult{-100}, iDetail{-100};
    std::thread t([&] {
        std::int32_t iCount = 0;
        iResult = Tavrin_GetCount(iTag, "", "", &iCount, kBinary);
        iDetail = Tavrin_LastRequestError();
    });
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
    t.join();
    EXPECT_EQ(iResult.load(), -2);
    EXPECT_EQ(iDetail.load(), TAVRIN_REQ_CLOSED);
}

// Results that say it all are their own detail; success clears it.
TEST_F(HostApiTest, DetailIsTheResultWhereNothingMoreIsKnown) {
    m_Peer.SetResponder(CountingResponder(4));
    const std::int32_t iTag = LogonReady();
    NvsDnsInfo info{};
    EXPECT_EQ(Tavrin_Query(iTag, &info, nullptr, kBinary), -1013);
    EXPECT_EQ(Tavrin_LastRequestError(), -1013);
    EXPECT_EQ(Tavrin_Query(iTag + 1000, &info, nullptr, kBinary), -2);
    EXPECT_EQ(Tavrin_LastRequestError(), -2);
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, nullptr, "", &iCount, kBinary), -1);
    EXPECT_EQ(Tavrin_LastRequestError(), -1);
    EXPECT_EQ(Tavrin_GetServerVersion(iTag + 1000), nullptr);
    EXPECT_EQ(Tavrin_LastRequestError(), -2);
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(Tavrin_LastRequestError(), 0);
}

TEST_F(HostApiTest, EveryDetailCodeHasItsText) {
    const std::pair<std::int32_t, const char*> aTexts[] = {
        {TAVRIN_REQ_SERVER_TIMEOUT, "the server answered TIMEOUT"},
        {TAVRIN_REQ_NO_REPLY, "no reply within the reply wait"},
        {TAVRIN_REQ_LINK_LOST, "the server closed the connection or a receive failed during the wait"},
        {TAVRIN_REQ_SEND_FAILED, "the send failed"},
        {TAVRIN_REQ_CLOSED, "logged off or cleaned up during the request"},
    };
    for (const auto& [iCode, pszText] : aTexts)
        EXPECT_STREQ(Tavrin_ResultText(iCode), pszText) << iCode;
}

// ---- Log file ---------------------------------------------------------------------------

void TAVRIN_CALL IgnoreText(int32_t, NvsTextEntry*) {}

// A list reply that announces 9 entries: the handler's log entry.
void ProvokeLogEntry(CTestPeer& peer, std::int32_t iTag) {
    ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, nullptr, &IgnoreText, kText), 0);
    ASSERT_TRUE(peer.Send(0, TextReply({"REGISTER", "NVSLIST", "9"})));
    std::int32_t iCount = 0;
    // A request after it: the reply was handled by then.
    peer.SetResponder(CountingResponder(1));
    ASSERT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kText), 0);
}

TEST_F(HostApiTest, LogFileMovedAndTurnedOff) {
    const std::int32_t iTag = LogonReady();
    const std::string strMoved = TempPath("tavrin-moved-log");
    EXPECT_EQ(Tavrin_SetLogFile(""), -1);
    ASSERT_EQ(Tavrin_SetLogFile(strMoved.c_str()), 0);
    ProvokeLogEntry(m_Peer, iTag);
    EXPECT_NE(FileText(strMoved).find("\t:\tProcessCommandF9EA error 2,num=9"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_strLogPath));
    // Off: the entry goes nowhere, the moved file keeps what it had.
    ASSERT_EQ(Tavrin_SetLogFile(nullptr), 0);
    std::error_code ec;
    std::filesystem::remove(strMoved, ec);
    ProvokeLogEntry(m_Peer, iTag);
    EXPECT_FALSE(std::filesystem::exists(strMoved));
    EXPECT_FALSE(std::filesystem::exists(m_strLogPath));
    g_TraceLog.SetLogPath(m_strLogPath);
}

} // namespace
} // namespace tavrin::test
