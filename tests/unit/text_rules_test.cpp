// The text rules shared by the text path: field splitting, the number rule
// and decimal output.
#include "protocol/field_array.h"
#include "protocol/text_rules.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tavrin::CStringArray;

struct SSplitCase {
    const char* pszName;
    std::string strText;
    // Only the first byte separates: with ";x" the text "axb;c" splits into "axb" and "c".
    std::string strSep;
    std::vector<std::string> vecFields;
};

void PrintTo(const SSplitCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class CSplitFieldsTest : public ::testing::TestWithParam<SSplitCase> {};

TEST_P(CSplitFieldsTest, SplitsAndLeavesLaterElementsAlone) {
    const SSplitCase& c = GetParam();
    CStringArray arr;
    // SplitFields does not grow the array, so it needs its size beforehand. The eight elements
    // leave room behind the longest case, and the "old" marks there show any write past the last
    // field.
    arr.SetSize(8);
    for (std::size_t i = 0; i < 8; ++i)
        arr.SetAt(i, "old");
    const std::int32_t n = tavrin::SplitFields(c.strText, c.strSep, arr);
    // The result is the number of fields stored. It has to match before the loops below compare
    // element by element.
    ASSERT_EQ(n, static_cast<std::int32_t>(c.vecFields.size()));
    for (std::size_t i = 0; i < c.vecFields.size(); ++i)
        EXPECT_EQ(arr.GetAt(i), c.vecFields[i]) << "field " << i;
    for (std::size_t i = c.vecFields.size(); i < 8; ++i)
        EXPECT_EQ(arr.GetAt(i), "old") << "element " << i << " behind the last field was touched";
}

// A text with n separators gives n + 1 fields, so neighbouring separators and those at either end
// produce empty ones: "a\t\t\tb" becomes a, two empty fields and b. An empty text still counts as
// one empty field.
INSTANTIATE_TEST_SUITE_P(
    Texts, CSplitFieldsTest,
    ::testing::Values(SSplitCase{"plain", "a\tbc\td", "\t", {"a", "bc", "d"}}, SSplitCase{"empty_text", "", "\t", {""}},
                      SSplitCase{"only_separator", "\t", "\t", {"", ""}}, SSplitCase{"leading", "\ta", "\t", {"", "a"}},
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
    // Five fields meet three elements. The return value is 3, the number stored and not the number
    // present, and the last element is "c", not the unsplit rest "c\td\te".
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

// The texts hold tabs and other control characters, which would garble the test output if they
// were printed raw.
void PrintTo(const SNumberCase& c, std::ostream* pOut) {
    *pOut << unit::Escaped(c.strText) << " -> " << c.iExpected;
}

class CParseNumberTest : public ::testing::TestWithParam<SNumberCase> {};

// The rule is that of strtol: skip white space, take at most one sign, then read digits up to the
// first other byte. Results are clamped to 32 bits, even where long is wider.
TEST_P(CParseNumberTest, ReadsAsStrtolInBase10) {
    EXPECT_EQ(tavrin::ParseNumber(GetParam().strText), GetParam().iExpected);
}

// 4294967297 is 2^32 + 1 and would turn into 1 if it were merely cut to 32 bits; it must clamp.
// The texts of 26 nines also overflow 64 bits, while the one padded with zeros is just as long and
// is still 12, so length alone must not count as overflow.
INSTANTIATE_TEST_SUITE_P(Texts, CParseNumberTest,
                         ::testing::Values(SNumberCase{"17", 17}, SNumberCase{"007", 7}, SNumberCase{"  42", 42},
                                           SNumberCase{" \t\n\v\f\r9", 9}, SNumberCase{"+5", 5}, SNumberCase{"-5", -5},
                                           SNumberCase{"12abc", 12}, SNumberCase{"1 2", 1}, SNumberCase{"0x10", 0},
                                           SNumberCase{"", 0}, SNumberCase{"abc", 0}, SNumberCase{"-", 0},
                                           SNumberCase{"+", 0}, SNumberCase{"- 5", 0}, SNumberCase{"--5", 0},
                                           SNumberCase{"+-5", 0}, SNumberCase{"2147483647", INT32_MAX},
                                           SNumberCase{"2147483648", INT32_MAX}, SNumberCase{"-2147483648", INT32_MIN},
                                           SNumberCase{"-2147483649", INT32_MIN}, SNumberCase{"4294967297", INT32_MAX},
                                           SNumberCase{"99999999999999999999999999", INT32_MAX},
                                           SNumberCase{"-99999999999999999999999999", INT32_MIN},
                                           SNumberCase{"00000000000000000000000012", 12}));

TEST(ParseNumber, ReadsOnlyInsideTheGivenText) {
    const std::string strText = "123456";
    // The view ends after "123" but more digits follow it in memory. A parser that looked for a
    // NUL would return 123456.
    EXPECT_EQ(tavrin::ParseNumber(std::string_view(strText.data(), 3)), 123);
}

// The scanner both the number rule and the address check use: where it
// starts, how wide it may read (the sign counts, white space before does
// not) and where it stops.
TEST(ScanDecimal, ReadsFromItsStartWithinItsWidth) {
    const struct {
        const char* pszText;
        std::size_t nFrom, nWidth;
        bool bDigits;
        std::int64_t iValue;
        std::size_t nEnd;
    } aCases[] = {
        {"1234", 0, 3, true, 123, 3},
        {"+123", 0, 3, true, 12, 3},
        {"  -7.", 0, 3, true, -7, 4},
        {"  12345", 0, 3, true, 123, 5},
        {"x.42", 2, SIZE_MAX, true, 42, 4},
        {"+", 0, 3, false, 0, 0},
        {"-x", 0, SIZE_MAX, false, 0, 0},
        {"", 0, 3, false, 0, 0},
        {"7", 1, 3, false, 0, 0},
        {"12", 0, 0, false, 0, 0},
        {"2147483648", 0, SIZE_MAX, true, 2147483648LL, 10},
    };
    for (const auto& c : aCases) {
        const tavrin::SDecimal r = tavrin::ScanDecimal(c.pszText, c.nFrom, c.nWidth);
        EXPECT_EQ(r.m_bDigits, c.bDigits) << c.pszText << " from " << c.nFrom;
        EXPECT_EQ(r.m_iValue, c.iValue) << c.pszText << " from " << c.nFrom;
        EXPECT_EQ(r.m_nEnd, c.nEnd) << c.pszText << " from " << c.nFrom;
    }
    // Far out of range, the value saturates beyond the int32 range and never wraps.
    EXPECT_GT(tavrin::ScanDecimal("99999999999999999999").m_iValue, INT32_MAX);
    EXPECT_LT(tavrin::ScanDecimal("-18446744073709551617").m_iValue, INT32_MIN);
}

struct SCopyCase {
    std::size_t nWidth;
    std::string strText;
    std::string strStored; // what the field holds in front of its zero bytes
};

void PrintTo(const SCopyCase& c, std::ostream* pOut) {
    *pOut << "width " << c.nWidth << " text of " << c.strText.size();
}

class CCopyTextTest : public ::testing::TestWithParam<SCopyCase> {};

// CopyText keeps at most nWidth - 1 characters and fills the rest of the field with zeros, so the
// field is a terminated string at every width tested here.
TEST_P(CCopyTextTest, CutsAndZeroesTheWholeField) {
    const SCopyCase& c = GetParam();
    // The eight bytes behind the field catch an overrun. The fill is not zero, so a byte inside
    // the field that was never cleared shows up as well.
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
                                           SCopyCase{16, "0123456789abcde", "0123456789abcde"},
                                           SCopyCase{16, "0123456789abcdef", "0123456789abcde"},
                                           SCopyCase{32, std::string("ab\0cd", 5), std::string("ab\0cd", 5)},
                                           SCopyCase{1, "abc", ""}));

// Missing items and address parts arrive as views without a data pointer.
TEST(CopyText, ViewWithoutDataGivesAnEmptyField) {
    std::vector<char> vecBuf(32, static_cast<char>(0xCC));
    // A default string_view has a null data pointer and length 0. The field must still be cleared
    // over its whole width.
    tavrin::CopyText(vecBuf.data(), vecBuf.size(), std::string_view());
    EXPECT_EQ(vecBuf, std::vector<char>(32, '\0'));
}

TEST(IntToDecimal, WritesTheAbsoluteValueWithoutLeadingZeros) {
    // The sign is dropped, so a caller that needs a minus has to write it. INT64_MIN is the hard
    // case: its absolute value, 9223372036854775808, does not fit in int64_t and must be formed as
    // an unsigned number.
    const struct {
        std::int64_t iValue;
        const char* pszText;
    } aCases[] = {{0, "0"},
                  {7, "7"},
                  {10, "10"},
                  {255, "255"},
                  {1000000, "1000000"},
                  {INT32_MAX, "2147483647"},
                  {-5, "5"},
                  {INT32_MIN, "2147483648"},
                  {INT64_MIN, "9223372036854775808"}};
    for (const auto& c : aCases)
        EXPECT_EQ(tavrin::IntToDecimal(c.iValue), c.pszText) << c.iValue;
}

// ---- Field array of a command text -----------------------------------------------

// A plain reading of a command text: up to the first NUL, cut before the
// first "\n\n\n", split at tabs; each field split at ';'.
std::vector<std::string> SplitPlain(const std::string& strText, char cSep) {
    // Starting with one empty element makes an empty text one field and a trailing separator an
    // empty last field, as the split under test does.
    std::vector<std::string> vec(1);
    for (char c : strText) {
        if (c == cSep)
            vec.emplace_back();
        else
            vec.back() += c;
    }
    return vec;
}

std::vector<std::string> CommandFields(const std::string& strBody) {
    // The cut at the NUL comes first, so a "\n\n\n" behind a NUL does not count as the end of the
    // command. Without a NUL, find returns npos and substr keeps the whole body.
    std::string str = strBody.substr(0, strBody.find('\0'));
    const std::size_t nEnd = str.find("\n\n\n");
    if (nEnd != std::string::npos)
        str.resize(nEnd);
    return SplitPlain(str, '\t');
}

// Checks every field and its first items against the plain reading; the body
// lies in a buffer of exactly its size, so a read behind it is caught by the
// sanitizers.
void ExpectCommand(tavrin::CFieldArray& arr, const std::string& strBody) {
    std::unique_ptr<char[]> pBody(new char[strBody.size() + 1]);
    // memcpy and not a string copy, because bodies may contain NUL bytes that have to reach the
    // splitter.
    std::memcpy(pBody.get(), strBody.data(), strBody.size());
    const std::vector<std::string> vecFields = CommandFields(strBody);
    const std::size_t nStored = arr.AssignCommand(pBody.get(), strBody.size(), '\t', ';');
    // Fields that do not fit are dropped without an error, so the expected number is limited by
    // the capacity.
    const std::size_t nExpected = std::min(vecFields.size(), arr.GetCapacity());
    ASSERT_EQ(nStored, nExpected) << unit::Escaped(strBody);
    ASSERT_EQ(arr.GetCount(), nExpected);
    // Two more indexes than there are fields: reading past the last one, even past the capacity,
    // must give an empty text and not a field of an earlier command.
    for (std::size_t i = 0; i < nExpected + 2; ++i) {
        const std::string strField = i < nExpected ? vecFields[i] : std::string();
        EXPECT_EQ(arr.GetAt(i), strField) << "field " << i << " of " << unit::Escaped(strBody);
        const std::vector<std::string> vecItems = SplitPlain(strField, ';');
        tavrin::CFieldArray::CItemCursor items = arr.FieldItems(i);
        // The cursor is asked for eight items however many the field has. Once they run out, Next
        // keeps returning items of length 0.
        for (std::size_t k = 0; k < 8; ++k) {
            const std::string strItem = k < vecItems.size() ? vecItems[k] : std::string();
            const tavrin::CFieldArray::SItem item = items.Next();
            // An item is a pointer and a length into the field, without a NUL of its own, so the
            // length has to be used.
            EXPECT_EQ(std::string(item.m_pText, item.m_nLength), strItem)
                << "item " << k << " of field " << i << " of " << unit::Escaped(strBody);
        }
    }
}

TEST(FieldArray, SplitsCommandTexts) {
    using namespace std::string_literals;
    // One array serves all bodies, so a field or separator left over from a longer body would
    // spoil the check of a shorter one.
    tavrin::CFieldArray arr(1024);
    // The bodies of 14, 15 and 16 bytes in front of the terminator put it across or right behind
    // the edge of a 16 byte block, the amount BlockMasks handles at once. Others have one or two
    // line feeds, which do not end a command, or a NUL that does.
    const std::string aBodies[] = {
        "",
        "\t",
        ";",
        "REGISTER\tNVSLIST\t2\ta;b;7;c;d;8\n\n\n",
        "REGISTER\tNVSLIST\t1\t;;;;;;;;\t;x;\n\n\nREGISTER\tA;B",
        "a\n\n\n",
        "\n\n\n",
        "a\nb\n\nc\t\n\n\n\n",
        "a\n\nb\t\n\n\0\n"s,
        "fifteen bytes..\n\n\nx",
        "sixteen bytes...\n\n\nx",
        "fourteen bytes\n\n\n",
        "field\tbefore\0\tafter\n\n\n"s,
        "\0"s,
        "ends in two line feeds\n\n",
        "item;item;item;item;item;item;item;item;item;item;item;item;item;item;item;item;item;item;item",
        std::string(16, '\t') + std::string(16, ';') + std::string(15, '\n') + "x",
        std::string(31, 'a') + "\t" + std::string(32, 'b') + ";" + std::string(33, 'c') + "\t\n\n\n",
    };
    for (const std::string& str : aBodies)
        ExpectCommand(arr, str);
}

TEST(FieldArray, SplitsEveryBodyOfAFewSeparatorsAtEveryLength) {
    // Bodies of 0 to 150 bytes built from the bytes that matter to the split
    // and one other, by a fixed pseudo-random sequence.
    const char aBytes[] = {'\t', ';', '\n', '\0', 'x'};
    tavrin::CFieldArray arr(1024);
    std::uint32_t dwState = 12345;
    for (int iRound = 0; iRound < 6000; ++iRound) {
        // The length runs from 0 to 150 and starts over, so 6000 rounds visit each length at least
        // 39 times with different contents.
        std::string str(static_cast<std::size_t>(iRound % 151), 'x');
        for (char& c : str) {
            // Unsigned arithmetic wraps by definition, so the sequence is the same on each run and
            // a failure can be repeated. The top byte is used because the low bits of such a
            // generator repeat after short periods.
            dwState = dwState * 1664525u + 1013904223u;
            c = aBytes[(dwState >> 24) % 5];
        }
        ExpectCommand(arr, str);
    }
}

TEST(FieldArray, DropsFieldsPastTheCapacity) {
    tavrin::CFieldArray arr(3);
    // Five fields for a capacity of three: "d;4" and "e" are dropped, "c;3" stays whole, and index
    // 3 reads as empty.
    ExpectCommand(arr, "a;1\tb;2\tc;3\td;4\te");
    EXPECT_EQ(arr.GetAt(2), "c;3");
    EXPECT_EQ(arr.GetAt(3), "");
}

TEST(FieldArray, LongestBodyWithATabInEveryByte) {
    tavrin::CFieldArray arr(1024);
    // 1440 tabs make 1441 fields, more than the 1024 the array holds, so the capacity limit is
    // tested as well. The semicolons that follow are a single field with 1441 items.
    ExpectCommand(arr, std::string(1440, '\t'));
    ExpectCommand(arr, std::string(1440, ';'));
    // A short text after the two full ones shows that no separators from them remain.
    ExpectCommand(arr, "short");
}

TEST(FieldArray, SetAtKeepsTheOtherFieldsAndTheirItems) {
    tavrin::CFieldArray arr(1024);
    const std::string strBody = "REGISTER\tNVSLIST\t1\ta;b;3";
    arr.AssignCommand(strBody.data(), strBody.size(), '\t', ';');
    // The new text is shorter than NVSLIST and has a separator of its own. The fields on both
    // sides must keep their text and their items.
    arr.SetAt(1, "x;y");
    // Index 5 lies past the four fields present. The count grows to 6, and the skipped field 4
    // reads as empty.
    arr.SetAt(5, "p;q;r");
    const std::vector<std::string> vecExpected = {"REGISTER", "x;y", "1", "a;b;3", "", "p;q;r"};
    ASSERT_EQ(arr.GetCount(), vecExpected.size());
    for (std::size_t i = 0; i < vecExpected.size(); ++i) {
        EXPECT_EQ(arr.GetAt(i), vecExpected[i]) << "field " << i;
        const std::vector<std::string> vecItems = SplitPlain(vecExpected[i], ';');
        tavrin::CFieldArray::CItemCursor items = arr.FieldItems(i);
        // Four steps are one more than the longest field has items, so the end of each item list
        // is checked too.
        for (std::size_t k = 0; k < 4; ++k) {
            const tavrin::CFieldArray::SItem item = items.Next();
            EXPECT_EQ(std::string(item.m_pText, item.m_nLength), k < vecItems.size() ? vecItems[k] : std::string())
                << "item " << k << " of field " << i;
        }
    }
}

TEST(FieldArray, ItemsOfLongFieldsAtEveryStartInAWord) {
    // Fields that start at every position of a 64-byte stretch and hold
    // items longer than 64 bytes, so that their separators lie several
    // 64-byte steps apart and past the end of the first step.
    tavrin::CFieldArray arr(1024);
    // The second field starts at nLead + 1, that is at 1 to 71, which covers all 64 positions
    // within a stretch. Its items of 70 and 130 bytes reach over one or more 64 byte edges, and
    // the ";;" between them adds an empty item.
    for (std::size_t nLead = 0; nLead <= 70; ++nLead) {
        const std::string strBody = std::string(nLead, 'x') + "\t" + std::string(70, 'a') + ";;" +
                                    std::string(130, 'b') + ";c\t" + std::string(63, 'd') + ";" +
                                    std::string(64 - nLead % 2, 'e') + "\tf;g";
        ExpectCommand(arr, strBody);
    }
}

TEST(FieldArray, VectorMasksMatchTheBytewiseOnes) {
    std::uint32_t dwState = 777;
    // \x89, \x8a and \xbb are the tab, the line feed and the semicolon with the top bit set. A
    // comparison that ignored that bit would take them for separators.
    const char aBytes[] = {'\t', ';', '\n', '\0', 'x', '\x89', '\x8a', '\xbb', '\xbf'};
    for (int iRound = 0; iRound < 2000; ++iRound) {
        char ach[16];
        for (char& c : ach) {
            dwState = dwState * 1664525u + 1013904223u;
            // Odd rounds use arbitrary bytes, even rounds draw from the list above, so that blocks
            // with many hits are frequent.
            c = iRound % 2 ? static_cast<char>(dwState >> 24) : aBytes[(dwState >> 24) % sizeof aBytes];
        }
        // Both functions get the same 16 bytes and must agree on all three masks, so the portable
        // one serves as the reference for the other.
        const tavrin::SBlockMasks a = tavrin::BlockMasks(ach, '\t', ';');
        const tavrin::SBlockMasks b = tavrin::BlockMasksPortable(ach, '\t', ';');
        EXPECT_EQ(a.m_nFieldSep, b.m_nFieldSep);
        EXPECT_EQ(a.m_nItemSep, b.m_nItemSep);
        EXPECT_EQ(a.m_nStop, b.m_nStop);
    }
}

// n up to 31 is copied; more is cut to 31, so the field keeps its NUL (a
// length above 127 once turned the byte compare of the masked moves around).
TEST(PutText32, WritesTheTextCutTo31AndZeroesTheRestOfTheField) {
    const std::string strSource(64, 'q');
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 30u, 31u, 32u, 33u, 64u, 128u, 200u, 255u, 256u}) {
        std::vector<char> vecBuf(40, static_cast<char>(0xCC));
        tavrin::PutText32(vecBuf.data(), strSource.data(), n);
        std::vector<char> vecExpected(32, '\0');
        std::fill(vecExpected.begin(), vecExpected.begin() + static_cast<long>(n < 31 ? n : 31), 'q');
        vecExpected.resize(40, static_cast<char>(0xCC)); // nothing written past the field
        EXPECT_EQ(vecBuf, vecExpected) << n;
    }
}

TEST(PutText32, CopiesANulAmongTheBytesAsItIs) {
    std::string strSource(32, 'r');
    strSource[2] = '\0';
    std::vector<char> vecBuf(32, static_cast<char>(0xCC));
    tavrin::PutText32(vecBuf.data(), strSource.data(), 5);
    EXPECT_EQ(std::string(vecBuf.data(), 32), std::string("rr\0rr", 5) + std::string(27, '\0'));
}

} // namespace
