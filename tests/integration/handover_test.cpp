// A request reads its own reply: the receive thread is not woken by it, list
// entries that come with the reply still reach the host on the receive
// thread and in stream order, and the wire tap reports each unit once.
#include "fixture.h"
#include "handle_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::test;

namespace {

constexpr std::int32_t kBinary = 5;
constexpr std::int32_t kText = 0;

long CurrentTid() {
    return static_cast<long>(syscall(SYS_gettid));
}

// voluntary_ctxt_switches of one thread of this process, -1 when unknown.
long VoluntarySwitches(long lTid) {
    std::ifstream in("/proc/self/task/" + std::to_string(lTid) + "/status");
    std::string strLine;
    while (std::getline(in, strLine))
        if (strLine.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(strLine.substr(strLine.find(':') + 1));
    return -1;
}

// What the list callbacks saw: the thread and the entries' counts, in order.
std::mutex g_Mutex;
std::vector<long> g_vecTids;
std::vector<std::int32_t> g_vecCounts;

void TAVRIN_CALL RecordDns(int32_t iCount, NvsDnsInfo*) {
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_vecTids.push_back(CurrentTid());
    g_vecCounts.push_back(iCount);
}
void TAVRIN_CALL RecordText(int32_t iCount, NvsTextEntry*) {
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_vecTids.push_back(CurrentTid());
    g_vecCounts.push_back(iCount);
}

bool WaitForCallbacks(std::size_t n) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < tEnd) {
        {
            std::lock_guard<std::mutex> lock(g_Mutex);
            if (g_vecCounts.size() >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class HandOverTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        std::lock_guard<std::mutex> lock(g_Mutex);
        g_vecTids.clear();
        g_vecCounts.clear();
    }
};

Bytes ListEntries(bool bBinary) {
    if (!bBinary)
        return Concat({TextReply({"REGISTER", "NVSLIST", "1", "a;b;1;c;d;2"}),
                       TextReply({"REGISTER", "NVSLIST", "2", "a;b;3;c;d;4;e;f;5;g;h;6"}),
                       TextReply({"REGISTER", "NVSLIST", "0"})});
    DeviceFields d;
    d.strName = "Cam";
    d.strId = "NVS-1";
    return Concat({DeviceRecord(307, 0, d), DeviceRecord(307, 1, d), DeviceRecord(307, 2, d)});
}

Bytes CountReply(bool bBinary, std::int32_t iValue) {
    return bBinary ? Record(306, iValue) : TextReply({"REGISTER", "NVSNUM", std::to_string(iValue)});
}

struct SOrderCase {
    const char* pszName;
    bool bBinary;
    bool bListFirst; // the list entries come before the count's reply
};

void PrintTo(const SOrderCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class ListBesideReplyTest : public HandOverTest, public ::testing::WithParamInterface<SOrderCase> {};

// The list request goes unanswered; the count's reply comes together with
// the list's entries, in one write. The count is answered, and every entry
// reaches the callback once, in order, on the receive thread.
TEST_P(ListBesideReplyTest, EntriesReachTheCallbackOnTheReceiveThreadInOrder) {
    const SOrderCase& c = GetParam();
    m_Peer.SetResponder([&c](std::size_t, const Unit& u) {
        const bool bCount = u.bFrame ? u.Body().find("GETNVSHOSTNUM") != std::string::npos : u.Command() == 306;
        if (!bCount)
            return Bytes();
        return c.bListFirst ? Concat({ListEntries(c.bBinary), CountReply(c.bBinary, 5)})
                            : Concat({CountReply(c.bBinary, 5), ListEntries(c.bBinary)});
    });
    const std::int32_t iTag = LogonReady();
    const std::int32_t iProtocol = c.bBinary ? kBinary : kText;
    ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, &RecordDns, &RecordText, iProtocol), 0);
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, iProtocol), 0);
    EXPECT_EQ(iCount, 5);
    ASSERT_TRUE(WaitForCallbacks(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(g_Mutex);
    const std::vector<std::int32_t> vecExpected =
        c.bBinary ? std::vector<std::int32_t>{0, 1, 2} : std::vector<std::int32_t>{1, 2, 0};
    EXPECT_EQ(g_vecCounts, vecExpected);
    for (long lTid : g_vecTids)
        EXPECT_NE(lTid, CurrentTid()) << "a list callback ran on the requesting thread";
}

const SOrderCase kOrderCases[] = {
    {"BinaryReplyFirst", true, false},
    {"BinaryListFirst", true, true},
    {"TextReplyFirst", false, false},
    {"TextListFirst", false, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ListBesideReplyTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The receive thread sleeps while requests read their own replies: 200
// answered requests cost it almost no wake-ups (one per request before).
TEST_F(HandOverTest, AnsweredRequestsDoNotWakeTheReceiveThread) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (!u.bFrame && u.Command() == 307) {
            DeviceFields d;
            d.strId = "NVS-1";
            return DeviceRecord(307, 0, d);
        }
        return CountingResponder(3)(0, u);
    });
    const std::int32_t iTag = LogonReady();
    // The receive thread names itself through a list callback.
    ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, &RecordDns, nullptr, kBinary), 0);
    ASSERT_TRUE(WaitForCallbacks(1));
    long lReceiver;
    {
        std::lock_guard<std::mutex> lock(g_Mutex);
        lReceiver = g_vecTids[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long lBefore = VoluntarySwitches(lReceiver);
    ASSERT_GE(lBefore, 0);
    for (int i = 0; i < 200; ++i) {
        std::int32_t iCount = 0;
        ASSERT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, i % 2 == 0 ? kBinary : kText), 0);
        ASSERT_EQ(iCount, 3);
    }
    const long lAfter = VoluntarySwitches(lReceiver);
    EXPECT_LT(lAfter - lBefore, 20) << "the receive thread woke for replies its requesters read";
}

// Each reply is reported to the wire tap once, whichever thread read it.
std::atomic<int> g_iReceivedTaps{0};
void TAVRIN_CALL CountReceived(int32_t, int32_t iEvent, const uint8_t*, int32_t) {
    if (iEvent == TAVRIN_WIRE_RECEIVED)
        ++g_iReceivedTaps;
}

TEST_F(HandOverTest, WireTapSeesEveryReplyOnce) {
    m_Peer.SetResponder(CountingResponder(4));
    const std::int32_t iTag = LogonReady();
    g_iReceivedTaps = 0;
    Tavrin_SetWireTap(&CountReceived);
    for (int i = 0; i < 20; ++i) {
        std::int32_t iCount = 0;
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, i % 2 == 0 ? kBinary : kText), 0);
    }
    Tavrin_SetWireTap(nullptr);
    EXPECT_EQ(g_iReceivedTaps.load(), 20);
}

// Several host threads request on one handle while lists arrive on it: every
// answer is right and every list whole (a request that takes the stream
// while list bytes wait must see them and leave the list to the receive
// thread). The Windows connection-code test runs the same under Wine.
TEST_F(HandOverTest, RequestersBesideListsOnOneHandleGetEveryAnswerAndList) {
    m_Peer.SetResponder(LoadResponder());
    const std::int32_t iTag = LogonReady();
    for (int nRequesters : {1, 3}) {
        SCOPED_TRACE(nRequesters);
        const SLoadResult r = RunRequestersBesideLists(m_Peer, iTag, nRequesters, 20);
        EXPECT_EQ(r.llFailed, 0) << Describe(r);
        EXPECT_EQ(r.iListsWhole, r.iListsAsked) << Describe(r);
        EXPECT_GT(r.llAnswers, 0) << Describe(r);
    }
}

// ---- The request's one blocking receive, and what ends it --------------------

// The system call a thread of this process is blocked in (the first field of
// /proc/self/task/TID/syscall), -1 while it runs or when unknown.
long BlockedSyscall(long lTid) {
    std::ifstream in("/proc/self/task/" + std::to_string(lTid) + "/syscall");
    std::string strFirst;
    if (!(in >> strFirst) || strFirst == "running")
        return -1;
    try {
        return std::stol(strFirst);
    } catch (...) {
        return -1;
    }
}

// Polls (at most 3 s, 1 ms apart) until the thread sleeps in a receive.
bool WaitUntilBlockedInReceive(long lTid) {
    for (int i = 0; i < 3000; ++i) {
        if (BlockedSyscall(lTid) == SYS_recvfrom)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// What ends the wait of a request that sleeps in its one receive.
enum class EWhileBlocked { LogOff, ServerCloses, ReplyInTwoPieces, NoReply };

struct SBlockedCase {
    const char* pszName;
    EWhileBlocked eWhat;
    bool bBinary;
    std::int32_t iReplyWaitMs; // set after a first, answered request
    std::int32_t iResult;
};

void PrintTo(const SBlockedCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class BlockedReadTest : public HandOverTest, public ::testing::WithParamInterface<SBlockedCase> {};

// A request sleeps in one receive for its reply (no poll before it). A
// log-off from another thread ends that receive at once (the reply wait is
// 60 s: only the stop can end it within the bound), the server's end and a
// reply in two pieces are read as before, and a changed reply wait bounds
// the receive (a receive time-out left at the first request's 60 s would
// outlast the bound). Each case starts after an answered request, so the
// socket's receive time-out was set before.
TEST_P(BlockedReadTest, EndsAsTheWaitWouldHaveEnded) {
    const SBlockedCase& c = GetParam();
    if (!std::ifstream("/proc/self/syscall"))
        GTEST_SKIP() << "no /proc/self/task/TID/syscall here";
    std::atomic<int> iCountRequests{0};
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        const bool bCount = u.bFrame ? u.Body().find("GETNVSHOSTNUM") != std::string::npos : u.Command() == 306;
        if (!bCount || ++iCountRequests > 1)
            return Bytes(); // the second request's reply is the test's to send
        return CountReply(c.bBinary, 3);
    });
    const std::int32_t iTag = LogonReady();
    const std::int32_t iProtocol = c.bBinary ? kBinary : kText;
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 60000, 6000), 0);
    std::int32_t iFirst = 0;
    ASSERT_EQ(Tavrin_GetCount(iTag, "", "", &iFirst, iProtocol), 0);
    ASSERT_EQ(iFirst, 3);
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, c.iReplyWaitMs, 6000), 0);

    std::atomic<long> lRequester{0};
    std::int32_t iCount = -1;
    std::future<std::int32_t> request = std::async(std::launch::async, [&] {
        lRequester = CurrentTid();
        return Tavrin_GetCount(iTag, "", "", &iCount, iProtocol);
    });
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 2));
    while (lRequester.load() == 0)
        std::this_thread::yield();
    const bool bBlocked = WaitUntilBlockedInReceive(lRequester.load());
    EXPECT_TRUE(bBlocked) << "the request does not sleep in one receive";
    switch (c.eWhat) {
    case EWhileBlocked::LogOff:
        Tavrin_LogoffServer(iTag);
        break;
    case EWhileBlocked::ServerCloses:
        m_Peer.CloseConnection(0);
        break;
    case EWhileBlocked::ReplyInTwoPieces:
        ASSERT_TRUE(m_Peer.SendPieces(0, CountReply(c.bBinary, 7), {6}, 20));
        break;
    case EWhileBlocked::NoReply:
        break;
    }
    // Bounded: far below the 60 s a receive that nothing ends would sleep.
    ASSERT_EQ(request.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(request.get(), c.iResult);
    if (c.eWhat == EWhileBlocked::ReplyInTwoPieces) {
        EXPECT_EQ(iCount, 7);
    }
}

const SBlockedCase kBlockedCases[] = {
    {"LogOffBinary", EWhileBlocked::LogOff, true, 60000, -2},
    {"LogOffText", EWhileBlocked::LogOff, false, 60000, -2},
    {"ServerClosesBinary", EWhileBlocked::ServerCloses, true, 60000, 107},
    {"ServerClosesText", EWhileBlocked::ServerCloses, false, 60000, 107},
    {"ReplyInTwoPiecesBinary", EWhileBlocked::ReplyInTwoPieces, true, 60000, 0},
    {"ReplyInTwoPiecesText", EWhileBlocked::ReplyInTwoPieces, false, 60000, 0},
    {"NoReplyBinary", EWhileBlocked::NoReply, true, 1000, 302},
    {"NoReplyText", EWhileBlocked::NoReply, false, 1000, 302},
};

INSTANTIATE_TEST_SUITE_P(Cases, BlockedReadTest, ::testing::ValuesIn(kBlockedCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

} // namespace
