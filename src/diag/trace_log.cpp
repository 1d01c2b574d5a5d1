#include "diag/trace_log.h"

#include <cstdio>

namespace tavrin {

namespace {
std::atomic<TavrinDebugOutput> g_pfnDebugReceiver{nullptr};
}

void DebuggerOutput(const std::string& strText) {
    platform::DebuggerOutput(strText.c_str());
    // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
    if (TavrinDebugOutput pfn = g_pfnDebugReceiver.load(std::memory_order_acquire))
        pfn(strText.c_str());
}

void SetDebugOutputReceiver(TavrinDebugOutput pfnOutput) {
    g_pfnDebugReceiver.store(pfnOutput, std::memory_order_release);
}

CTraceLog g_TraceLog;

CTraceLog::CTraceLog() : m_strPath(platform::DefaultLogPath()) {}

CTraceLog::~CTraceLog() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pFile != nullptr) {
        platform::LogFileClose(m_pFile);
        m_pFile = nullptr;
    }
}

int CTraceLog::Trace(std::string strMessage, int iLevel) {
    if (iLevel > 0) {
        strMessage += '\n';
        DebugOut(std::move(strMessage));
    }
    return 0;
}

int CTraceLog::DebugOut(std::string strText) {
    DebuggerOutput("TAVRIN >>" + strText);
    return 0;
}

int CTraceLog::WriteLog(std::string strMessage) {
    std::string strEntry = Timestamp();
    strEntry += "\t:\t";
    strEntry += strMessage;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bOff)
        return 0;
    if (m_pFile == nullptr) {
        m_pFile = platform::LogFileOpen(m_strPath.c_str());
        if (m_pFile == nullptr)
            return 0; // dropped; the next entry tries the open again
    }
    platform::LogFileWrite(m_pFile, strEntry.data(), strEntry.size());
    return 0;
}

std::string CTraceLog::Timestamp() {
    platform::LocalTime t = platform::GetLocalTimeNow();
    // A four-digit year needs 19 characters plus the terminator.
    char szBuf[32];
    std::snprintf(szBuf, sizeof szBuf, "%04d-%02d-%02d %02d:%02d:%02d", t.iYear, t.iMonth, t.iDay, t.iHour, t.iMinute,
                  t.iSecond);
    return szBuf;
}

void CTraceLog::SetLogPath(std::string strPath) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pFile != nullptr) {
        platform::LogFileClose(m_pFile);
        m_pFile = nullptr;
    }
    m_strPath = std::move(strPath);
    m_bOff = false;
}

void CTraceLog::SetLogFile(const char* pszPath) {
    if (pszPath != nullptr) {
        SetLogPath(pszPath);
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pFile != nullptr) {
        platform::LogFileClose(m_pFile);
        m_pFile = nullptr;
    }
    m_bOff = true;
}

} // namespace tavrin
