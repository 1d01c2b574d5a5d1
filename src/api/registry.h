// The registry of open connections: 1024 slots, searched from slot 0 upward.
#pragma once

#include "connection/client_sock.h"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tavrin {

constexpr std::size_t kMaxClientSocks = 1024;

// One mutex guards the table. It is never held while a connection connects,
// waits or is destroyed.
extern std::mutex g_RegistryMutex;
extern std::array<std::shared_ptr<CClientSock>, kMaxClientSocks> g_ClientSockTable;

// Adds unless a duplicate (when not allowed) or a full table forbids it; both
// checks and the store are made under one lock. pszAddress is the address
// text that log-on's first duplicate check compared (after resolution, not
// cut to the socket's 15 characters), so both checks judge the same text.
// The slot, or kAddDuplicate, kAddFull, or kAddCancelled when a clean-up
// has cut the connection's log-on short.
constexpr int kAddFull = -1, kAddDuplicate = -2, kAddCancelled = -3;
int AddClientSock(std::shared_ptr<CClientSock> spSock, const char* pszAddress, bool bAllowDuplicate);

// A log-on in progress, known to the clean-up while it lasts: Tavrin_Cleanup
// cancels its connect, so it neither outlasts nor survives the clean-up.
class CPendingLogon {
public:
    explicit CPendingLogon(const std::shared_ptr<CClientSock>& spSock);
    ~CPendingLogon();
    CPendingLogon(const CPendingLogon&) = delete;
    CPendingLogon& operator=(const CPendingLogon&) = delete;

private:
    CClientSock* m_pSock;
};
int IndexOfClientSock(const CClientSock* pSock);
int RemoveClientSock(const CClientSock* pSock);
int CountClientSocks();
std::shared_ptr<CClientSock> FindClientSockByTag(std::int32_t iTag);
std::shared_ptr<CClientSock> FindClientSockByServer(const char* pszAddress, std::int32_t iPort);
// Finds and removes in one step (log-off).
std::shared_ptr<CClientSock> TakeClientSockByTag(std::int32_t iTag);
// Every connection, in slot order: all receive threads are told to stop
// first, then each connection is destroyed in turn. Returns 0.
int DeleteAllClientSocks();
// Connect on the found connection's socket: 0 connected, -1 when none has
// the tag or the connect did not succeed. The caller holds that connection's
// request lock.
int ReconnectClientSock(std::int32_t iTag);

// Records why the calling thread's log-on failed (0: it succeeded), for
// Tavrin_LastLogonError.
void SetLastLogonError(std::int32_t iCode);

} // namespace tavrin
