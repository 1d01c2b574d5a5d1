// POSIX implementation of the listening-socket helpers for tools and tests.
#include "server_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::platform::server {

SocketHandle ListenOn(const char* pszAddress, std::uint16_t wPort, int iBacklog, std::uint16_t* pwBound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kInvalidSocket;
    int iOne = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof iOne);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wPort);
    if (::inet_pton(AF_INET, pszAddress, &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, iBacklog) != 0) {
        ::close(fd);
        return kInvalidSocket;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (pwBound != nullptr)
        *pwBound = ntohs(sa.sin_port);
    return fd;
}

SocketHandle ListenLoopback(std::uint16_t wPort, int iBacklog, std::uint16_t* pwBound) {
    return ListenOn("127.0.0.1", wPort, iBacklog, pwBound);
}

SocketHandle AcceptTimeout(SocketHandle hListen, int iTimeoutMs) {
    pollfd pfd{static_cast<int>(hListen), POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, iTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return kInvalidSocket;
    int fd;
    do {
        fd = ::accept4(static_cast<int>(hListen), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kInvalidSocket : fd;
}

namespace {

std::string PeerText(const sockaddr_in& sa) {
    char szAddr[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &sa.sin_addr, szAddr, sizeof szAddr);
    return std::string(szAddr) + ":" + std::to_string(ntohs(sa.sin_port));
}

// One descriptor held in reserve for the whole process, given up for a moment
// to accept and close a connection when the others have run out.
std::mutex g_mtxReserve;
int g_fdReserve = -2; // -2: not opened yet; -1: could not be opened again

void OpenReserveLocked() {
    g_fdReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

SocketHandle AcceptPeer(SocketHandle hListen, int iTimeoutMs, std::string* pstrPeer, EAcceptResult* peResult) {
    {
        std::lock_guard<std::mutex> lock(g_mtxReserve);
        if (g_fdReserve < 0)
            OpenReserveLocked();
    }
    *peResult = EAcceptResult::Failed;
    pollfd pfd{static_cast<int>(hListen), POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, iTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        *peResult = EAcceptResult::TimedOut;
    if (r <= 0)
        return kInvalidSocket;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    int fd;
    do {
        fd = ::accept4(static_cast<int>(hListen), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        if (pstrPeer != nullptr)
            *pstrPeer = PeerText(sa);
        *peResult = EAcceptResult::Accepted;
        return fd;
    }
    if (errno != EMFILE && errno != ENFILE)
        return kInvalidSocket;
    std::lock_guard<std::mutex> lock(g_mtxReserve);
    if (g_fdReserve < 0)
        return kInvalidSocket;
    ::close(g_fdReserve);
    len = sizeof sa;
    fd = ::accept4(static_cast<int>(hListen), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        if (pstrPeer != nullptr)
            *pstrPeer = PeerText(sa);
        *peResult = EAcceptResult::Shed;
    }
    OpenReserveLocked();
    return kInvalidSocket;
}

int RecvTimeout(SocketHandle hSocket, char* pBuf, int iLen, int iTimeoutMs) {
    pollfd pfd{static_cast<int>(hSocket), POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, iTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return -2;
    if (r < 0)
        return -1;
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(hSocket), pBuf, static_cast<size_t>(iLen), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int SendAll(SocketHandle hSocket, const char* pData, std::size_t cbLen) {
    while (cbLen > 0) {
        ssize_t n = ::send(static_cast<int>(hSocket), pData, cbLen, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        pData += n;
        cbLen -= static_cast<std::size_t>(n);
    }
    return 0;
}

void SetNoDelay(SocketHandle hSocket) {
    int iOne = 1;
    ::setsockopt(static_cast<int>(hSocket), IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof iOne);
}

void AbortiveClose(SocketHandle hSocket) {
    linger lg{1, 0};
    ::setsockopt(static_cast<int>(hSocket), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(static_cast<int>(hSocket));
}

SocketHandle ConnectTo(const char* pszAddress, std::uint16_t wPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kInvalidSocket;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wPort);
    if (::inet_pton(AF_INET, pszAddress, &sa.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

std::string LocalEndpoint(SocketHandle hSocket) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    if (::getsockname(static_cast<int>(hSocket), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return {};
    return PeerText(sa);
}

bool LeaveOneFreeDescriptor() {
    // Descriptors are handed out lowest first: with the lowest free one as the
    // only number below the limit, one more open succeeds and the next fails.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    rl.rlim_cur = static_cast<rlim_t>(fd) + 1;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

void IgnoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

void CloseSocket(SocketHandle hSocket) {
    ::close(static_cast<int>(hSocket));
}

void ShutdownSocket(SocketHandle hSocket) {
    ::shutdown(static_cast<int>(hSocket), SHUT_RDWR);
}

void ShutdownSend(SocketHandle hSocket) {
    ::shutdown(static_cast<int>(hSocket), SHUT_WR);
}

namespace {
volatile std::sig_atomic_t g_bTerminationRequested = 0;
extern "C" void OnTerminationSignal(int) {
    g_bTerminationRequested = 1;
}
} // namespace

void InstallTerminationHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

bool TerminationRequested() {
    return g_bTerminationRequested != 0;
}

void RaiseOpenFileLimit() {
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool StderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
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
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return ConnectOutcome::Failed;
    int iErr = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        iErr = errno;
        if (iErr == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            int r;
            do {
                r = ::poll(&pfd, 1, iTimeoutMs);
            } while (r < 0 && errno == EINTR);
            if (r == 0) {
                ::close(fd);
                return ConnectOutcome::TimedOut;
            }
            socklen_t len = sizeof iErr;
            if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &iErr, &len) != 0)
                iErr = r < 0 ? errno : EIO;
        }
    }
    ConnectOutcome eOutcome;
    switch (iErr) {
    case 0:
        eOutcome = ConnectOutcome::Connected;
        break;
    case ECONNREFUSED:
        eOutcome = ConnectOutcome::Refused;
        break;
    case ETIMEDOUT:
        eOutcome = ConnectOutcome::TimedOut;
        break;
    case ENETUNREACH:
    case EHOSTUNREACH:
        eOutcome = ConnectOutcome::Unreachable;
        break;
    default:
        eOutcome = ConnectOutcome::Failed;
    }
    if (eOutcome == ConnectOutcome::Connected && phSocket != nullptr) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        *phSocket = fd;
    } else {
        ::close(fd);
    }
    return eOutcome;
}

double ProcessCpuSeconds() {
    timespec ts;
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace tavrin::platform::server
