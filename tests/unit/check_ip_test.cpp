// Classification of dotted IPv4 texts.
#include "protocol/check_ip.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct SAddressCase {
    const char* pszText;
    int iExpected;
};

void PrintTo(const SAddressCase& c, std::ostream* pOut) {
    *pOut << unit::Escaped(c.pszText) << " -> " << c.iExpected;
}

class CCheckIPTest : public ::testing::TestWithParam<SAddressCase> {};

TEST_P(CCheckIPTest, Classifies) {
    const SAddressCase& c = GetParam();
    EXPECT_EQ(tavrin::CheckIPAddress(c.pszText), c.iExpected) << "text " << unit::Escaped(c.pszText);
}

// 1: host address, 2: multicast, 3: mask-shaped, 0: not four numbers 0..255.
const SAddressCase g_aHostAndMulticast[] = {
    {"192.168.1.10", 1},    {"010.001.002.003", 1}, // leading zeros are decimal, not octal
    {"0.0.255.255", 1},     {"223.255.255.255", 1}, {"0.0.0.1", 1},
    {"127.255.255.255", 1},                                           // 31 one bits below a zero bit: not a mask
    {"255.255.0.255", 1},                                             // a hole in the ones
    {"224.0.0.1", 2},       {"239.255.255.255", 2}, {"224.0.0.0", 2}, // multicast is decided before the mask shape
};
INSTANTIATE_TEST_SUITE_P(HostAndMulticast, CCheckIPTest, ::testing::ValuesIn(g_aHostAndMulticast));

const SAddressCase g_aMaskShaped[] = {
    {"255.255.255.0", 3},   {"128.0.0.0", 3}, {"0.0.0.0", 3},     {"255.255.255.255", 3},
    {"255.255.255.254", 3}, {"240.0.0.0", 3}, {"255.128.0.0", 3},
};
INSTANTIATE_TEST_SUITE_P(MaskShaped, CCheckIPTest, ::testing::ValuesIn(g_aMaskShaped));

const SAddressCase g_aNotAnAddress[] = {
    {"-1.2.3.4", 0},
    {"1.2.3.256", 0},
    {"256.1.1.1", 0},
    {"1.2.3.-4", 0},
    {"1.2.3", 0},
    {"1.2.3.4.5", 0},  // a fifth number makes five values
    {"1234.1.1.1", 0}, // the first number is read 3 wide: "123", then '4' is no dot
    {"0001.2.3.4", 0},
    {"+123.2.3.4", 0}, // the width counts the sign: "+12", then '3' is no dot
    {"a.b.c.d", 0},
    {"", 0},
    {"1..2.3", 0},
    {"1 .2.3.4", 0},         // white space is skipped before numbers, not before dots
    {"1.2.3.4294967297", 0}, // out of range however large, never wrapped into 0..255
    {"1.2.3.99999999999999999999", 0},
    {"1.2.3.18446744073709551617", 0}, // 2^64 + 1: must not wrap to 1
    {"99999999999.2.3.4", 0},
};
INSTANTIATE_TEST_SUITE_P(NotAnAddress, CCheckIPTest, ::testing::ValuesIn(g_aNotAnAddress));

// Only the first four numbers count; what follows the fourth is not examined.
const SAddressCase g_aScanCorners[] = {
    {"1.2.3.4.", 1},    {"1.2.3.4x", 1},  {"1.2.3.4 word", 1}, {"1.2.3.4.x", 1},  {" 1. 2. 3. 4", 1},
    {"\t1.2.3.\n4", 1}, {"+1.2.3.+4", 1}, {"-0.2.3.4", 1},     {"1.2.3.0004", 1}, // the fourth number has no width
                                                                                  // limit
};
INSTANTIATE_TEST_SUITE_P(ScanCorners, CCheckIPTest, ::testing::ValuesIn(g_aScanCorners));

TEST(CheckIPAddress, NullTextIsMinusOne) {
    EXPECT_EQ(tavrin::CheckIPAddress(nullptr), -1);
}

} // namespace
