#include "protocol/check_ip.h"

#include "protocol/text_rules.h"

#include <cstdint>
#include <string_view>

namespace tavrin {

std::int32_t CheckIPAddress(const char* pszText) {
    if (pszText == nullptr)
        return -1;
    // "%03d.%03d.%03d.%d.%d" as sscanf reads it: count the values stored.
    // Out-of-range values saturate (ScanDecimal) and so stay out of 0..255.
    static const std::size_t s_anWidths[5] = {3, 3, 3, SIZE_MAX, SIZE_MAX};
    const std::string_view svText(pszText);
    std::int64_t aiValues[5] = {0, 0, 0, 0, 0};
    int nStored = 0;
    std::size_t nPos = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            if (nPos >= svText.size() || svText[nPos] != '.')
                break;
            ++nPos;
        }
        const SDecimal value = ScanDecimal(svText, nPos, s_anWidths[i]);
        if (!value.m_bDigits)
            break;
        aiValues[i] = value.m_iValue;
        nPos = value.m_nEnd;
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
