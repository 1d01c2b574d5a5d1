// Listening sockets and simple blocking I/O for the tools, tests and
// benchmarks (the reference directory server, test peers, raw clients).
// The library itself never listens; this part is built as its own static
// library and is not linked into libtavrin.
#pragma once

#include "platform.h"

namespace tavrin::platform::server {

// Listens on 127.0.0.1. wPort 0 picks an ephemeral port; *pwBound receives the
// port actually bound. SO_REUSEADDR is set so a test can listen again on the
// same port right after a close. kInvalidSocket on failure.
SocketHandle ListenLoopback(std::uint16_t wPort, int iBacklog, std::uint16_t* pwBound);

// Listens on the given IPv4 address text (for the directory server's --listen).
SocketHandle ListenOn(const char* pszAddress, std::uint16_t wPort, int iBacklog, std::uint16_t* pwBound);

// Waits at most iTimeoutMs (negative: for ever) for a connection.
// kInvalidSocket on time-out or error.
SocketHandle AcceptTimeout(SocketHandle hListen, int iTimeoutMs);

// Waits for bytes: above 0 the count, 0 the peer closed, -1 an error,
// -2 nothing arrived within iTimeoutMs (negative: wait for ever).
int RecvTimeout(SocketHandle hSocket, char* pBuf, int iLen, int iTimeoutMs);

// Sends every byte (looping over partial sends). 0, or -1 on failure.
int SendAll(SocketHandle hSocket, const char* pData, std::size_t cbLen);

// Disables Nagle's algorithm, so small replies leave at once.
void SetNoDelay(SocketHandle hSocket);

// Closes with a reset (SO_LINGER 0): the peer sees "connection reset".
void AbortiveClose(SocketHandle hSocket);

// Connects a plain blocking client socket to 127.0.0.1 or another dotted
// address. kInvalidSocket on failure.
SocketHandle ConnectTo(const char* pszAddress, std::uint16_t wPort);

// Ignores SIGPIPE in the whole process (tools only; the library never does this).
void IgnoreBrokenPipe();

} // namespace tavrin::platform::server
