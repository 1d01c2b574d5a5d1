#include "connection/conn_events.h"

namespace tavrin {

void CConnectionEvents::SetCallback(TavrinConnectionCallback pfn, void* pUser) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pfn = pfn;
    m_pUser = pUser;
}

void CConnectionEvents::PostLost(std::int32_t iWhy) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bClosed || !m_bConnected.load(std::memory_order_acquire))
        return;
    m_bConnected.store(false, std::memory_order_release);
    m_bFailReported = false;
    m_Pending.push_back({TAVRIN_CONN_LOST, iWhy});
}

void CConnectionEvents::PostReconnected() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bClosed || m_bConnected.load(std::memory_order_acquire))
        return;
    m_bConnected.store(true, std::memory_order_release);
    m_Pending.push_back({TAVRIN_CONN_RESTORED, 0});
}

void CConnectionEvents::PostReconnectFailed(std::int32_t iWhy) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bClosed || m_bConnected.load(std::memory_order_acquire) || m_bFailReported)
        return;
    m_bFailReported = true;
    m_Pending.push_back({TAVRIN_CONN_RECONNECT_FAILED, iWhy});
}

void CConnectionEvents::Flush() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_bDelivering)
        return;
    m_bDelivering = true;
    while (!m_Pending.empty() && !m_bClosed) {
        const SEvent ev = m_Pending.front();
        m_Pending.pop_front();
        const TavrinConnectionCallback pfn = m_pfn;
        void* const pUser = m_pUser;
        if (pfn == nullptr)
            continue;
        // The host's callback runs without the lock: it may call back in.
        lock.unlock();
        pfn(pUser, m_iTag, ev.iEvent, ev.iDetail);
        lock.lock();
    }
    m_bDelivering = false;
}

void CConnectionEvents::Close() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bClosed = true;
    m_Pending.clear();
}

} // namespace tavrin
