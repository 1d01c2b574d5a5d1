// Listening sockets and simple blocking I/O for the tools, tests and
// benchmarks (the reference directory server, test peers, raw clients).
// The library itself never listens; this part is built as its own static
// library and is not linked into libtavrin.
#pragma once

#include "platform/platform.h"

#include <string>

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

// What AcceptPeer did.
enum class EAcceptResult {
    Accepted, // a connection: the handle is returned
    TimedOut, // nothing arrived within the time
    Shed,     // the process ran out of descriptors: the waiting connection was
              // accepted on a descriptor held in reserve and closed at once, so
              // its peer learns at once and the listener does not stay readable
    Failed,   // another failure (the caller should pause before trying again)
};

// Waits at most iTimeoutMs (negative: for ever) for a connection and accepts
// it; *pstrPeer receives the peer as "ADDR:PORT" (also when shed). Returns the
// handle, or kInvalidSocket unless *peResult is Accepted.
SocketHandle AcceptPeer(SocketHandle hListen, int iTimeoutMs, std::string* pstrPeer, EAcceptResult* peResult);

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

// The local end of a connected socket as "ADDR:PORT" (what the peer sees as
// its client); empty on failure.
std::string LocalEndpoint(SocketHandle hSocket);

// Lowers the soft limit of open descriptors so that exactly one more can be
// opened (tests of a process that runs out); RaiseOpenFileLimit undoes it.
// False where there is no such limit.
bool LeaveOneFreeDescriptor();

// Ignores SIGPIPE in the whole process (tools only; the library never does this).
void IgnoreBrokenPipe();

// Closes a socket handle.
void CloseSocket(SocketHandle hSocket);

// shutdown(both directions): wakes every thread blocked in a receive or send on
// the socket (they see the peer closed or a failure); the handle stays open.
void ShutdownSocket(SocketHandle hSocket);

// shutdown(send direction only): the peer sees the end of the stream after
// everything sent so far, and the socket can still receive.
void ShutdownSend(SocketHandle hSocket);

// Installs a handler for SIGINT and SIGTERM that only records the signal
// (tools only); TerminationRequested() then turns true.
void InstallTerminationHandler();
bool TerminationRequested();

// Raises the soft limit of open descriptors to the hard limit (tools that
// serve many connections). Failures are ignored.
void RaiseOpenFileLimit();

// True when standard output is a terminal (progress lines of the probe).
bool StdoutIsTerminal();

// True when standard error is a terminal (the probe's progress lines).
bool StderrIsTerminal();

enum class ConnectOutcome {
    Connected,   // *phSocket holds the connected socket (the caller closes it)
    Refused,     // the peer answered with a reset: nothing listens on the port
    TimedOut,    // no answer within the limit
    Unreachable, // no route to the network or host
    Failed,      // any other error
};

// Connects to a dotted IPv4 address within iTimeoutMs. phSocket may be null
// (the socket is then closed at once).
ConnectOutcome ConnectWithin(const char* pszAddress, std::uint16_t wPort, int iTimeoutMs, SocketHandle* phSocket);

// CPU time (user and system, every thread) of this process so far, in
// seconds; below 0 when the system does not tell (benchmarks).
double ProcessCpuSeconds();

} // namespace tavrin::platform::server
