// The unit scanner of the received byte stream.
#include "protocol/unit_scanner.h"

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

} // namespace tavrin
