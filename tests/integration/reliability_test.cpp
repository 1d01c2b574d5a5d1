// What a host meets when replies come late, the server goes away or the
// host logs off with requests in flight: a time-out closes the connection so
// that a late reply never answers another request, a waiting request wakes
// at once when its connection is closed under it, and a receive thread left
// behind by a closed connection ends on its own.
#include "api/registry.h"
#include "client_sock_access.h"
#include "fixture.h"
#include "platform/platform.h"
#include "request_cases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::test;

namespace {

constexpr std::int32_t kBinary = 5;
constexpr std::int32_t kText = 0;

// ---- Late replies -----------------------------------------------------------

// One request kind: what it sends, how the server answers device A (the
// first request) and device B (the second), and what the host must get for B.
struct SLateCase {
    const char* pszName;
    // Runs the request for "A" or "B"; fills strAnswer with what the host got.
    std::function<std::int32_t(std::int32_t iTag, const std::string& strKey, std::string* pstrAnswer)> fnRequest;
    std::function<Bytes(const std::string& strKey)> fnReply;
};

void PrintTo(const SLateCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

std::string KeyOf(const Unit& u) {
    if (u.bFrame) {
        const std::string strBody = u.Body();
        return strBody.find("-A") != std::string::npos ? "A" : "B";
    }
    return TextAt(u.bytes, 112, 64).find("-A") != std::string::npos ? "A" : "B";
}

const SLateCase kLateCases[] = {
    {"BinaryQuery",
     [](std::int32_t iTag, const std::string& strKey, std::string* pstr) {
         NvsDnsInfo info{};
         std::strcpy(info.szId, ("NVS-" + strKey).c_str());
         const std::int32_t r = Tavrin_Query(iTag, &info, nullptr, kBinary);
         *pstr = info.szName;
         return r;
     },
     [](const std::string& strKey) {
         DeviceFields d;
         d.strName = "Cam-" + strKey;
         d.strId = "NVS-" + strKey;
         d.strAddress = "10.0.0.1/80";
         return DeviceRecord(308, 1, d);
     }},
    {"TextQuery",
     [](std::int32_t iTag, const std::string& strKey, std::string* pstr) {
         NvsTextQuery q{};
         std::strcpy(q.szNvsId, ("NVS-" + strKey).c_str());
         const std::int32_t r = Tavrin_Query(iTag, nullptr, &q, kText);
         *pstr = q.szItem0;
         return r;
     },
     [](const std::string& strKey) {
         return TextReply({"REGISTER", "GETNVSBYID", "Cam-" + strKey + ";10.0.0.1;80"});
     }},
    {"TextConnect",
     [](std::int32_t iTag, const std::string& strKey, std::string* pstr) {
         NvsConnectRequest req{};
         std::strcpy(req.szArg0, ("NVS-" + strKey).c_str());
         NvsConnectResult res{};
         const std::int32_t r = Tavrin_ConnectNVS(iTag, &req, &res);
         *pstr = res.szField5;
         return r;
     },
     [](const std::string& strKey) {
         return TextReply({"REGISTER", "CONNECTINFO", "x", "y", "z", "Cam-" + strKey, "7"});
     }},
};

class LateReplyTest : public PeerTest, public ::testing::WithParamInterface<SLateCase> {};

// The server answers the first request (A) only when the second (B) comes,
// and then sends A's answer in front of B's: the late reply a host used to
// take for B's answer. After the time-out the connection is closed, so B goes
// out on a new connection, where only B's answer comes.
TEST_P(LateReplyTest, ATimedOutRequestsReplyNeverAnswersTheNextRequest) {
    const SLateCase& c = GetParam();
    m_Peer.SetResponder([&c](std::size_t nConn, const Unit& u) {
        const std::string strKey = KeyOf(u);
        if (strKey == "A")
            return Bytes(); // late: sent on its connection with the next answer
        return nConn == 0 ? Concat({c.fnReply("A"), c.fnReply("B")}) : c.fnReply("B");
    });
    Tavrin_SetDebugOutput(&CDebugCapture::Receive);
    CDebugCapture::Take();
    const std::int32_t iTag = LogonReady();
    std::string strAnswer;
    EXPECT_EQ(c.fnRequest(iTag, "A", &strAnswer), 302);
    const std::vector<std::string> vecLines = CDebugCapture::Take();
    // The socket was closed as after a failed send, with the same lines.
    EXPECT_NE(std::find(vecLines.begin(), vecLines.end(), "Close in"), vecLines.end());
    EXPECT_NE(std::find(vecLines.begin(), vecLines.end(), "Close out"), vecLines.end());
    strAnswer.clear();
    EXPECT_EQ(c.fnRequest(iTag, "B", &strAnswer), 0); // not 107: connected before sending
    EXPECT_EQ(strAnswer, "Cam-B");
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
    // And the handle stays right from here on.
    strAnswer.clear();
    EXPECT_EQ(c.fnRequest(iTag, "B", &strAnswer), 0);
    EXPECT_EQ(strAnswer, "Cam-B");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LateReplyTest, ::testing::ValuesIn(kLateCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---- Log-off and clean-up with requests in flight -----------------------------

struct SCloseCase {
    const char* pszName;
    bool bCleanup;
    std::int32_t iProtocol;
};

void PrintTo(const SCloseCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CloseWhileWaitingTest : public PeerTest, public ::testing::WithParamInterface<SCloseCase> {};

// A request waits on a server that never answers; a second one queues
// behind it on the handle. Closing the connection wakes the first at once
// (-2, where it used to wait out its 5000 ms) and the second never sends.
TEST_P(CloseWhileWaitingTest, WaitingAndQueuedRequestsReturnMinus2AndNothingMoreIsSent) {
    const SCloseCase& c = GetParam();
    m_Peer.SetResponder([](std::size_t, const Unit&) { return Bytes(); });
    const std::int32_t iTag = LogonReady();
    auto fnCount = [&] {
        std::int32_t iCount = 0;
        return Tavrin_GetCount(iTag, "", "", &iCount, c.iProtocol);
    };
    std::future<std::int32_t> first = std::async(std::launch::async, fnCount);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    std::future<std::int32_t> second = std::async(std::launch::async, fnCount);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the second is queued on the handle
    const auto t0 = std::chrono::steady_clock::now();
    if (c.bCleanup)
        EXPECT_EQ(Tavrin_Cleanup(), 0);
    else
        EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
    // The close waits for the woken request: a request that waited out its
    // reply wait (one reading its own reply and not woken) holds it 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // Both are done by the time the close returns, or very soon after: a
    // request that waited out its time would still be blocked here.
    ASSERT_EQ(first.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    EXPECT_EQ(first.get(), -2);
    EXPECT_EQ(second.get(), -2);
    EXPECT_EQ(m_Peer.Units(0).size(), 1u);
    EXPECT_EQ(m_Peer.ConnectionCount(), 1u); // no reconnect on a connection being closed
}

const SCloseCase kCloseCases[] = {
    {"LogoffBinary", false, kBinary},
    {"LogoffText", false, kText},
    {"CleanupBinary", true, kBinary},
    {"CleanupText", true, kText},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CloseWhileWaitingTest, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The version request woken by a log-off or clean-up gives what a gone
// handle gives (null), not the failed request's empty text.
TEST_F(CloseWhileWaitingTest, VersionRequestWokenByTheCloseIsNull) {
    for (const bool bCleanup : {false, true}) {
        SCOPED_TRACE(bCleanup ? "clean-up" : "log-off");
        m_Peer.SetResponder([](std::size_t, const Unit&) { return Bytes(); });
        const std::size_t nConn = m_Peer.ConnectionCount();
        const std::int32_t iTag = LogonReady();
        std::future<bool> version =
            std::async(std::launch::async, [&] { return Tavrin_GetServerVersion(iTag) == nullptr; });
        ASSERT_TRUE(m_Peer.WaitForUnits(nConn, 1));
        const auto t0 = std::chrono::steady_clock::now();
        if (bCleanup)
            EXPECT_EQ(Tavrin_Cleanup(), 0);
        else
            EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
        ASSERT_EQ(version.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
        EXPECT_TRUE(version.get());
    }
}

// ---- The server closes while a request waits ----------------------------------

struct SLostCase {
    const char* pszName;
    bool bReset; // RST instead of FIN
    std::int32_t iProtocol;
};

void PrintTo(const SLostCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class ServerGoneWhileWaitingTest : public PeerTest, public ::testing::WithParamInterface<SLostCase> {};

TEST_P(ServerGoneWhileWaitingTest, WaitingRequestGets107AtOnceAndTheNextConnectsFirst) {
    const SLostCase& c = GetParam();
    // The first connection never answers; later ones do.
    m_Peer.SetResponder(
        [](std::size_t nConn, const Unit& u) { return nConn == 0 ? Bytes() : CountingResponder(9)(nConn, u); });
    const std::int32_t iTag = LogonReady();
    std::future<std::int32_t> request = std::async(std::launch::async, [&] {
        std::int32_t iCount = 0;
        return Tavrin_GetCount(iTag, "", "", &iCount, c.iProtocol);
    });
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    if (c.bReset)
        m_Peer.ResetConnection(0);
    else
        m_Peer.CloseConnection(0);
    // Well before the 5000 ms reply wait would end.
    ASSERT_EQ(request.wait_for(std::chrono::milliseconds(2000)), std::future_status::ready);
    EXPECT_EQ(request.get(), 107);
    EXPECT_EQ(m_Peer.ConnectionCount(), 1u); // no reconnect inside the failed call
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, c.iProtocol), 0);
    EXPECT_EQ(iCount, 9);
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
}

const SLostCase kLostCases[] = {
    {"ClosedBinary", false, kBinary},
    {"ClosedText", false, kText},
    {"ResetBinary", true, kBinary},
    {"ResetText", true, kText},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ServerGoneWhileWaitingTest, ::testing::ValuesIn(kLostCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A server's close met at once by the receive thread of a reconnect, while
// the connecting thread is still held just after creating it: the end is
// the new connection's, and the request learns of it at once (107), where
// it used to wait out 5000 ms for 302.
using ReconnectEndTest = PeerTest;

TEST_F(ReconnectEndTest, ServerCloseMetAtOnceByANewReceiveThreadIsRecorded) {
    m_Peer.SetResponder(
        [](std::size_t nConn, const Unit& u) { return nConn == 1 ? Bytes() : CountingResponder(9)(nConn, u); });
    const std::int32_t iTag = LogonReady();
    std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
    ASSERT_TRUE(sp);
    m_Peer.CloseConnection(0);
    for (int i = 0; i < 300 && !CClientSockTestAccess::Socket(*sp).ReceiverEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(CClientSockTestAccess::Socket(*sp).ReceiverEnded());
    CTcpSocketTestAccess::HoldAfterThreadCreateMs(CClientSockTestAccess::Socket(*sp)) =
        300; // read by the reconnecting request only
    std::thread closer([&] {
        if (m_Peer.WaitForConnections(2))
            m_Peer.CloseConnection(1); // at once, while the connecting thread is held
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::int32_t iCount = 0;
    const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, kBinary);
    const auto llMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    closer.join();
    CTcpSocketTestAccess::HoldAfterThreadCreateMs(CClientSockTestAccess::Socket(*sp)) = 0;
    EXPECT_EQ(r, 107);
    EXPECT_LT(llMs, 2500) << "the end went unrecorded: the request waited for its reply";
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(iCount, 9);
}

// ---- A receive thread left behind ------------------------------------------------

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool ThreadExists(long lTid) {
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(lTid)).c_str(), &st) == 0;
}

// Waits (bounded) until the thread has left.
bool WaitForThreadGone(long lTid, int iTimeoutMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (ThreadExists(lTid)) {
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A list callback that blocks until the test lets it go.
struct CCallbackGate {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bEntered = false;
    bool m_bRelease = false;
    long m_lTid = 0; // the receive thread that entered
    std::function<void()> m_fnInside;

    void Enter() {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (m_bEntered)
                return;
            m_bEntered = true;
            m_lTid = static_cast<long>(syscall(SYS_gettid));
            fn = m_fnInside;
        }
        m_Cond.notify_all();
        if (fn)
            fn();
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_bRelease; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, std::chrono::seconds(5), [this] { return m_bEntered; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bRelease = true;
        }
        m_Cond.notify_all();
    }
};

CCallbackGate* g_pGate = nullptr;
void TAVRIN_CALL GateDnsList(int32_t, NvsDnsInfo*) {
    g_pGate->Enter();
}

int FailingSend(platform::SocketHandle, const char*, int) {
    return -1;
}

class LeftoverThreadTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        g_pGate = &m_Gate;
        m_Peer.SetResponder([](std::size_t, const Unit& u) {
            if (u.bFrame)
                return Bytes();
            if (u.Command() == 307) {
                DeviceFields d;
                d.strName = "Cam";
                d.strId = "NVS-1";
                return Concat({DeviceRecord(307, 0, d), DeviceRecord(307, 1, d)});
            }
            return CountingResponder(4)(0, u);
        });
    }
    void TearDown() override {
        platform::SetSendSeam(nullptr);
        m_Gate.Release();
        PeerTest::TearDown();
        g_pGate = nullptr;
    }
    // After the callback returns, the old receive thread must leave instead
    // of spinning: it is gone, and the process's CPU time over a second
    // stays small.
    void ExpectOldThreadGone() {
        ASSERT_NE(m_Gate.m_lTid, 0);
        EXPECT_TRUE(WaitForThreadGone(m_Gate.m_lTid, 3000));
        const double dStart = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(ProcessCpuSeconds() - dStart, 0.3);
    }
    CCallbackGate m_Gate;
};

// A request made inside the callback fails to send (its socket closes from
// the receive thread itself, which cannot reconnect); another host thread's
// request then connects again and starts a new receive thread while the old
// one still sits in the callback.
TEST_F(LeftoverThreadTest, RequestInsideACallbackFailsToSendWhileAnotherThreadReconnects) {
    const std::int32_t iTag = LogonReady();
    std::atomic<std::int32_t> iInside{-100};
    m_Gate.m_fnInside = [&] {
        platform::SetSendSeam(&FailingSend);
        std::int32_t iCount = 0;
        iInside = Tavrin_GetCount(iTag, "", "", &iCount, kBinary);
        platform::SetSendSeam(nullptr);
    };
    ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, &GateDnsList, nullptr, kBinary), 0);
    ASSERT_TRUE(m_Gate.WaitEntered());
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (iInside.load() == -100 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(iInside.load(), 107);
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0); // a new connection
    EXPECT_EQ(iCount, 4);
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
    m_Gate.Release();
    ExpectOldThreadGone();
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
}

// The callback outlasts the 10 s join of the Close that a failed send makes:
// the export reconnects and the old thread is left to finish by itself.
TEST_F(LeftoverThreadTest, CallbackOutlastsTheJoinOfAFailedSendsClose) {
    const std::int32_t iTag = LogonReady();
    ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, &GateDnsList, nullptr, kBinary), 0);
    ASSERT_TRUE(m_Gate.WaitEntered());
    platform::SetSendSeam(&FailingSend);
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 107); // joins 10 s, then reconnects
    platform::SetSendSeam(nullptr);
    EXPECT_TRUE(m_Peer.WaitForConnections(2)); // the peer may not have accepted it yet
    m_Gate.Release();
    ExpectOldThreadGone();
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(iCount, 4);
}

// ---- The receive wait's fallback -----------------------------------------------

struct SFaultCase {
    const char* pszName;
    platform::RecvWaitFault eFault;
    int iTimes;
};

void PrintTo(const SFaultCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class RecvWaitFaultTest : public PeerTest, public ::testing::WithParamInterface<SFaultCase> {
protected:
    void TearDown() override {
        platform::SetRecvWaitFault(platform::RecvWaitFault::None, 0);
        PeerTest::TearDown();
    }
};

// A failed wait leaves the thread on its receive time-out; readiness reports
// without data leave a receive that finds nothing. Neither ends the receive
// thread, and neither makes an idle connection spin.
TEST_P(RecvWaitFaultTest, ReceiveThreadKeepsDeliveringWithoutSpinning) {
    const SFaultCase& c = GetParam();
    m_Peer.SetResponder(CountingResponder(6));
    platform::SetRecvWaitFault(c.eFault, c.iTimes);
    const std::int32_t iTag = LogonReady();
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kBinary), 0);
    EXPECT_EQ(iCount, 6);
    const double dStart = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(ProcessCpuSeconds() - dStart, 0.3);
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, kText), 0);
    EXPECT_EQ(m_Peer.ConnectionCount(), 1u);
}

const SFaultCase kFaultCases[] = {
    {"WaitFails", platform::RecvWaitFault::Fail, 1},
    {"ReadableWithoutData", platform::RecvWaitFault::Readable, 5},
};

INSTANTIATE_TEST_SUITE_P(Kinds, RecvWaitFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

} // namespace

// ---- Replies within the wait, time-outs and reconnects (shared with Wine) -------

namespace {
using ReplyWaitTest = PeerTest;
} // namespace

TEST_F(ReplyWaitTest, RepliesAfter1500And4500MsAreAnsweredAndTheWaitSleeps) {
    EXPECT_EQ(cases::SlowRepliesAreAnsweredAndTheWaitSleeps(&ProcessCpuSeconds), "");
}

TEST_F(ReplyWaitTest, ListAfterATimeOutArrivesWhole) {
    EXPECT_EQ(cases::ListAfterATimeOutArrivesWhole(), "");
}

TEST_F(ReplyWaitTest, HalfUnitOfTheOldConnectionDoesNotSwallowTheNewStream) {
    EXPECT_EQ(cases::HalfUnitOfTheOldConnectionIsDropped(), "");
}
