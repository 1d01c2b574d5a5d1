// The mapping of a device reply onto the host's NvsDnsInfo record.
#include "protocol/device_map.h"
#include "protocol/text_rules.h"
#include "protocol/wire.h"

#include <bit>
#include <cstring>

namespace tavrin {

namespace {

// Bit i set where byte i of the 32 bytes at p equals c.
inline std::uint32_t Mask32(const std::uint8_t* p, char c) {
#ifdef TAVRIN_TEXT_SSE2
    const __m128i v = _mm_set1_epi8(c);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, v))) |
           static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v))) << 16;
#else
    std::uint32_t m = 0;
    for (int i = 0; i < 32; ++i)
        m |= static_cast<std::uint32_t>(p[i] == static_cast<std::uint8_t>(c)) << i;
    return m;
#endif
}

// Length of the NUL-terminated text in a 32-byte slot (32 without a NUL).
inline std::size_t SlotLength(const std::uint8_t* p) {
    return static_cast<std::size_t>(std::countr_zero(Mask32(p, 0)));
}

std::size_t Cut(std::size_t n, std::size_t nMax) {
    return n < nMax ? n : nMax;
}

} // namespace

void MapDeviceEntry(const std::uint8_t* pRecord, NvsDnsInfo* pInfo) {
    pInfo->dwInfo1 = wire::GetU32(pRecord + wire::kDnsOffInfo1);
    pInfo->dwInfo2 = wire::GetU32(pRecord + wire::kDnsOffInfo2);
    pInfo->dwInfo3 = wire::GetU32(pRecord + wire::kDnsOffInfo3);
    // Every slot read lies inside the 252-byte entry, so each text field is
    // written whole (text cut to 31, then zero) with fixed 32-byte moves.
    const std::uint8_t* pName = pRecord + wire::kDnsOffName;
    const std::uint8_t* pId = pRecord + wire::kDnsOffId;
    const std::uint8_t* pTime = pRecord + wire::kDnsOffTime;
    PutText32(pInfo->szTime, reinterpret_cast<const char*>(pTime), SlotLength(pTime));
    PutText32(pInfo->szId, reinterpret_cast<const char*>(pId), SlotLength(pId));
    // szId is 64 bytes wide: its second half is zeroed as well.
    std::memset(pInfo->szId + 32, 0, sizeof pInfo->szId - 32);
    PutText32(pInfo->szName, reinterpret_cast<const char*>(pName), SlotLength(pName));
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
        const std::size_t nSlash = static_cast<std::size_t>(std::countr_zero(qSlash));
        PutText32(pInfo->szAddrPart1, reinterpret_cast<const char*>(pAddr), Cut(nSlash, 15));
        PutText32(pInfo->szAddrPart2, reinterpret_cast<const char*>(pAddr + nSlash + 1), Cut(nAddr - nSlash - 1, 15));
    }
}

void ClearDeviceOutput(NvsDnsInfo* pInfo) {
    std::memset(pInfo->szTime, 0, sizeof pInfo->szTime);
    std::memset(pInfo->szId, 0, sizeof pInfo->szId);
    std::memset(pInfo->szAddrPart1, 0, sizeof pInfo->szAddrPart1);
    std::memset(pInfo->szAddrPart2, 0, sizeof pInfo->szAddrPart2);
    std::memset(pInfo->szName, 0, sizeof pInfo->szName);
}

} // namespace tavrin
