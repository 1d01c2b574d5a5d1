#include "protocol/text_rules.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace tavrin {

std::string IntToDecimal(std::int64_t iValue) {
    // Negated as unsigned, since -iValue would overflow for INT64_MIN; here it gives 2^63.
    std::uint64_t u = iValue < 0 ? 0 - static_cast<std::uint64_t>(iValue) : static_cast<std::uint64_t>(iValue);
    char szBuf[24];
    int i = static_cast<int>(sizeof szBuf);
    do {
        szBuf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    return std::string(szBuf + i, sizeof szBuf - static_cast<std::size_t>(i));
}

std::string SignedDecimal(std::int32_t iValue) {
    return iValue < 0 ? "-" + IntToDecimal(iValue) : IntToDecimal(iValue);
}

std::int32_t SplitFields(std::string_view svText, std::string_view svSep, CStringArray& arr) {
    const char cSep = svSep.empty() ? '\0' : svSep[0];
    std::size_t nField = 0, nStart = 0;
    const std::size_t nCap = arr.GetSize();
    for (;;) {
        std::size_t nPos = svText.find(cSep, nStart);
        std::size_t nEnd = nPos == std::string_view::npos ? svText.size() : nPos;
        // Fields past the capacity are still walked but not stored: "a;b;c" split at ';' into two
        // elements stores a and b and returns 2.
        if (nField < nCap)
            arr.SetAt(nField, svText.substr(nStart, nEnd - nStart));
        ++nField;
        if (nPos == std::string_view::npos)
            break;
        nStart = nPos + 1;
    }
    return static_cast<std::int32_t>(nField < nCap ? nField : nCap);
}

SDecimal ScanDecimal(std::string_view svText, std::size_t nFrom, std::size_t nWidth) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    const std::size_t n = svText.size();
    std::size_t i = nFrom;
    while (i < n && isSpace(svText[i]))
        ++i;
    const std::size_t nStop = nWidth < n - i ? i + nWidth : n;
    bool bNeg = false;
    if (i < nStop && (svText[i] == '+' || svText[i] == '-')) {
        bNeg = svText[i] == '-';
        ++i;
    }
    SDecimal r;
    std::int64_t iValue = 0;
    while (i < nStop && svText[i] >= '0' && svText[i] <= '9') {
        r.m_bDigits = true;
        if (iValue <= static_cast<std::int64_t>(INT32_MAX) + 1)
            iValue = iValue * 10 + (svText[i] - '0');
        ++i;
    }
    if (r.m_bDigits) {
        r.m_iValue = bNeg ? -iValue : iValue;
        r.m_nEnd = i;
    }
    return r;
}

std::int32_t ParseNumberFull(std::string_view svText) {
    const SDecimal r = ScanDecimal(svText);
    if (!r.m_bDigits)
        return 0;
    if (r.m_iValue > INT32_MAX)
        return INT32_MAX;
    if (r.m_iValue < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(r.m_iValue);
}

void CopyText(char* pDst, std::size_t cbWidth, std::string_view svText) {
    if (cbWidth == 0)
        return;
    std::size_t n = svText.size() < cbWidth - 1 ? svText.size() : cbWidth - 1;
    // An empty view may have no data pointer at all, which memcpy must not get.
    if (n > 0)
        std::memcpy(pDst, svText.data(), n);
    // n is at most cbWidth - 1, so at least one zero always ends the field.
    std::memset(pDst + n, 0, cbWidth - n);
}

} // namespace tavrin
