// The send seam: SocketSend of both backends, with a hook that tests can put
// in front of the backend's own send.
#include "platform/platform.h"

#include <atomic>

namespace tavrin::platform {

namespace {
std::atomic<SendSeam> g_pfnSendSeam{nullptr};
} // namespace

void SetSendSeam(SendSeam pfnSeam) {
    g_pfnSendSeam.store(pfnSeam, std::memory_order_release);
}

int SocketSend(SocketHandle hSocket, const char* pData, int iLen) {
    if (SendSeam pfn = g_pfnSendSeam.load(std::memory_order_acquire)) [[unlikely]]
        return pfn(hSocket, pData, iLen);
    return SocketSendDirect(hSocket, pData, iLen);
}

} // namespace tavrin::platform
