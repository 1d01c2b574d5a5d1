// The name resolver of both backends: getaddrinfo is the same call on POSIX
// and in Windows Sockets (thread-safe on both; gethostbyname hands out one
// buffer per thread and cannot be limited to IPv4 answers).
#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace tavrin::platform {

bool ResolveIPv4(const char* pszName, std::uint8_t abAddr[4]) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pRes = nullptr;
    if (pszName == nullptr || ::getaddrinfo(pszName, nullptr, &hints, &pRes) != 0 || pRes == nullptr)
        return false;
    bool bFound = false;
    for (addrinfo* p = pRes; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr && p->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* pSin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            std::memcpy(abAddr, &pSin->sin_addr.s_addr, 4);
            bFound = true;
            break;
        }
    }
    ::freeaddrinfo(pRes);
    return bFound;
}

} // namespace tavrin::platform
