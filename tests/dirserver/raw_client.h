// A raw client socket for the end-to-end tests: sends hand-built units and
// cuts the server's replies out of the stream with the server's splitter.
#pragma once

#include "dirserver_codec.h"
#include "server_net.h"

#include <chrono>
#include <string>
#include <vector>

namespace tavrin::dirserver::test {

namespace net = tavrin::platform::server;
using namespace tavrin::dirserver::codec;

struct OwnedUnit {
    UnitKind kind = UnitKind::Frame;
    std::string strBytes;
};

class RawClient {
public:
    explicit RawClient(uint16_t wPort) : m_hSocket(net::ConnectTo("127.0.0.1", wPort)) {}
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_hSocket != tavrin::platform::kInvalidSocket; }
    // "ADDR:PORT" of this end: how the server names this client.
    std::string LocalEndpoint() const { return net::LocalEndpoint(m_hSocket); }
    void Close() {
        if (Connected())
            net::CloseSocket(m_hSocket);
        m_hSocket = tavrin::platform::kInvalidSocket;
    }

    bool SendBytes(const std::string& str) { return net::SendAll(m_hSocket, str.data(), str.size()) == 0; }

    // The frame of a text command with the client's own sequence counter.
    std::string TextFrame(const std::vector<std::string>& vecFields) {
        return EncodeFrame(JoinCommand(vecFields), static_cast<uint16_t>(m_nSequence++));
    }
    bool SendText(const std::vector<std::string>& vecFields) { return SendBytes(TextFrame(vecFields)); }
    bool SendRecord(const Record& rec) { return SendBytes(EncodeRecord(rec)); }

    // The next unit from the server; false on time-out or when the server closed.
    bool ReadUnit(OwnedUnit* pUnit, int iTimeoutMs = 3000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        for (;;) {
            Unit unit;
            if (m_splitter.Next(&unit)) {
                pUnit->kind = unit.kind;
                pUnit->strBytes.assign(reinterpret_cast<const char*>(unit.pData), unit.cbSize);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_bEof)
                return false;
            char ab[65536];
            int n = net::RecvTimeout(m_hSocket, ab, sizeof ab, static_cast<int>(left.count()));
            if (n == -2)
                return false;
            if (n <= 0) {
                m_bEof = true;
                return false;
            }
            ++m_nRecvCalls;
            if (m_nRecvCalls == 1)
                m_cbFirstRecv = static_cast<size_t>(n);
            m_splitter.Feed(ab, static_cast<size_t>(n));
        }
    }

    // The fields of the next unit, which must be a command frame (empty otherwise).
    std::vector<std::string> ReadText(int iTimeoutMs = 3000, Frame* pFrame = nullptr) {
        OwnedUnit unit;
        Frame frame;
        if (!ReadUnit(&unit, iTimeoutMs) || unit.kind != UnitKind::Frame ||
            !DecodeFrame(reinterpret_cast<const uint8_t*>(unit.strBytes.data()), unit.strBytes.size(), &frame))
            return {};
        if (pFrame)
            *pFrame = frame;
        return Split(CommandText(frame.strBody), kFieldSep);
    }

    // The next unit, which must be a directory record.
    bool ReadRecord(Record* pRecord, int iTimeoutMs = 3000) {
        OwnedUnit unit;
        return ReadUnit(&unit, iTimeoutMs) && unit.kind == UnitKind::Record &&
               DecodeRecord(reinterpret_cast<const uint8_t*>(unit.strBytes.data()), unit.strBytes.size(), pRecord);
    }

    // True when the server closes the stream within the time, with no unit before.
    bool ReadEof(int iTimeoutMs = 3000) {
        OwnedUnit unit;
        return !ReadUnit(&unit, iTimeoutMs) && m_bEof;
    }

    const CStreamSplitter& Splitter() const { return m_splitter; }
    int RecvCalls() const { return m_nRecvCalls; }
    size_t FirstRecvSize() const { return m_cbFirstRecv; }

private:
    tavrin::platform::SocketHandle m_hSocket;
    CStreamSplitter m_splitter{1u << 24};
    uint32_t m_nSequence = 0;
    bool m_bEof = false;
    int m_nRecvCalls = 0;
    size_t m_cbFirstRecv = 0;
};

inline Record MakeRequest(uint32_t dwCommand, const std::string& strClient1 = "", const std::string& strClient2 = "") {
    Record rec;
    rec.dwCommand = dwCommand;
    rec.strClient1 = strClient1;
    rec.strClient2 = strClient2;
    return rec;
}

} // namespace tavrin::dirserver::test
