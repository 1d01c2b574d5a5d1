// The connection events of one handle (Tavrin_SetConnectionCallback) and the
// state that Tavrin_GetConnectionState reports. Transitions are posted where
// the connection code notices them (possibly with the request lock held) and
// delivered by Flush, which the poster calls once it holds no lock: one
// delivery at a time, in the order posted.
#pragma once

#include "tavrin/tavrin.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tavrin {

class CConnectionEvents {
public:
    explicit CConnectionEvents(std::int32_t iTag) : m_iTag(iTag) {}

    void SetCallback(TavrinConnectionCallback pfn, void* pUser);
    // The connection went down: posts TAVRIN_CONN_LOST once (iWhy: a
    // TAVRIN_REQ_* code); nothing when it was down already.
    void PostLost(std::int32_t iWhy);
    // A connect after a loss succeeded or failed (iWhy: TAVRIN_LOGON_*).
    // Nothing when the connection was not down.
    void PostReconnected();
    void PostReconnectFailed(std::int32_t iWhy);
    bool Connected() const { return m_bConnected.load(std::memory_order_acquire); }
    // Delivers what was posted, unless another thread is delivering (it
    // takes the new events too). Call without any lock of the connection.
    void Flush();
    // Log-off: nothing is delivered from here on.
    void Close();

private:
    struct SEvent {
        std::int32_t iEvent;
        std::int32_t iDetail;
    };
    const std::int32_t m_iTag;
    std::mutex m_Mutex;
    TavrinConnectionCallback m_pfn = nullptr;
    void* m_pUser = nullptr;
    std::deque<SEvent> m_Pending;
    bool m_bDelivering = false;
    bool m_bClosed = false;
    bool m_bFailReported = false; // the failed reconnect of this loss is reported
    std::atomic<bool> m_bConnected{true};
};

} // namespace tavrin
