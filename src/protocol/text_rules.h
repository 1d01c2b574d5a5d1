// Rules shared by the text path: decimal output, field splitting, the number
// rule and the truncating text copy.
#pragma once

#include "platform/string_array.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrin {

// Decimal digits of |iValue|, without sign or leading zeros; "0" for 0.
std::string IntToDecimal(std::int64_t iValue);

// Signed decimal, "-" for negative values.
std::string SignedDecimal(std::int32_t iValue);

// Splits svText at the first byte of svSep into arr from element 0 on.
// s separators give s+1 fields; fields beyond the array's size are dropped.
// Returns the number of fields stored.
std::int32_t SplitFields(std::string_view svText, std::string_view svSep, CStringArray& arr);

// The first N items of svText split at cSep (items past N are not kept;
// missing items are empty). Returns the number of items in the text.
template <std::size_t N>
std::size_t SplitItems(std::string_view svText, char cSep, std::array<std::string_view, N>& arrItems) {
    arrItems.fill(std::string_view());
    std::size_t nItem = 0, nStart = 0;
    for (;;) {
        std::size_t nPos = svText.find(cSep, nStart);
        std::string_view svItem =
            svText.substr(nStart, nPos == std::string_view::npos ? std::string_view::npos : nPos - nStart);
        if (nItem < N)
            arrItems[nItem] = svItem;
        ++nItem;
        if (nPos == std::string_view::npos)
            return nItem;
        nStart = nPos + 1;
    }
}

// Reads a field as strtol does in base 10: leading white space skipped, an
// optional sign, digits up to the first other character; no digits gives 0,
// values beyond the int32 range give the nearest limit.
std::int32_t ParseNumber(std::string_view svText);

// Copies n bytes (at most 32) with fixed-size moves: texts in records are
// short, and a library call per text costs more than the copy.
inline void CopySmall(char* pDst, const char* pSrc, std::size_t n) {
    if (n >= 16) {
        std::memcpy(pDst, pSrc, 16);
        std::memcpy(pDst + n - 16, pSrc + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(pDst, pSrc, 8);
        std::memcpy(pDst + n - 8, pSrc + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(pDst, pSrc, 4);
        std::memcpy(pDst + n - 4, pSrc + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            pDst[i] = pSrc[i];
    }
}

// Copies svText into a field of cbWidth bytes: at most cbWidth-1 bytes, then
// zero up to the end of the field.
void CopyText(char* pDst, std::size_t cbWidth, std::string_view svText);

} // namespace tavrin
