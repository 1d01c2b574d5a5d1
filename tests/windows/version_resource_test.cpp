// The version resources of the shipped Windows images agree with the
// library's own version: loads tavrin.dll by name, asks GetDllVersion, and
// reads the VERSIONINFO of the DLL and of both tools back.
//
//   tavrin_version_resource_test DLL [EXE ...]
//
// One line per check, then "N passed, M failed".
#include "check_list.h"
#include "dll_loader.h"
#include "version_resource.h"

#include "tavrin/tavrin.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using tavrin::wintest::CCheckList;
using tavrin::wintest::CVersionResource;

std::string Dotted(const std::uint16_t aw[4]) {
    return std::to_string(aw[0]) + "." + std::to_string(aw[1]) + "." + std::to_string(aw[2]) + "." +
           std::to_string(aw[3]);
}

std::string BaseName(const std::string& strPath) {
    // Either separator ends the directory part. A path without one is already the bare name and is
    // returned whole.
    const size_t n = strPath.find_last_of("\\/");
    return n == std::string::npos ? strPath : strPath.substr(n + 1);
}

void CheckImage(CCheckList& checks, const std::string& strPath, const std::string& strVersion) {
    const std::string strName = BaseName(strPath);
    CVersionResource res;
    std::string strError;
    // Without a resource there is nothing to compare, so one failed check stands for the whole
    // image and main goes on to the next one.
    if (!checks.Check(tavrin::wintest::ReadVersionResource(strPath.c_str(), &res, &strError),
                      strName + ": has a version resource", strError))
        return;
    // The expected file type comes from the name alone: a lower-case ".dll" with at least one
    // character before it means a DLL, anything else an application.
    const bool bDll = strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".dll") == 0;
    const struct {
        const char* pszWhat;
        std::string strGot;
        std::string strWant;
    } aCases[] = {
        {"FILEVERSION", Dotted(res.m_awFileVersion), strVersion},
        {"PRODUCTVERSION", Dotted(res.m_awProductVersion), strVersion},
        {"FileVersion", res.m_strFileVersion, strVersion},
        {"ProductVersion", res.m_strProductVersion, strVersion},
        {"ProductName", res.m_strProductName, "tavrin"},
        {"OriginalFilename", res.m_strOriginalFilename, strName},
        {"LegalCopyright", res.m_strLegalCopyright, TAVRIN_LEGAL_COPYRIGHT},
        {"FILETYPE", res.m_bIsDll ? "VFT_DLL" : "VFT_APP", bDll ? "VFT_DLL" : "VFT_APP"},
    };
    // A mismatch does not end the loop, so one run reports all the fields that differ.
    for (const auto& c : aCases)
        checks.Check(c.strGot == c.strWant, strName + ": " + c.pszWhat + " is '" + c.strWant + "'",
                     "got '" + c.strGot + "'");
    checks.Check(!res.m_strFileDescription.empty(), strName + ": FileDescription is set");
}

} // namespace

int main(int argc, char** argv) {
    CCheckList checks;
    if (argc < 2) {
        std::printf("usage: tavrin_version_resource_test DLL [EXE ...]\n");
        return 2;
    }
    tavrin::wintest::CDllLoader dll;
    if (!checks.Check(dll.Load(argv[1]), std::string("LoadLibraryA(") + argv[1] + ")", dll.LastError()))
        return checks.Summary();
    using PfnVersion = char*(TAVRIN_CALL*)(void);
    // The pointer type has to repeat the export's calling convention and signature, since the cast
    // from a looked-up symbol checks neither.
    auto pfnGetDllVersion = reinterpret_cast<PfnVersion>(dll.Find("GetDllVersion"));
    if (!checks.Check(pfnGetDllVersion != nullptr, "GetDllVersion is exported"))
        return checks.Summary();
    const std::string strDllVersion = pfnGetDllVersion();
    const std::string strPrefix = "TAVRIN-";
    checks.Check(strDllVersion.rfind(strPrefix, 0) == 0, "GetDllVersion starts with TAVRIN-", strDllVersion);
    const std::string strVersion = strDllVersion.substr(strPrefix.size());
    checks.Check(strVersion == TAVRIN_VERSION_TEXT, "GetDllVersion matches the header's TAVRIN_VERSION_TEXT",
                 strDllVersion);
    // Starts at 1, so the DLL's own resource is checked before those of the tools, all against the
    // version the loaded DLL reported.
    for (int i = 1; i < argc; ++i)
        CheckImage(checks, argv[i], strVersion);
    return checks.Summary();
}
