// Fault and load tests against real loopback peers: peers that die, stall,
// flood, drip or reset; many connections; many host threads; and nothing
// left behind after clean-up.
#include "../integration/fixture.h"
#include "api/registry.h"
#include "client_sock_access.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::test;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the library against m_Peer, a scripted peer in the same process: a responder turns each
// received unit into reply bytes, or a test pushes bytes itself at a connection chosen by index.
// Indexes follow the order of connecting, so tests note ConnectionCount() before a log-on or count
// from 0. Most requests are tried with protocol 0, answered by text frames, and 5, answered by
// records. CountEntries serves the leak test, which compares directory sizes under /proc/self; a
// path that cannot be opened counts as 0.
std::size_t CountEntries(const char* pszDir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(pszDir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

std::atomic<long> g_iEntries{0};
void TAVRIN_CALL CountDns(std::int32_t, NvsDnsInfo*) {
    ++g_iEntries;
}
void TAVRIN_CALL CountText(std::int32_t n, NvsTextEntry*) {
    g_iEntries += n;
}

} // namespace

using FaultTest = PeerTest;

TEST_F(FaultTest, ServerDiesInTheMiddleOfARequest) {
    for (std::int32_t iProtocol : {0, 5}) {
        SCOPED_TRACE(iProtocol);
        std::atomic<bool> bKill{false};
        // The count before the log-on is the index the new connection will get: 0 in the first
        // pass.
        const std::size_t nConn = m_Peer.ConnectionCount();
        // The empty reply leaves the request pending, and the flag tells the killer thread that it
        // has arrived. The reset therefore falls after the request was sent and before any answer.
        m_Peer.SetResponder([&](std::size_t, const Unit&) {
            bKill = true;
            return Bytes();
        });
        const std::int32_t iTag = LogonReady();
        std::thread killer([&] {
            while (!bKill)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_Peer.ResetConnection(nConn);
        });
        std::int32_t iCount = 0;
        const auto t0 = Clock::now();
        const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, iProtocol);
        killer.join();
        // Either code means that no answer came; which one depends on how the loss is noticed.
        EXPECT_TRUE(r == 302 || r == 107) << r;
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(7000));
    }
}

TEST_F(FaultTest, ServerThatNeverAnswers) {
    const std::int32_t iTag = LogonReady();
    NvsTextQuery q{};
    std::strcpy(q.szNvsId, "x");
    NvsDnsInfo d{};
    std::strcpy(d.szId, "x");
    std::int32_t r1 = 0, r2 = 0;
    std::thread t([&] { r1 = Tavrin_Query(iTag, nullptr, &q, 0); });
    r2 = Tavrin_Query(iTag, &d, nullptr, 5); // waits behind the first: requests are serialised
    // r1 is a plain int written by the thread, so it may be read only after the join.
    t.join();
    EXPECT_EQ(r1, 302);
    EXPECT_EQ(r2, 302);
}

TEST_F(FaultTest, GarbageFloodDoesNotDisturbOtherConnections) {
    m_Peer.SetResponder(CountingResponder(9));
    const std::int32_t iFlooded = LogonReady();
    const std::int32_t iOther = LogonReady();
    std::atomic<bool> bStop{false};
    std::thread flood([&] {
        std::mt19937 rng(7);
        Bytes chunk(16384);
        while (!bStop) {
            for (auto& b : chunk) {
                b = static_cast<std::uint8_t>(rng());
                if (b == 0xE1 || b == 0xF1)
                    b = 0x00; // no magic anywhere: resynchronised byte by byte
            }
            if (!m_Peer.Send(0, chunk))
                break;
        }
    });
    auto spFlooded = FindClientSockByTag(iFlooded);
    const auto tEnd = Clock::now() + std::chrono::seconds(3);
    int nOk = 0;
    while (Clock::now() < tEnd) {
        std::int32_t iCount = 0;
        ASSERT_EQ(Tavrin_GetCount(iOther, "", "", &iCount, nOk % 2 ? 5 : 0), 0);
        ASSERT_EQ(iCount, 9);
        ++nOk;
    }
    bStop = true;
    flood.join();
    EXPECT_GT(nOk, 0);
    Tavrin_LogoffServer(iFlooded);
    // The reassembly buffer never held more than its 65535 bytes.
    EXPECT_LE(CClientSockTestAccess::RecvLen(*spFlooded), 65535);
}

TEST_F(FaultTest, GarbageInFrontOfRepliesIsSkipped) {
    // Partial magics and a frame magic with an out-of-range length (19): each
    // costs the scan one byte.
    const Bytes junk = {0x01, 0xE1, 0x00, 0x07, 0xF1, 0xF5, 0xEA, 0x00, 0xF1, 0xF5, 0xEA, 0xF5, 0x00, 0x00, 0x13, 0x00};
    // The two framings answer with different counts, 3 and 4, so a reply taken for the wrong kind
    // shows. The junk is copied into the responder, which runs apart from this function.
    m_Peer.SetResponder([junk](std::size_t, const Unit& u) {
        if (u.bFrame)
            return Concat({junk, TextReply({"REGISTER", "NVSNUM", "3"})});
        return Concat({junk, Record(306, 4)});
    });
    const std::int32_t iTag = LogonReady();
    // The second round shows that the stream is still in step after garbage was skipped in the
    // first.
    for (std::int32_t iProtocol : {0, 5, 0, 5}) {
        std::int32_t iCount = 0;
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, iProtocol), 0);
        EXPECT_EQ(iCount, iProtocol == 5 ? 4 : 3);
    }
}

TEST_F(FaultTest, UnitDrippedOneByteAtATime) {
    const std::int32_t iTag = LogonReady();
    std::thread drip([&] {
        // Waits for the request to arrive, so that the reply has something to answer.
        ASSERT_TRUE(m_Peer.WaitForUnits(0, 1));
        // The record that follows belongs to the other framing; its 0 must not replace the 21.
        const Bytes reply = Concat({TextReply({"REGISTER", "NVSNUM", "21"}), Record(306, 0)});
        std::vector<std::size_t> vecCuts;
        // A cut at every inner offset: 3 bytes would get cuts 1 and 2, hence three pieces.
        for (std::size_t i = 1; i < reply.size(); ++i)
            vecCuts.push_back(i);
        m_Peer.SendPieces(0, reply, vecCuts, 1);
    });
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 0), 0);
    EXPECT_EQ(iCount, 21);
    // The request may return once the text reply is complete, while the record is still dripping.
    drip.join();
}

TEST_F(FaultTest, ResetWhileIdleThenTheHandleRecovers) {
    m_Peer.SetResponder(CountingResponder(2));
    const std::int32_t iTag = LogonReady();
    m_Peer.ResetConnection(0);
    // Time for the receive thread to see the reset and end before the request is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::int32_t iCount = 0;
    // The reset ended the receive thread: the request connects first.
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 5), 0);
    EXPECT_EQ(iCount, 2);
    // The first connection and exactly one more.
    EXPECT_EQ(m_Peer.ConnectionCount(), 2u);
}

TEST_F(FaultTest, ManyThreadsLogOnAtOnceUpToTheLimit) {
    std::atomic<int> nOk{0}, nRefused{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < 8; ++t)
        vecThreads.emplace_back([&] {
            for (int i = 0; i < 130; ++i)
                (Logon(1) >= 0 ? nOk : nRefused)++;
        });
    for (auto& t : vecThreads)
        t.join();
    EXPECT_EQ(nOk.load(), 1024);
    EXPECT_EQ(nRefused.load(), 8 * 130 - 1024);
    EXPECT_EQ(CountClientSocks(), 1024);
    // Every handle is distinct.
    std::vector<std::int32_t> vecTags;
    for (const auto& sp : g_ClientSockTable)
        if (sp)
            vecTags.push_back(sp->Tag());
    std::sort(vecTags.begin(), vecTags.end());
    EXPECT_EQ(std::adjacent_find(vecTags.begin(), vecTags.end()), vecTags.end());
    EXPECT_EQ(Tavrin_Cleanup(), 0);
    EXPECT_EQ(CountClientSocks(), 0);
}

TEST_F(FaultTest, LogoffAndCleanupWhileListEntriesStreamIn) {
    for (bool bCleanup : {false, true}) {
        SCOPED_TRACE(bCleanup);
        const std::size_t nConn = m_Peer.ConnectionCount();
        const std::int32_t iTag = LogonReady();
        g_iEntries = 0;
        ASSERT_EQ(Tavrin_GetList(iTag, "", "", 0, &CountDns, nullptr, 5), 0);
        std::atomic<bool> bStop{false};
        std::thread stream([&] {
            Bytes batch;
            DeviceFields d{"dev", "1.2.3.4/80", "id", "t", 1, 2, 3};
            // 64 records per send keep entries flowing without a pause, so the log-off meets
            // callbacks in progress.
            for (int i = 0; i < 64; ++i) {
                Bytes r = DeviceRecord(307, 100000, d);
                batch.insert(batch.end(), r.begin(), r.end());
            }
            // Ends on the flag or on a failed send, whichever comes first once the connection is
            // gone.
            while (!bStop && m_Peer.Send(nConn, batch)) {
            }
        });
        // Makes sure the stream is well under way before the handle is taken down.
        while (g_iEntries < 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (bCleanup)
            EXPECT_EQ(Tavrin_Cleanup(), 0);
        else
            EXPECT_EQ(Tavrin_LogoffServer(iTag), 0);
        const long nAfter = g_iEntries;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(g_iEntries.load(), nAfter); // no callback after the log-off returned
        bStop = true;
        // Frees the sender if it is blocked in Send, where it would not see bStop; otherwise the
        // join could hang.
        m_Peer.ResetConnection(nConn);
        stream.join();
    }
}

// A receive thread whose connection closed runs the next connection's loop
// (POSIX): nothing of the closed connection's stream may reach the new one.
// Connection A's entries carry the count 111, B's 222; A is logged off while
// its entries stream in, so its thread had A's bytes in hand, and B then logs
// on and gets A's thread.
std::atomic<long> g_iEntriesA{0}, g_iEntriesB{0}, g_iStrayEntries{0};
std::mutex g_EntryThreadMutex;
// The system's thread ids ("PID/task/TID"; thread::id values of ended
// threads come back).
std::set<std::string> g_setEntryThreads; // guarded by g_EntryThreadMutex
void TAVRIN_CALL SortDns(std::int32_t iCount, NvsDnsInfo*) {
    {
        std::error_code ec;
        const std::string strTid = std::filesystem::read_symlink("/proc/thread-self", ec).string();
        std::lock_guard<std::mutex> lock(g_EntryThreadMutex);
        g_setEntryThreads.insert(strTid);
    }
    (iCount == 111 ? g_iEntriesA : iCount == 222 ? g_iEntriesB : g_iStrayEntries)++;
}
void ResetEntryLog() {
    g_iEntriesA = g_iEntriesB = g_iStrayEntries = 0;
    std::lock_guard<std::mutex> lock(g_EntryThreadMutex);
    g_setEntryThreads.clear();
}

TEST_F(FaultTest, AReusedReceiveThreadDeliversNothingOfTheClosedConnection) {
    for (int iRound = 0; iRound < 5; ++iRound) {
        SCOPED_TRACE(iRound);
        ResetEntryLog();
        const std::size_t nConnA = m_Peer.ConnectionCount();
        const std::int32_t iTagA = LogonReady();
        ASSERT_EQ(Tavrin_GetList(iTagA, "", "", 0, &SortDns, nullptr, 5), 0);
        std::atomic<bool> bStop{false};
        std::thread stream([&] {
            Bytes batch;
            for (int i = 0; i < 64; ++i) {
                Bytes r = DeviceRecord(307, 111, DeviceFields{"a", "1.2.3.4/80", "id", "t", 1, 2, 3});
                batch.insert(batch.end(), r.begin(), r.end());
            }
            while (!bStop && m_Peer.Send(nConnA, batch)) {
            }
        });
        for (int i = 0; i < 3000 && g_iEntriesA < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(g_iEntriesA.load(), 500);
        EXPECT_EQ(Tavrin_LogoffServer(iTagA), 0);
        const long nAfterA = g_iEntriesA;

        const std::size_t nConnB = m_Peer.ConnectionCount();
        const std::int32_t iTagB = LogonReady();
        ASSERT_EQ(Tavrin_GetList(iTagB, "", "", 0, &SortDns, nullptr, 5), 0);
        Bytes batchB;
        for (int i = 0; i < 20; ++i) {
            Bytes r = DeviceRecord(307, 222, DeviceFields{"b", "1.2.3.5/80", "id", "t", 1, 2, 3});
            batchB.insert(batchB.end(), r.begin(), r.end());
        }
        ASSERT_TRUE(m_Peer.Send(nConnB, batchB));
        for (int i = 0; i < 3000 && g_iEntriesB < 20; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(g_iEntriesB.load(), 20);
        EXPECT_EQ(g_iEntriesA.load(), nAfterA) << "an entry of the closed connection after its log-off";
        EXPECT_EQ(g_iStrayEntries.load(), 0);
        {
            std::lock_guard<std::mutex> lock(g_EntryThreadMutex);
            EXPECT_EQ(g_setEntryThreads.size(), 1u) << "B's entries came on A's thread, kept for reuse";
        }
        EXPECT_EQ(Tavrin_LogoffServer(iTagB), 0);
        bStop = true;
        m_Peer.ResetConnection(nConnA);
        stream.join();
    }
}

// A kept receive thread keeps its waiter (epoll set and wake-up) for the next
// connection (Linux). What the closed connection left in it must not reach
// the next one: a stop signalled after the loop had ended (the peer ended A
// first) would cancel B's connect check, which borrows the wake-up; and A's
// registration, were it left in the set while a duplicate of A's descriptor
// keeps its socket open, would report A's readable end to B's receive thread
// over and over (it spins instead of sleeping).
namespace {
std::vector<int> DupSockets() {
    std::vector<int> vec;
    DIR* pDir = ::opendir("/proc/self/fd");
    if (pDir == nullptr)
        return vec;
    std::vector<int> vecFds;
    while (const dirent* pEnt = ::readdir(pDir))
        if (pEnt->d_name[0] != '.')
            vecFds.push_back(std::atoi(pEnt->d_name));
    ::closedir(pDir);
    for (int fd : vecFds) {
        std::error_code ec;
        const std::string strLink = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
        if (!ec && strLink.rfind("socket:", 0) == 0) {
            const int fdDup = ::dup(fd);
            if (fdDup >= 0)
                vec.push_back(fdDup);
        }
    }
    return vec;
}
long CpuMicroseconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}
} // namespace

TEST_F(FaultTest, AKeptWaiterStartsCleanForTheNextConnection) {
    enum class EEnd { LogoffOnly, PeerEndsFirst, DuplicateOutlivesTheLogoff };
    for (EEnd eEnd : {EEnd::LogoffOnly, EEnd::PeerEndsFirst, EEnd::DuplicateOutlivesTheLogoff}) {
        SCOPED_TRACE(static_cast<int>(eEnd));
        m_Peer.SetResponder(CountingResponder(7));
        ResetEntryLog();
        const std::size_t nConnA = m_Peer.ConnectionCount();
        const std::int32_t iTagA = LogonReady();
        ASSERT_EQ(Tavrin_GetList(iTagA, "", "", 0, &SortDns, nullptr, 5), 0);
        const Bytes recA = DeviceRecord(307, 111, DeviceFields{"a", "1.2.3.4/80", "id", "t", 1, 2, 3});
        ASSERT_TRUE(m_Peer.Send(nConnA, recA));
        for (int i = 0; i < 3000 && g_iEntriesA < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(g_iEntriesA.load(), 1);
        std::vector<int> vecDups;
        if (eEnd == EEnd::PeerEndsFirst) {
            // A's receive loop ends by itself; the log-off's stop comes after.
            m_Peer.ResetConnection(nConnA);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (eEnd == EEnd::DuplicateOutlivesTheLogoff) {
            vecDups = DupSockets();
        }
        EXPECT_EQ(Tavrin_LogoffServer(iTagA), 0);
        if (eEnd == EEnd::DuplicateOutlivesTheLogoff)
            m_Peer.CloseConnection(nConnA); // A's socket, still open through the duplicate, turns readable

        const std::size_t nConnB = m_Peer.ConnectionCount();
        const std::int32_t iTagB = Logon(1);
        ASSERT_GE(iTagB, 0) << "B's log-on failed";
        std::int32_t iCount = 0;
        EXPECT_EQ(Tavrin_GetCount(iTagB, "", "", &iCount, 5), 0);
        EXPECT_EQ(iCount, 7);
        ASSERT_EQ(Tavrin_GetList(iTagB, "", "", 0, &SortDns, nullptr, 5), 0);
        ASSERT_TRUE(m_Peer.Send(nConnB, DeviceRecord(307, 222, DeviceFields{"b", "1.2.3.5/80", "id", "t", 1, 2, 3})));
        for (int i = 0; i < 3000 && g_iEntriesB < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(g_iEntriesB.load(), 1);
        EXPECT_EQ(g_iEntriesA.load(), 1);
        EXPECT_EQ(g_iStrayEntries.load(), 0);
        {
            std::lock_guard<std::mutex> lock(g_EntryThreadMutex);
            EXPECT_EQ(g_setEntryThreads.size(), 1u) << "B's entries came on A's thread, kept for reuse";
        }
        // An idle connection's receive thread sleeps: the process uses next
        // to no CPU while the test thread waits (a thread woken over and over
        // by a stale registration uses all of one core).
        const long lCpu0 = CpuMicroseconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(CpuMicroseconds() - lCpu0, 100000L) << "a receive thread spins on an idle connection";
        EXPECT_EQ(Tavrin_LogoffServer(iTagB), 0);
        for (int fd : vecDups)
            ::close(fd);
    }
}

TEST_F(FaultTest, EightHostThreadsMixRequestsLogonsAndLogoffs) {
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        // The answer names the asking thread, so a misrouted reply shows.
        if (u.bFrame) {
            const std::string b = u.Body();
            const std::size_t p = b.find("GETNVSHOSTNUM\t");
            if (p == std::string::npos)
                return TextReply({"REGISTER", "NVSLIST", "1", "a;b;1;c;d;2"});
            // The asking name starts 14 characters after p, past the 13 letters of the command and
            // its tab, and runs to the next tab: "GETNVSHOSTNUM\t1003\tx" gives "1003".
            return TextReply({"REGISTER", "NVSNUM", b.substr(p + 14, b.find('\t', p + 14) - p - 14)});
        }
        if (u.Command() == 306)
            return Record(306, std::atoi(TextAt(u.bytes, 16, 32).c_str()));
        return Bytes();
    });
    const std::int32_t iShared = LogonReady();
    std::atomic<int> nWrong{0}, nFailed{0};
    std::vector<std::thread> vecThreads;
    // t is captured by value, as the loop changes it while the threads run.
    for (int t = 0; t < 8; ++t)
        vecThreads.emplace_back([&, t] {
            const std::string strMe = std::to_string(1000 + t);
            for (int i = 0; i < 40; ++i) {
                std::int32_t iCount = 0;
                std::int32_t iTag = iShared;
                std::int32_t iOwn = -1;
                // Every fourth round uses a handle of its own. Those rounds have an even i and so
                // always use protocol 0; the shared handle gets both.
                if (i % 4 == 0) {
                    iOwn = Logon(1);
                    iTag = iOwn;
                }
                const std::int32_t r = Tavrin_GetCount(iTag, strMe.c_str(), "x", &iCount, i % 2 ? 5 : 0);
                if (r != 0)
                    ++nFailed;
                else if (iCount != 1000 + t)
                    ++nWrong;
                // For i = 1, 9, 17, 25 and 33, all rounds on the shared handle: list replies then
                // mix with the counts other threads wait for.
                if (i % 8 == 1)
                    Tavrin_GetList(iTag, "", "", 0, &CountDns, &CountText, 0);
                if (iOwn >= 0 && Tavrin_LogoffServer(iOwn) != 0)
                    ++nFailed;
            }
        });
    for (auto& t : vecThreads)
        t.join();
    EXPECT_EQ(nWrong.load(), 0);
    EXPECT_EQ(nFailed.load(), 0);
    // Only the shared handle is left; each private one was logged off in its round.
    EXPECT_EQ(CountClientSocks(), 1);
}

TEST_F(FaultTest, NothingIsLeftBehindAfterCleanup) {
    m_Peer.SetResponder(CountingResponder(1));
    // Warm up once: the first use may set up process-wide state.
    Tavrin_LogoffServer(LogonReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reading the directory holds a descriptor of its own, which is in both counts and cancels
    // out.
    const std::size_t nFds = CountEntries("/proc/self/fd");
    const std::size_t nThreads = CountEntries("/proc/self/task");
    for (int i = 0; i < 20; ++i) {
        // Deliberately not logged off: clean-up has to close all 20 handles by itself.
        const std::int32_t iTag = LogonReady();
        std::int32_t iCount = 0;
        EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, i % 2 ? 5 : 0), 0);
    }
    EXPECT_EQ(Tavrin_Cleanup(), 0);
    // The peer's own reader threads end when it sees the close.
    for (int i = 0; i < 200 && (CountEntries("/proc/self/task") > nThreads + 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The peer's sockets and threads are in this process too. They were running when the baseline
    // was taken, so the counts may now fall below it, hence LE and not EQ.
    m_Peer.Stop();
    EXPECT_LE(CountEntries("/proc/self/fd"), nFds);
    EXPECT_LE(CountEntries("/proc/self/task"), nThreads);
}

TEST_F(FaultTest, UnwritableLogChangesNothingElse) {
    // A directory at the log path: every entry is dropped, nothing else changes.
    const std::string strDir = TempPath("tavrin-log-dir");
    std::filesystem::create_directory(strDir);
    g_TraceLog.SetLogPath(strDir);
    m_Peer.SetResponder([](std::size_t, const Unit& u) {
        if (!u.bFrame)
            return Bytes();
        // The first reply announces 9 entries but its fields lack the six-part form of the second.
        // Dropping it must not cost the valid one behind it.
        if (u.Body().find("GETNVSHOSTLIST") != std::string::npos)
            return Concat({TextReply({"REGISTER", "NVSLIST", "9", "a", "b", "c", "d", "e", "f", "g", "h", "i"}),
                           TextReply({"REGISTER", "NVSLIST", "1", "x;y;1;z;w;2"})});
        return TextReply({"REGISTER", "NVSNUM", "6"});
    });
    const std::int32_t iTag = LogonReady();
    g_iEntries = 0;
    EXPECT_EQ(Tavrin_GetList(iTag, "", "", 0, nullptr, &CountText, 0), 0);
    for (int i = 0; i < 300 && g_iEntries == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_iEntries.load(), 1); // the 9-entry reply is dropped, the next one arrives
    std::int32_t iCount = 0;
    EXPECT_EQ(Tavrin_GetCount(iTag, "", "", &iCount, 0), 0);
    EXPECT_EQ(iCount, 6);
    EXPECT_TRUE(std::filesystem::is_directory(strDir));
    // No log file was created inside the directory either.
    EXPECT_TRUE(std::filesystem::is_empty(strDir));
    std::error_code ec;
    std::filesystem::remove(strDir, ec);
}
