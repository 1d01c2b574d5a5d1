// Many host threads at once against the reference directory server, for a
// bounded time: requests of every kind on shared handles (their threads
// reading their own replies) while lists stream on the same connections,
// handles log on and off, and one server closes its connections every few
// requests. Every answer is checked against the server's table: a success
// with another request's answer fails, as does any result a host could not
// explain. TAVRIN_STRESS_SECONDS sets the time (default 10).
#include "dirserver.h"
#include "tavrin/tavrin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin;

namespace {

using Clock = std::chrono::steady_clock;

int StressSeconds() {
    const char* psz = std::getenv("TAVRIN_STRESS_SECONDS");
    const int i = psz != nullptr ? std::atoi(psz) : 0;
    return i > 0 && i <= 600 ? i : 10;
}

std::atomic<long> g_lListEntries{0};
void TAVRIN_CALL CountDns(std::int32_t, NvsDnsInfo* p) {
    if (p != nullptr)
        ++g_lListEntries;
}
void TAVRIN_CALL CountText(std::int32_t n, NvsTextEntry*) {
    g_lListEntries += n > 0 ? n : 0;
}

struct CTally {
    std::atomic<long> m_lRight{0};
    std::atomic<long> m_lLost{0}; // 107, 302, -2: the connection went, never a wrong answer
    std::mutex m_Mutex;
    std::vector<std::string> m_vecWrong;

    void Wrong(const std::string& str) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_vecWrong.size() < 20)
            m_vecWrong.push_back(str);
    }
    // A result that is not success: allowed only if it means "no answer".
    void Failed(const char* pszWhat, std::int32_t r, bool bClosingServer) {
        if (r == 107 || r == -2 || (r == 302 && bClosingServer))
            ++m_lLost;
        else
            Wrong(std::string(pszWhat) + " gave " + std::to_string(r));
    }
};

// One request of a kind chosen by i, checked against the table.
void AskOne(std::int32_t iTag, int i, const dirserver::DeviceTable& table, CTally& tally, bool bClosingServer) {
    const dirserver::Device& d = table.vecDevices[static_cast<std::size_t>(i) % table.vecDevices.size()];
    const int iCount = static_cast<int>(table.vecDevices.size());
    switch (i % 5) {
    case 0:
    case 1: {
        std::int32_t n = -1;
        const std::int32_t iProtocol = i % 5 == 0 ? 5 : 0;
        const std::int32_t r = Tavrin_GetCount(iTag, "stress", "test", &n, iProtocol);
        if (r != 0)
            tally.Failed("count", r, bClosingServer);
        else if (n != iCount)
            tally.Wrong("count " + std::to_string(n));
        else
            ++tally.m_lRight;
        break;
    }
    case 2: {
        NvsDnsInfo info{};
        std::strcpy(info.szId, d.strId.c_str());
        const std::int32_t r = Tavrin_Query(iTag, &info, nullptr, 5);
        if (r != 0)
            tally.Failed("binary query", r, bClosingServer);
        else if (d.strName.compare(0, 31, info.szName) != 0)
            tally.Wrong("binary query of " + d.strId + " gave " + info.szName);
        else
            ++tally.m_lRight;
        break;
    }
    case 3: {
        NvsTextQuery q{};
        std::strcpy(q.szNvsId, d.strId.c_str());
        const std::int32_t r = Tavrin_Query(iTag, nullptr, &q, 0);
        if (r != 0)
            tally.Failed("text query", r, bClosingServer);
        else if (d.strQueryItems[0].compare(0, 31, q.szItem0) != 0)
            tally.Wrong("text query of " + d.strId + " gave " + q.szItem0);
        else
            ++tally.m_lRight;
        break;
    }
    default: {
        const char* psz = Tavrin_GetServerVersion(iTag);
        if (psz == nullptr || *psz == '\0')
            ++tally.m_lLost; // an empty text: the request failed
        else if (table.strVersion != psz)
            tally.Wrong(std::string("version ") + psz);
        else
            ++tally.m_lRight;
        break;
    }
    }
}

TEST(Stress, ThreadsSharingHandlesAlwaysGetTheirOwnAnswers) {
    const dirserver::DeviceTable table = dirserver::DefaultDeviceTable();
    dirserver::CDirServer steady(table, dirserver::ServerOptions{});
    dirserver::ServerOptions closing;
    closing.iCloseAfter = 25;
    dirserver::CDirServer closer(table, closing);
    ASSERT_TRUE(steady.Start());
    ASSERT_TRUE(closer.Start());
    ASSERT_EQ(Tavrin_Startup(), 0);
    const std::int32_t iSteady = Tavrin_LogonServer("127.0.0.1", steady.Port(), 1);
    const std::int32_t iCloser = Tavrin_LogonServer("127.0.0.1", closer.Port(), 1);
    ASSERT_GE(iSteady, 0);
    ASSERT_GE(iCloser, 0);

    const Clock::time_point tEnd = Clock::now() + std::chrono::seconds(StressSeconds());
    CTally steadyTally, closerTally, churnTally;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 6; ++t) {
        vecThreads.emplace_back([&, t] {
            const bool bCloser = t >= 4;
            for (int i = t; Clock::now() < tEnd && i < 10000000; ++i)
                AskOne(bCloser ? iCloser : iSteady, i, table, bCloser ? closerTally : steadyTally, bCloser);
        });
    }
    // Lists on both connections, both framings, while the requests run.
    vecThreads.emplace_back([&] {
        for (int i = 0; Clock::now() < tEnd && i < 1000000; ++i) {
            Tavrin_GetList(i % 4 < 2 ? iSteady : iCloser, "stress", "list", 0, &CountDns, &CountText,
                           i % 2 == 0 ? 5 : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Handles that come and go, each asked once.
    vecThreads.emplace_back([&] {
        for (int i = 0; Clock::now() < tEnd && i < 1000000; ++i) {
            const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", steady.Port(), 1);
            if (iTag < 0) {
                churnTally.Wrong("log-on failed: " + std::to_string(Tavrin_LastLogonError()));
                continue;
            }
            AskOne(iTag, i, table, churnTally, false);
            if (Tavrin_LogoffServer(iTag) != 0)
                churnTally.Wrong("log-off failed");
        }
    });
    for (std::thread& th : vecThreads)
        th.join();
    EXPECT_EQ(Tavrin_Cleanup(), 0);
    steady.Stop();
    closer.Stop();

    for (CTally* p : {&steadyTally, &closerTally, &churnTally})
        for (const std::string& str : p->m_vecWrong)
            ADD_FAILURE() << str;
    EXPECT_GT(steadyTally.m_lRight.load(), 100);
    EXPECT_GT(closerTally.m_lRight.load(), 10);
    EXPECT_GT(churnTally.m_lRight.load(), 10);
    EXPECT_EQ(steadyTally.m_lLost.load(), 0) << "the steady server's connection was never lost";
    EXPECT_GT(g_lListEntries.load(), 0);
    std::printf("stress: %ld right on the steady server, %ld right and %ld lost on the closing one, "
                "%ld on coming and going handles, %ld list entries\n",
                steadyTally.m_lRight.load(), closerTally.m_lRight.load(), closerTally.m_lLost.load(),
                churnTally.m_lRight.load(), g_lListEntries.load());
}

} // namespace
