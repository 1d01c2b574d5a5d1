// The text rules on arbitrary text, each compared with an independent
// reading: the address classification against sscanf, the number rule
// against strtol, the field and item splitting against a plain split.
#include "fuzz_support.h"
#include "platform/string_array.h"
#include "protocol/check_ip.h"
#include "protocol/text_rules.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kFields = 1024; // the size of a connection's field array
tavrin::CStringArray g_arrFields;

std::vector<std::string> PlainSplit(std::string_view sv, char cSep) {
    std::vector<std::string> vec(1);
    for (char c : sv) {
        if (c == cSep)
            vec.emplace_back();
        else
            vec.back() += c;
    }
    return vec;
}

// strtol in base 10 on the text up to its first NUL, clamped to int32.
std::int32_t StrtolNumber(std::string_view sv) {
    const std::string str(sv);
    const long lValue = std::strtol(str.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(lValue, INT32_MIN, INT32_MAX));
}

void CheckNumber(std::string_view sv) { FUZZ_CHECK(tavrin::ParseNumber(sv) == StrtolNumber(sv)); }

std::size_t LongestDigitRun(const char* psz) {
    std::size_t nLongest = 0, nRun = 0;
    for (const char* p = psz; *p != '\0'; ++p) {
        nRun = (*p >= '0' && *p <= '9') ? nRun + 1 : 0;
        nLongest = std::max(nLongest, nRun);
    }
    return nLongest;
}

// The classification from what sscanf stores; a mask-shaped value is one
// whose complement is a run of 1 bits from bit 0 upward (or none).
std::int32_t ExpectedClass(const char* psz) {
    int a[5] = {0, 0, 0, 0, 0};
    if (std::sscanf(psz, "%03d.%03d.%03d.%d.%d", &a[0], &a[1], &a[2], &a[3], &a[4]) != 4)
        return 0;
    for (int i = 0; i < 4; ++i)
        if (a[i] < 0 || a[i] > 255)
            return 0;
    if (a[0] >= 224 && a[0] <= 239)
        return 2;
    const std::uint32_t v = static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
                            static_cast<std::uint32_t>(a[2]) << 8 | static_cast<std::uint32_t>(a[3]);
    const std::uint32_t dwInv = ~v;
    return (dwInv & (dwInv + 1)) == 0 ? 3 : 1;
}

void CheckFields(std::string_view sv, std::string_view svSep) {
    const std::vector<std::string> vec = PlainSplit(sv, svSep[0]);
    const std::int32_t n = tavrin::SplitFields(sv, svSep, g_arrFields);
    const std::size_t nStored = std::min<std::size_t>(vec.size(), kFields);
    FUZZ_CHECK(n == static_cast<std::int32_t>(nStored));
    for (std::size_t i = 0; i < nStored; ++i)
        FUZZ_CHECK(g_arrFields.GetAt(i) == vec[i]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CFuzzLog::Get().Open("rules");
    g_arrFields.SetSize(kFields);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbSize) {
    const std::string strText(reinterpret_cast<const char*>(pData), cbSize);
    const std::string_view sv(strText);

    // The address rule reads up to the first NUL.
    const std::int32_t iClass = tavrin::CheckIPAddress(strText.c_str());
    FUZZ_CHECK(iClass >= 0 && iClass <= 3);
    // sscanf's %d has no defined result for numbers beyond int's range.
    if (LongestDigitRun(strText.c_str()) <= 9)
        FUZZ_CHECK(iClass == ExpectedClass(strText.c_str()));

    // Splitting works on the whole text, NUL bytes included; only the first
    // byte of the separator text counts.
    CheckFields(sv, "\t");
    CheckFields(sv, ";,");

    std::array<std::string_view, 6> arrItems;
    const std::size_t nItems = tavrin::SplitItems(sv, ';', arrItems);
    const std::vector<std::string> vecItems = PlainSplit(sv, ';');
    FUZZ_CHECK(nItems == vecItems.size());
    for (std::size_t i = 0; i < arrItems.size(); ++i) {
        FUZZ_CHECK(arrItems[i] == (i < vecItems.size() ? std::string_view(vecItems[i]) : std::string_view()));
        CheckNumber(arrItems[i]);
    }
    CheckNumber(sv);
    return 0;
}
