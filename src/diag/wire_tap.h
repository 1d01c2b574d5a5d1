// The wire tap: an optional host function that sees every unit sent and
// received, and the bytes the receive path skips while resynchronising.
#pragma once

#include "tavrin/tavrin.h"

#include <atomic>
#include <cstdint>

namespace tavrin {

extern std::atomic<TavrinWireTap> g_pfnWireTap;

void SetWireTap(TavrinWireTap pfnTap);

// Hands the bytes to the tap, if one is set. Unset it costs one relaxed load.
inline void TapWire(std::int32_t iTag, std::int32_t iEvent, const std::uint8_t* pBytes, std::int32_t nBytes) {
    if (TavrinWireTap pfn = g_pfnWireTap.load(std::memory_order_relaxed)) [[unlikely]] {
        if (nBytes > 0)
            pfn(iTag, iEvent, pBytes, nBytes);
    }
}

} // namespace tavrin
