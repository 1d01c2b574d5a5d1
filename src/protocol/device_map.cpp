// The mapping of a device reply onto the host's NvsDnsInfo record.
#include "protocol/device_map.h"
#include "protocol/text_rules.h"
#include "protocol/wire.h"

#include <cstring>

namespace tavrin {

// Copies at most nMaxChars bytes into a text field that is already zero.
static void PutText(char* pDst, std::size_t nMaxChars, std::string_view sv) {
    CopySmall(pDst, sv.data(), sv.size() < nMaxChars ? sv.size() : nMaxChars);
}

#ifdef TAVRIN_TEXT_SSE2
namespace {

// Bit i set where byte i of the 32 bytes at p equals c.
inline std::uint32_t Mask32(const std::uint8_t* p, char c) {
    const __m128i v = _mm_set1_epi8(c);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, v))) |
           static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v))) << 16;
}

// Length of the NUL-terminated text in a 32-byte slot (32 without a NUL).
inline std::size_t SlotLength(const std::uint8_t* p) {
    const std::uint32_t m = Mask32(p, 0);
    return m != 0 ? static_cast<std::size_t>(__builtin_ctz(m)) : 32;
}

} // namespace
#endif

void MapDeviceEntry(const std::uint8_t* pRecord, std::size_t cbLen, NvsDnsInfo* pInfo) {
    pInfo->dwInfo1 = wire::GetU32(pRecord + wire::kDnsOffInfo1);
    pInfo->dwInfo2 = wire::GetU32(pRecord + wire::kDnsOffInfo2);
    pInfo->dwInfo3 = wire::GetU32(pRecord + wire::kDnsOffInfo3);
#ifdef TAVRIN_TEXT_SSE2
    if (cbLen >= static_cast<std::size_t>(wire::kDnsDeviceLength)) {
        // Every slot read lies inside the 252-byte entry, so each text field
        // is written whole (text, then zero) with fixed 32-byte moves.
        auto cut = [](std::size_t n, std::size_t nMax) { return n < nMax ? n : nMax; };
        const std::uint8_t* pName = pRecord + wire::kDnsOffName;
        const std::uint8_t* pId = pRecord + wire::kDnsOffId;
        const std::uint8_t* pTime = pRecord + wire::kDnsOffTime;
        PutText32(pInfo->szTime, reinterpret_cast<const char*>(pTime), cut(SlotLength(pTime), 31));
        PutText32(pInfo->szId, reinterpret_cast<const char*>(pId), cut(SlotLength(pId), 31));
        // szId is 64 bytes wide: its second half is zeroed as well.
        std::memset(pInfo->szId + 32, 0, sizeof pInfo->szId - 32);
        PutText32(pInfo->szName, reinterpret_cast<const char*>(pName), cut(SlotLength(pName), 31));
        // The address: the text in its 64-byte slot, split at its first "/".
        const std::uint8_t* pAddr = pRecord + wire::kDnsOffParam;
        std::size_t nAddr = SlotLength(pAddr);
        if (nAddr == 32)
            nAddr = 32 + SlotLength(pAddr + 32);
        const std::uint64_t qSlash = (static_cast<std::uint64_t>(Mask32(pAddr + 32, '/')) << 32 | Mask32(pAddr, '/')) &
                                     (nAddr >= 64 ? ~0ull : (1ull << nAddr) - 1);
        if (qSlash == 0) {
            std::memset(pInfo->szAddrPart1, 0, sizeof pInfo->szAddrPart1);
            std::memset(pInfo->szAddrPart2, 0, sizeof pInfo->szAddrPart2);
        } else {
            const std::size_t nSlash = static_cast<std::size_t>(__builtin_ctzll(qSlash));
            PutText32(pInfo->szAddrPart1, reinterpret_cast<const char*>(pAddr), cut(nSlash, 15));
            PutText32(pInfo->szAddrPart2, reinterpret_cast<const char*>(pAddr + nSlash + 1),
                      cut(nAddr - nSlash - 1, 15));
        }
        return;
    }
#endif
    // Texts are read inside the record; the address inside its 64-byte slot,
    // so a slot without a NUL does not run on into the device entry behind it.
    auto text = [&](int iOffset, std::size_t cbSlot) {
        const std::size_t cbLeft = cbLen - static_cast<std::size_t>(iOffset);
        return wire::TextAt(pRecord + iOffset, cbSlot < cbLeft ? cbSlot : cbLeft);
    };
    ClearDeviceOutput(pInfo);
    PutText(pInfo->szTime, 31, text(wire::kDnsOffTime, wire::kDnsSlotWidth));
    PutText(pInfo->szId, 31, text(wire::kDnsOffId, wire::kDnsSlotWidth));
    const std::string_view svAddress = text(wire::kDnsOffParam, wire::kDnsParamWidth);
    const std::size_t nSlash = svAddress.find('/');
    if (nSlash != std::string_view::npos) {
        PutText(pInfo->szAddrPart1, 15, svAddress.substr(0, nSlash));
        PutText(pInfo->szAddrPart2, 15, svAddress.substr(nSlash + 1));
    }
    PutText(pInfo->szName, 31, text(wire::kDnsOffName, wire::kDnsSlotWidth));
}

void ClearDeviceOutput(NvsDnsInfo* pInfo) {
    std::memset(pInfo->szTime, 0, sizeof pInfo->szTime);
    std::memset(pInfo->szId, 0, sizeof pInfo->szId);
    std::memset(pInfo->szAddrPart1, 0, sizeof pInfo->szAddrPart1);
    std::memset(pInfo->szAddrPart2, 0, sizeof pInfo->szAddrPart2);
    std::memset(pInfo->szName, 0, sizeof pInfo->szName);
}

} // namespace tavrin
