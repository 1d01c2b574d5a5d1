// The probe's JSON output: every byte the server may send gives valid JSON,
// valid UTF-8 passes as it is, and a byte outside valid UTF-8 is written as
// \u00XX; members keep the order in which they were added.
#include "json_out.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::cli::test {
namespace {

struct TextCase {
    std::string strIn;
    std::string strOut;
};

TEST(JsonText, EscapesWhatJsonForbidsAndKeepsValidUtf8) {
    const TextCase kCases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"DVR-16 \"Pro\"", "\"DVR-16 \\\"Pro\\\"\""},
        {"c:\\dir", "\"c:\\\\dir\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string("nul\0in", 6), "\"nul\\u0000in\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                       // valid two-byte sequence
        {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},                 // valid three-byte sequence
        {"\xF0\x9F\x93\xB7", "\"\xF0\x9F\x93\xB7\""},             // valid four-byte sequence
        {"caf\xC3", "\"caf\\u00c3\""},                            // cut inside a character
        {"\xE9t\xE9", "\"\\u00e9t\\u00e9\""},                     // Latin-1 text
        {"\xC0\xAF", "\"\\u00c0\\u00af\""},                       // overlong form
        {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},            // surrogate
        {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""}, // above U+10FFFF
        // U+FFFF itself is valid UTF-8 and stays as it is, also next to a
        // byte that is not.
        {"\xEF\xBF\xBF", "\"\xEF\xBF\xBF\""},
        {"\xEF\xBF\xBF"
         "ab\xFF",
         "\"\xEF\xBF\xBF"
         "ab\\u00ff\""},
        {"\xEF\xBF\xBF--", "\"\xEF\xBF\xBF--\""},
    };
    for (const TextCase& c : kCases)
        EXPECT_EQ(DumpJson(JsonText(c.strIn)), c.strOut) << c.strIn;
}

TEST(JsonText, AnyByteSequenceGivesValidJson) {
    std::string strAll;
    for (int i = 0; i < 256; ++i)
        strAll += static_cast<char>(i);
    for (const std::string& str : {strAll, std::string(strAll.rbegin(), strAll.rend())}) {
        const nlohmann::json v = nlohmann::json::parse(DumpJson(JsonText(str)), nullptr, false);
        ASSERT_TRUE(v.is_string()) << DumpJson(JsonText(str));
        // ASCII comes back as it was; each byte from 0x80 up as U+0080..U+00FF.
        const std::string strBack = v.get<std::string>();
        EXPECT_NE(strBack.find(str[0] == 0 ? " !\"#" : "ZYX"), std::string::npos);
        EXPECT_NE(strBack.find("\xC3\xBF"), std::string::npos); // 0xFF read as Latin-1
    }
    const std::string strUtf8 = "Kamera S\xC3\xBC"
                                "d \xE2\x80\x93 Tor";
    EXPECT_EQ(nlohmann::json::parse(DumpJson(JsonText(strUtf8))).get<std::string>(), strUtf8);
}

TEST(JsonText, MembersKeepTheirOrderInNestedContainers) {
    Json json = Json::object();
    json["z"] = 1;
    json["a"] = Json::array({Json{{"x", JsonText("1\xFF")}}, Json::object(), Json::array({-2, true, nullptr})});
    json["ok"] = false;
    json["empty"] = Json::array();
    EXPECT_EQ(DumpJson(json), R"({"z":1,"a":[{"x":"1\u00ff"},{},[-2,true,null]],"ok":false,"empty":[]})");
}

} // namespace
} // namespace tavrin::cli::test
