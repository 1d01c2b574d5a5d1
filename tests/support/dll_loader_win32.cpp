// Windows loader calls of the host tests (LoadLibraryA, GetProcAddress, FreeLibrary).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "dll_loader.h"

namespace tavrin::wintest {

CDllLoader::~CDllLoader() {
    Unload();
}

bool CDllLoader::Load(const char* pszPath) {
    Unload();
    HMODULE h = ::LoadLibraryA(pszPath);
    if (h == nullptr) {
        m_strLastError = "LoadLibraryA(" + std::string(pszPath) + ") failed, error " + std::to_string(::GetLastError());
        return false;
    }
    m_hModule = h;
    return true;
}

void* CDllLoader::Find(const char* pszName) const {
    if (m_hModule == nullptr)
        return nullptr;
    // FARPROC to a plain pointer: the caller casts it back to the export's
    // own function type.
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(m_hModule), pszName));
}

bool CDllLoader::Unload() {
    if (m_hModule == nullptr)
        return false;
    bool bOk = ::FreeLibrary(static_cast<HMODULE>(m_hModule)) != 0;
    m_hModule = nullptr;
    return bOk;
}

bool CDllLoader::IsMapped(const char* pszPath) {
    // A module that is still loaded has a handle, whoever holds it.
    return ::GetModuleHandleA(pszPath) != nullptr;
}

std::string CDllLoader::ProgramFolder() {
    char szPath[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    std::string str(szPath, n);
    std::size_t nSlash = str.find_last_of("\\/");
    return nSlash == std::string::npos ? std::string() : str.substr(0, nSlash + 1);
}

} // namespace tavrin::wintest
