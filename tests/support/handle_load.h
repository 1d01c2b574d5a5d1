// Several host threads requesting on one handle while lists arrive on it:
// every answer and every list is checked. Shared by the Linux tests and the
// Windows connection-code test (the hand-over of the stream differs by
// platform), and by the stress measurement that runs it for a given time.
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

namespace tavrin::test {

constexpr std::int32_t kLoadCount = 7;        // every count's answer
constexpr std::int32_t kLoadListEntries = 20; // entries of every list

// The peer's answers: counts of both framings. A list request gets no
// answer from the responder: the lister pushes the list itself, one entry at
// a time (see ListBytes), while the peer goes on answering counts, so
// requests take the stream while parts of a list wait on the socket.
inline CTestPeer::Responder LoadResponder() {
    return [](std::size_t, const Unit& u) {
        if (u.bFrame)
            return u.Body().find("GETNVSHOSTNUM") != std::string::npos
                       ? TextReply({"REGISTER", "NVSNUM", std::to_string(kLoadCount)})
                       : Bytes();
        return u.Command() == 306 ? Record(306, kLoadCount) : Bytes();
    };
}

// A binary list of kLoadListEntries entries numbered 0, 1, ..., and the
// offsets where one entry ends and the next begins.
inline Bytes ListBytes(std::vector<std::size_t>* pvecCuts) {
    DeviceFields d;
    d.strName = "Cam";
    d.strId = "NVS-1";
    Bytes all;
    for (std::int32_t i = 0; i < kLoadListEntries; ++i) {
        const Bytes one = DeviceRecord(307, i, d);
        if (i > 0)
            pvecCuts->push_back(all.size());
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

struct SLoadResult {
    long long llAnswers = 0; // counts answered right
    long long llFailed = 0;  // counts with another result or a wrong value
    int iListsAsked = 0;
    int iListsWhole = 0; // every entry, in order
    std::string strFirstFailure;
};

namespace detail {
inline std::atomic<int> g_iLoadNext{0}; // the entry the current list expects next
inline std::atomic<int> g_iLoadOutOfOrder{0};
inline void TAVRIN_CALL LoadListEntry(int32_t iCount, NvsDnsInfo*) {
    int iExpected = g_iLoadNext.load();
    if (iCount != iExpected)
        ++g_iLoadOutOfOrder;
    g_iLoadNext.store(iCount + 1);
}
} // namespace detail

// nRequesters threads ask counts (binary and text in turn) on iTag while one
// lister asks lists on it, one after another, each awaited up to 2 s; peer
// is the handle's server, answering with LoadResponder. Runs
// until nLists lists were asked, or, with nLists 0, for tRun.
inline SLoadResult RunRequestersBesideLists(CTestPeer& peer, std::int32_t iTag, int nRequesters, int nLists,
                                            std::chrono::milliseconds tRun = std::chrono::milliseconds(0)) {
    SLoadResult res;
    // The lists go to the peer's newest connection: it must have accepted it.
    peer.WaitForConnections(1);
    std::atomic<bool> bDone{false};
    std::mutex mtx;
    std::atomic<long long> llAnswers{0}, llFailed{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nRequesters; ++t) {
        vecThreads.emplace_back([&, t] {
            for (long long i = 0; !bDone.load() && i < 10000000; ++i) {
                std::int32_t iCount = -1;
                const std::int32_t iProtocol = (i + t) % 2 == 0 ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT;
                const std::int32_t r = Tavrin_GetCount(iTag, "", "", &iCount, iProtocol);
                if (r == 0 && iCount == kLoadCount) {
                    ++llAnswers;
                    continue;
                }
                ++llFailed;
                std::lock_guard<std::mutex> lock(mtx);
                if (res.strFirstFailure.empty())
                    res.strFirstFailure = "count: result " + std::to_string(r) + ", value " + std::to_string(iCount);
            }
        });
    }
    const auto tEnd = std::chrono::steady_clock::now() + tRun;
    for (int n = 0; nLists > 0 ? n < nLists : std::chrono::steady_clock::now() < tEnd; ++n) {
        detail::g_iLoadNext.store(0);
        detail::g_iLoadOutOfOrder.store(0);
        ++res.iListsAsked;
        const std::int32_t r = Tavrin_GetList(iTag, "", "", 0, &detail::LoadListEntry, nullptr, TAVRIN_PROTOCOL_BINARY);
        if (r == 0) {
            // The list on the handle's current connection, entry by entry
            // with 1 ms between them, beside the answers to the counts.
            std::vector<std::size_t> vecCuts;
            const Bytes list = ListBytes(&vecCuts);
            peer.SendPieces(peer.ConnectionCount() - 1, list, vecCuts, 1);
        }
        const auto tListEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (r == 0 && detail::g_iLoadNext.load() < kLoadListEntries && std::chrono::steady_clock::now() < tListEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (r == 0 && detail::g_iLoadNext.load() == kLoadListEntries && detail::g_iLoadOutOfOrder.load() == 0) {
            ++res.iListsWhole;
            continue;
        }
        std::lock_guard<std::mutex> lock(mtx);
        if (res.strFirstFailure.empty())
            res.strFirstFailure = "list " + std::to_string(n) + ": result " + std::to_string(r) + ", " +
                                  std::to_string(detail::g_iLoadNext.load()) + " entries, " +
                                  std::to_string(detail::g_iLoadOutOfOrder.load()) + " out of order";
    }
    bDone.store(true);
    for (auto& th : vecThreads)
        th.join();
    res.llAnswers = llAnswers.load();
    res.llFailed = llFailed.load();
    return res;
}

inline std::string Describe(const SLoadResult& r) {
    return std::to_string(r.llAnswers) + " answers, " + std::to_string(r.llFailed) + " failed, " +
           std::to_string(r.iListsWhole) + " of " + std::to_string(r.iListsAsked) + " lists whole" +
           (r.strFirstFailure.empty() ? std::string() : "; first failure: " + r.strFirstFailure);
}

} // namespace tavrin::test
