// Rules shared by the text path: decimal output, field splitting, the number
// rule and the truncating text copies (CopyText for a field of any width,
// PutText32 for a 32-byte field read with fixed moves).
#pragma once

#include "platform/string_array.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TAVRIN_TEXT_SSE2 1
#endif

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

// The one integer scanner of the library: a decimal integer from nFrom on,
// as strtol (base 10) and sscanf's "%d" read it: white space skipped, an
// optional sign, then digits up to the first other byte. At most nWidth bytes
// are read from the sign on (sscanf's field width: the white space before
// does not count). The value is exact within the int32 range and saturates
// just past it (at most about 2.2e10 either way), so callers can clamp it or
// refuse it.
struct SDecimal {
    bool m_bDigits = false; // false: no digit followed (nothing was read)
    std::int64_t m_iValue = 0;
    std::size_t m_nEnd = 0; // behind the last digit (with m_bDigits)
};
SDecimal ScanDecimal(std::string_view svText, std::size_t nFrom = 0, std::size_t nWidth = SIZE_MAX);

// ParseNumber for any text (the general case, out of line).
std::int32_t ParseNumberFull(std::string_view svText);

// Reads a field as strtol does in base 10 (ScanDecimal): no digits gives 0,
// values beyond the int32 range give the nearest limit. The common case, up
// to nine plain digits, cannot overflow and is read inline.
inline std::int32_t ParseNumber(std::string_view svText) {
    if (!svText.empty() && svText.size() <= 9 && svText[0] >= '0' && svText[0] <= '9') {
        std::int32_t iValue = 0;
        for (std::size_t i = 0; i < svText.size() && svText[i] >= '0' && svText[i] <= '9'; ++i)
            iValue = iValue * 10 + (svText[i] - '0');
        return iValue;
    }
    return ParseNumberFull(svText);
}

// Writes all 32 bytes of a text field: the first n bytes of pSrc, cut to 31,
// then zeros (the field always ends in a NUL). Reads 32 bytes from pSrc
// whatever n is, so pSrc must have that many readable bytes; a fixed pair of
// masked moves replaces the zeroing of the field and a copy of variable
// length. Bytes are copied as they are, NUL bytes among the first n included.
inline void PutText32(char* pDst, const char* pSrc, std::size_t n) {
    if (n > 31)
        n = 31;
#ifdef TAVRIN_TEXT_SSE2
    const __m128i vN = _mm_set1_epi8(static_cast<char>(n));
    const __m128i vLow = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i vHigh = _mm_add_epi8(vLow, _mm_set1_epi8(16));
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst), _mm_and_si128(v0, _mm_cmpgt_epi8(vN, vLow)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + 16), _mm_and_si128(v1, _mm_cmpgt_epi8(vN, vHigh)));
#else
    std::memcpy(pDst, pSrc, n);
    std::memset(pDst + n, 0, 32 - n);
#endif
}

// Copies svText into a field of cbWidth bytes: at most cbWidth-1 bytes, then
// zero up to the end of the field (so the field always ends in a NUL). Bytes
// are copied as they are, NUL bytes of the view included. A text cut shorter
// than the field is passed cut: CopyText(p, 32, sv.substr(0, 15)).
void CopyText(char* pDst, std::size_t cbWidth, std::string_view svText);

} // namespace tavrin
