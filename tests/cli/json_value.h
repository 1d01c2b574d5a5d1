// A strict JSON reader for checking the probe's --json output: enough of
// RFC 8259 to refuse anything malformed (bad escapes, raw control bytes,
// trailing text) and to look values up by member name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cli::test {

// Turns JSON text into a tree of values that a test can walk by member name or by index. Parse
// sets a reader on the text, and its recursive descent fills one node per value while a shared
// offset moves forward. Any failure ends the whole parse and is reported with its reason and that
// offset. A node uses the field that belongs to its type, and the others keep their defaults.
// Filling sets or appends and never clears, so Parse needs a freshly made node; after a failure
// the node may hold the part already read.
struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool bValue = false;
    double dNumber = 0;
    std::string strValue;
    std::vector<JsonValue> vecItems;
    // Members stay in text order, and a repeated name is stored again; lookups by name find the
    // first one.
    std::vector<std::pair<std::string, JsonValue>> vecMembers;

    // Tells a member whose value is null from one that is absent, which operator[] cannot do.
    bool Has(const std::string& strKey) const {
        for (const auto& m : vecMembers)
            if (m.first == strKey)
                return true;
        return false;
    }
    // The member of that name; a Null value when there is none.
    const JsonValue& operator[](const std::string& strKey) const {
        // Static, so the returned reference stays valid and a chain such as v["a"]["b"] gives Null
        // even when "a" is missing.
        static const JsonValue kNull;
        for (const auto& m : vecMembers)
            if (m.first == strKey)
                return m.second;
        return kNull;
    }
    // Unlike the lookup by name, an index past the end throws std::out_of_range.
    const JsonValue& operator[](std::size_t i) const { return vecItems.at(i); }
    // Drops any fraction (-2.7 gives -2). Whole numbers are exact up to 2^53, the limit of a
    // double, and a value that is not a number gives 0.
    std::int64_t Int() const { return static_cast<std::int64_t>(dNumber); }
};

class CJsonReader {
public:
    // Parses the whole text (white space around the value allowed).
    static bool Parse(std::string_view sv, JsonValue* pValue, std::string* pstrError) {
        CJsonReader reader(sv);
        if (!reader.Value(pValue, 0)) {
            *pstrError = reader.m_strError + " at offset " + std::to_string(reader.m_i);
            return false;
        }
        // Value stops right after the last byte it used, so trailing white space is skipped before
        // the end is tested: "{} x" fails here at offset 3.
        reader.SkipSpace();
        if (reader.m_i != sv.size()) {
            *pstrError = "text after the value at offset " + std::to_string(reader.m_i);
            return false;
        }
        return true;
    }

private:
    explicit CJsonReader(std::string_view sv) : m_sv(sv) {}

    // Returns false so that a caller can record the reason and leave in one statement.
    bool Fail(const char* pszWhy) {
        m_strError = pszWhy;
        return false;
    }
    void SkipSpace() {
        while (m_i < m_sv.size() && (m_sv[m_i] == ' ' || m_sv[m_i] == '\t' || m_sv[m_i] == '\n' || m_sv[m_i] == '\r'))
            ++m_i;
    }
    bool Literal(std::string_view svWord) {
        // substr shortens its result at the end of the text, so a cut word such as "tru" compares
        // unequal. What follows the word is left to the caller: "truex" is refused there.
        if (m_sv.substr(m_i, svWord.size()) != svWord)
            return Fail("bad literal");
        m_i += svWord.size();
        return true;
    }
    // Writes one code point in its shortest UTF-8 form. 0xFC takes two bytes: 0xC0 | 3 gives C3,
    // and 0x80 | 0x3C gives BC.
    static void AppendUtf8(std::string* pstr, std::uint32_t cp) {
        if (cp < 0x80) {
            *pstr += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *pstr += static_cast<char>(0xC0 | (cp >> 6));
            *pstr += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *pstr += static_cast<char>(0xE0 | (cp >> 12));
            *pstr += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *pstr += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *pstr += static_cast<char>(0xF0 | (cp >> 18));
            *pstr += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *pstr += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *pstr += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Reads exactly four hex digits, the first one highest, so "00c3" gives 0xC3. The length is
    // checked first, which lets the loop index without a test of its own.
    bool Hex4(std::uint32_t* pcp) {
        if (m_i + 4 > m_sv.size())
            return Fail("short \\u escape");
        std::uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char ch = m_sv[m_i++];
            cp <<= 4;
            if (ch >= '0' && ch <= '9')
                cp |= static_cast<std::uint32_t>(ch - '0');
            else if (ch >= 'a' && ch <= 'f')
                cp |= static_cast<std::uint32_t>(ch - 'a' + 10);
            else if (ch >= 'A' && ch <= 'F')
                cp |= static_cast<std::uint32_t>(ch - 'A' + 10);
            else
                return Fail("bad hex digit");
        }
        *pcp = cp;
        return true;
    }
    // Appends the decoded text to *pstr and leaves m_i behind the closing quote. Object keys come
    // through here as well as string values.
    bool String(std::string* pstr) {
        if (m_i >= m_sv.size() || m_sv[m_i] != '"')
            return Fail("string expected");
        ++m_i;
        while (true) {
            if (m_i >= m_sv.size())
                return Fail("unterminated string");
            // Unsigned, because where char is signed a byte from 0x80 up would be negative and
            // count as a control byte below.
            const auto b = static_cast<unsigned char>(m_sv[m_i++]);
            if (b == '"')
                return true;
            if (b < 0x20)
                return Fail("raw control byte in string");
            if (b != '\\') {
                *pstr += static_cast<char>(b);
                continue;
            }
            if (m_i >= m_sv.size())
                return Fail("unterminated escape");
            const char e = m_sv[m_i++];
            switch (e) {
            case '"':
                *pstr += '"';
                break;
            case '\\':
                *pstr += '\\';
                break;
            case '/':
                *pstr += '/';
                break;
            case 'b':
                *pstr += '\b';
                break;
            case 'f':
                *pstr += '\f';
                break;
            case 'n':
                *pstr += '\n';
                break;
            case 'r':
                *pstr += '\r';
                break;
            case 't':
                *pstr += '\t';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!Hex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t lo = 0;
                    if (m_sv.substr(m_i, 2) != "\\u")
                        return Fail("lone high surrogate");
                    m_i += 2;
                    if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF)
                        return Fail("bad low surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return Fail("lone low surrogate");
                }
                AppendUtf8(pstr, cp);
                break;
            }
            default:
                return Fail("bad escape");
            }
        }
    }
    bool Number(double* pd) {
        const std::size_t iStart = m_i;
        if (m_i < m_sv.size() && m_sv[m_i] == '-')
            ++m_i;
        if (m_i >= m_sv.size() || m_sv[m_i] < '0' || m_sv[m_i] > '9')
            return Fail("digit expected");
        // "0" and "0.5" pass, while "01" and "-01" are refused.
        if (m_sv[m_i] == '0' && m_i + 1 < m_sv.size() && m_sv[m_i + 1] >= '0' && m_sv[m_i + 1] <= '9')
            return Fail("leading zero");
        while (m_i < m_sv.size() && ((m_sv[m_i] >= '0' && m_sv[m_i] <= '9') || m_sv[m_i] == '.' || m_sv[m_i] == 'e' ||
                                     m_sv[m_i] == 'E' || m_sv[m_i] == '+' || m_sv[m_i] == '-'))
            ++m_i;
        *pd = std::stod(std::string(m_sv.substr(iStart, m_i - iStart)));
        return true;
    }
    // Reads one value of any type, chosen by its first byte, and calls itself for members and
    // items. pv must be fresh, since only what differs from the defaults is set.
    bool Value(JsonValue* pv, int iDepth) {
        // Bounds the recursion, and so the stack. The outermost value has depth 0, so a value may
        // have up to 64 containers around it.
        if (iDepth > 64)
            return Fail("nested too deep");
        SkipSpace();
        if (m_i >= m_sv.size())
            return Fail("value expected");
        const char ch = m_sv[m_i];
        if (ch == '{') {
            pv->type = JsonValue::Type::Object;
            ++m_i;
            SkipSpace();
            // The empty object is settled before the loop, which always wants a key. After a comma
            // the loop starts again at the key, so a trailing comma as in {"a":1,} fails with
            // "string expected".
            if (m_i < m_sv.size() && m_sv[m_i] == '}') {
                ++m_i;
                return true;
            }
            while (true) {
                SkipSpace();
                std::string strKey;
                if (!String(&strKey))
                    return false;
                SkipSpace();
                if (m_i >= m_sv.size() || m_sv[m_i] != ':')
                    return Fail("':' expected");
                ++m_i;
                JsonValue v;
                if (!Value(&v, iDepth + 1))
                    return false;
                pv->vecMembers.emplace_back(std::move(strKey), std::move(v));
                SkipSpace();
                if (m_i < m_sv.size() && m_sv[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                if (m_i < m_sv.size() && m_sv[m_i] == '}') {
                    ++m_i;
                    return true;
                }
                return Fail("',' or '}' expected");
            }
        }
        if (ch == '[') {
            pv->type = JsonValue::Type::Array;
            ++m_i;
            SkipSpace();
            // As with objects, only an array without items may close here: in [1,] the ']' reaches
            // Value and fails as a number.
            if (m_i < m_sv.size() && m_sv[m_i] == ']') {
                ++m_i;
                return true;
            }
            while (true) {
                JsonValue v;
                if (!Value(&v, iDepth + 1))
                    return false;
                pv->vecItems.push_back(std::move(v));
                SkipSpace();
                if (m_i < m_sv.size() && m_sv[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                if (m_i < m_sv.size() && m_sv[m_i] == ']') {
                    ++m_i;
                    return true;
                }
                return Fail("',' or ']' expected");
            }
        }
        if (ch == '"') {
            pv->type = JsonValue::Type::String;
            return String(&pv->strValue);
        }
        if (ch == 't') {
            pv->type = JsonValue::Type::Bool;
            pv->bValue = true;
            return Literal("true");
        }
        if (ch == 'f') {
            pv->type = JsonValue::Type::Bool;
            return Literal("false");
        }
        // The type is already Null by default, so only the word needs checking.
        if (ch == 'n')
            return Literal("null");
        // Any other first byte lands here, so stray text is reported as "digit expected".
        pv->type = JsonValue::Type::Number;
        return Number(&pv->dNumber);
    }

    // A view and not a copy: the text must outlive the reader, which exists only during Parse.
    std::string_view m_sv;
    // Offset of the next unread byte, never beyond the end of the text; the substr calls rely on
    // this, as they would throw otherwise.
    std::size_t m_i = 0;
    std::string m_strError;
};

} // namespace tavrin::cli::test
