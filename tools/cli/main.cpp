// tavrin: a command-line host of the library's exports. Logs on to a
// directory server, runs one request and prints what the library hands back.
#include "cli_args.h"
#include "commands.h"
#include "json_out.h"
#include "logon_check.h"
#include "probe.h"
#include "wire_watch.h"

#include "tavrin/tavrin.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::cli;

namespace {

// --json among the options (before a "--"), looked for before the parse so
// that a misuse prints its JSON object too.
bool JsonAsked(const std::vector<std::string>& vecArgs) {
    for (const std::string& str : vecArgs) {
        if (str == "--")
            return false;
        if (str == "--json")
            return true;
    }
    return false;
}

// A failure before any request: the line on stderr and, with --json, an
// object with "error" and "exit_code".
int EarlyFailure(const CliOptions& opt, bool bWithServer, const std::string& strText, int iExit,
                 const std::string& strLogonCause = "") {
    CCommandOutput out(std::cout);
    out.Error(opt.strCommand, strText);
    if (opt.bJson) {
        Json json = bWithServer ? CommandJsonStart(opt) : Json::object();
        if (!bWithServer)
            json["command"] = opt.strCommand.empty() ? Json(nullptr) : JsonText(opt.strCommand);
        if (!strLogonCause.empty())
            json["logon_failure"] = strLogonCause;
        AddError(&json, strText, iExit);
        out.Json(json);
    }
    std::cout.flush();
    return iExit;
}

long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string LogonFailureText(const CliOptions& opt, const LogonDiagnosis& diag) {
    return "could not log on to " + opt.ServerText() + ": " + diag.strText;
}

// Watches a log-on in progress. The library connects in blocking mode, which
// against a peer that drops the SYNs waits as long as the system retries.
// After kLogonPatienceMs the watchdog checks on its own; when the server does
// not answer its connect either, it prints the failure and ends the process
// with exit code 3 (the log-on is still inside the library, so nothing is
// cleaned up: the process simply ends).
class CLogonWatchdog {
public:
    explicit CLogonWatchdog(const CliOptions& opt)
        : m_opt(opt), m_start(std::chrono::steady_clock::now()), m_thread([this] { Watch(); }) {}
    ~CLogonWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    CLogonWatchdog(const CLogonWatchdog&) = delete;
    CLogonWatchdog& operator=(const CLogonWatchdog&) = delete;

    long long ElapsedMs() const { return MsSince(m_start); }

private:
    void Watch() {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cv.wait_for(lock, std::chrono::milliseconds(kLogonPatienceMs), [this] { return m_bDone; }))
                return;
        }
        const LogonDiagnosis diag = DiagnoseLogonFailure(m_opt.strHost, m_opt.iPort, ElapsedMs());
        if (diag.strCause == "library_refused")
            return; // the server answers: the library's log-on will come back
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bDone)
            return;
        EarlyFailure(m_opt, true, LogonFailureText(m_opt, diag), kExitLogonFailed, diag.strCause);
        std::cout.flush();
        std::_Exit(kExitLogonFailed);
    }

    const CliOptions& m_opt;
    const std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    std::thread m_thread;
};

int PrintVersion(const CliOptions& opt) {
    const std::string strLibrary = FieldText(GetDllVersion(), 16);
    if (opt.bJson) {
        Json json = Json::object();
        json["program"] = "tavrin";
        json["version"] = ProgramVersion();
        json["library_version"] = JsonText(strLibrary);
        std::cout << DumpJson(json) << "\n";
    } else {
        std::cout << "tavrin " << ProgramVersion() << "\n"
                  << "library " << strLibrary << "\n";
    }
    return kExitOk;
}

int Main(int argc, char** argv) {
    CLibrarySession session;
    std::vector<std::string> vecArgs(argv + 1, argv + argc);
    CliOptions opt;
    std::string strError;
    const ParseStatus eStatus = ParseCommandLine(vecArgs, &opt, &strError);
    opt.bJson = opt.bJson || JsonAsked(vecArgs);
    switch (eStatus) {
    case ParseStatus::Help:
        std::cout << opt.strHelp;
        return kExitOk;
    case ParseStatus::Version:
        return PrintVersion(opt);
    case ParseStatus::Misuse:
        return EarlyFailure(
            opt, false, strError + " (see 'tavrin " + (opt.strCommand.empty() ? "" : opt.strCommand + " ") + "--help')",
            kExitMisuse);
    case ParseStatus::Run:
        break;
    }
    if (!CheckCommandArguments(opt, &strError))
        return EarlyFailure(opt, false, strError + " (see 'tavrin " + opt.strCommand + " --help')", kExitMisuse);
    if (session.StartupResult() != 0)
        return EarlyFailure(opt, true,
                            "the socket library did not start (" + std::to_string(session.StartupResult()) + ")",
                            kExitLogonFailed);

    WatchOptions watch;
    watch.bTrace = opt.bTrace;
    watch.bWire = opt.bWire || opt.bWireHex;
    watch.bWireHex = opt.bWireHex;
    InstallWatch(watch);
    int iExit;
    if (opt.strCommand == "demo") {
        iExit = RunDemo(opt, std::cout, std::cerr);
    } else {
        CProbe probe(opt.strClient1, opt.strClient2);
        std::int32_t iTag;
        long long iElapsedMs;
        {
            CLogonWatchdog watchdog(opt);
            iTag = probe.Logon(opt.strHost, opt.iPort);
            iElapsedMs = watchdog.ElapsedMs();
        }
        if (iTag < 0) {
            const LogonDiagnosis diag = DiagnoseLogonFailure(opt.strHost, opt.iPort, iElapsedMs);
            iExit = EarlyFailure(opt, true, LogonFailureText(opt, diag), kExitLogonFailed, diag.strCause);
        } else {
            CCommandOutput out(std::cout);
            iExit = RunCommand(opt, probe, out);
            SetClosingOurselves(true);
        }
    }
    std::cout.flush();
    UninstallWatch();
    return iExit;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        // Still one line, and with --json still one object.
        CliOptions opt;
        opt.bJson = JsonAsked(std::vector<std::string>(argv + 1, argv + argc));
        return EarlyFailure(opt, false, e.what(), kExitRequestFailed);
    }
}
