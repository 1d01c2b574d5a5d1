// Loads a DLL or shared library at run time and looks its exports up by name:
// the host test programs that load the library as a host application would
// (dll_loader_win32.cpp with LoadLibraryA, dll_loader_posix.cpp with dlopen).
// Not part of the library.
#pragma once

#include <string>

namespace tavrin::wintest {

class CDllLoader {
public:
    CDllLoader() = default;
    ~CDllLoader();
    CDllLoader(const CDllLoader&) = delete;
    CDllLoader& operator=(const CDllLoader&) = delete;

    // LoadLibraryA or dlopen. False with LastError() set when the DLL cannot be loaded.
    bool Load(const char* pszPath);
    // GetProcAddress or dlsym by plain name; nullptr when the DLL exports no such name.
    void* Find(const char* pszName) const;
    // FreeLibrary or dlclose. True when the loader accepted the release.
    bool Unload();
    // The folder of the running program, with a trailing (back)slash.
    static std::string ProgramFolder();
    // Whether the library at the path is still in the process (after
    // Unload: whether the loader really let it go).
    static bool IsMapped(const char* pszPath);
    const std::string& LastError() const { return m_strLastError; }

private:
    void* m_hModule = nullptr;
    std::string m_strLastError;
};

} // namespace tavrin::wintest
