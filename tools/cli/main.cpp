// tavrin: a command-line host of the library's exports. Logs on to a
// directory server, runs one request and prints what the library hands back.
#include "cli_args.h"
#include "commands.h"
#include "probe.h"

#include "tavrin/tavrin.h"

#include <iostream>
#include <string>
#include <vector>

using namespace tavrin::cli;

namespace {

// The socket's own lines come without a line feed: one line per text.
void TAVRIN_CALL TraceToStderr(const char* pszText) {
    const std::string strText = pszText != nullptr ? pszText : "";
    std::cerr << strText << (strText.empty() || strText.back() != '\n' ? "\n" : "") << std::flush;
}

int Main(int argc, char** argv) {
    CLibrarySession session;
    std::vector<std::string> vecArgs(argv + 1, argv + argc);
    CliOptions opt;
    std::string strError;
    switch (ParseCommandLine(vecArgs, &opt, &strError)) {
    case ParseStatus::Help:
        std::cout << HelpText(opt.strCommand);
        return kExitOk;
    case ParseStatus::Misuse:
        std::cerr << "tavrin: " << strError << " (see 'tavrin --help')\n";
        return kExitMisuse;
    case ParseStatus::Run:
        break;
    }
    if (!CheckCommandArguments(opt, &strError)) {
        std::cerr << "tavrin: " << opt.strCommand << ": " << strError << " (see 'tavrin " << opt.strCommand
                  << " --help')\n";
        return kExitMisuse;
    }
    if (session.StartupResult() != 0) {
        std::cerr << "tavrin: the socket library did not start (" << session.StartupResult() << ")\n";
        return kExitLogonFailed;
    }
    if (opt.bTrace)
        Tavrin_SetDebugOutput(&TraceToStderr);
    int iExit;
    if (opt.strCommand == "demo") {
        iExit = RunDemo(opt, std::cout, std::cerr);
    } else {
        CProbe probe(opt.strClient1, opt.strClient2);
        if (probe.Logon(opt.strHost, opt.iPort) < 0) {
            std::cerr << "tavrin: could not log on to " << opt.strHost << ":" << opt.iPort
                      << " (name not resolved, nothing listening, or no connection within the time limit)\n";
            return kExitLogonFailed;
        }
        iExit = RunCommand(opt, probe, std::cout, std::cerr);
    }
    std::cout.flush();
    Tavrin_SetDebugOutput(nullptr);
    return iExit;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tavrin: " << e.what() << "\n";
        return kExitRequestFailed;
    }
}
