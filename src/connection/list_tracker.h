// The list of Tavrin_GetListEx on one connection: counts its entries, hands
// them to the host's entry callback, and ends it exactly once, after its last
// entry callback: complete, lost, closed or stalled.
//
// The end is requested where the cause is noticed (possibly with the
// connection's request lock held) and delivered by a timer thread of the
// list's own, which also ends a list that stalls. The end waits for an entry
// callback that runs. Without a timer thread (none could be started) the end
// is delivered by DeliverEnd, from a thread that holds no lock of the
// connection, or by the receive thread when the callback returns.
#pragma once

#include "platform/platform.h"
#include "tavrin/tavrin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrin {

class CListTracker {
public:
    struct SCallbacks {
        TavrinDnsEntryCallback pfnDns = nullptr;
        TavrinTextEntryCallback pfnText = nullptr;
        TavrinListEndCallback pfnEnd = nullptr;
        void* pUser = nullptr;
    };

    CListTracker() = default;
    ~CListTracker();
    CListTracker(const CListTracker&) = delete;
    CListTracker& operator=(const CListTracker&) = delete;

    // Starts a list of iExpected entries on one framing (under the request
    // lock, before the list request is sent). fnStalled runs on the timer
    // thread when the list stalls, after its end was delivered.
    void Begin(bool bBinary, const SCallbacks& cb, std::int32_t iExpected, int iStallMs,
               std::function<void()> fnStalled);
    // The list request was not sent: the list is dropped without a callback.
    void Abort();
    // True while a list of this framing takes the entries.
    bool Takes(bool bBinary) const;
    // Receive thread: entries of the running list.
    void OnDnsEntry(std::int32_t iCount, const NvsDnsInfo* pEntry);
    void OnTextEntries(std::int32_t iCount, const NvsTextEntry* pEntries);
    // Requests the end of a running list (the first request wins).
    void RequestEnd(std::int32_t iEnd);
    // Delivers a requested end, unless an entry callback runs (it is then
    // delivered when the callback returns) or it was delivered already.
    void DeliverEnd();
    // True once after a list stalled: the connection must be reset before
    // the next request, so late entries cannot join a later list.
    bool TakeResetPending();
    // Before a new list is asked: a list still arriving ends with
    // TAVRIN_LIST_CLOSED, and its timer thread is waited for (no lock held).
    void Retire();
    // Log-off: ends a running list with TAVRIN_LIST_CLOSED and waits for the
    // timer thread (unless called on it).
    void Shutdown();

private:
    struct SList;
    void JoinTimer();
    static void TimerProc(void* pArg);

    mutable std::mutex m_Mutex; // guards m_spList and the timer handle
    std::shared_ptr<SList> m_spList;
    platform::ThreadHandle m_hTimer = nullptr;
    std::shared_ptr<SList> m_spRetired; // replaced while running: its end is still to deliver
    std::atomic<bool> m_bResetPending{false};
    std::atomic<bool> m_bEverBegun{false};

public:
    // Set by the stall handler of the connection.
    void SetResetPending() { m_bResetPending.store(true, std::memory_order_release); }
};

} // namespace tavrin
