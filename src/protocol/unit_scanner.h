// Finds the units in a received byte stream: bytes in, units out. The scanner
// reads a buffer that it does not own and never writes to it; it holds no
// lock, allocates nothing and traces nothing, so the receive thread and a
// requester reading its own reply drive the same code (CClientSock::ScanRecvBuf).
#pragma once

#include "protocol/wire.h"

#include <cstdint>

namespace tavrin {

// What the scanner found at a position of the buffer.
enum class EScanUnit : std::uint8_t {
    Skipped,  // bytes that begin no unit (garbage, a header with a bad length)
    Record,   // a complete directory record (magic 225)
    Frame,    // a complete command frame (magic F1 F5 EA F5)
    NeedMore, // the rest of the buffer: shorter than a magic word, or a unit that is not complete yet
};

struct SScanUnit {
    EScanUnit eKind;
    std::int32_t iOffset; // from the start of the buffer
    std::int32_t iLength; // bytes of the unit; for NeedMore the bytes to keep (to the buffer's end)
};

// Walks a buffer from its start, one unit per call of Next, in stream order:
// the units cover the buffer without a gap, a skipped run is as long as it
// can be (it is never followed by another), and the last unit is NeedMore,
// which Next then returns again. A unit begins only at a magic word whose
// length field is in range: a record's u32 at offset 4 from 176 to 65711, a
// frame's u16 at offset 6 from 20 to 1460. Elsewhere the scan moves on one
// byte, straight to the next E1 or F1 byte (the first byte of either magic).
// A unit that begins but is not complete yet ends the scan (NeedMore), even
// if a complete unit lies inside its announced length.
class CUnitScanner {
public:
    CUnitScanner(const std::uint8_t* pBuf, std::int32_t iLength) : m_pBuf(pBuf), m_iLength(iLength > 0 ? iLength : 0) {}

    // Inlined into its callers: the receive path calls it once per unit.
    [[gnu::always_inline]] inline SScanUnit Next();

    // Where the next unit begins: the end of the last one returned.
    std::int32_t Position() const { return m_iPos; }

private:
    const std::uint8_t* m_pBuf;
    std::int32_t m_iLength;
    std::int32_t m_iPos = 0;
};

// The first position from iFrom (below iLimit) whose byte is E1 or F1, or
// iLimit. Eight bytes are examined at a time.
std::int32_t NextMagicCandidate(const std::uint8_t* pBuf, std::int32_t iFrom, std::int32_t iLimit);

// ---- Implementation ------------------------------------------------------------

namespace unit_scan {

enum class EAt : std::uint8_t { None, BadLength, Unit, Partial };

// What begins at p, with iAvail (at least 4) bytes from p to the buffer's
// end: a complete unit (its kind and length set), one not complete yet, a
// magic word whose length field is out of range, or no magic word.
inline EAt UnitAt(const std::uint8_t* p, std::int32_t iAvail, EScanUnit* peKind, std::int32_t* piLength) {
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

} // namespace unit_scan

inline SScanUnit CUnitScanner::Next() {
    using unit_scan::EAt;
    const std::int32_t L = m_iLength;
    const std::int32_t iSkipFrom = m_iPos;
    std::int32_t p = m_iPos;
    while (L - p >= 4) {
        EScanUnit eKind = EScanUnit::NeedMore;
        std::int32_t iLen = 0;
        const EAt eAt = unit_scan::UnitAt(m_pBuf + p, L - p, &eKind, &iLen);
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
