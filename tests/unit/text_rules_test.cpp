// The text rules shared by the text path: field splitting, the number rule
// and decimal output.
#include "protocol/text_rules.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tavrin::CStringArray;

struct SSplitCase {
    const char* pszName;
    std::string strText;
    std::string strSep;
    std::vector<std::string> vecFields;
};

void PrintTo(const SSplitCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class CSplitFieldsTest : public ::testing::TestWithParam<SSplitCase> {};

TEST_P(CSplitFieldsTest, SplitsAndLeavesLaterElementsAlone) {
    const SSplitCase& c = GetParam();
    CStringArray arr;
    arr.SetSize(8);
    for (std::size_t i = 0; i < 8; ++i)
        arr.SetAt(i, "old");
    const std::int32_t n = tavrin::SplitFields(c.strText, c.strSep, arr);
    ASSERT_EQ(n, static_cast<std::int32_t>(c.vecFields.size()));
    for (std::size_t i = 0; i < c.vecFields.size(); ++i)
        EXPECT_EQ(arr.GetAt(i), c.vecFields[i]) << "field " << i;
    for (std::size_t i = c.vecFields.size(); i < 8; ++i)
        EXPECT_EQ(arr.GetAt(i), "old") << "element " << i << " behind the last field was touched";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CSplitFieldsTest,
    ::testing::Values(SSplitCase{"plain", "a\tbc\td", "\t", {"a", "bc", "d"}},
                      SSplitCase{"empty_text", "", "\t", {""}},
                      SSplitCase{"only_separator", "\t", "\t", {"", ""}},
                      SSplitCase{"leading", "\ta", "\t", {"", "a"}},
                      SSplitCase{"trailing", "a\t", "\t", {"a", ""}},
                      SSplitCase{"adjacent", "a\t\t\tb", "\t", {"a", "", "", "b"}},
                      SSplitCase{"no_separator", "REGISTER", "\t", {"REGISTER"}},
                      SSplitCase{"other_bytes_kept", "a b;c\n", "\t", {"a b;c\n"}},
                      SSplitCase{"items", "a;b;;7", ";", {"a", "b", "", "7"}},
                      SSplitCase{"first_byte_of_separator", "axb;c", ";x", {"axb", "c"}}),
    [](const ::testing::TestParamInfo<SSplitCase>& info) { return std::string(info.param.pszName); });

TEST(SplitFields, StopsAtTheArrayCapacity) {
    CStringArray arr;
    arr.SetSize(3);
    EXPECT_EQ(tavrin::SplitFields("a\tb\tc\td\te", "\t", arr), 3);
    EXPECT_EQ(arr.GetAt(0), "a");
    EXPECT_EQ(arr.GetAt(1), "b");
    EXPECT_EQ(arr.GetAt(2), "c");
    EXPECT_EQ(arr.GetSize(), 3u);
}

struct SNumberCase {
    std::string strText;
    std::int32_t iExpected;
};

void PrintTo(const SNumberCase& c, std::ostream* pOut) { *pOut << unit::Escaped(c.strText) << " -> " << c.iExpected; }

class CParseNumberTest : public ::testing::TestWithParam<SNumberCase> {};

TEST_P(CParseNumberTest, ReadsAsStrtolInBase10) {
    EXPECT_EQ(tavrin::ParseNumber(GetParam().strText), GetParam().iExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CParseNumberTest,
    ::testing::Values(SNumberCase{"17", 17}, SNumberCase{"007", 7}, SNumberCase{"  42", 42},
                      SNumberCase{" \t\n\v\f\r9", 9}, SNumberCase{"+5", 5}, SNumberCase{"-5", -5},
                      SNumberCase{"12abc", 12}, SNumberCase{"1 2", 1}, SNumberCase{"0x10", 0},
                      SNumberCase{"", 0}, SNumberCase{"abc", 0}, SNumberCase{"-", 0}, SNumberCase{"+", 0},
                      SNumberCase{"- 5", 0}, SNumberCase{"--5", 0}, SNumberCase{"+-5", 0},
                      SNumberCase{"2147483647", INT32_MAX}, SNumberCase{"2147483648", INT32_MAX},
                      SNumberCase{"-2147483648", INT32_MIN}, SNumberCase{"-2147483649", INT32_MIN},
                      SNumberCase{"4294967297", INT32_MAX},
                      SNumberCase{"99999999999999999999999999", INT32_MAX},
                      SNumberCase{"-99999999999999999999999999", INT32_MIN},
                      SNumberCase{"00000000000000000000000012", 12}));

TEST(ParseNumber, ReadsOnlyInsideTheGivenText) {
    const std::string strText = "123456";
    EXPECT_EQ(tavrin::ParseNumber(std::string_view(strText.data(), 3)), 123);
}

struct SCopyCase {
    std::size_t nWidth;
    std::string strText;
    std::string strStored; // what the field holds in front of its zero bytes
};

void PrintTo(const SCopyCase& c, std::ostream* pOut) { *pOut << "width " << c.nWidth << " text of " << c.strText.size(); }

class CCopyTextTest : public ::testing::TestWithParam<SCopyCase> {};

TEST_P(CCopyTextTest, CutsAndZeroesTheWholeField) {
    const SCopyCase& c = GetParam();
    std::vector<char> vecBuf(c.nWidth + 8, static_cast<char>(0xCC));
    tavrin::CopyText(vecBuf.data(), c.nWidth, c.strText);
    std::vector<char> vecExpected(c.nWidth, '\0');
    std::copy(c.strStored.begin(), c.strStored.end(), vecExpected.begin());
    vecExpected.resize(c.nWidth + 8, static_cast<char>(0xCC)); // nothing written past the field
    EXPECT_EQ(vecBuf, vecExpected);
}

INSTANTIATE_TEST_SUITE_P(Texts, CCopyTextTest,
                         ::testing::Values(SCopyCase{32, "", ""}, SCopyCase{32, "abc", "abc"},
                                           SCopyCase{32, std::string(31, 'x'), std::string(31, 'x')},
                                           SCopyCase{32, std::string(32, 'y'), std::string(31, 'y')},
                                           SCopyCase{32, std::string(40, 'z'), std::string(31, 'z')},
                                           SCopyCase{16, "0123456789abcdefgh", "0123456789abcde"},
                                           SCopyCase{1, "abc", ""}));

// Missing items and address parts arrive as views without a data pointer.
TEST(CopyText, ViewWithoutDataGivesAnEmptyField) {
    std::vector<char> vecBuf(32, static_cast<char>(0xCC));
    tavrin::CopyText(vecBuf.data(), vecBuf.size(), std::string_view());
    EXPECT_EQ(vecBuf, std::vector<char>(32, '\0'));
}

TEST(IntToDecimal, WritesTheAbsoluteValueWithoutLeadingZeros) {
    const struct {
        std::int64_t iValue;
        const char* pszText;
    } aCases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {255, "255"}, {1000000, "1000000"},
                  {INT32_MAX, "2147483647"}, {-5, "5"}, {INT32_MIN, "2147483648"},
                  {INT64_MIN, "9223372036854775808"}};
    for (const auto& c : aCases)
        EXPECT_EQ(tavrin::IntToDecimal(c.iValue), c.pszText) << c.iValue;
}

} // namespace
