// Shared pieces of the benchmarks: byte streams built with the reference
// server's codec, a raw-socket client for the baselines, readers of the
// process's resident memory and CPU time, and the figure line format.
#pragma once

#include "platform/platform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1460;          // the receive thread's largest chunk
constexpr int kListDevices = 10000;           // devices of the list figures
constexpr int kEntriesPerTextFrame = 8;       // entries of one NVSLIST frame
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kClient1 = "bench";
constexpr const char* kClient2 = "bench";

inline double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- Byte streams ---------------------------------------------------------

// nRecords list replies of 252 bytes (command 307, value nRecords), one per
// generated device, back to back.
std::string BuildRecordStream(int nRecords);

// nFrames "NVSLIST" command frames of kEntriesPerTextFrame entries each, the
// entries taken from the generated devices.
std::string BuildTextListStream(int nFrames);

// cbLen bytes of pseudo-random garbage that holds neither 0xE1 nor 0xF1, so
// no unit can begin anywhere in it.
std::string BuildGarbageStream(std::size_t cbLen);

// The request units, byte for byte what the library sends.
std::string BuildCountRecord();           // record 306 with both client texts
std::string BuildListRecord(int iListArg); // record 307
std::string BuildTextCommandFrame(const std::string& strBody, std::uint16_t wSequence);
std::string CountCommandBody(); // "CLIENT\tGETNVSHOSTNUM\t..."
std::string ListCommandBody();  // "CLIENT\tGETNVSHOSTLIST\t..."

// ---- Raw-socket client ----------------------------------------------------

// A plain blocking client socket with a receive time-out, used as the
// baseline: it sends the library's request bytes and reads the reply bytes.
class CRawClient {
public:
    CRawClient() = default;
    ~CRawClient();
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    bool Connect(std::uint16_t wPort);
    void Close();
    bool SendBytes(const std::string& strData);
    // One receive of at most cbMax bytes: above 0 the count, otherwise failure
    // (closed, error or the time-out).
    int RecvSome(char* pBuf, int cbMax);
    // Receives until cbTotal bytes arrived, in reads of at most cbRead bytes.
    bool RecvCount(std::size_t cbTotal, std::size_t cbRead);
    // Receives one complete command frame or directory record into strUnit.
    bool RecvUnit(std::string* pstrUnit);

    platform::SocketHandle Handle() const { return m_hSocket; }

private:
    platform::SocketHandle m_hSocket = platform::kInvalidSocket;
    std::string m_strPending; // bytes received behind the last unit
    std::string m_strBuf;     // scratch for RecvCount
};

// ---- Process figures ------------------------------------------------------

// VmRSS of /proc/self/status in KiB; -1 when it cannot be read.
long ReadRssKiB();
// utime + stime of /proc/self/stat in clock ticks; -1 when it cannot be read.
long long ReadCpuTicks();
// Threads of /proc/self/status; -1 when it cannot be read.
long ReadThreadCount();

// ---- Figure lines ---------------------------------------------------------

// A value with three or four significant digits, without exponent.
std::string FormatNumber(double dValue);

// "NAME: VALUE UNIT, ratio R (target T) met" or "... MISSED". Higher ratios
// are better; the target is the smallest ratio that meets it.
std::string FigureLine(const std::string& strName, double dValue, const std::string& strUnit, double dRatio,
                       double dTarget);
// "NAME: VALUE UNIT, ratio - (target -) reported": a figure without target.
std::string ReportedLine(const std::string& strName, double dValue, const std::string& strUnit);

} // namespace tavrin::bench
