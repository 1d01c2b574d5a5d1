// Winsock implementation of the listening-socket helpers, for the Windows
// test programs. Never linked into tavrin.dll.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "server_net.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace tavrin::platform::server {

namespace {

SOCKET ToSocket(SocketHandle hSocket) {
    return static_cast<SOCKET>(hSocket);
}

// Waits until the socket is readable. 1 ready, 0 time-out, -1 error.
int WaitReadable(SOCKET s, int iTimeoutMs) {
    fd_set setRead;
    FD_ZERO(&setRead);
    FD_SET(s, &setRead);
    timeval tv;
    timeval* pTv = nullptr;
    if (iTimeoutMs >= 0) {
        tv.tv_sec = iTimeoutMs / 1000;
        tv.tv_usec = (iTimeoutMs % 1000) * 1000;
        pTv = &tv;
    }
    int r = ::select(0, &setRead, nullptr, nullptr, pTv);
    if (r == SOCKET_ERROR)
        return -1;
    return r > 0 ? 1 : 0;
}

// The tools call these helpers without going through the library's
// Tavrin_Startup (the server never loads the library): the socket services
// are started once, on first use, and stay up until the process ends
// (WSAStartup counts its callers, so a later Tavrin_Startup/Cleanup pair
// does not stop them).
bool EnsureSocketServices() {
    static const bool s_bStarted = [] {
        WSADATA wsa;
        return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return s_bStarted;
}

// Winsock reports errors through WSAGetLastError, not errno; the tools
// print strerror(errno) after a failed listen or connect, so the common
// causes are mapped to their errno values.
void SetErrnoFromSocketError() {
    switch (::WSAGetLastError()) {
    case WSAEADDRINUSE:
        errno = EADDRINUSE;
        break;
    case WSAEADDRNOTAVAIL:
        errno = EADDRNOTAVAIL;
        break;
    case WSAEACCES:
        errno = EACCES;
        break;
    case WSAECONNREFUSED:
        errno = ECONNREFUSED;
        break;
    case WSAETIMEDOUT:
        errno = ETIMEDOUT;
        break;
    case WSAEMFILE:
    case WSAENOBUFS:
        errno = EMFILE;
        break;
    default:
        errno = EIO;
        break;
    }
}

} // namespace

SocketHandle ListenOn(const char* pszAddress, std::uint16_t wPort, int iBacklog, std::uint16_t* pwBound) {
    if (!EnsureSocketServices()) {
        errno = EIO;
        return kInvalidSocket;
    }
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = ::htons(wPort);
    if (::inet_pton(AF_INET, pszAddress, &sa.sin_addr) != 1)
        return kInvalidSocket; // not a dotted IPv4 address: errno stays as it was
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        SetErrnoFromSocketError();
        return kInvalidSocket;
    }
    // Lets a test listen again on a port whose old connections linger in
    // TIME_WAIT. (On Windows the option would also let a second listener
    // share a port in use; these listeners serve test programs only.)
    BOOL bReuse = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bReuse), sizeof bReuse);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, iBacklog) != 0) {
        SetErrnoFromSocketError();
        ::closesocket(s);
        return kInvalidSocket;
    }
    int iLen = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &iLen);
    if (pwBound != nullptr)
        *pwBound = ::ntohs(sa.sin_port);
    return static_cast<SocketHandle>(s);
}

SocketHandle ListenLoopback(std::uint16_t wPort, int iBacklog, std::uint16_t* pwBound) {
    return ListenOn("127.0.0.1", wPort, iBacklog, pwBound);
}

SocketHandle AcceptTimeout(SocketHandle hListen, int iTimeoutMs) {
    if (WaitReadable(ToSocket(hListen), iTimeoutMs) <= 0)
        return kInvalidSocket;
    SOCKET s = ::accept(ToSocket(hListen), nullptr, nullptr);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

SocketHandle AcceptPeer(SocketHandle hListen, int iTimeoutMs, std::string* pstrPeer, EAcceptResult* peResult) {
    // Windows has no per-process descriptor limit, so nothing is ever shed.
    int r = WaitReadable(ToSocket(hListen), iTimeoutMs);
    *peResult = r == 0 ? EAcceptResult::TimedOut : EAcceptResult::Failed;
    if (r <= 0)
        return kInvalidSocket;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int iLen = sizeof sa;
    SOCKET s = ::accept(ToSocket(hListen), reinterpret_cast<sockaddr*>(&sa), &iLen);
    if (s == INVALID_SOCKET)
        return kInvalidSocket;
    if (pstrPeer != nullptr) {
        char szAddr[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &sa.sin_addr, szAddr, sizeof szAddr);
        *pstrPeer = std::string(szAddr) + ":" + std::to_string(::ntohs(sa.sin_port));
    }
    *peResult = EAcceptResult::Accepted;
    return static_cast<SocketHandle>(s);
}

int RecvTimeout(SocketHandle hSocket, char* pBuf, int iLen, int iTimeoutMs) {
    int r = WaitReadable(ToSocket(hSocket), iTimeoutMs);
    if (r == 0)
        return -2;
    if (r < 0)
        return -1;
    int n = ::recv(ToSocket(hSocket), pBuf, iLen, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int SendAll(SocketHandle hSocket, const char* pData, std::size_t cbLen) {
    while (cbLen > 0) {
        int iChunk = cbLen > 0x10000000u ? 0x10000000 : static_cast<int>(cbLen);
        int n = ::send(ToSocket(hSocket), pData, iChunk, 0);
        if (n == SOCKET_ERROR || n <= 0)
            return -1;
        pData += n;
        cbLen -= static_cast<std::size_t>(n);
    }
    return 0;
}

void SetNoDelay(SocketHandle hSocket) {
    BOOL bOne = TRUE;
    ::setsockopt(ToSocket(hSocket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOne), sizeof bOne);
}

void AbortiveClose(SocketHandle hSocket) {
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    ::setsockopt(ToSocket(hSocket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    ::closesocket(ToSocket(hSocket));
}

SocketHandle ConnectTo(const char* pszAddress, std::uint16_t wPort) {
    if (!EnsureSocketServices())
        return kInvalidSocket;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return kInvalidSocket;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = ::htons(wPort);
    if (::inet_pton(AF_INET, pszAddress, &sa.sin_addr) != 1 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::closesocket(s);
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(s);
}

std::string LocalEndpoint(SocketHandle hSocket) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int iLen = sizeof sa;
    if (::getsockname(ToSocket(hSocket), reinterpret_cast<sockaddr*>(&sa), &iLen) != 0 || sa.sin_family != AF_INET)
        return {};
    char szAddr[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &sa.sin_addr, szAddr, sizeof szAddr);
    return std::string(szAddr) + ":" + std::to_string(::ntohs(sa.sin_port));
}

bool LeaveOneFreeDescriptor() {
    // Windows has no per-process descriptor limit to lower.
    return false;
}

void IgnoreBrokenPipe() {
    // Windows has no SIGPIPE: a send on a broken connection simply fails.
}

void CloseSocket(SocketHandle hSocket) {
    ::closesocket(ToSocket(hSocket));
}

void ShutdownSocket(SocketHandle hSocket) {
    ::shutdown(ToSocket(hSocket), SD_BOTH);
}

void ShutdownSend(SocketHandle hSocket) {
    ::shutdown(ToSocket(hSocket), SD_SEND);
}

namespace {

std::atomic<bool> g_bTerminationRequested{false};

// Console control handler: Ctrl+C, Ctrl+Break and closing the console window
// end a tool as SIGINT and SIGTERM do on POSIX. The handler runs on a thread
// of its own that the system starts; it only records the request, and
// returning TRUE keeps the default handler from ending the process at once,
// so the tool can shut down in order.
BOOL WINAPI OnConsoleControl(DWORD dwCtrlType) {
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        g_bTerminationRequested.store(true);
        return TRUE;
    default:
        return FALSE;
    }
}

extern "C" void OnTerminationSignal(int /*iSignal*/) {
    g_bTerminationRequested.store(true);
}

} // namespace

void InstallTerminationHandler() {
    // Console programs learn of Ctrl+C through the console control handler;
    // SIGTERM is only ever raised inside the process on Windows, and is
    // accepted for symmetry with POSIX.
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    std::signal(SIGTERM, OnTerminationSignal);
}

bool TerminationRequested() {
    return g_bTerminationRequested.load();
}

void RaiseOpenFileLimit() {
    // Windows has no per-process descriptor limit to raise for sockets.
}

bool StdoutIsTerminal() {
    // A console, not a pipe or a file: only a console handle has a console mode.
    HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD dwMode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(h, &dwMode) != 0;
}

bool StderrIsTerminal() {
    // As for standard output: only a console handle has a console mode.
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD dwMode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(h, &dwMode) != 0;
}

ConnectOutcome ConnectWithin(const char* pszAddress, std::uint16_t wPort, int iTimeoutMs, SocketHandle* phSocket) {
    if (phSocket != nullptr)
        *phSocket = kInvalidSocket;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wPort);
    if (::inet_pton(AF_INET, pszAddress, &sa.sin_addr) != 1)
        return ConnectOutcome::Failed;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return ConnectOutcome::Failed;
    u_long ulNonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &ulNonBlocking);
    int iErr = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        iErr = ::WSAGetLastError();
        if (iErr == WSAEWOULDBLOCK) {
            // Windows reports a failed connect in the exception set.
            fd_set setWrite, setExcept;
            FD_ZERO(&setWrite);
            FD_ZERO(&setExcept);
            FD_SET(s, &setWrite);
            FD_SET(s, &setExcept);
            timeval tv;
            tv.tv_sec = iTimeoutMs / 1000;
            tv.tv_usec = (iTimeoutMs % 1000) * 1000;
            const int r = ::select(0, nullptr, &setWrite, &setExcept, &tv);
            if (r == 0) {
                ::closesocket(s);
                return ConnectOutcome::TimedOut;
            }
            iErr = 0;
            int iLen = sizeof iErr;
            if (r < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&iErr), &iLen) != 0)
                iErr = r < 0 ? ::WSAGetLastError() : WSAEINVAL;
        }
    }
    ConnectOutcome eOutcome;
    switch (iErr) {
    case 0:
        eOutcome = ConnectOutcome::Connected;
        break;
    case WSAECONNREFUSED:
        eOutcome = ConnectOutcome::Refused;
        break;
    case WSAETIMEDOUT:
        eOutcome = ConnectOutcome::TimedOut;
        break;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
        eOutcome = ConnectOutcome::Unreachable;
        break;
    default:
        eOutcome = ConnectOutcome::Failed;
    }
    if (eOutcome == ConnectOutcome::Connected && phSocket != nullptr) {
        ulNonBlocking = 0;
        ::ioctlsocket(s, FIONBIO, &ulNonBlocking);
        *phSocket = static_cast<SocketHandle>(s);
    } else {
        ::closesocket(s);
    }
    return eOutcome;
}

double ProcessCpuSeconds() {
    FILETIME ftCreation, ftExit, ftKernel, ftUser;
    if (::GetProcessTimes(::GetCurrentProcess(), &ftCreation, &ftExit, &ftKernel, &ftUser) == 0)
        return -1;
    auto fnSeconds = [](const FILETIME& ft) {
        return static_cast<double>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) *
               1e-7; // 100 ns units
    };
    return fnSeconds(ftKernel) + fnSeconds(ftUser);
}

} // namespace tavrin::platform::server
