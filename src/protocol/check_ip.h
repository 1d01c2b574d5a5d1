// Classification of a dotted IPv4 text.
#pragma once

#include <cstdint>

namespace tavrin {

// -1: null text; 0: not four dotted numbers from 0 to 255; 1: an ordinary
// host address; 2: multicast (first number 224 to 239); 3: mask-shaped (a run
// of 1 bits at the top and 0 bits below, 0.0.0.0 and 255.255.255.255 included).
// The text is read as sscanf reads "%03d.%03d.%03d.%d.%d": exactly four
// numbers must be stored.
std::int32_t CheckIPAddress(const char* pszText);

} // namespace tavrin
