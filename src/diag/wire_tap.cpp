#include "diag/wire_tap.h"

namespace tavrin {

std::atomic<TavrinWireTap> g_pfnWireTap{nullptr};

void SetWireTap(TavrinWireTap pfnTap) {
    g_pfnWireTap.store(pfnTap, std::memory_order_release);
}

} // namespace tavrin
