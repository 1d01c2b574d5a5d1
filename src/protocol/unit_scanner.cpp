// The unit scanner of the received byte stream.
#include "protocol/unit_scanner.h"

#include "protocol/wire.h"

#include <cstring>

namespace tavrin {

std::int32_t NextMagicCandidate(const std::uint8_t* pBuf, std::int32_t iFrom, std::int32_t iLimit) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::int32_t p = iFrom;
    while (p + 8 <= iLimit) {
        std::uint64_t w;
        std::memcpy(&w, pBuf + p, sizeof w);
        const std::uint64_t a = w ^ (kOnes * 0xE1);
        const std::uint64_t b = w ^ (kOnes * 0xF1);
        // A zero byte in a or b marks a candidate (the classic has-zero test).
        if ((((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHighs)
            break;
        p += 8;
    }
    while (p < iLimit && pBuf[p] != 0xE1 && pBuf[p] != 0xF1)
        ++p;
    return p < iLimit ? p : iLimit;
}

namespace {

enum class EAt : std::uint8_t { None, BadLength, Unit, Partial };

// What begins at p, with iAvail (at least 4) bytes from p to the buffer's
// end: a complete unit (its kind and length set), one not complete yet, a
// magic word whose length field is out of range, or no magic word.
EAt UnitAt(const std::uint8_t* p, std::int32_t iAvail, EScanUnit* peKind, std::int32_t* piLength) {
    const std::uint32_t dwWord = wire::GetU32(p);
    if (dwWord == wire::kDnsMagic) {
        if (iAvail < wire::kDnsFixed)
            return EAt::Partial;
        const std::uint32_t dwLen = wire::GetU32(p + wire::kDnsOffLength);
        if (dwLen < static_cast<std::uint32_t>(wire::kDnsFixed) ||
            dwLen > static_cast<std::uint32_t>(wire::kDnsMaxLength))
            return EAt::BadLength;
        if (static_cast<std::uint32_t>(iAvail) < dwLen)
            return EAt::Partial;
        *peKind = EScanUnit::Record;
        *piLength = static_cast<std::int32_t>(dwLen);
        return EAt::Unit;
    }
    if (dwWord == wire::kFrameMagic) {
        if (iAvail < wire::kFrameHeader)
            return EAt::Partial;
        const std::int32_t iLen = wire::GetU16(p + wire::kFrameOffLength);
        if (iLen < wire::kFrameHeader || iLen > wire::kFrameMax)
            return EAt::BadLength;
        if (iAvail < iLen)
            return EAt::Partial;
        *peKind = EScanUnit::Frame;
        *piLength = iLen;
        return EAt::Unit;
    }
    return EAt::None;
}

} // namespace

SScanUnit CUnitScanner::Next() {
    const std::int32_t L = m_iLength;
    const std::int32_t iSkipFrom = m_iPos;
    std::int32_t p = m_iPos;
    while (L - p >= 4) {
        EScanUnit eKind = EScanUnit::NeedMore;
        std::int32_t iLen = 0;
        const EAt eAt = UnitAt(m_pBuf + p, L - p, &eKind, &iLen);
        if (eAt == EAt::Partial)
            break;
        if (eAt == EAt::Unit) {
            if (p > iSkipFrom) {
                // The skipped run first; the unit is found again by the next call.
                m_iPos = p;
                return {EScanUnit::Skipped, iSkipFrom, p - iSkipFrom};
            }
            m_iPos = p + iLen;
            return {eKind, p, iLen};
        }
        // Resynchronise byte by byte: behind a header with a bad length the
        // next byte is looked at; elsewhere a unit can only begin at an E1 or
        // F1 byte, so the scan skips straight to the next one (the last three
        // bytes are not passed: a magic word may begin in them).
        p = eAt == EAt::BadLength ? p + 1 : NextMagicCandidate(m_pBuf, p + 1, L - 3);
    }
    m_iPos = p;
    if (p > iSkipFrom)
        return {EScanUnit::Skipped, iSkipFrom, p - iSkipFrom};
    return {EScanUnit::NeedMore, p, L - p};
}

} // namespace tavrin
