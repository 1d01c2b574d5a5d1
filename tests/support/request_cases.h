// Request behaviour cases shared by the Linux tests and the Windows
// connection-code test (the reply waits and the stream's hand-over differ by
// platform). Each returns "" when the library behaved, otherwise what went
// wrong. They use the exports only; each starts its own peer(s).
#pragma once

#include "tavrin/tavrin.h"
#include "test_peer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test::cases {

inline std::string Got(const std::string& strWhat, long long llExpected, long long llGot) {
    return strWhat + ": expected " + std::to_string(llExpected) + ", got " + std::to_string(llGot);
}

// Counts answered on either framing with iValue: the reply's first 8 bytes
// at once, the rest iDelayMs later (the requester has seen bytes and must
// still sleep until the rest comes).
inline CTestPeer::Responder SlowCounts(CTestPeer& peer, std::int32_t iValue, int iDelayMs) {
    return [&peer, iValue, iDelayMs](std::size_t nConn, const Unit& u) {
        const bool bCount = u.bFrame ? u.Body().find("GETNVSHOSTNUM") != std::string::npos : u.Command() == 306;
        if (!bCount)
            return Bytes();
        const Bytes reply = u.bFrame ? TextReply({"REGISTER", "NVSNUM", std::to_string(iValue)}) : Record(306, iValue);
        peer.Send(nConn, Bytes(reply.begin(), reply.begin() + 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(iDelayMs));
        return Bytes(reply.begin() + 8, reply.end());
    };
}

// Replies that come 1.5 s and 4.5 s after their request (their first bytes
// at once), on both framings, are answered (the reply wait is 5000 ms), and
// the requests sleep while they wait: fnCpuSeconds (the process's CPU time) grows by less than 0.5 s
// over the 4.5 s.
inline std::string SlowRepliesAreAnsweredAndTheWaitSleeps(double (*fnCpuSeconds)()) {
    struct SCase {
        int iDelayMs;
        std::int32_t iProtocol;
    };
    const SCase aCases[] = {{1500, TAVRIN_PROTOCOL_BINARY},
                            {1500, TAVRIN_PROTOCOL_TEXT},
                            {4500, TAVRIN_PROTOCOL_BINARY},
                            {4500, TAVRIN_PROTOCOL_TEXT}};
    constexpr std::size_t n = sizeof aCases / sizeof aCases[0];
    CTestPeer aPeers[n];
    std::int32_t aiTags[n];
    for (std::size_t i = 0; i < n; ++i) {
        if (!aPeers[i].Start())
            return "peer not started";
        aPeers[i].SetResponder(SlowCounts(aPeers[i], 40 + static_cast<std::int32_t>(i), aCases[i].iDelayMs));
        aiTags[i] = Tavrin_LogonServer("127.0.0.1", aPeers[i].Port(), 1);
        if (aiTags[i] < 0)
            return "log-on failed";
    }
    std::string aResults[n];
    const double dCpu0 = fnCpuSeconds();
    std::vector<std::thread> vecThreads;
    for (std::size_t i = 0; i < n; ++i)
        vecThreads.emplace_back([&, i] {
            std::int32_t iCount = -1;
            const std::int32_t r = Tavrin_GetCount(aiTags[i], "", "", &iCount, aCases[i].iProtocol);
            if (r != 0 || iCount != 40 + static_cast<std::int32_t>(i))
                aResults[i] = "reply after " + std::to_string(aCases[i].iDelayMs) + " ms (" +
                              (aCases[i].iProtocol == TAVRIN_PROTOCOL_BINARY ? "binary" : "text") + "): result " +
                              std::to_string(r) + ", count " + std::to_string(iCount);
        });
    for (auto& t : vecThreads)
        t.join();
    const double dCpu = fnCpuSeconds() - dCpu0;
    for (std::size_t i = 0; i < n; ++i)
        Tavrin_LogoffServer(aiTags[i]);
    std::string strOut;
    for (const auto& s : aResults)
        if (!s.empty())
            strOut += s + "; ";
    if (dCpu >= 0.5)
        strOut += "the waits did not sleep: " + std::to_string(dCpu) + " s of CPU while waiting 4.5 s";
    return strOut;
}

// A request whose reply never comes times out (302, the socket closed);
// a list asked next on the same handle (over a new connection) arrives
// whole, and the handle answers again.
inline std::string ListAfterATimeOutArrivesWhole() {
    constexpr std::int32_t kEntries = 12;
    CTestPeer peer;
    if (!peer.Start())
        return "peer not started";
    peer.SetResponder([](std::size_t nConn, const Unit& u) {
        if (u.bFrame)
            return Bytes();
        if (u.Command() == 306)
            return nConn == 0 ? Bytes() : Record(306, 5);
        if (u.Command() == 307) {
            DeviceFields d;
            d.strId = "NVS-1";
            Bytes all;
            for (std::int32_t i = 0; i < kEntries; ++i) {
                const Bytes one = DeviceRecord(307, i, d);
                all.insert(all.end(), one.begin(), one.end());
            }
            return all;
        }
        return Bytes();
    });
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (iTag < 0)
        return "log-on failed";
    std::string strOut;
    std::int32_t iCount = -1;
    std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY);
    if (r != 302)
        strOut += Got("the unanswered count", 302, r) + "; ";
    static std::atomic<int> s_iNext{0}, s_iWrong{0};
    s_iNext = 0;
    s_iWrong = 0;
    struct SList {
        static void TAVRIN_CALL Entry(int32_t iIndex, NvsDnsInfo*) {
            if (iIndex != s_iNext.load())
                ++s_iWrong;
            s_iNext = iIndex + 1;
        }
    };
    r = Tavrin_GetList(iTag, "", "", 0, &SList::Entry, nullptr, TAVRIN_PROTOCOL_BINARY);
    for (int i = 0; i < 600 && s_iNext.load() < kEntries; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r != 0 || s_iNext.load() != kEntries || s_iWrong.load() != 0)
        strOut += "the list after the time-out: result " + std::to_string(r) + ", " + std::to_string(s_iNext.load()) +
                  " of " + std::to_string(kEntries) + " entries, " + std::to_string(s_iWrong.load()) +
                  " out of order; ";
    r = Tavrin_GetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY);
    if (r != 0 || iCount != 5)
        strOut += "the count after the list: result " + std::to_string(r) + ", count " + std::to_string(iCount);
    Tavrin_LogoffServer(iTag);
    return strOut;
}

// The old connection leaves half a reply in the buffer and closes: the
// request that connects again gets its own reply, not one made of the old
// half and the new bytes.
inline std::string HalfUnitOfTheOldConnectionIsDropped() {
    CTestPeer peer;
    if (!peer.Start())
        return "peer not started";
    peer.SetResponder([](std::size_t nConn, const Unit& u) {
        return nConn >= 1 && !u.bFrame && u.Command() == 306 ? Record(306, 9) : Bytes();
    });
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (iTag < 0 || !peer.WaitForConnections(1))
        return "log-on failed";
    const Bytes half = Record(306, 1);
    peer.Send(0, Bytes(half.begin(), half.begin() + 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.CloseConnection(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the receive thread meets the end
    std::string strOut;
    std::int32_t iCount = -1;
    std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY);
    if (r == 107) // the end came after the check: the next request connects first
        r = Tavrin_GetCount(iTag, "", "", &iCount, TAVRIN_PROTOCOL_BINARY);
    if (r != 0 || iCount != 9)
        strOut = "the request on the new connection: result " + std::to_string(r) + ", count " +
                 std::to_string(iCount) + " (9 expected)";
    Tavrin_LogoffServer(iTag);
    return strOut;
}

// A count's reply comes in one write with list entries (before or after
// it); the list request itself is unanswered. The count is answered, and
// every entry reaches the callback once, in order, on the receive thread
// (never on the requesting thread).
inline std::string ListBesideReplyReachesTheReceiveThreadInOrder(bool bBinary, bool bListFirst) {
    static std::mutex s_Mutex;
    static std::vector<std::int32_t> s_vecCounts;
    static std::vector<std::thread::id> s_vecThreads;
    {
        std::lock_guard<std::mutex> lock(s_Mutex);
        s_vecCounts.clear();
        s_vecThreads.clear();
    }
    struct SRecord {
        static void Add(std::int32_t i) {
            std::lock_guard<std::mutex> lock(s_Mutex);
            s_vecCounts.push_back(i);
            s_vecThreads.push_back(std::this_thread::get_id());
        }
        static void TAVRIN_CALL Dns(int32_t i, NvsDnsInfo*) { Add(i); }
        static void TAVRIN_CALL Text(int32_t i, NvsTextEntry*) { Add(i); }
    };
    CTestPeer peer;
    if (!peer.Start())
        return "peer not started";
    peer.SetResponder([bBinary, bListFirst](std::size_t, const Unit& u) {
        const bool bCount = u.bFrame ? u.Body().find("GETNVSHOSTNUM") != std::string::npos : u.Command() == 306;
        if (!bCount)
            return Bytes();
        DeviceFields d;
        d.strName = "Cam";
        d.strId = "NVS-1";
        const Bytes list = bBinary ? Concat({DeviceRecord(307, 0, d), DeviceRecord(307, 1, d), DeviceRecord(307, 2, d)})
                                   : Concat({TextReply({"REGISTER", "NVSLIST", "1", "a;b;1;c;d;2"}),
                                             TextReply({"REGISTER", "NVSLIST", "2", "a;b;3;c;d;4;e;f;5;g;h;6"}),
                                             TextReply({"REGISTER", "NVSLIST", "0"})});
        const Bytes reply = bBinary ? Record(306, 5) : TextReply({"REGISTER", "NVSNUM", "5"});
        return bListFirst ? Concat({list, reply}) : Concat({reply, list});
    });
    const std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", peer.Port(), 1);
    if (iTag < 0 || !peer.WaitForConnections(1))
        return "log-on failed";
    const std::int32_t iProtocol = bBinary ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT;
    std::string strOut;
    std::int32_t r = Tavrin_GetList(iTag, "", "", 0, &SRecord::Dns, &SRecord::Text, iProtocol);
    if (r != 0)
        strOut += Got("the list request", 0, r) + "; ";
    std::int32_t iCount = -1;
    r = Tavrin_GetCount(iTag, "", "", &iCount, iProtocol);
    if (r != 0 || iCount != 5)
        strOut += "the count: result " + std::to_string(r) + ", count " + std::to_string(iCount) + "; ";
    for (int i = 0; i < 600; ++i) {
        {
            std::lock_guard<std::mutex> lock(s_Mutex);
            if (s_vecCounts.size() >= 3)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::int32_t> vecExpected =
        bBinary ? std::vector<std::int32_t>{0, 1, 2} : std::vector<std::int32_t>{1, 2, 0};
    std::lock_guard<std::mutex> lock(s_Mutex);
    if (s_vecCounts != vecExpected) {
        strOut += "entries:";
        for (std::int32_t i : s_vecCounts)
            strOut += " " + std::to_string(i);
        strOut += "; ";
    }
    for (const auto& id : s_vecThreads)
        if (id == std::this_thread::get_id()) {
            strOut += "a list callback ran on the requesting thread";
            break;
        }
    Tavrin_LogoffServer(iTag);
    return strOut;
}

} // namespace tavrin::test::cases
