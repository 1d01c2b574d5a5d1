// Loads a DLL at run time and looks its exports up by name (Windows only:
// the host test program that proves the DLL's export table).
#pragma once

#include <string>

namespace tavrin::wintest {

class CDllLoader {
public:
    CDllLoader() = default;
    ~CDllLoader();
    CDllLoader(const CDllLoader&) = delete;
    CDllLoader& operator=(const CDllLoader&) = delete;

    // LoadLibraryA. False with LastError() set when the DLL cannot be loaded.
    bool Load(const char* pszPath);
    // GetProcAddress by plain name; nullptr when the DLL exports no such name.
    void* Find(const char* pszName) const;
    // FreeLibrary. True when the loader released the module.
    bool Unload();
    // The folder of the running program, with a trailing backslash.
    static std::string ProgramFolder();
    const std::string& LastError() const { return m_strLastError; }

private:
    void* m_hModule = nullptr;
    std::string m_strLastError;
};

} // namespace tavrin::wintest
