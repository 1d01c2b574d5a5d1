// The probe's JSON writer: escaping of every byte the server may send, and
// the commas of nested containers.
#include "json_value.h"
#include "json_writer.h"

#include <gtest/gtest.h>

namespace tavrin::cli::test {
namespace {

// Checks the JSON writer in two ways: against exact expected text, and by reading its output back
// with the strict reader. Fixed cases pin the escape chosen for each kind of byte, while the round
// trips show that the result is valid JSON and that valid UTF-8 survives unchanged. A last test
// compares the punctuation of nested containers.
struct QuoteCase {
    std::string strIn;
    std::string strOut;
};

TEST(JsonQuote, EscapesWhatJsonForbidsAndKeepsValidUtf8) {
    // Inputs with an explicit length are built that way so that a zero byte does not end them
    // early. 0x7f is expected as an escape although JSON would allow it raw.
    const QuoteCase kCases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"DVR-16 \"Pro\"", "\"DVR-16 \\\"Pro\\\"\""},
        {"c:\\dir", "\"c:\\\\dir\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0in", 6), "\"nul\\u0000in\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                       // valid two-byte sequence
        {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},                 // valid three-byte sequence
        {"\xF0\x9F\x93\xB7", "\"\xF0\x9F\x93\xB7\""},             // valid four-byte sequence
        {"caf\xC3", "\"caf\\u00c3\""},                            // cut inside a character
        {"\xE9t\xE9", "\"\\u00e9t\\u00e9\""},                     // Latin-1 text
        {"\xC0\xAF", "\"\\u00c0\\u00af\""},                       // overlong form
        {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},            // surrogate
        {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""}, // above U+10FFFF
    };
    for (const QuoteCase& c : kCases)
        EXPECT_EQ(JsonQuote(c.strIn), c.strOut) << c.strIn;
}

TEST(JsonQuote, AnyByteSequenceGivesValidJson) {
    std::string strAll;
    for (int i = 0; i < 256; ++i)
        strAll += static_cast<char>(i);
    // Rising and falling order both keep a lead byte from being followed by a byte that completes
    // it, so nothing from 0x80 up forms valid UTF-8. The first byte tells the orders apart when
    // choosing the text to look for.
    for (const std::string& str : {strAll, std::string(strAll.rbegin(), strAll.rend())}) {
        // Fresh for each round, because Parse appends to the value it is given.
        JsonValue v;
        std::string strError;
        ASSERT_TRUE(CJsonReader::Parse(JsonQuote(str), &v, &strError)) << strError;
        // Printable ASCII comes back as it was.
        EXPECT_NE(v.strValue.find(str[0] == 0 ? " !\"#" : "ZYX"), std::string::npos);
    }
    // The literal is split because "\xBCd" would be read as one hex escape.
    const std::string strUtf8 = "Kamera S\xC3\xBC"
                                "d \xE2\x80\x93 Tor";
    JsonValue v;
    std::string strError;
    ASSERT_TRUE(CJsonReader::Parse(JsonQuote(strUtf8), &v, &strError)) << strError;
    EXPECT_EQ(v.strValue, strUtf8);
}

TEST(JsonWriter, SeparatesMembersAndItemsOfNestedContainers) {
    CJsonWriter json;
    json.BeginObject().Member("a", 1).Key("list").BeginArray();
    json.BeginObject().Member("x", "1").EndObject();
    json.BeginObject().EndObject();
    // A third kind of item, whose negative number, bool and null need commas too.
    json.BeginArray().Int(-2).Bool(true).Null().EndArray();
    // Back in the outer object, "ok" needs a comma after the closed list, but the array after
    // Key("empty") must not get one.
    json.EndArray().Member("ok", false).Key("empty").BeginArray().EndArray().EndObject();
    EXPECT_EQ(json.Text(), R"({"a":1,"list":[{"x":"1"},{},[-2,true,null]],"ok":false,"empty":[]})");
}

} // namespace
} // namespace tavrin::cli::test
