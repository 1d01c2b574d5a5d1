// Command-line numbers of the benchmark programs (header-only, so that the
// Windows build of the idle benchmark can use it without the support library).
#pragma once

#include <cstdlib>

namespace tavrin::bench {

// A whole decimal number in [lMin, lMax]; false (and *pl untouched) otherwise.
inline bool ParseLong(const char* psz, long lMin, long lMax, long* pl) {
    char* pEnd = nullptr;
    const long l = std::strtol(psz, &pEnd, 10);
    if (pEnd == psz || *pEnd != '\0' || l < lMin || l > lMax)
        return false;
    *pl = l;
    return true;
}

} // namespace tavrin::bench
