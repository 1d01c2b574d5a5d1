// SocketSend of both backends and, with the test seams (TAVRIN_TEST_SEAMS),
// the hooks that tests plant: a function put in front of the backend's own
// send, and the receive wait's faults. Without the seams SocketSend is the
// backend's send.
#include "platform/platform.h"

#include <atomic>

namespace tavrin::platform {

#ifndef TAVRIN_TEST_SEAMS

int SocketSend(SocketHandle hSocket, const char* pData, int iLen) {
    return SocketSendDirect(hSocket, pData, iLen);
}

#else

namespace {
std::atomic<SendSeam> g_pfnSendSeam{nullptr};
} // namespace

void SetSendSeam(SendSeam pfnSeam) {
    g_pfnSendSeam.store(pfnSeam, std::memory_order_release);
}

int SocketSend(SocketHandle hSocket, const char* pData, int iLen) {
    if (SendSeam pfn = g_pfnSendSeam.load(std::memory_order_acquire)) [[unlikely]] {
        // A failure of the seam's own carries no stale code (a full buffer
        // is what the backend's send reports with its code).
        ClearLastSocketError();
        return pfn(hSocket, pData, iLen);
    }
    return SocketSendDirect(hSocket, pData, iLen);
}

namespace {
std::atomic<int> g_iRecvWaitFault{static_cast<int>(RecvWaitFault::None)};
std::atomic<int> g_iRecvWaitFaultsLeft{0};
} // namespace

void SetRecvWaitFault(RecvWaitFault eFault, int iTimes) {
    g_iRecvWaitFaultsLeft.store(0, std::memory_order_relaxed);
    g_iRecvWaitFault.store(static_cast<int>(eFault), std::memory_order_relaxed);
    g_iRecvWaitFaultsLeft.store(eFault == RecvWaitFault::None ? 0 : iTimes, std::memory_order_release);
}

RecvWaitFault TakeRecvWaitFault() {
    if (g_iRecvWaitFaultsLeft.load(std::memory_order_acquire) <= 0) [[likely]]
        return RecvWaitFault::None;
    if (g_iRecvWaitFaultsLeft.fetch_sub(1, std::memory_order_acq_rel) <= 0)
        return RecvWaitFault::None;
    return static_cast<RecvWaitFault>(g_iRecvWaitFault.load(std::memory_order_relaxed));
}

#endif // TAVRIN_TEST_SEAMS

} // namespace tavrin::platform
