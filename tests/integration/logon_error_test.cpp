// Tavrin_LastLogonError: the cause of each failed log-on that can be made on
// 127.0.0.1, what a success leaves, that it belongs to the calling thread,
// and that the host-IP facade's own log-ons set it too.
#include "../cli/test_peers.h"
#include "fixture.h"

#include <atomic>
#include <thread>

using namespace tavrin;
using namespace tavrin::test;

namespace {

using LogonErrorTest = PeerTest;

TEST_F(LogonErrorTest, EachFailedLogonLeavesItsCause) {
    const std::uint16_t wPort = m_Peer.Port();
    const std::uint16_t wClosed = ClosedPort();
    ASSERT_EQ(Logon(0), 0); // the connection the duplicates meet
    struct Case {
        const char* pszWhat;
        const char* pszServer;
        std::int32_t iPort;
        std::uint8_t bAllowDuplicate;
        std::int32_t iCode;
    };
    const Case aCases[] = {
        {"success", "127.0.0.1", wPort, 1, 0},
        {"port below 70", "127.0.0.1", 69, 0, TAVRIN_ERR_ARG},
        {"empty server text", "", wPort, 0, TAVRIN_ERR_ARG},
        {"name that does not resolve", "no-such-host.invalid", wPort, 0, TAVRIN_LOGON_UNRESOLVED},
        {"numbers out of range", "256.1.1.1", wPort, 0, TAVRIN_LOGON_UNRESOLVED},
        {"duplicate", "127.0.0.1", wPort, 0, TAVRIN_LOGON_DUPLICATE},
        {"duplicate through a name", "localhost", wPort, 0, TAVRIN_LOGON_DUPLICATE},
        {"multicast", "224.0.0.5", wPort, 0, TAVRIN_LOGON_BAD_ADDRESS},
        {"mask-shaped", "255.255.255.0", wPort, 0, TAVRIN_LOGON_BAD_ADDRESS},
        {"all zero", "0.0.0.0", wPort, 0, TAVRIN_LOGON_BAD_ADDRESS},
        {"17 characters", "127.000.000.00010", wPort, 1, TAVRIN_LOGON_BAD_ADDRESS},
        {"nothing listens", "127.0.0.1", wClosed, 0, TAVRIN_LOGON_REFUSED},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        // A log-on of another outcome first: each case must set the code itself.
        if (c.iCode == TAVRIN_ERR_ARG)
            ASSERT_GE(Logon(1), 0);
        else
            ASSERT_EQ(Tavrin_LogonServer("127.0.0.1", 69, 0), -1);
        const std::int32_t iTag = Tavrin_LogonServer(c.pszServer, c.iPort, c.bAllowDuplicate);
        EXPECT_EQ(iTag < 0, c.iCode != 0) << iTag;
        EXPECT_EQ(Tavrin_LastLogonError(), c.iCode);
        EXPECT_STRNE(Tavrin_ResultText(Tavrin_LastLogonError()), "unknown result");
    }
    // Other exports, failing ones too, leave it as it is.
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(12345, "a", "b", &iCount, TAVRIN_PROTOCOL_BINARY), TAVRIN_ERR_NO_HANDLE);
    EXPECT_EQ(Tavrin_LogoffServer(12345), -1);
    EXPECT_EQ(Tavrin_LastLogonError(), TAVRIN_LOGON_REFUSED);
}

TEST_F(LogonErrorTest, IsTheCallingThreadsOwn) {
    ASSERT_EQ(Tavrin_LogonServer("127.0.0.1", ClosedPort(), 0), -1);
    std::int32_t iOther = -999, iOtherFresh = -999;
    std::thread([&] {
        iOtherFresh = Tavrin_LastLogonError(); // no log-on on this thread yet
        Tavrin_LogonServer("no-such-host.invalid", m_Peer.Port(), 0);
        iOther = Tavrin_LastLogonError();
    }).join();
    EXPECT_EQ(iOtherFresh, 0);
    EXPECT_EQ(iOther, TAVRIN_LOGON_UNRESOLVED);
    EXPECT_EQ(Tavrin_LastLogonError(), TAVRIN_LOGON_REFUSED);
}

TEST_F(LogonErrorTest, FullRegistry) {
    for (int i = 0; i < 1024; ++i)
        ASSERT_GE(Logon(1), 0);
    EXPECT_EQ(Logon(1), -1);
    EXPECT_EQ(Tavrin_LastLogonError(), TAVRIN_LOGON_TABLE_FULL);
}

// A listener whose accept backlog is full: a connect gets no answer.
TEST_F(LogonErrorTest, NoAnswerWithinTheConnectCheck) {
    cli::test::CFullBacklog backlog;
    if (!backlog.Full())
        GTEST_SKIP() << "the loopback listener's backlog did not fill (connects are not dropped here)";
    EXPECT_EQ(Tavrin_LogonServer("127.0.0.1", backlog.Port(), 0), -1);
    EXPECT_EQ(Tavrin_LastLogonError(), TAVRIN_LOGON_NO_ANSWER);
}

TEST_F(LogonErrorTest, CleanupCutsAConnectShort) {
    cli::test::CFullBacklog backlog;
    if (!backlog.Full())
        GTEST_SKIP() << "the loopback listener's backlog did not fill (connects are not dropped here)";
    std::int32_t iTag = 0, iCode = 0;
    std::atomic<bool> bDone{false};
    Tavrin_SetDebugOutput(&CDebugCapture::Receive);
    CDebugCapture::Take();
    std::thread logon([&] {
        iTag = Tavrin_LogonServer("127.0.0.1", backlog.Port(), 0);
        iCode = Tavrin_LastLogonError();
        bDone = true;
    });
    // The connect would take 6 s; clean up from here until it ends (a
    // clean-up before the connect began would find nothing to cut short).
    for (int i = 0; i < 100 && !bDone; ++i) {
        Tavrin_Cleanup();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    logon.join();
    EXPECT_EQ(iTag, -1);
    EXPECT_EQ(iCode, TAVRIN_LOGON_CANCELLED);
    // The cancelled connect goes through the socket's error report, then
    // the connection is destroyed (its close, and the socket's own).
    EXPECT_EQ(CDebugCapture::Take(), (std::vector<std::string>{"GetSocketError in", "GetSocketError out", "Close in",
                                                               "Close out", "Close in", "Close out"}));
}

class HostIPLogonErrorTest : public PeerTest {
protected:
    // The facade takes its port as a signed 16-bit value: listen below 32768.
    bool StartPeer() override { return m_Peer.StartBelow(20000, 32000); }
    void TearDown() override {
        HostIPCleanup();
        PeerTest::TearDown();
    }
};

TEST_F(HostIPLogonErrorTest, StartupAndQuerySetItWithTheirOwnLogons) {
    CTestPeer gone;
    ASSERT_TRUE(gone.StartBelow(20000, 32000));
    const std::uint16_t wPort = gone.Port();
    gone.Stop();
    EXPECT_EQ(HostIPStartup("127.0.0.1", static_cast<std::int16_t>(wPort)), 0);
    EXPECT_EQ(Tavrin_LastLogonError(), TAVRIN_LOGON_REFUSED);
    // A successful log-on of the host's own in between: the query's log-on
    // sets the cause again.
    ASSERT_GE(Logon(1), 0);
    EXPECT_EQ(Tavrin_LastLogonError(), 0);
    char szAddr[32] = {};
    EXPECT_EQ(HostIPQuery("a", "cam-east", "b", nullptr, szAddr), TAVRIN_ERR_CONNECTION_LOST);
    EXPECT_EQ(Tavrin_LastLogonError(), TAVRIN_LOGON_REFUSED);
}

} // namespace
