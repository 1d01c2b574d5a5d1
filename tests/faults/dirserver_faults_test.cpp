// The library against the reference directory server in each of its fault
// modes: delayed, dropped, garbage-wrapped and chunked replies, and a server
// that closes the connection after a number of requests.
#include "api/registry.h"
#include "dirserver.h"
#include "tavrin/tavrin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace tavrin;

namespace {

std::atomic<int> g_iEntries{0};
void TAVRIN_CALL CountDns(std::int32_t, NvsDnsInfo*) {
    ++g_iEntries;
}
void TAVRIN_CALL CountText(std::int32_t n, NvsTextEntry*) {
    g_iEntries += n > 0 ? n : 0;
}

class DirServerFaultTest : public ::testing::Test {
protected:
    // Returns void because the ASSERT_ macros need it. The server has to run before the log-on,
    // which connects to its port.
    void StartServer(dirserver::ServerOptions opts) {
        m_spServer = std::make_unique<dirserver::CDirServer>(dirserver::DefaultDeviceTable(), std::move(opts));
        ASSERT_TRUE(m_spServer->Start());
        ASSERT_EQ(Tavrin_Startup(), 0);
        m_iTag = Tavrin_LogonServer("127.0.0.1", m_spServer->Port(), 0);
        ASSERT_GE(m_iTag, 0);
    }
    void TearDown() override {
        // The library goes first, so the handle is gone before its server stops.
        Tavrin_Cleanup();
        if (m_spServer)
            m_spServer->Stop();
    }
    std::int32_t Count(std::int32_t iProtocol, std::int32_t* piCount) {
        return Tavrin_GetCount(m_iTag, "fault", "test", piCount, iProtocol);
    }
    // Asks for both lists and waits until every entry of the 12 has arrived.
    void ExpectCompleteLists() {
        for (std::int32_t iProtocol : {0, 5}) {
            SCOPED_TRACE(iProtocol);
            // Zeroed before the request, since entries may arrive before Tavrin_GetList returns.
            g_iEntries = 0;
            ASSERT_EQ(Tavrin_GetList(m_iTag, "fault", "test", 0, &CountDns, &CountText, iProtocol), 0);
            // Gives up after 400 waits of 10 ms, about 4 seconds.
            for (int i = 0; i < 400 && g_iEntries < 12; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(g_iEntries.load(), 12);
        }
    }
    void ExpectAnswers() {
        std::int32_t iCount = 0;
        EXPECT_EQ(Count(0, &iCount), 0);
        EXPECT_EQ(iCount, 12);
        EXPECT_EQ(Count(5, &iCount), 0);
        EXPECT_EQ(iCount, 12);
        NvsTextQuery q{};
        std::strcpy(q.szNvsId, "NVS-1001");
        EXPECT_EQ(Tavrin_Query(m_iTag, nullptr, &q, 0), 0);
        EXPECT_STREQ(q.szItem0, "Cam-East");
        NvsDnsInfo d{};
        // In capitals, while the text query above gave "Cam-East": the lookup by name has to
        // ignore case.
        std::strcpy(d.szName, "CAM-EAST");
        EXPECT_EQ(Tavrin_Query(m_iTag, &d, nullptr, 5), 0);
        EXPECT_STREQ(d.szId, "NVS-1001");
        const char* pszVersion = Tavrin_GetServerVersion(m_iTag);
        // Needed besides the next check, because EXPECT_STRNE counts a null pointer as different
        // from "".
        ASSERT_NE(pszVersion, nullptr);
        EXPECT_STRNE(pszVersion, "");
    }

    std::unique_ptr<dirserver::CDirServer> m_spServer;
    std::int32_t m_iTag = -1;
};

} // namespace

TEST_F(DirServerFaultTest, DelayedReplies) {
    dirserver::ServerOptions opts;
    opts.iDelayMs = 150;
    StartServer(opts);
    ExpectAnswers();
}

TEST_F(DirServerFaultTest, GarbageBetweenUnits) {
    dirserver::ServerOptions opts;
    opts.bGarbage = true;
    StartServer(opts);
    ExpectAnswers();
    ExpectCompleteLists();
}

TEST_F(DirServerFaultTest, RepliesInSmallChunks) {
    dirserver::ServerOptions opts;
    opts.iChunkSize = 7;
    StartServer(opts);
    ExpectAnswers();
    ExpectCompleteLists();
}

TEST_F(DirServerFaultTest, DroppedRepliesTimeOutAndTheNextRequestIsAnsweredAfresh) {
    dirserver::ServerOptions opts;
    opts.iDropEvery = 2;
    StartServer(opts);
    // No real count is -5, so the value shows whether a call wrote to iCount: request 1 must
    // replace it, the timed-out request 2 must leave it alone.
    std::int32_t iCount = -5;
    EXPECT_EQ(Count(5, &iCount), 0);
    EXPECT_EQ(iCount, 12);
    iCount = -5;
    EXPECT_EQ(Count(0, &iCount), 302); // the second reply is dropped
    EXPECT_EQ(iCount, -5);
    EXPECT_EQ(Count(0, &iCount), 0);
    EXPECT_EQ(iCount, 12);
}

TEST_F(DirServerFaultTest, ServerClosesAfterTwoRequestsAndTheHandleRecovers) {
    dirserver::ServerOptions opts;
    opts.iCloseAfter = 2;
    StartServer(opts);
    std::int32_t iCount = 0;
    EXPECT_EQ(Count(0, &iCount), 0);
    EXPECT_EQ(Count(5, &iCount), 0);
    // Once the server has closed, the receive thread has ended, and the next
    // request connects again before it sends: the same handle answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Cleared so that the 12 can only come from the new connection's reply.
    iCount = 0;
    EXPECT_EQ(Count(5, &iCount), 0);
    EXPECT_EQ(iCount, 12);
    EXPECT_EQ(Count(0, &iCount), 0);
}
