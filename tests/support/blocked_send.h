// A server that accepts and stops reading: once its receive window is full
// a request's send blocks. Shared by the Linux tests and the Windows
// connection-code test: the send's bound, and a log-off or clean-up that
// cuts it short.
#pragma once

#include "tavrin/tavrin.h"
#include "test_peer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tavrin::test {

inline void TAVRIN_CALL IgnoreListEntry(int32_t, NvsDnsInfo*) {}

inline long long MillisSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Sends lists (which wait for no reply) on a handle until one send has been
// blocked for a while; that request stays in flight on its own thread.
struct CBlockedSend {
    using Clock = std::chrono::steady_clock;
    std::thread m_Thread;
    std::atomic<int> m_iResult{1};          // 1 while the requests go on
    std::atomic<long long> m_llStartMs{-1}; // start of the request in flight
    std::atomic<long long> m_llEndMs{-1};   // when the blocked one returned
    std::atomic<bool> m_bGiveUp{false};
    Clock::time_point m_tBase = Clock::now();

    ~CBlockedSend() {
        m_bGiveUp.store(true);
        if (m_Thread.joinable())
            m_Thread.join();
    }
    long long NowMs() const { return MillisSince(m_tBase); }
    // True once a send has been blocked for iBlockedMs; false when none
    // blocked within 200000 requests or 20 s.
    bool Start(std::int32_t iTag, int iBlockedMs) {
        m_Thread = std::thread([this, iTag] {
            for (int i = 0; i < 200000 && !m_bGiveUp.load(); ++i) {
                m_llStartMs.store(NowMs());
                const std::int32_t r =
                    Tavrin_GetList(iTag, "", "", 0, &IgnoreListEntry, nullptr, TAVRIN_PROTOCOL_BINARY);
                if (r != 0) {
                    m_llEndMs.store(NowMs());
                    m_iResult.store(r);
                    return;
                }
            }
            m_iResult.store(0);
        });
        while (NowMs() < 20000 && m_iResult.load() == 1) {
            const long long llStart = m_llStartMs.load();
            if (llStart >= 0 && NowMs() - llStart >= iBlockedMs && m_llStartMs.load() == llStart)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_bGiveUp.store(true);
        return false;
    }
    // Waits (at most iLimitMs) for the blocked request: its result, or 1.
    int WaitResult(int iLimitMs) {
        const long long llEnd = NowMs() + iLimitMs;
        while (m_iResult.load() == 1 && NowMs() < llEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_iResult.load();
    }
    // How long the blocked request took from its start to its return.
    long long BlockedForMs() const { return m_llEndMs.load() - m_llStartMs.load(); }
};

} // namespace tavrin::test
