// The host-IP facade: its states and its bounded append.
#include "fixture.h"

#include <cstring>

using namespace tavrin;
using namespace tavrin::test;

namespace {
// Answers only binary units with command 308; returning empty Bytes sends nothing, so for frames,
// other commands and the name "slow" the caller has to wait out its reply time.
CTestPeer::Responder DeviceByName() {
    return [](std::size_t, const Unit& u) {
        if (u.bFrame || u.Command() != 308)
            return Bytes();
        const std::string strName = TextAt(u.bytes, 80, 32);
        if (strName == "slow")
            return Bytes(); // never answered
        // The names are compared in lower case because that is how they arrive: the query for
        // "Cam-East" below is answered as "cam-east". An address without a slash, as for "other",
        // reaches the caller's buffer as a bare "/".
        std::string strAddress = strName == "cam-east" ? "ab/cd" : strName == "three" ? "ab/cd/ef" : "noslash";
        return DeviceRecord(308, 1, DeviceFields{strName, strAddress, "id", "t", 0, 0, 0});
    };
}
} // namespace

class HostIPTest : public PeerTest {
protected:
    // The facade takes its port as a signed 16-bit value: listen below 32768.
    bool StartPeer() override { return m_Peer.StartBelow(20000, 32000); }
    // The facade's started state outlives a test, and a second HostIPStartup gives -1, so it is
    // cleared here before the base fixture is torn down.
    void TearDown() override {
        HostIPCleanup();
        PeerTest::TearDown();
    }
    std::int16_t Port() { return static_cast<std::int16_t>(m_Peer.Port()); }
};

TEST_F(HostIPTest, NotStartedRefusesAndLeavesTheBuffer) {
    char szAddr[32] = "keep";
    EXPECT_EQ(HostIPQuery("a", "cam-east", "b", nullptr, szAddr), -1);
    EXPECT_STREQ(szAddr, "keep");
    EXPECT_EQ(HostIPCleanup(), 0);
    EXPECT_EQ(HostIPStartup(nullptr, 80), -1);
    // An empty server text returns 0 like a success, so the return value alone doesn't tell that
    // the facade has started; the query after it still gives -1.
    EXPECT_EQ(HostIPStartup("", Port()), 0); // stays not started
    EXPECT_EQ(HostIPQuery("a", "cam-east", "b", nullptr, szAddr), -1);
    EXPECT_EQ(HostIPQuery(nullptr, "cam-east", "b", nullptr, szAddr), -1);
}

TEST_F(HostIPTest, QueriesAppendTheAddressText) {
    m_Peer.SetResponder(DeviceByName());
    EXPECT_EQ(HostIPStartup("127.0.0.1", Port()), 0);
    EXPECT_EQ(HostIPStartup("127.0.0.1", 1234), -1); // started already
    struct Case {
        const char* pszName;
        const char* pszExpected;
        std::int32_t iResult;
    } const aCases[] = {{"Cam-East", "ab/cd", 0}, {"three", "ab/cd/ef", 0}, {"other", "/", 0}, {"", "/", -1013}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // A fresh zeroed buffer for each case, since a query appends to the text it finds.
        char szAddr[32] = {};
        EXPECT_EQ(HostIPQuery("c1", c.pszName, "c2", nullptr, szAddr), c.iResult);
        EXPECT_STREQ(szAddr, c.pszExpected);
    }
    // A second query appends to the first result.
    char szAddr[32] = {};
    EXPECT_EQ(HostIPQuery("c1", "cam-east", "c2", nullptr, szAddr), 0);
    EXPECT_EQ(HostIPQuery("c1", "three", "c2", nullptr, szAddr), 0);
    EXPECT_STREQ(szAddr, "ab/cdab/cd/ef");
    // An append that does not fit is cut at the 32-byte buffer.
    char abGuarded[40];
    // Bytes 32 to 39 act as a guard behind the 32-byte buffer. With 28 characters present, 31 - 28
    // = 3 more fit before the terminator, so "ab/cd/ef" shrinks to "ab/" and the call still
    // returns 0.
    std::memset(abGuarded, 'G', sizeof abGuarded);
    std::memset(abGuarded, 'x', 28);
    abGuarded[28] = '\0';
    EXPECT_EQ(HostIPQuery("c1", "three", "c2", nullptr, abGuarded), 0);
    EXPECT_EQ(std::string(abGuarded), std::string(28, 'x') + "ab/");
    for (int i = 32; i < 40; ++i)
        EXPECT_EQ(abGuarded[i], 'G');
}

TEST_F(HostIPTest, ClientTextsAndNameAreCut) {
    m_Peer.SetResponder(DeviceByName());
    EXPECT_EQ(HostIPStartup("127.0.0.1", Port()), 0);
    char szAddr[32] = {};
    const std::string strName(40, 'N');
    // The result doesn't matter here; the test looks at the request as the peer received it. The
    // 20-character client text arrives as 15 characters, and the 40-character name as 31, in lower
    // case.
    HostIPQuery(std::string(20, 'a').c_str(), strName.c_str(), "b", nullptr, szAddr);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    const Unit u = m_Peer.Units(0)[0];
    EXPECT_EQ(TextAt(u.bytes, 16, 32), std::string(15, 'a'));
    EXPECT_EQ(TextAt(u.bytes, 80, 32), std::string(31, 'n'));
}

TEST_F(HostIPTest, UnreachableServerGives107UntilItListens) {
    CTestPeer later;
    // Listening and stopping again yields a port below 32768 on which nothing listens any more.
    ASSERT_TRUE(later.StartBelow(20000, 32000));
    const std::uint16_t wPort = later.Port();
    later.Stop();
    // Startup returns 0 although no server can be reached; the failure shows in the query as 107,
    // which leaves the buffer as it was.
    EXPECT_EQ(HostIPStartup("127.0.0.1", static_cast<std::int16_t>(wPort)), 0);
    char szAddr[32] = {};
    EXPECT_EQ(HostIPQuery("a", "cam-east", "b", nullptr, szAddr), 107);
    EXPECT_STREQ(szAddr, "");
    CTestPeer again;
    ASSERT_TRUE(again.Start(wPort));
    again.SetResponder(DeviceByName());
    // No second HostIPStartup is needed: the query itself connects once a server listens on the
    // stored port.
    EXPECT_EQ(HostIPQuery("a", "cam-east", "b", nullptr, szAddr), 0);
    EXPECT_STREQ(szAddr, "ab/cd");
    HostIPCleanup();
    again.Stop();
}

TEST_F(HostIPTest, PortAbove32767ArrivesNegativeAndIsRefused) {
    // 40000 - 65536 is -25536. Startup accepts the negative port, and the query then fails with
    // 107.
    EXPECT_EQ(HostIPStartup("127.0.0.1", static_cast<std::int16_t>(40000 - 65536)), 0);
    char szAddr[32] = {};
    EXPECT_EQ(HostIPQuery("a", "b", "c", nullptr, szAddr), 107);
}

TEST_F(HostIPTest, TimeoutAppendsTheSlash) {
    m_Peer.SetResponder(DeviceByName());
    EXPECT_EQ(HostIPStartup("127.0.0.1", Port()), 0);
    char szAddr[32] = {};
    // Unlike the 107 of an unreachable server, a time-out (302) does write to the buffer.
    EXPECT_EQ(HostIPQuery("a", "slow", "b", nullptr, szAddr), 302);
    EXPECT_STREQ(szAddr, "/");
}

TEST_F(HostIPTest, CleanupBehindTheFacadeGivesMinus2UntilHostIPCleanup) {
    m_Peer.SetResponder(DeviceByName());
    EXPECT_EQ(HostIPStartup("127.0.0.1", Port()), 0);
    // This removes the connection while the facade still counts as started. Queries then give -2
    // and append "/" until HostIPCleanup resets the facade and a new startup connects again.
    Tavrin_Cleanup();
    char szAddr[32] = {};
    EXPECT_EQ(HostIPQuery("a", "cam-east", "b", nullptr, szAddr), -2);
    EXPECT_STREQ(szAddr, "/");
    EXPECT_EQ(HostIPCleanup(), 0);
    // Started again, with the server text cut to 31 characters when longer.
    EXPECT_EQ(HostIPStartup("127.0.0.1", Port()), 0);
    // Without clearing, the "/" left by the failed query would stay in front and the text would
    // read "/ab/cd".
    std::memset(szAddr, 0, sizeof szAddr);
    EXPECT_EQ(HostIPQuery("a", "cam-east", "b", nullptr, szAddr), 0);
    EXPECT_STREQ(szAddr, "ab/cd");
}
