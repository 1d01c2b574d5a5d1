/*
 * Builds JSON text in a single string, piece by piece, escaping names and texts on the way in.
 * Values and keys first pass through BeforeValue, which decides whether a comma is due from two
 * pieces of state: one flag per open container and one flag for a key just written. Callers must
 * close containers in matching pairs and write a Key before each value inside an object, since the
 * writer relies on that order for well-formed output.
 */
#include "json_writer.h"

namespace tavrin::cli {

namespace {

// Length of the valid UTF-8 sequence at the start of sv, 0 when it is none
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t Utf8SequenceLength(std::string_view sv) {
    const auto b0 = static_cast<unsigned char>(sv[0]);
    std::size_t n;
    std::uint32_t cp;
    // ASCII has no branch here and would give 0, so JsonQuote handles bytes below 0x80 before it
    // calls. C0 and C1 could only start overlong forms, and F5 and above only code points past
    // U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    if (sv.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(sv[i]);
        if ((b & 0xC0u) != 0x80u)
            return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, which is overlong, and
    // ED A0 80 to 0xD800, a surrogate.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void AppendUnicodeEscape(std::string* pstr, unsigned char b) {
    static const char kHex[] = "0123456789abcdef";
    *pstr += "\\u00";
    *pstr += kHex[b >> 4];
    *pstr += kHex[b & 0x0F];
}

} // namespace

std::string JsonQuote(std::string_view svText) {
    std::string str;
    str.reserve(svText.size() + 2);
    str += '"';
    std::size_t i = 0;
    while (i < svText.size()) {
        const auto b = static_cast<unsigned char>(svText[i]);
        if (b < 0x80) {
            switch (b) {
            case '"':
                str += "\\\"";
                break;
            case '\\':
                str += "\\\\";
                break;
            case '\b':
                str += "\\b";
                break;
            case '\f':
                str += "\\f";
                break;
            case '\n':
                str += "\\n";
                break;
            case '\r':
                str += "\\r";
                break;
            case '\t':
                str += "\\t";
                break;
            default:
                // DEL is escaped along with the control characters below 0x20, although JSON would
                // allow it raw.
                if (b < 0x20 || b == 0x7F)
                    AppendUnicodeEscape(&str, b);
                else
                    str += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        const std::size_t n = Utf8SequenceLength(svText.substr(i));
        if (n == 0) {
            AppendUnicodeEscape(&str, b);
            ++i;
        } else {
            str.append(svText.substr(i, n));
            i += n;
        }
    }
    str += '"';
    return str;
}

void CJsonWriter::BeforeValue() {
    // Key has already written any comma for this member, so its value must not add another.
    if (m_bAfterKey) {
        m_bAfterKey = false;
        return;
    }
    if (!m_vecFirst.empty()) {
        if (!m_vecFirst.back())
            m_strOut += ',';
        // The flags belong to the innermost container. For {"a":1,"b":2}, Key("a") finds true and
        // clears it, and Key("b") finds false and writes the comma.
        m_vecFirst.back() = false;
    }
}

CJsonWriter& CJsonWriter::BeginObject() {
    BeforeValue();
    m_strOut += '{';
    // Pushed after BeforeValue, so that the comma check applies to the parent and not to the new
    // object.
    m_vecFirst.push_back(true);
    return *this;
}

CJsonWriter& CJsonWriter::EndObject() {
    m_strOut += '}';
    // The parent's flag was cleared when this object began, so a following sibling gets its comma.
    if (!m_vecFirst.empty())
        m_vecFirst.pop_back();
    return *this;
}

CJsonWriter& CJsonWriter::BeginArray() {
    BeforeValue();
    m_strOut += '[';
    m_vecFirst.push_back(true);
    return *this;
}

CJsonWriter& CJsonWriter::EndArray() {
    m_strOut += ']';
    if (!m_vecFirst.empty())
        m_vecFirst.pop_back();
    return *this;
}

CJsonWriter& CJsonWriter::Key(std::string_view svName) {
    BeforeValue();
    m_strOut += JsonQuote(svName);
    m_strOut += ':';
    m_bAfterKey = true;
    return *this;
}

CJsonWriter& CJsonWriter::String(std::string_view svValue) {
    BeforeValue();
    m_strOut += JsonQuote(svValue);
    return *this;
}

CJsonWriter& CJsonWriter::Int(std::int64_t iValue) {
    BeforeValue();
    m_strOut += std::to_string(iValue);
    return *this;
}

CJsonWriter& CJsonWriter::Bool(bool bValue) {
    BeforeValue();
    m_strOut += bValue ? "true" : "false";
    return *this;
}

CJsonWriter& CJsonWriter::Null() {
    BeforeValue();
    m_strOut += "null";
    return *this;
}

} // namespace tavrin::cli
