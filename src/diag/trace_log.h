// Diagnostics: level-filtered trace lines to the debugger output, and
// time-stamped entries in the log file.
#pragma once

#include "platform/platform.h"
#include "tavrin/tavrin.h"

#include <atomic>
#include <mutex>
#include <string>

namespace tavrin {

// Hands a text to the debugger output and to the host's receiver, if one is
// set (Tavrin_SetDebugOutput). Used by the trace lines and the socket's lines.
void DebuggerOutput(const std::string& strText);
void SetDebugOutputReceiver(TavrinDebugOutput pfnOutput);

class CTraceLog {
public:
    CTraceLog();
    ~CTraceLog();
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    // Level above 0: "TAVRIN >>" + message + "\n" to the debugger output.
    // Level 0 or below: nothing. Always 0.
    int Trace(std::string strMessage, int iLevel);

    // Trace with a message that is built only when the level lets it out, so
    // silent trace points cost nothing on hot paths.
    template <typename Fn> void TraceLazy(int iLevel, Fn&& fnBuild) {
        if (iLevel > 0)
            Trace(fnBuild(), iLevel);
    }

    // "TAVRIN >>" + text to the debugger output. Always 0.
    int DebugOut(std::string strText);

    // Appends "<timestamp>\t:\t<message>" to the log file, opening (and
    // emptying) it at the first entry. Concurrent calls are serialised. Always 0.
    int WriteLog(std::string strMessage);

    // Local time as "YYYY-MM-DD hh:mm:ss".
    std::string Timestamp();

    // Moves the log file elsewhere (tests); closes the open file, if any.
    void SetLogPath(std::string strPath);
    // Tavrin_SetLogFile: a new path (as SetLogPath), or null: no log file.
    void SetLogFile(const char* pszPath);

private:
    std::mutex m_Mutex;
    platform::LogFileHandle m_pFile = nullptr;
    std::string m_strPath;
    bool m_bOff = false; // Tavrin_SetLogFile(NULL): entries are dropped
};

extern CTraceLog g_TraceLog;

} // namespace tavrin
