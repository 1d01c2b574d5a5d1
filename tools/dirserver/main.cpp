// tavrin-dirserver: the reference directory server as a command-line tool.
// Exit codes: 0 ok, 1 runtime error (cannot listen, bad device file), 2 misuse.
#include "dirserver.h"
#include "platform/server_net.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace tavrin::dirserver;

const char kUsage[] =
    "Usage: tavrin-dirserver [options]\n"
    "\n"
    "The reference directory server: answers the text commands and the binary\n"
    "directory records of the tavrin client on one TCP stream.\n"
    "\n"
    "  --listen ADDR      IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N           TCP port (default 7700; 0 = ephemeral, the bound port is printed)\n"
    "  --devices FILE     device table as CSV (default: the embedded sample devices)\n"
    "  --generate N       N synthetic devices gen-00000... instead (for benchmarks)\n"
    "  --version TEXT     version text answered to record 205\n"
    "                     (default \"tavrin-dirserver 3.1.0.1\")\n"
    "  --verbose          one line per request on stderr\n"
    "  --help             this text\n"
    "\n"
    "Fault injection (each connection counts on its own):\n"
    "  --delay-ms N       wait N ms before sending each reply\n"
    "  --drop-every N     send no reply to every Nth request that would get one\n"
    "  --garbage          put 1 to 5 non-magic bytes before every unit sent\n"
    "  --chunk N          send each reply in pieces of N bytes, 1 ms apart\n"
    "  --close-after N    close the connection after the Nth request that gets a\n"
    "                     reply (a dropped reply counts)\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" once ready; stops on SIGINT or SIGTERM.\n"
    "Exit codes: 0 ok, 1 runtime error, 2 misuse.\n";

int Misuse(const std::string& strMessage) {
    std::cerr << "tavrin-dirserver: " << strMessage << "\nTry 'tavrin-dirserver --help'.\n";
    return 2;
}

bool ParseInt(const std::string& str, long lMin, long lMax, long* pl) {
    if (str.empty())
        return false;
    char* pEnd = nullptr;
    errno = 0;
    long l = std::strtol(str.c_str(), &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || l < lMin || l > lMax)
        return false;
    *pl = l;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    options.wPort = 7700;
    std::string strDevices, strVersion;
    bool bVersion = false;
    long lGenerate = -1;

    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        std::string strValue;
        bool bInline = false;
        if (strArg.rfind("--", 0) == 0) {
            size_t nEq = strArg.find('=');
            if (nEq != std::string::npos) {
                strValue = strArg.substr(nEq + 1);
                strArg.resize(nEq);
                bInline = true;
            }
        }
        auto takeValue = [&](std::string* pstr) -> bool {
            if (bInline) {
                *pstr = strValue;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            *pstr = argv[++i];
            return true;
        };
        auto takeNumber = [&](long lMin, long lMax, long* pl) -> int {
            std::string str;
            if (!takeValue(&str))
                return Misuse(strArg + " needs a value");
            if (!ParseInt(str, lMin, lMax, pl))
                return Misuse(strArg + ": '" + str + "' is not a number in " + std::to_string(lMin) + ".." +
                              std::to_string(lMax));
            return 0;
        };
        long l = 0;
        int rc = 0;
        if (strArg == "--help" || strArg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (strArg == "--listen") {
            if (!takeValue(&options.strListen))
                return Misuse("--listen needs a value");
        } else if (strArg == "--port") {
            if ((rc = takeNumber(0, 65535, &l)) != 0)
                return rc;
            options.wPort = static_cast<uint16_t>(l);
        } else if (strArg == "--devices") {
            if (!takeValue(&strDevices) || strDevices.empty())
                return Misuse("--devices needs a file name");
        } else if (strArg == "--generate") {
            if ((rc = takeNumber(0, 10000000, &lGenerate)) != 0)
                return rc;
        } else if (strArg == "--version") {
            if (!takeValue(&strVersion))
                return Misuse("--version needs a text");
            bVersion = true;
        } else if (strArg == "--verbose" && !bInline) {
            options.bVerbose = true;
        } else if (strArg == "--garbage" && !bInline) {
            options.bGarbage = true;
        } else if (strArg == "--delay-ms") {
            if ((rc = takeNumber(0, 600000, &l)) != 0)
                return rc;
            options.iDelayMs = static_cast<int>(l);
        } else if (strArg == "--drop-every") {
            if ((rc = takeNumber(0, 1000000000, &l)) != 0)
                return rc;
            options.iDropEvery = static_cast<int>(l);
        } else if (strArg == "--chunk") {
            if ((rc = takeNumber(0, 1000000000, &l)) != 0)
                return rc;
            options.iChunkSize = static_cast<int>(l);
        } else if (strArg == "--close-after") {
            if ((rc = takeNumber(0, 1000000000, &l)) != 0)
                return rc;
            options.iCloseAfter = static_cast<int>(l);
        } else {
            return Misuse("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (!strDevices.empty() && lGenerate >= 0)
        return Misuse("--devices and --generate exclude each other");

    DeviceTable table;
    if (!strDevices.empty()) {
        std::string strError;
        if (!LoadDeviceTableCsv(strDevices, &table, &strError)) {
            std::cerr << "tavrin-dirserver: " << strError << '\n';
            return 1;
        }
    } else if (lGenerate >= 0) {
        table = GenerateDeviceTable(static_cast<int>(lGenerate));
    } else {
        table = DefaultDeviceTable();
    }
    if (bVersion)
        table.strVersion = strVersion;
    const size_t nDevices = table.vecDevices.size();

    namespace net = tavrin::platform::server;
    net::IgnoreBrokenPipe();
    net::RaiseOpenFileLimit();
    net::InstallTerminationHandler();

    const std::string strListen = options.strListen;
    const bool bVerbose = options.bVerbose;
    CDirServer server(std::move(table), std::move(options));
    std::string strError;
    if (!server.Start(&strError)) {
        std::cerr << "tavrin-dirserver: " << strError << '\n';
        return 1;
    }
    if (bVerbose)
        std::cerr << "tavrin-dirserver: " << nDevices << " devices\n";
    std::cout << "listening on " << strListen << ":" << server.Port() << std::endl;

    while (!net::TerminationRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    if (bVerbose)
        std::cerr << "tavrin-dirserver: stopped after " << server.RequestCount() << " requests\n";
    return 0;
}
