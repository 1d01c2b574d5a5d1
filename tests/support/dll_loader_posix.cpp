// POSIX loader calls of the host tests (dlopen, dlsym, dlclose).
#include "dll_loader.h"

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tavrin::wintest {

CDllLoader::~CDllLoader() {
    Unload();
}

bool CDllLoader::Load(const char* pszPath) {
    Unload();
    // RTLD_LOCAL: the library's symbols stay out of the global scope, as for
    // a host that loads a plugin.
    void* h = ::dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* pszWhy = ::dlerror();
        m_strLastError = "dlopen(" + std::string(pszPath) + ") failed: " + (pszWhy != nullptr ? pszWhy : "?");
        return false;
    }
    m_hModule = h;
    return true;
}

void* CDllLoader::Find(const char* pszName) const {
    if (m_hModule == nullptr)
        return nullptr;
    return ::dlsym(m_hModule, pszName);
}

bool CDllLoader::Unload() {
    if (m_hModule == nullptr)
        return false;
    bool bOk = ::dlclose(m_hModule) == 0;
    m_hModule = nullptr;
    return bOk;
}

std::string CDllLoader::ProgramFolder() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.parent_path().string() + "/";
}

bool CDllLoader::IsMapped(const char* pszPath) {
    std::error_code ec;
    const std::string strFile = std::filesystem::canonical(pszPath, ec).string();
    if (ec)
        return false;
#ifdef __linux__
    // Whether any mapping of the process is backed by the file: a library
    // that the loader kept (for a thread-local destructor, say) still is.
    std::ifstream in("/proc/self/maps");
    std::string strLine;
    while (std::getline(in, strLine)) {
        const std::size_t nSlash = strLine.find('/');
        if (nSlash != std::string::npos && strLine.compare(nSlash, std::string::npos, strFile) == 0)
            return true;
    }
    return false;
#else
    void* h = ::dlopen(strFile.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr)
        ::dlclose(h);
    return h != nullptr;
#endif
}

} // namespace tavrin::wintest
