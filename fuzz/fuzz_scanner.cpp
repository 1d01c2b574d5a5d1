// The unit scanner on its own: an arbitrary buffer scanned to its end, each
// unit held against a byte-by-byte reading of the unit rules, and the same
// buffer scanned again in two pieces as the reassembly would (the kept rest of
// the first piece in front of the second), which must give the same units.
//
// Input layout:
//   bytes 0-1   the split point, 16-bit little-endian, taken modulo the
//               buffer's length + 1
//   the rest    the buffer
#include "fuzz_support.h"
#include "protocol/unit_scanner.h"

#include <memory>
#include <vector>

namespace {

using tavrin::CUnitScanner;
using tavrin::EScanUnit;
using tavrin::SScanUnit;

enum class EFound { Nothing, Unit, Partial };

struct SFound {
    EFound eFound = EFound::Nothing;
    EScanUnit eKind = EScanUnit::Skipped;
    std::int64_t llLength = 0;
};

// What begins at position q of p[0..n), read byte by byte: a complete unit, a
// unit not complete yet, or nothing (no magic word, or a length out of range).
FUZZ_NO_COVERAGE SFound FoundAt(const std::uint8_t* p, std::int64_t n, std::int64_t q) {
    SFound f;
    const std::int64_t llAvail = n - q;
    if (llAvail < 4)
        return f;
    const std::uint8_t* u = p + q;
    std::int64_t llHeader = 0, llLength = 0, llMin = 0, llMax = 0;
    if (u[0] == 0xE1 && u[1] == 0 && u[2] == 0 && u[3] == 0) {
        f.eKind = EScanUnit::Record;
        llHeader = 176;
        llMin = 176;
        llMax = 65711;
        if (llAvail >= llHeader)
            llLength = static_cast<std::int64_t>(u[4]) | static_cast<std::int64_t>(u[5]) << 8 |
                       static_cast<std::int64_t>(u[6]) << 16 | static_cast<std::int64_t>(u[7]) << 24;
    } else if (u[0] == 0xF1 && u[1] == 0xF5 && u[2] == 0xEA && u[3] == 0xF5) {
        f.eKind = EScanUnit::Frame;
        llHeader = 20;
        llMin = 20;
        llMax = 1460;
        if (llAvail >= llHeader)
            llLength = static_cast<std::int64_t>(u[6]) | static_cast<std::int64_t>(u[7]) << 8;
    } else {
        return f;
    }
    if (llAvail < llHeader) {
        f.eFound = EFound::Partial;
        return f;
    }
    if (llLength < llMin || llLength > llMax)
        return f;
    f.llLength = llLength;
    f.eFound = llAvail < llLength ? EFound::Partial : EFound::Unit;
    return f;
}

// Scans p[0..n) to its end, checks every unit and appends the complete ones
// (offset by iBase) to pvecUnits. Returns where the kept rest begins.
FUZZ_NO_COVERAGE std::int32_t ScanAndCheck(const std::uint8_t* p, std::int32_t n, std::int32_t iBase,
                                           std::vector<SScanUnit>* pvecUnits) {
    CUnitScanner scanner(p, n);
    std::int32_t iAt = 0;
    bool bLastSkipped = false;
    // Every unit but the last covers at least one byte.
    for (std::int32_t i = 0; i <= n + 1; ++i) {
        const SScanUnit u = scanner.Next();
        FUZZ_CHECK(u.iOffset == iAt);
        FUZZ_CHECK(u.iLength >= 0 && u.iOffset + u.iLength <= n);
        switch (u.eKind) {
        case EScanUnit::NeedMore: {
            FUZZ_CHECK(u.iOffset + u.iLength == n);
            FUZZ_CHECK(u.iLength < 4 || FoundAt(p, n, u.iOffset).eFound == EFound::Partial);
            FUZZ_CHECK(scanner.Position() == u.iOffset);
            const SScanUnit again = scanner.Next();
            FUZZ_CHECK(again.eKind == EScanUnit::NeedMore && again.iOffset == u.iOffset && again.iLength == u.iLength);
            return u.iOffset;
        }
        case EScanUnit::Skipped:
            FUZZ_CHECK(!bLastSkipped && u.iLength > 0);
            // No unit, complete or not, begins anywhere in a skipped run, and
            // the run leaves at least three bytes behind it.
            FUZZ_CHECK(n - (u.iOffset + u.iLength) >= 3);
            for (std::int32_t q = u.iOffset; q < u.iOffset + u.iLength; ++q)
                FUZZ_CHECK(FoundAt(p, n, q).eFound == EFound::Nothing);
            break;
        case EScanUnit::Record:
        case EScanUnit::Frame: {
            const SFound f = FoundAt(p, n, u.iOffset);
            FUZZ_CHECK(f.eFound == EFound::Unit && f.eKind == u.eKind && f.llLength == u.iLength);
            pvecUnits->push_back({u.eKind, iBase + u.iOffset, u.iLength});
            break;
        }
        }
        bLastSkipped = u.eKind == EScanUnit::Skipped;
        iAt = u.iOffset + u.iLength;
        FUZZ_CHECK(scanner.Position() == iAt);
    }
    fuzz::Fail("the scan did not end", __FILE__, __LINE__);
}

// A copy of exactly n bytes, so that a read past the end is an error.
std::unique_ptr<std::uint8_t[]> Copy(const std::uint8_t* p, std::size_t n) {
    std::unique_ptr<std::uint8_t[]> pCopy(new std::uint8_t[n ? n : 1]);
    if (n)
        std::memcpy(pCopy.get(), p, n);
    return pCopy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbSize) {
    if (cbSize < 2 || cbSize - 2 > 1u << 17)
        return 0;
    const std::uint8_t* pBuf = pData + 2;
    const std::int32_t n = static_cast<std::int32_t>(cbSize - 2);
    const std::int32_t iSplit = (pData[0] | pData[1] << 8) % (n + 1);

    std::vector<SScanUnit> vecWhole, vecPieces;
    ScanAndCheck(pBuf, n, 0, &vecWhole);

    // The first piece, then its kept rest in front of the second.
    const std::unique_ptr<std::uint8_t[]> pFirst = Copy(pBuf, static_cast<std::size_t>(iSplit));
    const std::int32_t iKept = ScanAndCheck(pFirst.get(), iSplit, 0, &vecPieces);
    const std::unique_ptr<std::uint8_t[]> pSecond = Copy(pBuf + iKept, static_cast<std::size_t>(n - iKept));
    ScanAndCheck(pSecond.get(), n - iKept, iKept, &vecPieces);

    FUZZ_CHECK(vecWhole.size() == vecPieces.size());
    for (std::size_t i = 0; i < vecWhole.size(); ++i)
        FUZZ_CHECK(vecWhole[i].eKind == vecPieces[i].eKind && vecWhole[i].iOffset == vecPieces[i].iOffset &&
                   vecWhole[i].iLength == vecPieces[i].iLength);
    return 0;
}
