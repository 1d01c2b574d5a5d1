// Version resources through the version API (version.dll).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <winver.h>

#include "version_resource.h"

#include <vector>

namespace tavrin::wintest {

namespace {

bool QueryString(const std::vector<char>& vecBlock, const char* pszName, std::string* pstrValue) {
    std::string strKey = std::string("\\StringFileInfo\\040904b0\\") + pszName;
    void* pValue = nullptr;
    UINT cchValue = 0;
    if (!::VerQueryValueA(vecBlock.data(), strKey.c_str(), &pValue, &cchValue) || pValue == nullptr)
        return false;
    const char* psz = static_cast<const char*>(pValue);
    // The length counts the terminating NUL when there is one.
    while (cchValue > 0 && psz[cchValue - 1] == '\0')
        --cchValue;
    pstrValue->assign(psz, cchValue);
    return true;
}

} // namespace

bool ReadVersionResource(const char* pszPath, CVersionResource* pResource, std::string* pstrError) {
    DWORD dwHandle = 0;
    const DWORD cbInfo = ::GetFileVersionInfoSizeA(pszPath, &dwHandle);
    if (cbInfo == 0) {
        *pstrError = "no version resource (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    std::vector<char> vecBlock(cbInfo);
    if (!::GetFileVersionInfoA(pszPath, 0, cbInfo, vecBlock.data())) {
        *pstrError = "GetFileVersionInfoA failed (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    void* pFixed = nullptr;
    UINT cbFixed = 0;
    if (!::VerQueryValueA(vecBlock.data(), "\\", &pFixed, &cbFixed) || cbFixed < sizeof(VS_FIXEDFILEINFO)) {
        *pstrError = "no fixed file information";
        return false;
    }
    const auto* pInfo = static_cast<const VS_FIXEDFILEINFO*>(pFixed);
    if (pInfo->dwSignature != 0xFEEF04BDu) {
        *pstrError = "bad fixed file information signature";
        return false;
    }
    const DWORD adw[4] = {pInfo->dwFileVersionMS, pInfo->dwFileVersionLS, pInfo->dwProductVersionMS,
                          pInfo->dwProductVersionLS};
    for (int i = 0; i < 2; ++i) {
        pResource->m_awFileVersion[2 * i] = HIWORD(adw[i]);
        pResource->m_awFileVersion[2 * i + 1] = LOWORD(adw[i]);
        pResource->m_awProductVersion[2 * i] = HIWORD(adw[2 + i]);
        pResource->m_awProductVersion[2 * i + 1] = LOWORD(adw[2 + i]);
    }
    pResource->m_bIsDll = pInfo->dwFileType == VFT_DLL;
    struct {
        const char* pszName;
        std::string* pstr;
    } const aStrings[] = {
        {"FileVersion", &pResource->m_strFileVersion},           {"ProductVersion", &pResource->m_strProductVersion},
        {"ProductName", &pResource->m_strProductName},           {"FileDescription", &pResource->m_strFileDescription},
        {"OriginalFilename", &pResource->m_strOriginalFilename}, {"LegalCopyright", &pResource->m_strLegalCopyright},
    };
    for (const auto& entry : aStrings) {
        if (!QueryString(vecBlock, entry.pszName, entry.pstr)) {
            *pstrError = std::string("no string ") + entry.pszName + " in block 040904b0";
            return false;
        }
    }
    return true;
}

} // namespace tavrin::wintest
