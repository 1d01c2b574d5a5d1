// A small JSON writer for the probe's --json output: one object per command,
// strings escaped so that any byte sequence the server sends stays valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cli {

// The JSON string literal (with its quotes) for a byte text. Quotes,
// backslashes and control characters are escaped; valid UTF-8 passes through;
// a byte that is not part of a valid UTF-8 sequence (a name cut inside a
// multi-byte character, a Latin-1 text) becomes \u00XX, its Latin-1 reading.
std::string JsonQuote(std::string_view svText);

class CJsonWriter {
public:
    CJsonWriter& BeginObject();
    CJsonWriter& EndObject();
    CJsonWriter& BeginArray();
    CJsonWriter& EndArray();
    // The name of the next member of the open object.
    CJsonWriter& Key(std::string_view svName);
    CJsonWriter& String(std::string_view svValue);
    CJsonWriter& Int(std::int64_t iValue);
    CJsonWriter& Bool(bool bValue);
    CJsonWriter& Null();

    // Shorthands for a member: Key and value.
    CJsonWriter& Member(std::string_view svName, std::string_view svValue) { return Key(svName).String(svValue); }
    CJsonWriter& Member(std::string_view svName, const char* pszValue) { return Key(svName).String(pszValue); }
    CJsonWriter& Member(std::string_view svName, const std::string& strValue) { return Key(svName).String(strValue); }
    CJsonWriter& Member(std::string_view svName, std::int64_t iValue) { return Key(svName).Int(iValue); }
    CJsonWriter& Member(std::string_view svName, std::int32_t iValue) { return Key(svName).Int(iValue); }
    CJsonWriter& Member(std::string_view svName, std::uint32_t dwValue) { return Key(svName).Int(dwValue); }
    CJsonWriter& Member(std::string_view svName, bool bValue) { return Key(svName).Bool(bValue); }

    const std::string& Text() const { return m_strOut; }

private:
    void BeforeValue();

    std::string m_strOut;
    // One entry per open container: true while it has no element yet.
    std::vector<bool> m_vecFirst;
    bool m_bAfterKey = false;
};

} // namespace tavrin::cli
