// Reads the version resource (VERSIONINFO) of a Windows DLL or program
// (Windows only: the test that checks what Explorer and installers show).
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::wintest {

struct CVersionResource {
    // The fixed part: FILEVERSION and PRODUCTVERSION as four 16-bit numbers.
    std::uint16_t m_awFileVersion[4] = {};
    std::uint16_t m_awProductVersion[4] = {};
    bool m_bIsDll = false; // FILETYPE VFT_DLL (else VFT_APP)
    // The US English / Unicode string block (040904b0).
    std::string m_strFileVersion;
    std::string m_strProductVersion;
    std::string m_strProductName;
    std::string m_strFileDescription;
    std::string m_strOriginalFilename;
    std::string m_strLegalCopyright;
};

// GetFileVersionInfoA and VerQueryValueA on the file. False with *pstrError
// set when the file has no version resource or a part is missing.
bool ReadVersionResource(const char* pszPath, CVersionResource* pResource, std::string* pstrError);

} // namespace tavrin::wintest
