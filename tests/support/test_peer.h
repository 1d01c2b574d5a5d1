// A scripted directory server for tests: listens on 127.0.0.1, records every
// byte each connection sends, answers complete units through a responder the
// test supplies, and sends scripted bytes and chunkings on demand.
#pragma once

#include "units.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::test {

// One received unit: a command frame (bFrame) or a directory record.
struct Unit {
    bool bFrame = false;
    Bytes bytes;
    // The command text of a frame (body without terminator handling), or the
    // record's command number.
    std::string Body() const { return std::string(bytes.begin() + 20, bytes.end()); }
    std::uint32_t Command() const { return bFrame ? 0 : Rd32(bytes, 8); }
};

class CTestPeer {
public:
    // Returns the bytes to send back for a unit (empty: no answer). Runs on
    // the connection's reader thread.
    using Responder = std::function<Bytes(std::size_t nConn, const Unit& unit)>;

    CTestPeer();
    ~CTestPeer();

    bool Start(std::uint16_t wPort = 0);
    // Listens on a free port in [wLow, wHigh) (for callers whose port is a signed 16-bit value).
    bool StartBelow(std::uint16_t wLow, std::uint16_t wHigh);
    std::uint16_t Port() const { return m_wPort; }
    void StopListening();
    void Stop(); // stops listening and closes every connection

    void SetResponder(Responder fn);
    // false: the peer accepts and reads nothing more (a server that stops
    // reading: its receive window fills and the client's sends block).
    void SetReading(bool bReading) { m_bReading = bReading; }

    std::size_t ConnectionCount();
    bool WaitForConnections(std::size_t n, int iTimeoutMs = 3000);
    // All bytes received on a connection so far.
    Bytes Received(std::size_t nConn);
    std::vector<Unit> Units(std::size_t nConn);
    bool WaitForUnits(std::size_t nConn, std::size_t n, int iTimeoutMs = 3000);

    bool Send(std::size_t nConn, const Bytes& bytes);
    // Sends the bytes cut at the given offsets, pausing between the pieces.
    bool SendPieces(std::size_t nConn, const Bytes& bytes, const std::vector<std::size_t>& vecCuts, int iPauseMs = 5);
    void CloseConnection(std::size_t nConn);
    void ResetConnection(std::size_t nConn);

private:
    struct Conn;
    void AcceptLoop();
    void ReadLoop(std::shared_ptr<Conn> spConn, std::size_t nIndex);
    std::shared_ptr<Conn> FindConn(std::size_t nConn);
    void EndConnection(std::size_t nConn, bool bReset);

    std::intptr_t m_hListen = -1;
    std::uint16_t m_wPort = 0;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bAccepting{false};
    std::atomic<bool> m_bReading{true};
    std::thread m_AcceptThread;
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::vector<std::shared_ptr<Conn>> m_vecConns;
    Responder m_fnResponder;
};

// Splits a byte stream into units with the library's validity rules.
std::vector<Unit> SplitUnits(const Bytes& bytes);

} // namespace tavrin::test
