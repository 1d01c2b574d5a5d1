#include "protocol/check_ip.h"

#include <climits>

namespace tavrin {

namespace {

bool IsScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" (iWidth 0: unlimited) as sscanf reads it: white space skipped, an
// optional sign, digits; the width counts the sign. Values are kept in 64
// bits and clamped, which keeps every out-of-range value out of 0..255.
bool ScanInt(const char*& p, int iWidth, long long* pValue) {
    while (IsScanSpace(*p))
        ++p;
    const char* q = p;
    int iLeft = iWidth > 0 ? iWidth : INT_MAX;
    bool bNeg = false;
    if ((*q == '+' || *q == '-') && iLeft > 0) {
        bNeg = *q == '-';
        ++q;
        --iLeft;
    }
    long long v = 0;
    bool bDigits = false;
    while (iLeft > 0 && *q >= '0' && *q <= '9') {
        if (v < 100000000000LL)
            v = v * 10 + (*q - '0');
        bDigits = true;
        ++q;
        --iLeft;
    }
    if (!bDigits)
        return false;
    p = q;
    *pValue = bNeg ? -v : v;
    return true;
}

} // namespace

std::int32_t CheckIPAddress(const char* pszText) {
    if (pszText == nullptr)
        return -1;
    // "%03d.%03d.%03d.%d.%d": count the values stored.
    static const int s_aiWidths[5] = {3, 3, 3, 0, 0};
    long long aiValues[5] = {0, 0, 0, 0, 0};
    int nStored = 0;
    const char* p = pszText;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            if (*p != '.')
                break;
            ++p;
        }
        if (!ScanInt(p, s_aiWidths[i], &aiValues[i]))
            break;
        ++nStored;
    }
    if (nStored != 4)
        return 0;
    for (int i = 0; i < 4; ++i)
        if (aiValues[i] < 0 || aiValues[i] > 255)
            return 0;
    if (aiValues[0] >= 224 && aiValues[0] <= 239)
        return 2;
    std::uint32_t v =
        static_cast<std::uint32_t>(aiValues[0] << 24 | aiValues[1] << 16 | aiValues[2] << 8 | aiValues[3]);
    int iBit = 0;
    while (iBit < 32 && ((v >> iBit) & 1u) == 0)
        ++iBit;
    while (iBit < 32 && ((v >> iBit) & 1u) == 1)
        ++iBit;
    return iBit == 32 ? 3 : 1;
}

} // namespace tavrin
