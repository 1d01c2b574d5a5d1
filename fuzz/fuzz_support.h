// Shared pieces of the fuzz targets: a private log file, invariant checks
// that abort with a message, and list callbacks that read every byte they are
// handed and check the shape of the records.
#pragma once

#include "diag/trace_log.h"
#include "tavrin/tavrin.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace fuzz {

[[noreturn]] inline void Fail(const char* pszWhat, const char* pszFile, int iLine) {
    std::fprintf(stderr, "\n==FUZZ INVARIANT== %s:%d: %s\n", pszFile, iLine, pszWhat);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                              \
    do {                                                                                                              \
        if (!(cond))                                                                                                  \
            ::fuzz::Fail(#cond, __FILE__, __LINE__);                                                                  \
    } while (0)

// The checking helpers give the fuzzer no feedback of their own: their loops
// would only slow it down.
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// Keeps the reads of the callbacks from being optimised away.
inline volatile std::uint8_t g_bSink = 0;

FUZZ_NO_COVERAGE inline void TouchBytes(const void* pData, std::size_t cbLen) {
    const auto* p = static_cast<const std::uint8_t*>(pData);
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < cbLen; ++i)
        b = static_cast<std::uint8_t>(b ^ p[i]);
    g_bSink = static_cast<std::uint8_t>(g_bSink + b);
}

// A text field of cbWidth bytes holds at most nMaxChars characters, then a
// NUL, then zero bytes up to its end.
FUZZ_NO_COVERAGE inline bool FieldIsCleanText(const char* pField, std::size_t cbWidth, std::size_t nMaxChars) {
    const std::size_t n = strnlen(pField, cbWidth);
    if (n > nMaxChars || n >= cbWidth)
        return false;
    for (std::size_t i = n; i < cbWidth; ++i)
        if (pField[i] != '\0')
            return false;
    return true;
}

FUZZ_NO_COVERAGE inline bool AllZero(const void* pData, std::size_t cbLen) {
    const auto* p = static_cast<const std::uint8_t*>(pData);
    for (std::size_t i = 0; i < cbLen; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

inline void CheckDnsEntry(const NvsDnsInfo& e) {
    FUZZ_CHECK(FieldIsCleanText(e.szAddrPart1, sizeof e.szAddrPart1, 15));
    FUZZ_CHECK(FieldIsCleanText(e.szAddrPart2, sizeof e.szAddrPart2, 15));
    FUZZ_CHECK(FieldIsCleanText(e.szName, sizeof e.szName, 31));
    FUZZ_CHECK(FieldIsCleanText(e.szId, sizeof e.szId, 31));
    FUZZ_CHECK(FieldIsCleanText(e.szTime, sizeof e.szTime, 31));
}

// Inputs whose list callback ran, for targets that check it was (not) called.
inline int g_nDnsListCalls = 0;
inline int g_nTextListCalls = 0;
// Copies of what the last text list call was given.
inline std::int32_t g_iTextListCount = 0;
inline NvsTextEntry g_aTextListEntries[8];

inline void TAVRIN_CALL OnDnsList(std::int32_t iCount, NvsDnsInfo* pEntry) {
    (void)iCount;
    ++g_nDnsListCalls;
    FUZZ_CHECK(pEntry != nullptr);
    TouchBytes(pEntry, sizeof *pEntry);
    CheckDnsEntry(*pEntry);
    // A list entry is built from zero: the host's input fields stay empty.
    FUZZ_CHECK(AllZero(pEntry->szClient1, sizeof pEntry->szClient1));
    FUZZ_CHECK(AllZero(pEntry->szClient2, sizeof pEntry->szClient2));
    FUZZ_CHECK(AllZero(pEntry->abReserved1, sizeof pEntry->abReserved1));
    FUZZ_CHECK(AllZero(pEntry->abReserved4, sizeof pEntry->abReserved4));
}

inline void TAVRIN_CALL OnTextList(std::int32_t iCount, NvsTextEntry* pEntries) {
    ++g_nTextListCalls;
    g_iTextListCount = iCount;
    std::memset(g_aTextListEntries, 0, sizeof g_aTextListEntries);
    FUZZ_CHECK(iCount <= 8);
    if (iCount == 0) {
        FUZZ_CHECK(pEntries == nullptr);
        return;
    }
    FUZZ_CHECK(pEntries != nullptr);
    // Eight records are handed over whatever the count; a negative count
    // still comes with them.
    const int nRecords = 8;
    TouchBytes(pEntries, sizeof(NvsTextEntry) * nRecords);
    for (int k = 0; k < nRecords; ++k) {
        const NvsTextEntry& e = pEntries[k];
        FUZZ_CHECK(FieldIsCleanText(e.szItem0, sizeof e.szItem0, 31));
        FUZZ_CHECK(FieldIsCleanText(e.szItem1, sizeof e.szItem1, 31));
        FUZZ_CHECK(FieldIsCleanText(e.szItem3, sizeof e.szItem3, 31));
        FUZZ_CHECK(FieldIsCleanText(e.szItem4, sizeof e.szItem4, 31));
        FUZZ_CHECK(e.iReserved == 0);
        FUZZ_CHECK(AllZero(e.abReserved, sizeof e.abReserved));
        if (k >= iCount)
            FUZZ_CHECK(AllZero(&e, sizeof e));
    }
    std::memcpy(g_aTextListEntries, pEntries, sizeof g_aTextListEntries);
}

// The log file of this process: /tmp/tavrin-fuzz-<target>-<random>.log,
// emptied every few thousand inputs and removed at exit.
class CFuzzLog {
public:
    void Open(const char* pszTarget) {
        std::random_device rd;
        char szSuffix[32];
        std::snprintf(szSuffix, sizeof szSuffix, "%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
        m_strPath = std::string("/tmp/tavrin-fuzz-") + pszTarget + "-" + szSuffix + ".log";
        tavrin::g_TraceLog.SetLogPath(m_strPath);
        std::atexit(&CFuzzLog::RemoveAtExit);
    }
    // Closing the file makes the next entry open it again, which empties it.
    void Tick() {
        if (++m_nInputs % 4096 == 0)
            tavrin::g_TraceLog.SetLogPath(m_strPath);
    }
    static CFuzzLog& Get() {
        static CFuzzLog s_Log;
        return s_Log;
    }

private:
    static void RemoveAtExit() {
        const std::string strPath = Get().m_strPath;
        tavrin::g_TraceLog.SetLogPath(strPath);
        std::error_code ec;
        std::filesystem::remove(strPath, ec);
    }
    std::string m_strPath;
    std::uint64_t m_nInputs = 0;
};

// Little-endian reads of the fuzz input's own header fields.
inline std::uint32_t InputU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t InputU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

} // namespace fuzz
