// Finds the units in a received byte stream: bytes in, units out. The scanner
// reads a buffer that it does not own and never writes to it; it holds no
// lock, allocates nothing and traces nothing, so the receive thread and a
// requester reading its own reply drive the same code (CClientSock::ScanRecvBuf).
#pragma once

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

    SScanUnit Next();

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

} // namespace tavrin
