// tavrin: a command-line host of the library's exports. Logs on to a
// directory server, runs one request and prints what the library hands back.
#include "cli_args.h"
#include "commands.h"
#include "json_out.h"
#include "logon_check.h"
#include "probe.h"
#include "wire_watch.h"

#include "tavrin/tavrin.h"

#include <iostream>
#include <string>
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
// object with "error" and "exit_code" (and, for a log-on, its cause).
int EarlyFailure(const CliOptions& opt, bool bWithServer, const std::string& strText, int iExit,
                 const LogonDiagnosis* pLogon = nullptr) {
    CCommandOutput out(std::cout);
    out.Error(opt.strCommand, strText);
    if (opt.bJson) {
        Json json = bWithServer ? CommandJsonStart(opt) : Json::object();
        if (!bWithServer)
            json["command"] = opt.strCommand.empty() ? Json(nullptr) : JsonText(opt.strCommand);
        if (pLogon != nullptr) {
            json["logon_failure"] = pLogon->strCause;
            json["logon_error"] = pLogon->iCode;
            json["logon_error_text"] = Tavrin_ResultText(pLogon->iCode);
        }
        AddError(&json, strText, iExit);
        out.Json(json);
    }
    std::cout.flush();
    return iExit;
}

std::string LogonFailureText(const CliOptions& opt, const LogonDiagnosis& diag) {
    return "could not log on to " + opt.ServerText() + ": " + diag.strText;
}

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
        // The library bounds the connect itself (6 s) and says why a log-on
        // failed, on this thread.
        CProbe probe(opt.strClient1, opt.strClient2);
        if (probe.Logon(opt.strHost, opt.iPort) < 0) {
            const LogonDiagnosis diag = DescribeLogonFailure(opt.strHost, Tavrin_LastLogonError());
            iExit = EarlyFailure(opt, true, LogonFailureText(opt, diag), kExitLogonFailed, &diag);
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
