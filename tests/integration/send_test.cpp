// The socket's bounded send loop, driven through the platform's send seam:
// partial sends continue where the last piece ended, with a 1 ms pause after
// each, and a block takes at most 10 send calls.
#include "blocked_send.h"
#include "fixture.h"
#include "platform/platform.h"

#include <atomic>
#include <cstring>

using namespace tavrin;
using namespace tavrin::test;

namespace {

constexpr int kFail = -1;
constexpr int kAll = 1 << 20; // take whatever is offered

// One call of the seam, as the socket made it.
struct SendCall {
    const char* pData;
    int iLen;
    std::chrono::steady_clock::time_point tIn, tOut;
};

std::mutex g_SeamMutex;
std::vector<int> g_vecScript; // what each call takes: bytes (passed on), 0, or kFail
std::vector<SendCall> g_vecCalls;

int ScriptedSend(platform::SocketHandle hSocket, const char* pData, int iLen) {
    std::lock_guard<std::mutex> lock(g_SeamMutex);
    SendCall call{pData, iLen, std::chrono::steady_clock::now(), {}};
    const std::size_t n = g_vecCalls.size();
    const int iTake = n < g_vecScript.size() ? g_vecScript[n] : kAll;
    int r = iTake;
    if (iTake > 0)
        r = platform::SocketSendDirect(hSocket, pData, iTake < iLen ? iTake : iLen);
    call.tOut = std::chrono::steady_clock::now();
    g_vecCalls.push_back(call);
    return r;
}

Bytes CountRequest() {
    Bytes b = Record(306, 0);
    PutText(b, 16, "client-1");
    PutText(b, 48, "client-2");
    return b;
}

} // namespace

class SendLoopTest : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        std::lock_guard<std::mutex> lock(g_SeamMutex);
        g_vecScript.clear();
        g_vecCalls.clear();
    }
    void TearDown() override {
        platform::SetSendSeam(nullptr);
        PeerTest::TearDown();
    }
};

TEST_F(SendLoopTest, PartialSendsContinueWithPausesAndStopAfterTenCalls) {
    struct Case {
        const char* pszName;
        std::vector<int> vecScript;
        std::size_t nCalls;   // send calls made
        std::int32_t iResult; // of the count request
        std::size_t nArrived; // bytes of the request that reach the peer
    } const aCases[] = {
        {"whole at once", {kAll}, 1, 0, 176},
        {"three pieces", {50, 50, kAll}, 3, 0, 176},
        {"zero taken, sent again", {0, 0, 100, kAll}, 4, 0, 176},
        {"done on the tenth call", {16, 16, 16, 16, 16, 16, 16, 16, 16, kAll}, 10, 0, 176},
        {"ten pieces, bytes left", {17, 17, 17, 17, 17, 17, 17, 17, 17, 17, kAll}, 10, 107, 170},
        {"ten zeros", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kAll}, 10, 107, 0},
        {"failure after a piece", {40, kFail}, 2, 107, 40},
    };
    m_Peer.SetResponder([](std::size_t, const Unit& u) { return u.bFrame ? Bytes() : Record(306, 42); });
    const Bytes request = CountRequest();
    std::size_t nConn = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        const std::int32_t iTag = LogonReady();
        {
            std::lock_guard<std::mutex> lock(g_SeamMutex);
            g_vecScript = c.vecScript;
            g_vecCalls.clear();
        }
        platform::SetSendSeam(&ScriptedSend);
        std::int32_t iCount = 0;
        EXPECT_EQ(Tavrin_GetCount(iTag, "client-1", "client-2", &iCount, 5), c.iResult);
        platform::SetSendSeam(nullptr);
        std::vector<SendCall> vecCalls;
        {
            std::lock_guard<std::mutex> lock(g_SeamMutex);
            vecCalls = g_vecCalls;
        }
        ASSERT_EQ(vecCalls.size(), c.nCalls);
        // Each call starts where the bytes taken so far end.
        int iDone = 0;
        for (std::size_t i = 0; i < vecCalls.size(); ++i) {
            SCOPED_TRACE(i);
            const SendCall& call = vecCalls[i];
            EXPECT_EQ(call.pData, vecCalls[0].pData + iDone);
            EXPECT_EQ(call.iLen, 176 - iDone);
            const int iTook = c.vecScript[i] == kFail ? 0 : std::min(c.vecScript[i], call.iLen);
            // A partial piece is followed by a pause of at least 1 ms.
            if (iTook > 0 && iTook < call.iLen && i + 1 < vecCalls.size()) {
                EXPECT_GE(vecCalls[i + 1].tIn - call.tOut, std::chrono::milliseconds(1));
            }
            iDone += iTook;
        }
        if (c.iResult == 0) {
            EXPECT_EQ(iCount, 42);
        }
        // The peer got exactly the bytes taken, in order.
        Bytes expected(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(c.nArrived));
        for (int i = 0; i < 300 && m_Peer.Received(nConn).size() < c.nArrived; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(m_Peer.Received(nConn), expected);
        // A failed send closed the socket and reconnected once: a new peer connection.
        nConn += c.iResult == 107 ? 2 : 1;
        EXPECT_TRUE(m_Peer.WaitForConnections(nConn));
        EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
    }
}

namespace {

std::atomic<int> g_iListEntries{0};
void TAVRIN_CALL CountDnsEntry(std::int32_t, NvsDnsInfo*) {
    ++g_iListEntries;
}
void TAVRIN_CALL CountTextEntries(std::int32_t iCount, NvsTextEntry*) {
    g_iListEntries += iCount;
}

int FailingSend(platform::SocketHandle, const char*, int) {
    return kFail;
}

} // namespace

// A list request whose send fails returns 107 at once, after exactly one
// reconnect of the same connection; the next list on the same handle goes out
// on the new connection and its entries arrive.
TEST_F(SendLoopTest, ListWhoseSendFailsGives107ReconnectsOnceAndTheHandleWorks) {
    struct Case {
        const char* pszName;
        std::int32_t iProtocol;
    } const aCases[] = {{"binary list", 5}, {"text list", 0}};
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (u.bFrame)
            return u.Body().find("GETNVSHOSTLIST") != std::string::npos
                       ? TextReply({"REGISTER", "NVSLIST", "1", "a;b;1;c;d;2"})
                       : Bytes();
        return u.Command() == 307 ? DeviceRecord(307, 1, DeviceFields{"cam", "10.0.0.1/80", "id", "t", 0, 0, 0})
                                  : Bytes();
    });
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        const std::int32_t iTag = LogonReady();
        const std::size_t nConn = m_Peer.ConnectionCount(); // the new connection is nConn - 1
        g_iListEntries = 0;
        platform::SetSendSeam(&FailingSend);
        EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, &CountDnsEntry, &CountTextEntries, c.iProtocol), 107);
        platform::SetSendSeam(nullptr);
        EXPECT_TRUE(m_Peer.WaitForConnections(nConn + 1)) << "one reconnect";
        EXPECT_FALSE(m_Peer.WaitForConnections(nConn + 2, 200)) << "and only one";
        EXPECT_TRUE(m_Peer.Received(nConn - 1).empty());

        EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, &CountDnsEntry, &CountTextEntries, c.iProtocol), 0);
        EXPECT_TRUE(m_Peer.WaitForUnits(nConn, 1));
        for (int i = 0; i < 600 && g_iListEntries.load() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(g_iListEntries.load(), 1);
        EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
    }
}

// ---- A server that accepts and never reads ------------------------------------

namespace {

// Closes the peer's connections after iMs unless disarmed first: a send that
// blocks without bound (the fault) is then ended, so the test fails instead
// of hanging.
class CWatchdog {
public:
    CWatchdog(CTestPeer& peer, int iMs)
        : m_Thread([this, &peer, iMs] {
              for (int i = 0; i < iMs / 10 && !m_bDisarmed.load(); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (!m_bDisarmed.load()) {
                  m_bFired.store(true);
                  peer.Stop();
              }
          }) {}
    ~CWatchdog() { Disarm(); }
    void Disarm() {
        m_bDisarmed.store(true);
        if (m_Thread.joinable())
            m_Thread.join();
    }
    bool Fired() const { return m_bFired.load(); }

private:
    std::atomic<bool> m_bDisarmed{false};
    std::atomic<bool> m_bFired{false};
    std::thread m_Thread;
};

long Position(const std::vector<std::string>& v, const std::string& s, std::size_t nFrom = 0) {
    for (std::size_t i = nFrom; i < v.size(); ++i)
        if (v[i] == s)
            return static_cast<long>(i);
    return -1;
}

} // namespace

class BlockedSendTest : public PeerTest {};

// A send that the server never takes ends after the send bound as a failed
// send does: 107, its trace lines (the error, then the close), and one
// reconnect.
TEST_F(BlockedSendTest, SendThatIsNeverTakenFailsAfterItsBoundAndReconnects) {
    m_Peer.SetReading(false);
    const std::int32_t iTag = LogonReady();
    Tavrin_SetDebugOutput(&CDebugCapture::Receive);
    CBlockedSend blocked;
    ASSERT_TRUE(blocked.Start(iTag, 300)) << "no send blocked";
    CDebugCapture::Take();
    CWatchdog watchdog(m_Peer, 15000);
    const int r = blocked.WaitResult(16000);
    watchdog.Disarm();
    EXPECT_FALSE(watchdog.Fired()) << "the send stayed blocked until the server closed";
    EXPECT_EQ(r, 107);
    EXPECT_GE(blocked.BlockedForMs(), 4000);
    EXPECT_LT(blocked.BlockedForMs(), 10000);
    const std::vector<std::string> v = CDebugCapture::Take();
    const long lErr = Position(v, "GetSocketError in");
    ASSERT_GE(lErr, 0);
    EXPECT_EQ(Position(v, "GetSocketError out"), lErr + 1);
    EXPECT_EQ(Position(v, "Close in"), lErr + 2);
    EXPECT_GT(Position(v, "Close out"), lErr + 2);
    if (!watchdog.Fired()) {
        EXPECT_TRUE(m_Peer.WaitForConnections(2)) << "one reconnect after the failed send";
    }
}

// The send bound follows the handle's reply wait (Tavrin_SetTimeouts): with
// a 1000 ms wait a send that is never taken fails after about 1 s, not 5 s.
TEST_F(BlockedSendTest, SendBoundFollowsTheReplyWait) {
    m_Peer.SetReading(false);
    const std::int32_t iTag = LogonReady();
    ASSERT_EQ(Tavrin_SetTimeouts(iTag, 1000, 6000), 0);
    CBlockedSend blocked;
    ASSERT_TRUE(blocked.Start(iTag, 300)) << "no send blocked";
    CWatchdog watchdog(m_Peer, 15000);
    const int r = blocked.WaitResult(16000);
    watchdog.Disarm();
    EXPECT_FALSE(watchdog.Fired()) << "the send stayed blocked until the server closed";
    EXPECT_EQ(r, 107);
    EXPECT_GE(blocked.BlockedForMs(), 800);
    EXPECT_LT(blocked.BlockedForMs(), 4000);
}

// A log-off or clean-up while a send is blocked cuts it short at once: the
// stuck request returns -2, a request queued behind it -2 without sending,
// and no reconnect starts.
TEST_F(BlockedSendTest, LogoffAndCleanupCutABlockedSendShort) {
    for (const bool bCleanup : {false, true}) {
        SCOPED_TRACE(bCleanup ? "clean-up" : "log-off");
        CTestPeer peer;
        ASSERT_TRUE(peer.Start());
        peer.SetReading(false);
        const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
        ASSERT_GE(iTag, 0);
        ASSERT_TRUE(peer.WaitForConnections(1));
        CBlockedSend blocked;
        ASSERT_TRUE(blocked.Start(iTag, 300)) << "no send blocked";
        std::atomic<int> iQueued{1};
        std::thread queued([&] {
            std::int32_t iCount = 0;
            iQueued.store(Tavrin_GetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CWatchdog watchdog(peer, 8000);
        const auto t0 = std::chrono::steady_clock::now();
        const std::int32_t rStop = bCleanup ? Tavrin_Cleanup() : Tavrin_LogoffServer(iTag);
        const long long llStopMs = MillisSince(t0);
        watchdog.Disarm();
        queued.join();
        EXPECT_FALSE(watchdog.Fired()) << "the log-off waited for the blocked send";
        EXPECT_EQ(rStop, 0);
        EXPECT_LT(llStopMs, 2000) << "cut short, not waited out (the send bound is 5000 ms)";
        EXPECT_EQ(blocked.WaitResult(3000), -2);
        EXPECT_EQ(iQueued.load(), -2);
        EXPECT_FALSE(peer.WaitForConnections(2, 200)) << "no reconnect";
    }
}
