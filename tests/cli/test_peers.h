// Peers on 127.0.0.1 that are no directory server, for the probe's failure
// cases: one that accepts and never answers, one that speaks another protocol
// and closes, one that closes at once, and a listener whose accept backlog is
// full so that a connect gets no answer.
#pragma once

#include "server_net.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::cli::test {

namespace server = platform::server;

enum class PeerKind {
    Silent,    // reads and never answers
    OtherTalk, // waits for the first bytes, answers as an HTTP server would, closes
    Close,     // closes each connection as soon as it is accepted
};

// The answer of OtherTalk: an HTTP error.
inline const std::string& OtherProtocolAnswer() {
    static const std::string strBody = "This port speaks another protocol.\n";
    static const std::string str = "HTTP/1.1 400 Bad Request\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Content-Length: " +
                                   std::to_string(strBody.size()) +
                                   "\r\n"
                                   "Connection: close\r\n"
                                   "\r\n" +
                                   strBody;
    return str;
}

class CTestPeer {
public:
    explicit CTestPeer(PeerKind eKind) : m_eKind(eKind) {
        m_hListen = server::ListenLoopback(0, 16, &m_wPort);
        if (m_hListen != platform::kInvalidSocket)
            m_thread = std::thread([this] { AcceptLoop(); });
    }
    ~CTestPeer() {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (std::thread& t : m_vecConnections)
            t.join();
        if (m_hListen != platform::kInvalidSocket)
            server::CloseSocket(m_hListen);
    }
    CTestPeer(const CTestPeer&) = delete;
    CTestPeer& operator=(const CTestPeer&) = delete;

    std::uint16_t Port() const { return m_wPort; }

private:
    void AcceptLoop() {
        while (!m_bStop) {
            const platform::SocketHandle h = server::AcceptTimeout(m_hListen, 50);
            if (h == platform::kInvalidSocket)
                continue;
            m_vecConnections.emplace_back([this, h] { Serve(h); });
        }
    }
    void Serve(platform::SocketHandle h) {
        char buf[2048];
        if (m_eKind == PeerKind::OtherTalk) {
            // The first bytes of the request, then the answer and the close.
            for (int i = 0; i < 40 && !m_bStop; ++i)
                if (server::RecvTimeout(h, buf, sizeof buf, 50) != -2)
                    break;
            server::SendAll(h, OtherProtocolAnswer().data(), OtherProtocolAnswer().size());
        } else if (m_eKind == PeerKind::Silent) {
            while (!m_bStop) {
                const int n = server::RecvTimeout(h, buf, sizeof buf, 50);
                if (n == 0 || n == -1)
                    break;
            }
        }
        server::CloseSocket(h);
    }

    PeerKind m_eKind;
    platform::SocketHandle m_hListen = platform::kInvalidSocket;
    std::uint16_t m_wPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::vector<std::thread> m_vecConnections; // touched by the accept thread only, until it is joined
};

// A listener that never accepts, its backlog filled by connections of its
// own: a further connect gets no answer (the SYN is dropped) until it gives up.
class CFullBacklog {
public:
    CFullBacklog() {
        m_hListen = server::ListenLoopback(0, 0, &m_wPort);
        if (m_hListen == platform::kInvalidSocket)
            return;
        for (int i = 0; i < 64; ++i) {
            platform::SocketHandle h = platform::kInvalidSocket;
            const server::ConnectOutcome e = server::ConnectWithin("127.0.0.1", m_wPort, 300, &h);
            if (e == server::ConnectOutcome::TimedOut) {
                m_bFull = true;
                break;
            }
            if (e != server::ConnectOutcome::Connected)
                break;
            m_vecFill.push_back(h);
        }
    }
    ~CFullBacklog() {
        for (platform::SocketHandle h : m_vecFill)
            server::CloseSocket(h);
        if (m_hListen != platform::kInvalidSocket)
            server::CloseSocket(m_hListen);
    }
    CFullBacklog(const CFullBacklog&) = delete;
    CFullBacklog& operator=(const CFullBacklog&) = delete;

    // True when a connect timed out: the backlog is full.
    bool Full() const { return m_bFull; }
    std::uint16_t Port() const { return m_wPort; }

private:
    platform::SocketHandle m_hListen = platform::kInvalidSocket;
    std::uint16_t m_wPort = 0;
    bool m_bFull = false;
    std::vector<platform::SocketHandle> m_vecFill;
};

} // namespace tavrin::cli::test
