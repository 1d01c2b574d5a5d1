// The request exports: order of checks, reconnect after a lost link, several
// host threads, and calls from inside a list callback.
#include "api/registry.h"
#include "fixture.h"

#include <condition_variable>
#include <cstring>
#include <functional>

using namespace tavrin;
using namespace tavrin::test;

using ExportTest = PeerTest;

namespace {
// Drives the exported requests against a scripted peer and checks result codes, callback counts
// and the number of connections the peer has seen. A test installs a responder, logs on to get a
// handle, issues requests and compares what came back with what the responder sent. List callbacks
// carry no user pointer, so the tests that act inside one pass handles and results through atomic
// globals, set before the list is requested. Result 99 there means that the callback has not
// stored anything yet.
void TAVRIN_CALL IgnoreText(std::int32_t, NvsTextEntry*) {}
void TAVRIN_CALL IgnoreDns(std::int32_t, NvsDnsInfo*) {}

} // namespace

TEST_F(ExportTest, ArgumentsBeforeHandleBeforePath) {
    std::int32_t iCount = 0;
    NvsDnsInfo dns{};
    NvsTextQuery text{};
    const std::int32_t iNoTag = 77;
    // Both records are missing too, yet the result is -2: for a query the handle is looked up
    // before the records are checked.
    EXPECT_EQ(Tavrin_Query(iNoTag, nullptr, nullptr, 5), -2);
    EXPECT_EQ(Tavrin_GetCount(iNoTag, nullptr, "", &iCount, 0), -1);
    EXPECT_EQ(Tavrin_GetCount(iNoTag, "", "", nullptr, 0), -1);
    EXPECT_EQ(Tavrin_GetList(iNoTag, "", nullptr, 0, nullptr, nullptr, 0), -1);
    // With valid texts the unknown handle decides, although both callbacks are null. The line
    // above differs only in its null text and gives -1.
    EXPECT_EQ(Tavrin_GetList(iNoTag, "", "", 0, nullptr, nullptr, 0), -2);
    EXPECT_EQ(Tavrin_ConnectNVS(iNoTag, nullptr, nullptr), -1);

    const std::int32_t iTag = LogonReady();
    // The last argument selects which record is required: 5 needs the binary one, 0 the text one.
    // Passing the other record does not help.
    EXPECT_EQ(Tavrin_Query(iTag, nullptr, &text, 5), -1);
    EXPECT_EQ(Tavrin_Query(iTag, &dns, nullptr, 0), -1);
    EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, nullptr, &IgnoreText, 5), -1);
    // Protocol 4 wants the text callback just as 0 does, so a binary callback alone is refused.
    EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, &IgnoreDns, nullptr, 4), -1);
    // That nothing arrives cannot be waited for, so stray bytes get 30 ms to show up before the
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(m_Peer.Received(0).empty()); // refused before any traffic
    EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, nullptr, &IgnoreText, 4), 0);
    ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
    // The accepted list with protocol 4 went out as a text frame, not as a binary record.
    EXPECT_TRUE(m_Peer.Units(0)[0].bFrame);
}

// Checks that need nothing of the connection come before its request lock.
// For each refused call, another host thread's request on the same handle
// holds that lock while the peer keeps its reply back until the test lets it
// go: the refused call must return before that reply has even been sent. A
// check made behind the lock could return only after the reply had ended the
// other request.
TEST_F(ExportTest, ArgumentChecksDoNotWaitForARunningRequest) {
    std::mutex mutexRelease;
    std::condition_variable condRelease;
    bool bRelease = false;
    std::atomic<bool> bReplySent{false};
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        // Only the binary count (306) is held back; other units get an empty reply at once.
        if (u.bFrame || u.Command() != 306)
            return Bytes();
        std::unique_lock<std::mutex> lock(mutexRelease);
        // Bounded: a check that waits behind the lock gets its turn after 4 s.
        condRelease.wait_for(lock, std::chrono::milliseconds(4000), [&] { return bRelease; });
        // Set just before the reply is handed back for sending, so false means that the other
        // request cannot have been answered yet.
        bReplySent = true;
        return Record(306, 7);
    });
    const std::int32_t iTag = LogonReady();

    NvsDnsInfo noKey{}; // neither identifier nor name
    NvsTextQuery noId{};
    NvsConnectResult result{};
    const std::string strLong(2000, 'x'); // the command would exceed 1440 bytes
    // The calls capture the handle and the records by reference and run on the test thread, one
    // per round, while the other thread's request is pending.
    struct Case {
        const char* pszName;
        std::function<std::int32_t()> fnCall;
        std::int32_t iExpected;
    } const aCases[] = {
        {"binary query without a key", [&] { return Tavrin_Query(iTag, &noKey, nullptr, 5); }, -1013},
        {"text query with an empty identifier", [&] { return Tavrin_Query(iTag, nullptr, &noId, 0); }, -1},
        {"text count with an overlong client text",
         [&] {
             std::int32_t iCount = 0;
             return Tavrin_GetCount(iTag, strLong.c_str(), "", &iCount, 0);
         },
         -1},
        {"text list with an overlong client text",
         [&] { return Tavrin_GetList(iTag, "", strLong.c_str(), 0, nullptr, &IgnoreText, 0); }, -1},
        {"count without a result", [&] { return Tavrin_GetCount(iTag, "", "", nullptr, 5); }, -1},
        {"binary list without its callback", [&] { return Tavrin_GetList(iTag, "", "", 0, nullptr, &IgnoreText, 5); },
         -1},
        {"binary query without a record", [&] { return Tavrin_Query(iTag, nullptr, &noId, 5); }, -1},
        {"connection request without a request", [&] { return Tavrin_ConnectNVS(iTag, nullptr, &result); }, -1},
    };
    // Counts the units expected on connection 0. Each round adds exactly one, the other thread's
    // count request; after the third case it is 3.
    std::size_t nUnits = 0;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        {
            // The responder reads the flag under this mutex. It must be false again before the
            // next request is sent, or that reply would not be held back.
            std::lock_guard<std::mutex> lock(mutexRelease);
            bRelease = false;
        }
        bReplySent = false;
        std::int32_t iOther = -99, iOtherCount = 0;
        std::thread other([&] { iOther = Tavrin_GetCount(iTag, "", "", &iOtherCount, 5); });
        // Once sent, it waits for the reply with the request lock held.
        ASSERT_TRUE(m_Peer.WaitForUnits(0, ++nUnits));
        EXPECT_EQ(c.fnCall(), c.iExpected);
        // Must be checked before the release below, which lets the responder set the flag.
        EXPECT_FALSE(bReplySent) << "returned only after the running request had its reply";
        {
            std::lock_guard<std::mutex> lock(mutexRelease);
            bRelease = true;
        }
        condRelease.notify_all();
        // The join comes before the results are read, which is why they can be plain integers.
        other.join();
        EXPECT_EQ(iOther, 0);
        EXPECT_EQ(iOtherCount, 7);
        EXPECT_EQ(m_Peer.Units(0).size(), nUnits) << "the refused call sent nothing";
    }
}

TEST_F(ExportTest, ConnectionResetByTheServerIsConnectedAgainBeforeTheNextRequest) {
    for (std::int32_t iProtocol : {0, 5}) {
        SCOPED_TRACE(iProtocol);
        m_Peer.SetResponder(CountingResponder(4));
        // Connections are numbered from 0 in the order the peer accepts them, so the count before
        // the log-on is the index of the new one. In the first round it is 0, in the second 2,
        // because the first round made two.
        const std::size_t nConn = m_Peer.ConnectionCount();
        const std::int32_t iTag = LogonReady();
        m_Peer.ResetConnection(nConn);
        // Let the reset reach the client: its receive thread ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::int32_t iCount = 0;
        EXPECT_EQ(Tavrin_GetCount(iTag, "a", "b", &iCount, iProtocol), 0);
        EXPECT_EQ(iCount, 4);
        // Gives a surplus reconnect time to show up in the count before it is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(m_Peer.ConnectionCount(), nConn + 2); // exactly one reconnect
        // The second request must reuse the connection the first one made, so the count stays.
        EXPECT_EQ(Tavrin_GetCount(iTag, "a", "b", &iCount, iProtocol), 0);
        EXPECT_EQ(m_Peer.ConnectionCount(), nConn + 2);
    }
}

TEST_F(ExportTest, ServerRestartedOnTheSamePortIsReachedThroughTheSameHandle) {
    m_Peer.SetResponder(CountingResponder(1));
    const std::int32_t iTag = LogonReady();
    // Read while the first peer still runs, because the handle keeps pointing at this port and the
    // second peer has to listen on it.
    const std::uint16_t wPort = m_Peer.Port();
    m_Peer.ResetConnection(0);
    m_Peer.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::int32_t iCount = 0;
    // The server is away: the connect before each request is refused.
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 107);
    // Asked twice to show that a failed connect leaves the handle usable and that the next request
    // tries again.
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 107);
    CTestPeer restarted;
    ASSERT_TRUE(restarted.Start(wPort));
    restarted.SetResponder(CountingResponder(8));
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0); // connects, then asks
    EXPECT_EQ(restarted.ConnectionCount(), 1u);
    EXPECT_EQ(iCount, 8);
    // The fixture stops only its own peer. The library is shut down here so that its connection
    // ends before the local peer does; the fixture's own cleanup then runs as a second call.
    Tavrin_Cleanup();
    restarted.Stop();
}

TEST_F(ExportTest, RequestsAfterCleanupSeeNoHandle) {
    const std::int32_t iTag = LogonReady();
    Tavrin_Cleanup();
    std::int32_t iCount = 0;
    // A handle from before the cleanup gives the same -2 as one that was never issued.
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 0), -2);
    EXPECT_EQ(Tavrin_GetServerVersion(iTag), nullptr);
}

TEST_F(ExportTest, VersionOfAFailedRequestIsAnEmptyText) {
    // An empty reply leaves the version request unanswered. The handle is known, so the result is
    // an empty text, whereas an unknown handle gives a null pointer.
    m_Peer.SetResponder([](std::size_t, const Unit&) { return Bytes(); });
    const std::int32_t iTag = LogonReady();
    const char* p = Tavrin_GetServerVersion(iTag);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
}

TEST_F(ExportTest, TwoHostThreadsOnOneConnectionEachGetTheirOwnAnswer) {
    // The answer depends on the request: each thread must read its own.
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (u.bFrame) {
            std::string b = u.Body();
            // The client text follows the fixed command prefix, and its first two characters, "t1"
            // or "t2", choose the answer.
            std::string c1 = b.substr(std::strlen("CLIENT\tGETNVSHOSTNUM\t"), 2);
            return TextReply({"REGISTER", "NVSNUM", c1 == "t1" ? "100" : "200"});
        }
        // In the binary request the client text is read from the field at offset 16. The values
        // differ from the text ones by 1, so a reply taken from the wrong protocol is noticed as
        // well.
        return Record(306, TextAt(u.bytes, 16, 32) == "t1" ? 101 : 201);
    });
    const std::int32_t iTag = LogonReady();
    std::atomic<int> iWrong{0}, iFailed{0};
    auto worker = [&](const char* pszClient, std::int32_t iText, std::int32_t iBinary) {
        for (int i = 0; i < 50; ++i) {
            std::int32_t iCount = 0;
            // Even rounds use text and odd ones binary, 25 of each per thread. Thread t1 therefore
            // expects 100, 101, 100 and so on, and t2 expects 200, 201.
            const bool bBinary = (i % 2) != 0;
            if (Tavrin_GetCount(iTag, pszClient, "x", &iCount, bBinary ? 5 : 0) != 0)
                ++iFailed;
            else if (iCount != (bBinary ? iBinary : iText))
                ++iWrong;
        }
    };
    std::thread t1(worker, "t1", 100, 101), t2(worker, "t2", 200, 201);
    t1.join();
    t2.join();
    EXPECT_EQ(iFailed.load(), 0);
    EXPECT_EQ(iWrong.load(), 0);
}

namespace {
// Atomic because the callbacks run on a receive thread of the library while the test thread polls
// these values.
std::atomic<std::int32_t> g_iCallbackTag{-1};
std::atomic<std::int32_t> g_iLogoffResult{99};
std::atomic<int> g_iCallbacks{0};
std::atomic<std::int32_t> g_iInnerRequest{0};

void TAVRIN_CALL LogoffFromCallback(std::int32_t, NvsDnsInfo*) {
    ++g_iCallbacks;
    // Only the first entry logs off. Later entries would still be counted, which is how the test
    // notices a delivery that should have stopped.
    if (g_iCallbacks == 1)
        g_iLogoffResult = Tavrin_LogoffServer(g_iCallbackTag);
}

void TAVRIN_CALL CleanupFromCallback(std::int32_t, NvsTextEntry*) {
    ++g_iCallbacks;
    Tavrin_Cleanup();
}

void TAVRIN_CALL RequestFromCallback(std::int32_t, NvsTextEntry*) {
    std::int32_t iCount = 0;
    // The result is stored before the callback is counted, so a test that sees the count change
    // can read the inner result.
    g_iInnerRequest = Tavrin_GetCount(g_iCallbackTag, "", "", &iCount, 0);
    ++g_iCallbacks;
}
} // namespace

TEST_F(ExportTest, LogoffFromInsideTheListCallbackStopsDelivery) {
    DeviceFields d{"n", "a/b", "i", "t", 0, 0, 0};
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        // Three records come in one reply, so two are still waiting when the first callback logs
        // off.
        return u.Command() == 307 ? Concat({DeviceRecord(307, 3, d), DeviceRecord(307, 3, d), DeviceRecord(307, 3, d)})
                                  : Bytes();
    });
    g_iCallbacks = 0;
    g_iCallbackTag = LogonReady();
    EXPECT_EQ(Tavrin_GetList(g_iCallbackTag, "", "", 0, &LogoffFromCallback, nullptr, 5), 0);
    // The list call returns 0 before its entries are handled, so the test polls for the callback's
    // result, for at most 3 s.
    for (int i = 0; i < 300 && g_iLogoffResult == 99; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Leaves time for the two remaining entries to be delivered by mistake before the callbacks
    // are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_iLogoffResult.load(), 0);
    EXPECT_EQ(g_iCallbacks.load(), 1); // nothing more after the log-off
    EXPECT_EQ(CountClientSocks(), 0);
    // The callback's log-off already used up the handle, so a second one is refused with -1.
    EXPECT_EQ(Tavrin_LogoffServer(g_iCallbackTag), -1);
}

namespace {
std::atomic<std::int32_t> g_iOtherTag{-1};
std::atomic<std::int32_t> g_iOtherResult{99};
std::atomic<std::int32_t> g_iOtherCount{-1};

// Logs its own connection off, then asks another connection.
void TAVRIN_CALL LogoffThenAskAnother(std::int32_t, NvsDnsInfo*) {
    // Counts and tests in one atomic step, so exactly one call goes on to log off and ask.
    if (++g_iCallbacks != 1)
        return;
    g_iLogoffResult = Tavrin_LogoffServer(g_iCallbackTag);
    std::int32_t iCount = -1;
    g_iOtherResult = Tavrin_GetCount(g_iOtherTag, "", "", &iCount, 5);
    g_iOtherCount = iCount;
}
} // namespace

// The callback's own connection is stopped; the other connection's reply,
// scanned on this receive thread, is still handled (it is not this thread's
// connection that was closed), and the other socket stays open.
TEST_F(ExportTest, ListCallbackThatLogsItselfOffCanAskAnotherConnection) {
    DeviceFields d{"n", "a/b", "i", "t", 0, 0, 0};
    m_Peer.SetResponder([&](std::size_t, const Unit& u) {
        if (u.Command() == 307)
            return DeviceRecord(307, 3, d);
        return u.Command() == 306 ? Record(306, 12) : Bytes();
    });
    g_iCallbacks = 0;
    g_iLogoffResult = 99;
    g_iOtherResult = 99;
    g_iCallbackTag = LogonReady();
    // Both handles lead to the same peer, which works because the helper logs on with duplicates
    // allowed.
    g_iOtherTag = LogonReady();
    EXPECT_EQ(Tavrin_GetList(g_iCallbackTag, "", "", 0, &LogoffThenAskAnother, nullptr, 5), 0);
    for (int i = 0; i < 800 && g_iOtherResult == 99; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_iLogoffResult.load(), 0);
    EXPECT_EQ(g_iOtherResult.load(), 0);
    EXPECT_EQ(g_iOtherCount.load(), 12);
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u) << "the other connection was not closed and opened again";
    std::int32_t iCount = -1;
    // Asks again from the test thread: the other handle must still work, over the same socket,
    // after the callback has finished.
    EXPECT_EQ(Tavrin_GetCount(g_iOtherTag, "", "", &iCount, 5), 0);
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
}

TEST_F(ExportTest, CleanupFromInsideTheListCallback) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        // One list reply with two entries makes one callback, hence the expected count of 1.
        return u.bFrame ? TextReply({"REGISTER", "NVSLIST", "1", "a;b;1;c;d;2"}) : Bytes();
    });
    g_iCallbacks = 0;
    const std::int32_t iTag = LogonReady();
    // A second connection, whose handle is not needed: the cleanup inside the callback must close
    // this one as well as its own.
    LogonReady();
    EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, nullptr, &CleanupFromCallback, 0), 0);
    // The cleanup runs on a receive thread, so the test waits until no client socket is left, for
    // at most 3 s.
    for (int i = 0; i < 300 && CountClientSocks() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CountClientSocks(), 0);
    EXPECT_EQ(g_iCallbacks.load(), 1);
}

TEST_F(ExportTest, RequestOnTheSameConnectionFromItsCallbackEndsByTimeout) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        const std::string b = u.Body();
        // A list of zero entries still reaches the callback, which is all this test needs from it.
        if (b.find("GETNVSHOSTLIST") != std::string::npos)
            return TextReply({"REGISTER", "NVSLIST", "0"});
        return TextReply({"REGISTER", "NVSNUM", "5"});
    });
    g_iCallbacks = 0;
    g_iCallbackTag = LogonReady();
    EXPECT_EQ(Tavrin_GetList(g_iCallbackTag, "", "", 0, nullptr, &RequestFromCallback, 0), 0);
    // The inner request must run through its whole reply wait before the callback is counted, so
    // this bound of 8 s has to stay longer than the default wait.
    for (int i = 0; i < 800 && g_iCallbacks == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_iCallbacks.load(), 1);
    EXPECT_EQ(g_iInnerRequest.load(), 302);
    // Afterwards the connection answers normally again.
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(g_iCallbackTag, "", "", &iCount, 0), 0);
    EXPECT_EQ(iCount, 5);
}

namespace {
// Answers every version request with the text.
CTestPeer::Responder VersionResponder(const std::string& strVersion) {
    // Captures a copy of the text, because the peer calls the responder long after this function
    // has returned.
    return [strVersion](std::size_t, const Unit& u) {
        if (u.bFrame || u.Command() != 205)
            return Bytes();
        // The text sits at offset 176 and needs one more byte for its terminating zero: "server-a
        // 1.0" has 12 characters, which makes 176 + 12 + 1 = 189 bytes.
        Bytes b = Record(205, 0, 176 + strVersion.size() + 1);
        PutText(b, 176, strVersion);
        return b;
    };
}
} // namespace

TEST_F(ExportTest, EachThreadReadsItsOwnVersionText) {
    CTestPeer other;
    ASSERT_TRUE(other.Start());
    m_Peer.SetResponder(VersionResponder("server-a 1.0"));
    other.SetResponder(VersionResponder("server-b 2.0"));
    const std::int32_t iTagA = LogonReady();
    const std::int32_t iTagB = Tavrin_LogonServer("127.0.0.1", other.Port(), 0);
    ASSERT_GE(iTagB, 0);

    // A text read on this thread stays while another thread asks.
    const char* pA = Tavrin_GetServerVersion(iTagA);
    ASSERT_NE(pA, nullptr);
    ASSERT_STREQ(pA, "server-a 1.0");
    const char* pOther = nullptr;
    std::thread([&] {
        for (int i = 0; i < 5; ++i)
            pOther = Tavrin_GetServerVersion(iTagB);
        // Compared inside the thread, while the text that belongs to it still exists. After the
        // join only the pointer value is used.
        EXPECT_STREQ(pOther, "server-b 2.0");
        EXPECT_EQ(Tavrin_GetServerVersion(iTagB + 100), nullptr);
    }).join();
    EXPECT_STREQ(pA, "server-a 1.0");
    EXPECT_NE(pOther, pA);
    // Since a thread gets the same pointer each time, a later call on that thread may replace the
    // text; a caller that needs it longer has to copy it.
    EXPECT_EQ(Tavrin_GetServerVersion(iTagA), pA); // the same pointer on every call of a thread

    // Several threads at once, two per server: each sees only its own text.
    std::atomic<int> iWrong{0};
    // Each worker stays with one server, so both the pointer and the text must remain the same
    // through all 100 calls.
    auto worker = [&](std::int32_t iTag, const char* pszExpected) {
        const char* pFirst = nullptr;
        for (int i = 0; i < 100; ++i) {
            const char* p = Tavrin_GetServerVersion(iTag);
            if (pFirst == nullptr)
                pFirst = p;
            if (p != pFirst || p == nullptr || std::strcmp(p, pszExpected) != 0)
                ++iWrong;
        }
    };
    std::vector<std::thread> vecThreads;
    // Threads 0 and 2 ask the first server, 1 and 3 the second.
    for (int i = 0; i < 4; ++i)
        vecThreads.emplace_back(worker, i % 2 ? iTagB : iTagA, i % 2 ? "server-b 2.0" : "server-a 1.0");
    for (auto& t : vecThreads)
        t.join();
    EXPECT_EQ(iWrong.load(), 0);
    Tavrin_Cleanup();
    other.Stop();
}
