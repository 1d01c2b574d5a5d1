#include "api/registry.h"

#include <vector>

namespace tavrin {

std::mutex g_RegistryMutex;
std::array<std::shared_ptr<CClientSock>, kMaxClientSocks> g_ClientSockTable;

namespace {

// Log-ons in progress (CPendingLogon); guarded by g_RegistryMutex.
std::vector<CClientSock*> g_vecPendingLogons;

// The caller holds g_RegistryMutex, which is not recursive, so locking here would deadlock. The
// lowest free slot is taken: with 0 and 2 in use, the result is 1. When the table is full, spSock
// is left untouched.
int AddLocked(std::shared_ptr<CClientSock>& spSock) {
    for (std::size_t i = 0; i < kMaxClientSocks; ++i) {
        if (!g_ClientSockTable[i]) {
            g_ClientSockTable[i] = std::move(spSock);
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::shared_ptr<CClientSock> FindByServerLocked(const char* pszAddress, std::int32_t iPort) {
    for (const auto& sp : g_ClientSockTable)
        if (sp && sp->ServesAt(pszAddress, iPort))
            return sp;
    return nullptr;
}

} // namespace

int AddClientSock(std::shared_ptr<CClientSock> spSock, const char* pszAddress, bool bAllowDuplicate) {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    if (spSock->ConnectCancelled())
        return kAddCancelled;
    if (!bAllowDuplicate && pszAddress != nullptr && FindByServerLocked(pszAddress, spSock->ServerPort()))
        return kAddDuplicate;
    const int iSlot = AddLocked(spSock);
    return iSlot >= 0 ? iSlot : kAddFull;
}

// Keeps a raw pointer, so the connection must outlive this object. LogonServer declares it after
// its shared pointer, and it is therefore destroyed first.
CPendingLogon::CPendingLogon(const std::shared_ptr<CClientSock>& spSock) : m_pSock(spSock.get()) {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    g_vecPendingLogons.push_back(m_pSock);
}

CPendingLogon::~CPendingLogon() {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    std::erase(g_vecPendingLogons, m_pSock);
}

// The null test matters because an empty slot also holds null: without it, a null argument would
// match the first free slot.
int IndexOfClientSock(const CClientSock* pSock) {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    for (std::size_t i = 0; i < kMaxClientSocks; ++i)
        if (g_ClientSockTable[i].get() == pSock && pSock != nullptr)
            return static_cast<int>(i);
    return -1;
}

int RemoveClientSock(const CClientSock* pSock) {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    for (std::size_t i = 0; i < kMaxClientSocks; ++i) {
        if (pSock != nullptr && g_ClientSockTable[i].get() == pSock) {
            g_ClientSockTable[i].reset();
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The number may be out of date once the lock is released, so it serves as an early refusal and
// AddClientSockChecked decides.
int CountClientSocks() {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    int n = 0;
    for (const auto& sp : g_ClientSockTable)
        n += sp ? 1 : 0;
    return n;
}

std::shared_ptr<CClientSock> FindClientSockByTag(std::int32_t iTag) {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    for (const auto& sp : g_ClientSockTable)
        if (sp && sp->Tag() == iTag)
            return sp;
    return nullptr;
}

std::shared_ptr<CClientSock> FindClientSockByServer(const char* pszAddress, std::int32_t iPort) {
    if (pszAddress == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    return FindByServerLocked(pszAddress, iPort);
}

std::shared_ptr<CClientSock> TakeClientSockByTag(std::int32_t iTag) {
    std::lock_guard<std::mutex> lock(g_RegistryMutex);
    for (auto& sp : g_ClientSockTable) {
        if (sp && sp->Tag() == iTag) {
            std::shared_ptr<CClientSock> spFound = std::move(sp);
            sp.reset();
            return spFound;
        }
    }
    return nullptr;
}

int DeleteAllClientSocks() {
    std::vector<std::shared_ptr<CClientSock>> vecSocks;
    {
        std::lock_guard<std::mutex> lock(g_RegistryMutex);
        // A log-on in progress is cut short and will not register.
        for (CClientSock* pPending : g_vecPendingLogons)
            pPending->CancelConnect();
        for (auto& sp : g_ClientSockTable) {
            if (sp) {
                vecSocks.push_back(std::move(sp));
                sp.reset();
            }
        }
    }
    // Closing one after another would cost up to one receive time-out each:
    // every receive thread is told to stop first, then all are joined.
    for (auto& sp : vecSocks)
        sp->BeginStop();
    for (auto& sp : vecSocks)
        sp->Destroy();
    return 0;
}

int ReconnectClientSock(std::int32_t iTag) {
    std::shared_ptr<CClientSock> sp = FindClientSockByTag(iTag);
    if (!sp)
        return -1;
    return sp->ConnectAgain() ? 0 : -1;
}

} // namespace tavrin
