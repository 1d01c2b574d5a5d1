// Log-on, log-off, the registry and the lifecycle exports against a loopback peer.
#include "api/registry.h"
#include "client_sock_access.h"
#include "fixture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <latch>

using namespace tavrin;
using namespace tavrin::test;

using LogonTest = PeerTest;

// A tag names one log-on and isn't handed out again after log-off, while the registry slot is: the
// second log-on gets tag 1 in slot 0. An old tag therefore can't reach the new connection.
TEST_F(LogonTest, FirstTagIsZeroAndLogoffFreesTheSlotButNotTheTag) {
    EXPECT_EQ(Logon(), 0);
    EXPECT_EQ(CountClientSocks(), 1);
    EXPECT_EQ(Tavrin_LogoffServer(0), 0);
    EXPECT_EQ(Tavrin_LogoffServer(0), -1);
    EXPECT_EQ(CountClientSocks(), 0);
    const std::int32_t iTag = Logon();
    EXPECT_EQ(iTag, 1);
    EXPECT_EQ(IndexOfClientSock(FindClientSockByTag(iTag).get()), 0);
}

TEST_F(LogonTest, PortRangeIsCheckedBeforeAnythingElse) {
    struct Case {
        std::int32_t iPort;
        bool bGoesOn; // reaches the log-on, so a tag is drawn
    } const aCases[] = {{69, false}, {65536, false}, {-1, false}, {70, true}, {65535, true}};
    // Follows the tag counter through the cases. Ports 69, 65536 and -1 draw nothing, so the
    // log-ons after them get 0, 1 and 2; the attempt on port 70 uses up 3 and its follow-up gets
    // 4; port 65535 uses up 5 and its follow-up gets 6.
    std::int32_t iExpectedNext = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.iPort);
        EXPECT_EQ(Tavrin_LogonServer("127.0.0.1", c.iPort, 0), -1); // nothing listens on 70 or 65535 here
        if (c.bGoesOn)
            ++iExpectedNext;
        // Duplicates are allowed because the connections of the earlier cases are still
        // registered.
        const std::int32_t iTag = Logon(1);
        EXPECT_EQ(iTag, iExpectedNext);
        ++iExpectedNext;
    }
}

TEST_F(LogonTest, NullOrEmptyServerIsRefused) {
    EXPECT_EQ(Tavrin_LogonServer(nullptr, m_Peer.Port(), 0), -1);
    EXPECT_EQ(Tavrin_LogonServer("", m_Peer.Port(), 0), -1);
    EXPECT_EQ(Logon(), 0); // no tag was drawn
}

TEST_F(LogonTest, DuplicateRefusedUnlessAllowed) {
    EXPECT_EQ(Logon(0), 0);
    EXPECT_EQ(Logon(0), -1);
    EXPECT_EQ(Tavrin_LogonServer("localhost", m_Peer.Port(), 0), -1); // resolves to the same address
    // Tag 1 shows that the two refused duplicates before it drew no tag.
    EXPECT_EQ(Logon(1), 1);
    EXPECT_EQ(Logon(0), -1);
    // Only the low 8 bits of the flag count: 0x100 is 0.
    EXPECT_EQ(Tavrin_LogonServer("127.0.0.1", m_Peer.Port(), static_cast<std::uint8_t>(0x100)), -1);
    EXPECT_EQ(CountClientSocks(), 2);
}

TEST_F(LogonTest, SameAddressOtherPortIsAnotherServer) {
    CTestPeer other;
    ASSERT_TRUE(other.Start());
    EXPECT_EQ(Logon(0), 0);
    EXPECT_EQ(Tavrin_LogonServer("127.0.0.1", other.Port(), 0), 1);
    Tavrin_Cleanup();
    other.Stop();
}

TEST_F(LogonTest, FailedConnectUsesUpATag) {
    EXPECT_EQ(Logon(), 0);
    // The failed connect takes tag 1, so the next log-on gets 2. An attempt that gets as far as
    // connecting costs a tag even when it fails.
    EXPECT_EQ(Tavrin_LogonServer("127.0.0.1", ClosedPort(), 0), -1);
    EXPECT_EQ(Tavrin_LogonServer("127.0.0.1", m_Peer.Port(), 1), 2);
}

TEST_F(LogonTest, AddressesThatConnectRefusesUseUpATag) {
    for (const char* psz : {"224.0.0.5", "255.255.255.0", "0.0.0.0"}) {
        SCOPED_TRACE(psz);
        EXPECT_EQ(Tavrin_LogonServer(psz, m_Peer.Port(), 0), -1);
    }
    // The three refused addresses used up tags 0, 1 and 2.
    EXPECT_EQ(Logon(), 3);
}

TEST_F(LogonTest, UnresolvableNameDrawsNoTag) {
    EXPECT_EQ(Tavrin_LogonServer("no-such-host.invalid", m_Peer.Port(), 0), -1);
    // The out-of-range number fails like an unknown name, before a tag is drawn, whereas the
    // addresses in the test above fail after it.
    EXPECT_EQ(Tavrin_LogonServer("256.1.1.1", m_Peer.Port(), 0), -1);
    EXPECT_EQ(Logon(), 0);
}

TEST_F(LogonTest, TagCounterWrapsToZero) {
    {
        std::lock_guard<std::mutex> lock(g_TagMutex);
        g_iTagCounter = 2147483646;
    }
    EXPECT_EQ(Logon(1), 2147483647);
    EXPECT_EQ(Logon(1), 0);
    EXPECT_EQ(Logon(1), 1);
}

TEST_F(LogonTest, CleanupUnregistersEveryHandleAndLogonWorksAgain) {
    EXPECT_EQ(Tavrin_Cleanup(), 0); // nothing to clean
    const std::int32_t a = LogonReady(), b = LogonReady();
    EXPECT_EQ(Tavrin_Cleanup(), 0);
    EXPECT_EQ(CountClientSocks(), 0);
    // A tag that is no longer registered gives -2 from the request exports, but a null pointer
    // from the version export and -1 from log-off.
    for (std::int32_t iTag : {a, b}) {
        std::int32_t iCount = 0;
        NvsDnsInfo dns{};
        NvsTextQuery text{};
        NvsConnectRequest req{};
        NvsConnectResult res{};
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 0), -2);
        EXPECT_EQ(Tavrin_Query(iTag, &dns, &text, 5), -2);
        EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, nullptr, nullptr, 0), -2);
        EXPECT_EQ(Tavrin_ConnectNVS(iTag, &req, &res), -2);
        EXPECT_EQ(Tavrin_GetServerVersion(iTag), nullptr);
        EXPECT_EQ(Tavrin_LogoffServer(iTag), -1);
    }
    EXPECT_EQ(Logon(), 2); // the counter goes on
}

TEST_F(LogonTest, VersionTextsAndArgumentOnlyExports) {
    char* pDll = GetDllVersion();
    char* pNew = GetNewVersion();
    EXPECT_NE(pDll, pNew);
    EXPECT_STREQ(pDll, "TAVRIN-3.2.0.0");
    EXPECT_STREQ(pNew, "TAVRIN-3.2.0.0");
    int x = 0;
    EXPECT_EQ(HostIPUpdate(&x, nullptr, &x, nullptr), 0);
    EXPECT_EQ(GetAllHostID(nullptr, &x, nullptr), 0);
    EXPECT_EQ(ClearAllHostID(&x, &x), 0);
    EXPECT_EQ(Tavrin_Startup(), 0);
}

TEST_F(LogonTest, LogonAndLogoffTraceTheSocketLines) {
    Tavrin_SetDebugOutput(&CDebugCapture::Receive);
    // Drops the lines collected so far, so that the search below sees only this log-on and
    // log-off.
    CDebugCapture::Take();
    const std::int32_t iTag = LogonReady();
    EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
    std::vector<std::string> v = CDebugCapture::Take();
    // Nothing at level 0 comes out; the socket's own lines do, unprefixed.
    for (const auto& s : v)
        EXPECT_EQ(s.find("TAVRIN >>"), std::string::npos) << s;
    // Gives the index of the first line that matches exactly, or -1, so the checks for 0 or more
    // require the line to be present.
    auto pos = [&](const std::string& s) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] == s)
                return static_cast<long>(i);
        return -1L;
    };
    EXPECT_GE(pos("CreateThread receive thread"), 0);
    EXPECT_GE(pos("receive thread in"), 0);
    EXPECT_LT(pos("Close in"), pos("CloseHandle"));
    EXPECT_LT(pos("CloseHandle"), pos("Close out"));
}

// A refused connect traces as a failed connect call does: the connect's own
// error, then the destruction's close and the socket's own; no "select isset
// except" (that stays for a socket in the exception set without an error).
TEST_F(LogonTest, RefusedLogonTracesAsAFailedConnect) {
    const std::uint16_t wClosed = ClosedPort();
    Tavrin_SetDebugOutput(&CDebugCapture::Receive);
    CDebugCapture::Take();
    EXPECT_EQ(Tavrin_LogonServer("127.0.0.1", wClosed, 1), -1);
    EXPECT_EQ(Tavrin_LastLogonError(), TAVRIN_LOGON_REFUSED);
    EXPECT_EQ(CDebugCapture::Take(), (std::vector<std::string>{"GetSocketError in", "GetSocketError out", "Close in",
                                                               "Close out", "Close in", "Close out"}));
}

TEST_F(LogonTest, ConnectionLimitIs1024) {
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(Logon(1), i);
    // The refusal by the full registry draws no tag: tags 0 to 1023 are in use, and the log-on
    // after the log-off gets 1024. It lands in slot 500, the one just freed.
    EXPECT_EQ(Logon(1), -1);
    EXPECT_EQ(CountClientSocks(), 1024);
    EXPECT_EQ(Tavrin_LogoffServer(500), 0);
    EXPECT_EQ(Logon(1), 1024);
    EXPECT_EQ(IndexOfClientSock(FindClientSockByTag(1024).get()), 500);
}

TEST_F(LogonTest, ServerClosingEndsTheReceiveThreadButNotTheConnection) {
    Tavrin_SetDebugOutput(&CDebugCapture::Receive);
    const std::int32_t iTag = LogonReady();
    m_Peer.CloseConnection(0);
    for (int i = 0; i < 200 && !CDebugCapture::Contains("receive thread out"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(CDebugCapture::Contains("receive thread out"));
    auto sp = FindClientSockByTag(iTag);
    ASSERT_TRUE(sp);
    EXPECT_EQ(CClientSockTestAccess::Socket(*sp).GetState(), SOCK_STATE_CONNECTED);
    CDebugCapture::Take();
    sp.reset();
    EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
    std::vector<std::string> v = CDebugCapture::Take();
    EXPECT_NE(std::find(v.begin(), v.end(), "CloseHandle"), v.end());
}

TEST_F(LogonTest, SixteenCharacterAddressIsCheckedOnceAsGiven) {
    // The socket keeps 15 characters of a 16-character address; the duplicate
    // test compares the text as given, so 127.000.000.0010 (connected as
    // 127.000.000.001, that is 127.0.0.1) is not a duplicate of 127.000.000.001.
    ASSERT_EQ(Tavrin_LogonServer("127.000.000.001", m_Peer.Port(), 0), 0);
    ASSERT_TRUE(m_Peer.WaitForConnections(1));
    EXPECT_EQ(Tavrin_LogonServer("127.000.000.0010", m_Peer.Port(), 0), 1);
    EXPECT_TRUE(m_Peer.WaitForConnections(2));
    EXPECT_STREQ(CClientSockTestAccess::Socket(*FindClientSockByTag(1)).GetServerIP(), "127.000.000.001");
    EXPECT_EQ(Tavrin_LogonServer("127.000.000.001", m_Peer.Port(), 0), -1); // the real duplicate

    // 17 characters: the socket stores no address, so nothing connects; the
    // attempt uses up a tag.
    EXPECT_EQ(Tavrin_LogonServer("127.000.000.00010", m_Peer.Port(), 0), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
    EXPECT_EQ(CountClientSocks(), 2);
    EXPECT_EQ(Logon(1), 3);
}

// Eight host threads log on to one server at the same moment, duplicates
// refused: they all pass the first duplicate check before any of them has
// connected, and only the check made again while registering keeps it to
// one connection. The others learn why (402).
TEST_F(LogonTest, EightThreadsReleasedTogetherGetExactlyOneTag) {
    constexpr int kThreads = 8;
    for (int iRound = 0; iRound < 20; ++iRound) {
        SCOPED_TRACE(iRound);
        // A new latch for each round, since a std::latch counts down only once. No thread goes on
        // to its log-on until all eight have arrived.
        std::latch start(kThreads);
        std::array<std::int32_t, kThreads> aiTag{}, aiWhy{};
        std::vector<std::thread> vecThreads;
        for (int t = 0; t < kThreads; ++t)
            vecThreads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Each thread writes only its own array element, and the arrays are read after the
                // joins, so they need no lock.
                aiTag[t] = Logon(0);
                // Must be read on the thread that logged on, because the cause is kept for each
                // thread separately.
                aiWhy[t] = Tavrin_LastLogonError();
            });
        for (auto& th : vecThreads)
            th.join();
        int nTags = 0;
        for (int t = 0; t < kThreads; ++t) {
            // Tests for any non-negative tag, not for 0, because the counter goes on from round to
            // round.
            if (aiTag[t] >= 0) {
                ++nTags;
                EXPECT_EQ(aiWhy[t], 0);
            } else {
                EXPECT_EQ(aiWhy[t], TAVRIN_LOGON_DUPLICATE) << "thread " << t;
            }
        }
        EXPECT_EQ(nTags, 1);
        EXPECT_EQ(CountClientSocks(), 1);
        // Without this the winner's connection would still be registered, and in the next round
        // all eight threads would be refused as duplicates.
        EXPECT_EQ(Tavrin_Cleanup(), 0);
    }
}
