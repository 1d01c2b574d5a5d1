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
// object with "error" and "exit_code".
int EarlyFailure(const CliOptions& opt, bool bWithServer, const std::string& strText, int iExit) {
    CCommandOutput out(std::cout);
    out.Error(opt.strCommand, strText);
    if (opt.bJson) {
        Json json = bWithServer ? CommandJsonStart(opt) : Json::object();
        if (!bWithServer)
            json["command"] = opt.strCommand.empty() ? Json(nullptr) : JsonText(opt.strCommand);
        AddError(&json, strText, iExit);
        out.Json(json);
    }
    std::cout.flush();
    return iExit;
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
        return EarlyFailure(opt, false,
                            strError + " (see 'tavrin " + (opt.strCommand.empty() ? "" : opt.strCommand + " ") +
                                "--help')",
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
        const auto start = std::chrono::steady_clock::now();
        if (probe.Logon(opt.strHost, opt.iPort) < 0) {
            const long long iElapsedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            iExit = EarlyFailure(opt, true,
                                 "could not log on to " + opt.ServerText() + ": " +
                                     DiagnoseLogonFailure(opt.strHost, opt.iPort, iElapsedMs),
                                 kExitLogonFailed);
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
        WriteStderr(std::string("tavrin: ") + e.what() + "\n");
        return kExitRequestFailed;
    }
}
