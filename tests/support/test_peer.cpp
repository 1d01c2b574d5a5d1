#include "test_peer.h"

#include "server_net.h"

#include <chrono>

namespace tavrin::test {

namespace net = tavrin::platform::server;
namespace plat = tavrin::platform;

// m_vecReceived is guarded by the peer's m_Mutex, not by m_SendMutex. Whoever flips m_bOpen from
// true to false closes the socket, which keeps the close from happening twice.
struct CTestPeer::Conn {
    std::intptr_t m_hSocket = -1;
    std::mutex m_SendMutex;
    Bytes m_vecReceived;
    std::thread m_Thread;
    std::atomic<bool> m_bOpen{true};
};

// Garbage and an incomplete tail are left out of the result. A candidate whose length is in range
// but whose bytes have not all arrived ends the scan; an out-of-range length costs one byte and
// the scan goes on.
std::vector<Unit> SplitUnits(const Bytes& b) {
    std::vector<Unit> out;
    std::size_t p = 0;
    // The subtraction cannot wrap: p moves by a length already checked against the rest, or by one
    // while at least four bytes remain.
    while (b.size() - p >= 4) {
        std::uint32_t w = Rd32(b, p);
        if (w == 225 && b.size() - p >= 176) {
            std::uint32_t n = Rd32(b, p + 4);
            if (n >= 176 && n <= 65711 && b.size() - p >= n) {
                out.push_back(
                    Unit{false, Bytes(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n))});
                p += n;
                continue;
            }
            if (n >= 176 && n <= 65711)
                break;
        } else if (w == 225) {
            break;
        } else if (w == 0xF5EAF5F1u && b.size() - p >= 20) {
            // The frame length is 16-bit little-endian at offset 6: bytes 16 00 (hex) give 22, a
            // 20-byte header and two body bytes.
            std::size_t n = static_cast<std::size_t>(b[p + 6] | (b[p + 7] << 8));
            if (n >= 20 && n <= 1460 && b.size() - p >= n) {
                out.push_back(
                    Unit{true, Bytes(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n))});
                p += n;
                continue;
            }
            if (n >= 20 && n <= 1460)
                break;
        } else if (w == 0xF5EAF5F1u) {
            break;
        }
        ++p;
    }
    return out;
}

CTestPeer::CTestPeer() = default;

CTestPeer::~CTestPeer() {
    Stop();
}

bool CTestPeer::Start(std::uint16_t wPort) {
    m_hListen = net::ListenLoopback(wPort, 2048, &m_wPort);
    if (m_hListen == plat::kInvalidSocket)
        return false;
    // Both flags must be set before the thread starts, or AcceptLoop could find m_bAccepting false
    // and return at once. An earlier accept thread must have been joined by then, since assigning
    // over a joinable std::thread terminates the program.
    m_bRunning = true;
    m_bAccepting = true;
    m_AcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// Tries up to 200 ports from a clock-based start. For the range 20000 to 30000 and a seed of 4000
// it tries 24000, then 4000 + 7919 = 11919, modulo 10000, which is 21919. wHigh must be above
// wLow, as an empty span would divide by zero.
bool CTestPeer::StartBelow(std::uint16_t wLow, std::uint16_t wHigh) {
    const auto nSeed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint32_t nSpan = static_cast<std::uint32_t>(wHigh - wLow);
    for (std::uint32_t i = 0; i < 200; ++i) {
        const auto wPort = static_cast<std::uint16_t>(wLow + (nSeed + i * 7919u) % nSpan);
        if (Start(wPort))
            return true;
    }
    return false;
}

void CTestPeer::AcceptLoop() {
    while (m_bAccepting) {
        std::intptr_t h = net::AcceptTimeout(m_hListen, 20);
        if (h == plat::kInvalidSocket)
            continue;
        net::SetNoDelay(h);
        auto spConn = std::make_shared<Conn>();
        spConn->m_hSocket = h;
        {
            // The reader starts before the connection is published, so every
            // other thread that finds it also sees its thread.
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Taken under the same lock as the push_back, so the index the responder gets is the
            // connection's place in the list.
            const std::size_t nIndex = m_vecConns.size();
            spConn->m_Thread = std::thread([this, spConn, nIndex] { ReadLoop(spConn, nIndex); });
            m_vecConns.push_back(spConn);
        }
        m_Cond.notify_all();
    }
}

void CTestPeer::ReadLoop(std::shared_ptr<Conn> spConn, std::size_t nIndex) {
    char abBuf[4096];
    std::size_t nHandled = 0; // bytes already cut into units and answered
    while (m_bRunning && spConn->m_bOpen) {
        if (!m_bReading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        int n = net::RecvTimeout(spConn->m_hSocket, abBuf, sizeof abBuf, 20);
        if (n == -2)
            continue;
        if (n <= 0)
            break;
        Bytes vecPending;
        Responder fn;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            spConn->m_vecReceived.insert(spConn->m_vecReceived.end(), abBuf, abBuf + n);
            vecPending.assign(spConn->m_vecReceived.begin() + static_cast<long>(nHandled), spConn->m_vecReceived.end());
            fn = m_fnResponder;
        }
        m_Cond.notify_all();
        // Requests are whole units; answer each one that is complete.
        std::vector<Unit> vecUnits = SplitUnits(vecPending);
        for (const Unit& u : vecUnits)
            nHandled += u.bytes.size();
        if (fn) {
            for (const Unit& u : vecUnits) {
                Bytes reply = fn(nIndex, u);
                if (!reply.empty()) {
                    std::lock_guard<std::mutex> lock(spConn->m_SendMutex);
                    net::SendAll(spConn->m_hSocket, reinterpret_cast<const char*>(reply.data()), reply.size());
                }
            }
        }
    }
}

void CTestPeer::StopListening() {
    // The flag ends the loop and the join waits for it before the socket is closed, so AcceptLoop
    // does not poll a closed handle. A second call finds nothing left to do.
    m_bAccepting = false;
    if (m_AcceptThread.joinable())
        m_AcceptThread.join();
    if (m_hListen != plat::kInvalidSocket)
        plat::SocketClose(m_hListen);
    m_hListen = plat::kInvalidSocket;
}

// Must not run on a reader thread, for instance from a responder, because it would join itself.
void CTestPeer::Stop() {
    StopListening();
    m_bRunning = false;
    std::vector<std::shared_ptr<Conn>> vecConns;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The list is copied so that the joins run without m_Mutex; a reader needs that mutex to
        // store a chunk and could otherwise never finish.
        vecConns = m_vecConns;
    }
    for (auto& sp : vecConns) {
        if (sp->m_Thread.joinable())
            sp->m_Thread.join();
        if (sp->m_bOpen.exchange(false))
            plat::SocketClose(sp->m_hSocket);
    }
}

void CTestPeer::SetResponder(Responder fn) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_fnResponder = std::move(fn);
}

std::size_t CTestPeer::ConnectionCount() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecConns.size();
}

bool CTestPeer::WaitForConnections(std::size_t n, int iTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] { return m_vecConns.size() >= n; });
}

Bytes CTestPeer::Received(std::size_t nConn) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return nConn < m_vecConns.size() ? m_vecConns[nConn]->m_vecReceived : Bytes();
}

std::vector<Unit> CTestPeer::Units(std::size_t nConn) {
    return SplitUnits(Received(nConn));
}

bool CTestPeer::WaitForUnits(std::size_t nConn, std::size_t n, int iTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] {
        return nConn < m_vecConns.size() && SplitUnits(m_vecConns[nConn]->m_vecReceived).size() >= n;
    });
}

bool CTestPeer::Send(std::size_t nConn, const Bytes& bytes) {
    std::shared_ptr<Conn> sp = FindConn(nConn);
    if (!sp)
        return false;
    std::lock_guard<std::mutex> lock(sp->m_SendMutex);
    return sp->m_bOpen && net::SendAll(sp->m_hSocket, reinterpret_cast<const char*>(bytes.data()), bytes.size()) == 0;
}

// Cuts are offsets into bytes, ascending and no larger than its size. Ten bytes with cuts 3 and 7
// go out as 3, 4 and 3 bytes.
bool CTestPeer::SendPieces(std::size_t nConn, const Bytes& bytes, const std::vector<std::size_t>& vecCuts,
                           int iPauseMs) {
    std::size_t nFrom = 0;
    for (std::size_t nCut : vecCuts) {
        if (!Send(nConn, Bytes(bytes.begin() + static_cast<long>(nFrom), bytes.begin() + static_cast<long>(nCut))))
            return false;
        nFrom = nCut;
        std::this_thread::sleep_for(std::chrono::milliseconds(iPauseMs));
    }
    return Send(nConn, Bytes(bytes.begin() + static_cast<long>(nFrom), bytes.end()));
}

std::shared_ptr<CTestPeer::Conn> CTestPeer::FindConn(std::size_t nConn) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return nConn < m_vecConns.size() ? m_vecConns[nConn] : nullptr;
}

// Stops the connection's reader, then closes the socket: in an orderly way,
// or with a reset (the peer then sees "connection reset").
void CTestPeer::EndConnection(std::size_t nConn, bool bReset) {
    std::shared_ptr<Conn> sp = FindConn(nConn);
    if (!sp || !sp->m_bOpen.exchange(false))
        return;
    // Called from a responder, this is the reader thread itself and cannot be joined here; Stop
    // joins it later.
    if (sp->m_Thread.joinable() && sp->m_Thread.get_id() != std::this_thread::get_id())
        sp->m_Thread.join();
    if (bReset) {
        net::AbortiveClose(sp->m_hSocket);
    } else {
        plat::SocketShutdown(sp->m_hSocket);
        plat::SocketClose(sp->m_hSocket);
    }
}

void CTestPeer::CloseConnection(std::size_t nConn) {
    EndConnection(nConn, false);
}

void CTestPeer::ResetConnection(std::size_t nConn) {
    EndConnection(nConn, true);
}

} // namespace tavrin::test
