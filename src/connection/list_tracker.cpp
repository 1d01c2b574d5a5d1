#include "connection/list_tracker.h"

#include <climits>
#include <thread>
#include <utility>

namespace tavrin {

namespace {
constexpr std::int32_t kNoEnd = INT32_MIN;
constexpr int kTimerJoinMs = 10000; // as the receive thread's join
using Clock = std::chrono::steady_clock;
} // namespace

// One list: its callbacks and counts, shared by the tracker, the receive
// thread and the list's timer thread.
struct CListTracker::SList {
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bBinary = false;
    SCallbacks m_cb;
    std::int32_t m_iExpected = 0;
    std::int32_t m_iReceived = 0;
    int m_iStallMs = 0;
    Clock::time_point m_tLast;
    bool m_bInCallback = false;
    std::thread::id m_CallbackThread; // the receive thread while it runs an entry callback
    // A timer thread runs for the list: it delivers every end (so the end
    // callback never runs on the receive thread and may make requests on
    // the same handle). Without one the end is delivered where it is known.
    bool m_bTimer = false;
    bool m_bTimerDone = false; // the timer thread has left: joining it does not wait
    std::int32_t m_iPendingEnd = kNoEnd;
    bool m_bEnded = false; // the end was delivered (or is being delivered), or the list dropped
    std::function<void()> m_fnStalled;

    bool Running() const { return !m_bEnded && m_iPendingEnd == kNoEnd; }

    void Request(std::int32_t iEnd) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (Running())
            m_iPendingEnd = iEnd;
        m_Cond.notify_all();
    }

    // Calls the end callback when an end is pending and no entry callback
    // runs; only the timer thread does while there is one.
    void Deliver(std::unique_lock<std::mutex>& lock, bool bTimer = false) {
        if (m_bEnded || m_iPendingEnd == kNoEnd || m_bInCallback || (m_bTimer && !bTimer))
            return;
        m_bEnded = true;
        const SCallbacks cb = m_cb;
        const std::int32_t iEnd = m_iPendingEnd, iReceived = m_iReceived, iExpected = m_iExpected;
        m_Cond.notify_all();
        lock.unlock();
        cb.pfnEnd(cb.pUser, iEnd, iReceived, iExpected);
        lock.lock();
    }

    void Deliver() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        Deliver(lock);
    }

    // True on the thread that runs this list's entry callback right now.
    bool InCallbackHere() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_bInCallback && m_CallbackThread == std::this_thread::get_id();
    }

    // Entry bookkeeping around one entry callback; fnCall runs unlocked.
    template <typename Fn> void Entry(std::int32_t iEntries, std::int32_t iServerTotal, Fn&& fnCall) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!Running())
            return; // the list ended: late entries are dropped
        m_bInCallback = true;
        m_CallbackThread = std::this_thread::get_id();
        lock.unlock();
        fnCall();
        lock.lock();
        m_bInCallback = false;
        m_CallbackThread = std::thread::id();
        m_tLast = Clock::now();
        m_iReceived += iEntries;
        if (iServerTotal > 0)
            m_iExpected = iServerTotal; // the server's current total (binary path)
        if (m_iReceived > m_iExpected)
            m_iExpected = m_iReceived; // more than counted: the list grew
        if (m_iReceived >= m_iExpected && Running())
            m_iPendingEnd = TAVRIN_LIST_COMPLETE;
        m_Cond.notify_all();
        Deliver(lock); // complete, or an end that waited for the callback
    }
};

CListTracker::~CListTracker() {
    Shutdown();
}

void CListTracker::Begin(bool bBinary, const SCallbacks& cb, std::int32_t iExpected, int iStallMs,
                         std::function<void()> fnStalled) {
    auto spList = std::make_shared<SList>();
    spList->m_bBinary = bBinary;
    spList->m_cb = cb;
    spList->m_iExpected = iExpected;
    spList->m_iStallMs = iStallMs;
    spList->m_tLast = Clock::now();
    spList->m_fnStalled = std::move(fnStalled);
    std::shared_ptr<SList> spOld;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        spOld = std::exchange(m_spList, spList);
    }
    m_bEverBegun.store(true, std::memory_order_release);
    if (spOld) {
        // Ended by the export before it took the request lock; a list begun
        // on another thread meanwhile ends here (its end waits for the next
        // DeliverEnd of that thread's export: it is retired).
        spOld->Request(TAVRIN_LIST_CLOSED);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_spRetired = spOld;
    }
    JoinTimer();
    // The timer thread holds the list, never the tracker.
    spList->m_bTimer = true;
    auto* pArg = new std::shared_ptr<SList>(spList);
    std::uint32_t dwId = 0;
    platform::ThreadHandle hTimer = platform::ThreadCreate(&CListTracker::TimerProc, pArg, &dwId);
    if (hTimer == nullptr) {
        delete pArg; // no stall detection for this list; it still ends otherwise
        std::lock_guard<std::mutex> lockList(spList->m_Mutex);
        spList->m_bTimer = false;
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_hTimer = hTimer;
}

void CListTracker::TimerProc(void* pArg) {
    std::shared_ptr<SList> spList = std::move(*static_cast<std::shared_ptr<SList>*>(pArg));
    delete static_cast<std::shared_ptr<SList>*>(pArg);
    SList& l = *spList;
    std::unique_lock<std::mutex> lock(l.m_Mutex);
    struct SDone {
        SList& l;
        std::unique_lock<std::mutex>& lock;
        ~SDone() {
            if (!lock.owns_lock())
                lock.lock();
            l.m_bTimerDone = true;
        }
    } done{l, lock};
    bool bStalled = false;
    for (;;) {
        if (l.m_bEnded)
            return; // dropped (not sent)
        if (l.m_bInCallback) {
            l.m_Cond.wait(lock); // an end waits for the callback; the stall counts from its return
            continue;
        }
        if (l.m_iPendingEnd != kNoEnd)
            break;
        const Clock::time_point tDeadline = l.m_tLast + std::chrono::milliseconds(l.m_iStallMs);
        if (Clock::now() >= tDeadline) {
            l.m_iPendingEnd = TAVRIN_LIST_STALLED;
            bStalled = true;
            break;
        }
        l.m_Cond.wait_until(lock, tDeadline);
    }
    if (bStalled) {
        std::function<void()> fnStalled = std::move(l.m_fnStalled);
        lock.unlock();
        // The connection is put down first (its loss reported), then the list ends.
        if (fnStalled)
            fnStalled();
        lock.lock();
    }
    l.Deliver(lock, true);
}

void CListTracker::JoinTimer() {
    platform::ThreadHandle hTimer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        hTimer = std::exchange(m_hTimer, nullptr);
    }
    if (hTimer == nullptr)
        return;
    // The timer thread itself (an end or event callback that lists again or
    // logs off) cannot wait for itself, and an entry callback that logs off
    // cannot wait for the end that waits for it: the thread ends on its own
    // once that callback returns.
    std::shared_ptr<SList> spList;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        spList = m_spList;
    }
    if (!platform::ThreadIsCurrent(hTimer) && !(spList && spList->InCallbackHere()))
        platform::ThreadJoin(hTimer, kTimerJoinMs);
    platform::ThreadClose(hTimer);
}

void CListTracker::Abort() {
    std::shared_ptr<SList> spList;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        spList = std::move(m_spList);
    }
    if (spList) {
        std::lock_guard<std::mutex> lock(spList->m_Mutex);
        spList->m_bEnded = true; // dropped: no callback
        spList->m_Cond.notify_all();
    }
    JoinTimer();
}

bool CListTracker::Takes(bool bBinary) const {
    if (!m_bEverBegun.load(std::memory_order_acquire))
        return false; // a connection that never used Tavrin_GetListEx pays no lock per entry
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_spList || m_spList->m_bBinary != bBinary)
        return false;
    std::lock_guard<std::mutex> lockList(m_spList->m_Mutex);
    return m_spList->Running();
}

void CListTracker::OnDnsEntry(std::int32_t iCount, const NvsDnsInfo* pEntry) {
    std::shared_ptr<SList> spList;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        spList = m_spList;
    }
    if (!spList || !spList->m_bBinary)
        return;
    spList->Entry(1, iCount, [&] { spList->m_cb.pfnDns(spList->m_cb.pUser, iCount, pEntry); });
}

void CListTracker::OnTextEntries(std::int32_t iCount, const NvsTextEntry* pEntries) {
    std::shared_ptr<SList> spList;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        spList = m_spList;
    }
    if (!spList || spList->m_bBinary || iCount < 0)
        return;
    if (iCount == 0) {
        // The server has no (more) entries for this list: it ends with what arrived.
        std::unique_lock<std::mutex> lock(spList->m_Mutex);
        if (spList->Running()) {
            spList->m_iExpected = spList->m_iReceived;
            spList->m_iPendingEnd = TAVRIN_LIST_COMPLETE;
            spList->m_Cond.notify_all();
        }
        spList->Deliver(lock);
        return;
    }
    spList->Entry(iCount, 0, [&] { spList->m_cb.pfnText(spList->m_cb.pUser, iCount, pEntries); });
}

void CListTracker::RequestEnd(std::int32_t iEnd) {
    std::shared_ptr<SList> spList;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        spList = m_spList;
    }
    if (spList)
        spList->Request(iEnd);
}

void CListTracker::DeliverEnd() {
    std::shared_ptr<SList> spRetired, spList;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        spRetired = std::move(m_spRetired);
        spList = m_spList;
    }
    if (spRetired)
        spRetired->Deliver();
    if (spList)
        spList->Deliver();
    // A timer thread that has left is joined here, so a finished list holds
    // no thread until the next list or the log-off.
    if (spList) {
        bool bDone = false;
        {
            std::lock_guard<std::mutex> lockList(spList->m_Mutex);
            bDone = spList->m_bTimerDone;
        }
        if (bDone)
            JoinTimer();
    }
}

bool CListTracker::TakeResetPending() {
    return m_bResetPending.exchange(false, std::memory_order_acq_rel);
}

void CListTracker::Retire() {
    RequestEnd(TAVRIN_LIST_CLOSED);
    DeliverEnd();
    JoinTimer();
}

void CListTracker::Shutdown() {
    RequestEnd(TAVRIN_LIST_CLOSED);
    DeliverEnd();
    JoinTimer();
}

} // namespace tavrin
