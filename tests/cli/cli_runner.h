// Runs the built tavrin probe as a child process (through the shell, output
// redirected to temporary files) and hands back its exit code and output.
#pragma once

#include "dirserver.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::cli::test {

struct CliRun {
    int iExit = -1;
    std::string strOut;
    std::string strErr;

    std::vector<std::string> ErrLines() const {
        std::vector<std::string> vec;
        std::istringstream is(strErr);
        for (std::string str; std::getline(is, str);)
            vec.push_back(str);
        return vec;
    }
};

inline std::string ShellQuote(const std::string& str) {
    std::string strOut = "'";
    for (char ch : str) {
        if (ch == '\'')
            strOut += "'\\''";
        else
            strOut += ch;
    }
    return strOut + "'";
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream is(path, std::ios::binary);
    std::ostringstream os;
    os << is.rdbuf();
    return os.str();
}

// How the probe runs: to its end, or sent SIGINT (as Ctrl-C does) after a
// while; or with stderr on a terminal (through script(1)) and stdout in a file.
struct RunMode {
    int iInterruptAfterMs = 0; // above 0: SIGINT after this long
    bool bStderrTerminal = false;
};

inline CliRun RunCli(const std::vector<std::string>& vecArgs, const RunMode& mode = {}) {
    std::mt19937_64 rng(std::random_device{}());
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-cli-test-" + std::to_string(rng()));
    std::filesystem::create_directories(dir);
    std::string strProbe = ShellQuote(TAVRIN_CLI_PATH);
    for (const std::string& str : vecArgs)
        strProbe += " " + ShellQuote(str);
    const std::string strOut = ShellQuote((dir / "out").string());
    const std::string strErr = ShellQuote((dir / "err").string());
    const std::string strRc = ShellQuote((dir / "rc").string());
    std::string strCmd;
    if (mode.bStderrTerminal) {
        // script gives the probe a terminal; what reached it lands in err.
        strCmd = "script -qec " + ShellQuote(strProbe + " >" + strOut + " </dev/null") + " /dev/null >" + strErr +
                 " 2>&1; echo $? >" + strRc;
    } else if (mode.iInterruptAfterMs > 0) {
        char szDelay[32];
        std::snprintf(szDelay, sizeof szDelay, "%d.%03d", mode.iInterruptAfterMs / 1000, mode.iInterruptAfterMs % 1000);
        strCmd = strProbe + " >" + strOut + " 2>" + strErr + " </dev/null & pid=$!; sleep " + szDelay +
                 "; kill -INT $pid; wait $pid; echo $? >" + strRc;
    } else {
        strCmd = strProbe + " >" + strOut + " 2>" + strErr + " </dev/null; echo $? >" + strRc;
    }
    CliRun run;
    if (std::system(strCmd.c_str()) == 0) {
        run.strOut = ReadFile(dir / "out");
        run.strErr = ReadFile(dir / "err");
        run.iExit = std::atoi(ReadFile(dir / "rc").c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return run;
}

// The "HOST:PORT" argument of --server for a test server.
inline std::string ServerArg(std::uint16_t wPort) {
    return "127.0.0.1:" + std::to_string(wPort);
}

// A reference server on 127.0.0.1 below port 32768, where the host-IP
// facade's signed 16-bit port can reach it (ephemeral ports lie above).
inline std::unique_ptr<dirserver::CDirServer> StartLowPortServer(const dirserver::DeviceTable& table) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> dist(20000, 32767);
    for (int i = 0; i < 100; ++i) {
        dirserver::ServerOptions opts;
        opts.wPort = static_cast<std::uint16_t>(dist(rng));
        auto pServer = std::make_unique<dirserver::CDirServer>(table, opts);
        if (pServer->Start())
            return pServer;
    }
    return nullptr;
}

// A port on 127.0.0.1 where nothing listens: a server's port after it stopped.
inline std::uint16_t FreePort() {
    dirserver::CDirServer server(dirserver::DeviceTable{}, dirserver::ServerOptions{});
    if (!server.Start())
        return 0;
    const std::uint16_t wPort = server.Port();
    server.Stop();
    return wPort;
}

} // namespace tavrin::cli::test
