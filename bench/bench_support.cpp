#include "bench_support.h"

#include "dirserver.h"
#include "dirserver_codec.h"
#include "server_net.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tavrin::bench {

namespace codec = tavrin::dirserver::codec;
namespace net = tavrin::platform::server;

namespace {

constexpr int kRawRecvTimeoutMs = 5000;

// The separator goes in before every item but the first, so three items give two separators and
// nItems of 0 gives an empty string.
std::string JoinItems(const std::string* pItems, int nItems) {
    std::string str;
    for (int k = 0; k < nItems; ++k) {
        if (k > 0)
            str += codec::kItemSep;
        str += pItems[k];
    }
    return str;
}

// Length of the complete unit at the start of the bytes, 0 when more bytes
// are needed, -1 when they do not begin a unit.
long CompleteUnitLength(const std::string& str) {
    // The magic word takes four bytes; with fewer, neither kind of unit can be ruled out yet.
    if (str.size() < 4)
        return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(str.data());
    const std::uint32_t dwMagic = codec::ReadU32(p);
    if (dwMagic == codec::kRecordMagic) {
        if (str.size() < codec::kRecordFixedSize)
            return 0;
        const std::uint32_t dwLen = codec::ReadU32(p + codec::kOffLength);
        // A length outside the limits is refused at once. Taken as valid, a value below the fixed
        // size would cut the record short, and a huge one would keep RecvUnit waiting for bytes
        // that never come.
        if (dwLen < codec::kRecordFixedSize || dwLen > codec::kMaxRecordSize)
            return -1;
        return str.size() >= dwLen ? static_cast<long>(dwLen) : 0;
    }
    if (dwMagic == codec::kFrameMagicWord) {
        if (str.size() < codec::kFrameHeaderSize)
            return 0;
        const std::uint16_t wLen = codec::ReadU16(p + 6);
        if (wLen < codec::kMinFrameSize || wLen > codec::kMaxFrameSize)
            return -1;
        return str.size() >= wLen ? static_cast<long>(wLen) : 0;
    }
    return -1;
}

} // namespace

// ---- Byte streams ---------------------------------------------------------

std::string BuildRecordStream(int nRecords) {
    const dirserver::DeviceTable table = dirserver::GenerateDeviceTable(nRecords);
    std::string str;
    // Reserving the final size, 252 bytes per record, spares the repeated growth of a large
    // string.
    str.reserve(static_cast<std::size_t>(nRecords) * codec::kDeviceRecordSize);
    for (const dirserver::Device& d : table.vecDevices) {
        codec::AppendDeviceRecord(&str, codec::kCmdList, static_cast<std::uint32_t>(nRecords), dirserver::EntryOf(d));
    }
    return str;
}

std::string BuildTextListStream(int nFrames) {
    // One device is needed per entry: 2 frames take 16 devices, and the second frame starts at
    // device 8. iDevice runs on across the frames, so the table must hold exactly this many for
    // the index to stay in range.
    const dirserver::DeviceTable table = dirserver::GenerateDeviceTable(nFrames * kEntriesPerTextFrame);
    std::string str;
    std::size_t iDevice = 0;
    for (int f = 0; f < nFrames; ++f) {
        std::vector<std::string> vecFields = {"REGISTER", "NVSLIST", std::to_string(kEntriesPerTextFrame)};
        for (int k = 0; k < kEntriesPerTextFrame; ++k)
            vecFields.push_back(JoinItems(table.vecDevices[iDevice++].strListItems, 6));
        // The frame index serves as the sequence number and is cut to 16 bits, so frame 65536
        // carries 0 again.
        codec::AppendFrame(&str, codec::JoinCommand(vecFields), static_cast<std::uint16_t>(f));
    }
    return str;
}

std::string BuildGarbageStream(std::size_t cbLen) {
    std::string str(cbLen, '\0');
    // The fixed start value makes every run produce the same bytes, which keeps results
    // comparable.
    std::uint32_t dwState = 0x12345678u;
    for (std::size_t i = 0; i < cbLen; ++i) {
        dwState = dwState * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        std::uint8_t b = static_cast<std::uint8_t>(dwState >> 24);
        // Adding one turns 0xE1 into 0xE2 and 0xF1 into 0xF2, neither of which is excluded.
        if (b == 0xE1 || b == 0xF1)
            b = static_cast<std::uint8_t>(b + 1);
        str[i] = static_cast<char>(b);
    }
    return str;
}

std::string BuildCountRecord() {
    codec::Record rec;
    rec.dwCommand = codec::kCmdCount;
    rec.strClient1 = kClient1;
    rec.strClient2 = kClient2;
    return codec::EncodeRecord(rec);
}

std::string BuildListRecord(int iListArg) {
    codec::Record rec;
    rec.dwCommand = codec::kCmdList;
    rec.strClient1 = kClient1;
    rec.strClient2 = kClient2;
    codec::WriteU32(rec.abParam.data(), static_cast<std::uint32_t>(iListArg));
    codec::WriteU32(rec.abParam.data() + 4, 20u);
    return codec::EncodeRecord(rec);
}

std::string BuildTextCommandFrame(const std::string& strBody, std::uint16_t wSequence) {
    return codec::EncodeFrame(strBody, wSequence);
}

std::string CountCommandBody() {
    return codec::JoinCommand({"CLIENT", "GETNVSHOSTNUM", kClient1, kClient2});
}

std::string ListCommandBody() {
    return codec::JoinCommand({"CLIENT", "GETNVSHOSTLIST", kClient1, kClient2});
}

// ---- Raw-socket client ----------------------------------------------------

CRawClient::~CRawClient() {
    Close();
}

bool CRawClient::Connect(std::uint16_t wPort) {
    // Connecting again drops the old socket together with its pending bytes, which would otherwise
    // be read as the start of the new connection's first reply.
    Close();
    m_hSocket = net::ConnectTo(kLoopback, wPort);
    if (m_hSocket == platform::kInvalidSocket)
        return false;
    // A bounded wait instead of a poll before every receive: one system call
    // per read, as the library's receive thread makes.
    platform::SocketSetRecvTimeout(m_hSocket, kRawRecvTimeoutMs);
    return true;
}

void CRawClient::Close() {
    // The check and the reset below make repeated calls harmless, so the destructor can follow an
    // explicit Close.
    if (m_hSocket != platform::kInvalidSocket)
        platform::SocketClose(m_hSocket);
    m_hSocket = platform::kInvalidSocket;
    m_strPending.clear();
}

bool CRawClient::SendBytes(const std::string& strData) {
    return net::SendAll(m_hSocket, strData.data(), strData.size()) == 0;
}

int CRawClient::RecvSome(char* pBuf, int cbMax) {
    return platform::SocketRecv(m_hSocket, pBuf, cbMax);
}

bool CRawClient::RecvCount(std::size_t cbTotal, std::size_t cbRead) {
    // The scratch buffer only grows, so after the first call with a given cbRead no allocation
    // falls into the timed part.
    if (m_strBuf.size() < cbRead)
        m_strBuf.resize(cbRead);
    // Bytes left behind by RecvUnit belong to the stream first and count towards cbTotal. The
    // received data itself is dropped; only its amount matters.
    std::size_t cbHave = std::min(cbTotal, m_strPending.size());
    m_strPending.erase(0, cbHave);
    while (cbHave < cbTotal) {
        // The last read is cut to the remainder so that no byte of a following reply is swallowed.
        // With cbTotal 3000 and cbRead 1460, full reads take 1460, 1460 and 80 bytes.
        const std::size_t cbWant = std::min(cbRead, cbTotal - cbHave);
        const int n = RecvSome(m_strBuf.data(), static_cast<int>(cbWant));
        if (n <= 0)
            return false;
        cbHave += static_cast<std::size_t>(n);
    }
    return true;
}

bool CRawClient::RecvUnit(std::string* pstrUnit) {
    char abBuf[2048];
    for (;;) {
        const long nLen = CompleteUnitLength(m_strPending);
        // The bytes that begin no unit stay pending, so every later call fails too until Close or
        // Connect clears them.
        if (nLen < 0)
            return false;
        if (nLen > 0) {
            pstrUnit->assign(m_strPending, 0, static_cast<std::size_t>(nLen));
            m_strPending.erase(0, static_cast<std::size_t>(nLen));
            return true;
        }
        const int n = RecvSome(abBuf, static_cast<int>(sizeof abBuf));
        if (n <= 0)
            return false;
        // One receive may bring part of a unit or several units; appending and testing again
        // handles both, and the surplus waits for the next call.
        m_strPending.append(abBuf, static_cast<std::size_t>(n));
    }
}

// ---- Process figures ------------------------------------------------------

namespace {

long ReadStatusField(const char* pszKey) {
    std::ifstream in("/proc/self/status");
    std::string strLine;
    // The colon belongs to the key, so a longer field name that merely starts with pszKey does not
    // match.
    const std::string strKey = std::string(pszKey) + ":";
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strKey.size(), strKey) == 0) {
            std::istringstream is(strLine.substr(strKey.size()));
            long l = -1;
            is >> l;
            // Extraction stops at the blank after the number, so a unit text behind it does no
            // harm.
            return l;
        }
    }
    return -1;
}

} // namespace

long ReadRssKiB() {
    return ReadStatusField("VmRSS");
}

long ReadThreadCount() {
    return ReadStatusField("Threads");
}

long long ReadCpuTicks() {
    std::ifstream in("/proc/self/stat");
    std::string strAll;
    std::getline(in, strAll);
    // The command name (field 2) may hold blanks: count from its closing bracket.
    const std::size_t nClose = strAll.rfind(')');
    if (nClose == std::string::npos)
        return -1;
    // The rest starts with field 3, hence the loop's first index: in "42 (a b) S 1" the first word
    // read is S.
    std::istringstream is(strAll.substr(nClose + 1));
    std::string strField;
    long long llUtime = -1, llStime = -1;
    // Fields 3.. follow; utime and stime are fields 14 and 15.
    for (int iField = 3; iField <= 15 && (is >> strField); ++iField) {
        if (iField == 14)
            llUtime = std::stoll(strField);
        else if (iField == 15)
            llStime = std::stoll(strField);
    }
    // A line that ends before field 15 leaves at least one of the two at -1.
    if (llUtime < 0 || llStime < 0)
        return -1;
    return llUtime + llStime;
}

// ---- Figure lines ---------------------------------------------------------

std::string FormatNumber(double d) {
    char sz[64];
    // The magnitude picks the number of decimals, so negative values are treated alike: 1234.6
    // gives "1235", 123.46 "123.5", 12.346 "12.35" and 0.0123 "0.012".
    const double dAbs = d < 0 ? -d : d;
    if (dAbs >= 1000)
        std::snprintf(sz, sizeof sz, "%.0f", d);
    else if (dAbs >= 100)
        std::snprintf(sz, sizeof sz, "%.1f", d);
    else if (dAbs >= 1)
        std::snprintf(sz, sizeof sz, "%.2f", d);
    else
        std::snprintf(sz, sizeof sz, "%.3f", d);
    return sz;
}

namespace {

std::string Ratio(double d) {
    char sz[64];
    std::snprintf(sz, sizeof sz, d >= 10 ? "%.1f" : "%.3f", d);
    return sz;
}

} // namespace

std::string FigureLine(const std::string& strName, double dValue, const std::string& strUnit, double dRatio,
                       double dTarget) {
    char szTarget[32];
    std::snprintf(szTarget, sizeof szTarget, "%.2f", dTarget);
    // The verdict uses the unrounded ratio, and equality counts as met.
    const bool bMet = dRatio >= dTarget;
    std::string strRatio = Ratio(dRatio);
    // A ratio just below the target must not print as the target itself.
    if (!bMet && std::strtod(strRatio.c_str(), nullptr) >= dTarget) {
        // With target 0.95 and ratio 0.9496, three decimals would print 0.950 beside MISSED; five
        // decimals print 0.94960.
        char sz[64];
        std::snprintf(sz, sizeof sz, "%.5f", dRatio);
        strRatio = sz;
    }
    return strName + ": " + FormatNumber(dValue) + " " + strUnit + ", ratio " + strRatio + " (target " + szTarget +
           ") " + (bMet ? "met" : "MISSED");
}

std::string ReportedLine(const std::string& strName, double dValue, const std::string& strUnit) {
    return strName + ": " + FormatNumber(dValue) + " " + strUnit + ", ratio - (target -) reported";
}

} // namespace tavrin::bench
