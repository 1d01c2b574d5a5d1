// A Linux test peer for the Windows host test: answers a few requests with
// replies that the reference directory server never sends, so that the DLL's
// rare paths can be driven under Wine.
//
//   text  GETNVSHOSTNUM   -> REGISTER NVSNUM 9
//   text  GETNVSHOSTLIST  -> one NVSLIST reply that announces 9 entries (more
//                            than a list reply may carry)
//   record 306            -> value 9
//   record 308            -> value 1 but no device entry (176 bytes)
//   record 205            -> version text "scripted-peer"
//   anything else         -> no answer
//
// Usage: tavrin-scripted-peer [--port N]   (0 or absent: an ephemeral port)
// Prints "listening on 127.0.0.1:PORT" once it accepts connections.
#include "server_net.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = tavrin::platform::server;
using tavrin::platform::SocketHandle;

// Both receive branches compare these four bytes first. The two magics differ in their first byte,
// so a position in the buffer can match one framing at most.
constexpr std::uint8_t kFrameMagic[4] = {0xF1, 0xF5, 0xEA, 0xF5};
constexpr std::uint8_t kRecordMagic[4] = {0xE1, 0x00, 0x00, 0x00};
// A text frame as built and read here: magic at 0, whole size as 16 bits at 6, body size at 18,
// body from 20.
constexpr std::size_t kFrameHeader = 20;
constexpr std::size_t kFrameMax = 1460;
// A record as built and read here: magic at 0, whole size as 32 bits at 4, command at 8, value at
// 12, extra payload from 176.
constexpr std::size_t kRecordFixed = 176;
constexpr std::size_t kRecordMax = 65711;

// Both framings store numbers low byte first: the bytes B4 05 read as 0x05B4, which is 1460.
// Assembling them by shifts needs no alignment of p.
std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The vector starts zeroed, so header bytes that are not set below go out as 0. The 16-bit size
// counts header and body together.
void SendText(SocketHandle hConn, const std::string& strBody) {
    std::vector<std::uint8_t> vecFrame(kFrameHeader + strBody.size(), 0);
    std::memcpy(vecFrame.data(), kFrameMagic, 4);
    PutU16(&vecFrame[6], static_cast<std::uint16_t>(vecFrame.size()));
    PutU16(&vecFrame[18], static_cast<std::uint16_t>(strBody.size()));
    std::memcpy(&vecFrame[kFrameHeader], strBody.data(), strBody.size());
    net::SendAll(hConn, reinterpret_cast<const char*>(vecFrame.data()), vecFrame.size());
}

// The size field covers the fixed part and the payload: the 14 payload bytes of the version reply
// make a record of 190.
void SendRecord(SocketHandle hConn, std::uint32_t dwCommand, std::uint32_t dwValue, const std::string& strPayload) {
    std::vector<std::uint8_t> vecRec(kRecordFixed + strPayload.size(), 0);
    std::memcpy(vecRec.data(), kRecordMagic, 4);
    PutU32(&vecRec[4], static_cast<std::uint32_t>(vecRec.size()));
    PutU32(&vecRec[8], dwCommand);
    PutU32(&vecRec[12], dwValue);
    std::memcpy(&vecRec[kRecordFixed], strPayload.data(), strPayload.size());
    net::SendAll(hConn, reinterpret_cast<const char*>(vecRec.data()), vecRec.size());
}

void OnTextCommand(SocketHandle hConn, const std::uint8_t* pBody, std::size_t cbBody) {
    std::string strBody(reinterpret_cast<const char*>(pBody), cbBody);
    // The terminator and whatever follows it are dropped. Without one, the whole body is taken as
    // the command.
    std::size_t nEnd = strBody.find("\n\n\n");
    if (nEnd != std::string::npos)
        strBody.resize(nEnd);
    std::vector<std::string> vecFields;
    std::size_t nStart = 0;
    // Empty fields are kept, so two tabs in a row yield an empty string between them. A body
    // without a tab gives one field, which the size check below turns away.
    for (;;) {
        std::size_t nTab = strBody.find('\t', nStart);
        vecFields.push_back(strBody.substr(nStart, nTab == std::string::npos ? std::string::npos : nTab - nStart));
        if (nTab == std::string::npos)
            break;
        nStart = nTab + 1;
    }
    if (vecFields.size() < 2 || vecFields[0] != "CLIENT")
        return;
    if (vecFields[1] == "GETNVSHOSTNUM") {
        SendText(hConn, "REGISTER\tNVSNUM\t9\n\n\n");
    } else if (vecFields[1] == "GETNVSHOSTLIST") {
        // The announced 9 agrees with the entries appended. Each adds 18 bytes, so the body is 18
        // + 9 * 18 + 3 = 183 bytes and the frame 203.
        std::string strReply = "REGISTER\tNVSLIST\t9";
        for (int i = 0; i < 9; ++i)
            strReply += "\tdev" + std::to_string(i) + ";name;1;a;b;2";
        SendText(hConn, strReply + "\n\n\n");
    }
}

void OnRecord(SocketHandle hConn, const std::uint8_t* pRec) {
    // The caller has already made sure that at least 176 bytes are present, so reading the command
    // at offset 8 stays inside the record.
    switch (GetU32(pRec + 8)) {
    case 306:
        SendRecord(hConn, 306, 9, "");
        break;
    case 308:
        SendRecord(hConn, 308, 1, "");
        break;
    case 205:
        // The terminating null is appended by hand because SendRecord copies exactly size() bytes,
        // and a std::string does not count its own terminator.
        SendRecord(hConn, 205, 0, std::string("scripted-peer") + '\0');
        break;
    default:
        break;
    }
}

// Runs on a thread of its own and owns hConn: every way out of the receive loop leads to the close
// at the end.
void ServeConnection(SocketHandle hConn) {
    net::SetNoDelay(hConn);
    std::vector<std::uint8_t> vecBuf;
    char acChunk[4096];
    for (;;) {
        int n = net::RecvTimeout(hConn, acChunk, sizeof acChunk, -1);
        if (n <= 0)
            break;
        // TCP keeps no unit boundaries: one read may bring half a frame or several units, so bytes
        // are collected across reads.
        vecBuf.insert(vecBuf.end(), acChunk, acChunk + n);
        std::size_t nPos = 0;
        // Eight bytes cover the magic and the size field of either framing, at 6 to 7 in a frame
        // and 4 to 7 in a record.
        while (vecBuf.size() - nPos >= 8) {
            const std::uint8_t* p = vecBuf.data() + nPos;
            std::size_t cbLeft = vecBuf.size() - nPos;
            // The lower bound keeps the body length below from wrapping under zero and makes each
            // accepted frame move nPos forward.
            if (std::memcmp(p, kFrameMagic, 4) == 0 && GetU16(p + 6) >= kFrameHeader && GetU16(p + 6) <= kFrameMax) {
                std::size_t cbFrame = GetU16(p + 6);
                // Leaves the inner loop only. The incomplete unit stays in vecBuf and is looked at
                // again after the next read.
                if (cbLeft < cbFrame)
                    break;
                OnTextCommand(hConn, p + kFrameHeader, cbFrame - kFrameHeader);
                nPos += cbFrame;
            } else if (std::memcmp(p, kRecordMagic, 4) == 0 && GetU32(p + 4) >= kRecordFixed &&
                       GetU32(p + 4) <= kRecordMax) {
                std::size_t cbRec = GetU32(p + 4);
                if (cbLeft < cbRec)
                    break;
                OnRecord(hConn, p);
                nPos += cbRec;
            } else {
                ++nPos; // not the start of a unit: resynchronise byte by byte
            }
        }
        // Erased once per read, after the handlers are done, because they work on pointers into
        // this buffer.
        vecBuf.erase(vecBuf.begin(), vecBuf.begin() + static_cast<std::ptrdiff_t>(nPos));
    }
    net::CloseSocket(hConn);
}

} // namespace

int main(int argc, char** argv) {
    long lPort = 0;
    for (int i = 1; i < argc; ++i) {
        // A trailing --port without a value fails the second condition and ends in the usage
        // message.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            lPort = std::strtol(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
            return 2;
        }
    }
    // Checked before the cast to 16 bits, which would turn 65536 into 0 and so ask for an
    // ephemeral port.
    if (lPort < 0 || lPort > 65535) {
        std::fprintf(stderr, "port out of range\n");
        return 2;
    }
    net::IgnoreBrokenPipe();
    std::uint16_t wBound = 0;
    SocketHandle hListen = net::ListenLoopback(static_cast<std::uint16_t>(lPort), 16, &wBound);
    if (hListen == tavrin::platform::kInvalidSocket) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld\n", lPort);
        return 1;
    }
    // Prints the port reported by the listener, not lPort: with 0 the number is known only after
    // the bind.
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(wBound));
    // The accept loop never returns, so a line left in the buffer of a redirected stdout would not
    // reach whoever waits for it.
    std::fflush(stdout);
    for (;;) {
        SocketHandle hConn = net::AcceptTimeout(hListen, -1);
        if (hConn == tavrin::platform::kInvalidSocket)
            continue;
        // The handle is passed by value and the thread detached, so a slow client does not hold up
        // the next accept.
        std::thread(ServeConnection, hConn).detach();
    }
}
