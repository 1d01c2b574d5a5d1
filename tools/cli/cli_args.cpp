#include "cli_args.h"

#include <charconv>
#include <limits>

namespace tavrin::cli {

namespace {

struct CommandInfo {
    const char* pszName;
    std::size_t nMinArgs;
    std::size_t nMaxArgs;
    const char* pszArgsUsage; // what follows the command in a usage line
};

const CommandInfo kCommands[] = {
    {"count", 0, 0, ""},
    {"list", 0, 0, " [--wait MS]"},
    {"query", 1, 1, " ID|NAME [--name]"},
    {"connect", 7, 7, " ARG0 ARG1 ARG2 ARG3 ARG4 ARG5 ARG6"},
    {"version", 0, 0, ""},
    {"hostip", 1, 1, " NAME"},
    {"demo", 0, 0, ""},
    {"help", 0, 1, " [COMMAND]"},
};

const CommandInfo* FindCommand(const std::string& strName) {
    for (const CommandInfo& info : kCommands)
        if (strName == info.pszName)
            return &info;
    return nullptr;
}

const char kGlobalHelp[] = "Global options (before or after the command):\n"
                           "  --server HOST:PORT  directory server: host name or dotted IPv4 address and\n"
                           "                      port 70 to 65535 (default 127.0.0.1:7700)\n"
                           "  --binary            use the binary directory records (default: the text commands)\n"
                           "  --json              print one JSON object per command on stdout\n"
                           "  --client1 TEXT      first client text of count, list and query (binary: 15\n"
                           "                      characters are sent)\n"
                           "  --client2 TEXT      second client text, likewise\n"
                           "  --trace             copy the library's debugger output to stderr\n"
                           "  -h, --help          show this help, or a command's (tavrin COMMAND --help)\n";

const char kExitHelp[] = "Exit status:\n"
                         "  0  success\n"
                         "  1  a request failed; one line on stderr gives the result code and its\n"
                         "     text, e.g. \"302: no reply within 5000 ms\"\n"
                         "  2  misuse: unknown command or option, missing or bad argument\n"
                         "  3  could not log on to the server (or the socket library did not start)\n";

std::string Usage(const CommandInfo& info) {
    return std::string("Usage: tavrin [OPTIONS] ") + info.pszName + info.pszArgsUsage + "\n";
}

std::string CommandBody(const std::string& strName) {
    if (strName == "count")
        return "Asks the server how many devices it knows (Tavrin_GetCount) and prints\n"
               "the number.\n";
    if (strName == "list")
        return "Requests the device list (Tavrin_GetList) and waits until every entry has\n"
               "arrived. The count is asked first on the same framing; on the binary path\n"
               "each entry also carries the total. Prints a table (binary: the device\n"
               "records; text: items 0 to 5 of each entry). A list of more than 100\n"
               "entries shows its progress on stderr when stdout is a terminal.\n"
               "\n"
               "Options:\n"
               "  --wait MS  give up waiting for entries after MS milliseconds (default\n"
               "             10000); what arrived is printed and the exit status is 1\n";
    if (strName == "query")
        return "Looks one device up (Tavrin_Query).\n"
               "  text framing:   by identifier (at most 127 bytes); answers items 0 to 2\n"
               "  binary framing: by identifier (at most 63 bytes), or by name (at most 31\n"
               "                  bytes, sent in lower case) with --name; answers the\n"
               "                  device record\n"
               "\n"
               "Options:\n"
               "  --name  ID|NAME is a device name (binary framing only)\n";
    if (strName == "connect")
        return "Asks the server to arrange a connection to a device (Tavrin_ConnectNVS,\n"
               "text commands only). ARG0 to ARG4 are texts of at most 31 bytes, ARG5 a\n"
               "signed 32-bit integer, ARG6 a text of at most 91 bytes; none may hold a\n"
               "tab or a line break. Their meaning lies with the server; the reference\n"
               "server reads ARG0 as the device identifier, ARG1 as the user and ARG2 as\n"
               "the proxy (see docs/DIRSERVER.md).\n"
               "Prints the text and the number of the server's answer. A refusal is a\n"
               "failed request: 152 proxy invalid, 303 user invalid, 304 factory\n"
               "identifier invalid, 302 timed out, 301 an answer of an unknown kind.\n";
    if (strName == "version")
        return "Prints the server's version text (Tavrin_GetServerVersion, always binary)\n"
               "and the library's own version (GetDllVersion).\n";
    if (strName == "hostip")
        return "Looks a device up by name through the host-IP facade (HostIPStartup,\n"
               "HostIPQuery, HostIPCleanup) with the server of --server and prints its\n"
               "address text \"part1/part2\". The facade takes the port as a signed\n"
               "16-bit number: servers on ports above 32767 cannot be used this way.\n";
    if (strName == "demo")
        return "Starts the reference directory server in this process on 127.0.0.1 (an\n"
               "ephemeral port) with the bundled sample devices and runs every request on\n"
               "both framings: count, list, query by identifier and by name, connect with\n"
               "a success and each refusal the server knows, version and hostip. Prints\n"
               "what the host gets and whether each step gave what it should; exit status\n"
               "0 when all did, 1 otherwise. --server, --binary and the client texts do\n"
               "not apply.\n";
    if (strName == "help")
        return "Prints the program's help, or a command's.\n";
    return "";
}

bool TakeValue(const std::vector<std::string>& vecArgs, std::size_t* pi, const std::string& strOption,
               const std::string& strInline, bool bHasInline, std::string* pstrValue, std::string* pstrError) {
    if (bHasInline) {
        *pstrValue = strInline;
        return true;
    }
    if (*pi + 1 >= vecArgs.size()) {
        *pstrError = "option " + strOption + " needs a value";
        return false;
    }
    *pstrValue = vecArgs[++*pi];
    return true;
}

} // namespace

bool ParseInt32(const std::string& strText, std::int32_t* piValue) {
    if (strText.empty())
        return false;
    const char* pBegin = strText.data();
    const char* pEnd = pBegin + strText.size();
    if (*pBegin == '+')
        ++pBegin;
    std::int32_t iValue = 0;
    auto [ptr, ec] = std::from_chars(pBegin, pEnd, iValue);
    if (ec != std::errc() || ptr != pEnd)
        return false;
    *piValue = iValue;
    return true;
}

bool ParseServer(const std::string& strText, std::string* pstrHost, int* piPort, std::string* pstrError) {
    const std::size_t iColon = strText.rfind(':');
    if (iColon == std::string::npos || iColon == 0 || iColon + 1 == strText.size()) {
        *pstrError = "--server needs HOST:PORT, got '" + strText + "'";
        return false;
    }
    std::int32_t iPort = 0;
    if (!ParseInt32(strText.substr(iColon + 1), &iPort) || iPort < 70 || iPort > 65535) {
        *pstrError = "the port of --server must be a number from 70 to 65535, got '" + strText.substr(iColon + 1) + "'";
        return false;
    }
    *pstrHost = strText.substr(0, iColon);
    *piPort = iPort;
    return true;
}

ParseStatus ParseCommandLine(const std::vector<std::string>& vecArgs, CliOptions* pOpt, std::string* pstrError) {
    bool bOptionsEnded = false;
    bool bWaitGiven = false;
    for (std::size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        const bool bOption = !bOptionsEnded && (strArg.rfind("--", 0) == 0 || strArg == "-h");
        if (!bOption) {
            if (pOpt->strCommand.empty()) {
                if (FindCommand(strArg) == nullptr) {
                    *pstrError = "unknown command '" + strArg + "'";
                    return ParseStatus::Misuse;
                }
                pOpt->strCommand = strArg;
            } else {
                pOpt->vecArgs.push_back(strArg);
            }
            continue;
        }
        if (strArg == "--") {
            bOptionsEnded = true;
            continue;
        }
        const std::size_t iEq = strArg.find('=');
        const bool bHasInline = iEq != std::string::npos;
        const std::string strName = bHasInline ? strArg.substr(0, iEq) : strArg;
        const std::string strInline = bHasInline ? strArg.substr(iEq + 1) : std::string();
        std::string strValue;
        auto flag = [&](bool* pb) {
            if (bHasInline) {
                *pstrError = "option " + strName + " takes no value";
                return false;
            }
            *pb = true;
            return true;
        };
        auto value = [&]() { return TakeValue(vecArgs, &i, strName, strInline, bHasInline, &strValue, pstrError); };
        if (strName == "--help" || strName == "-h") {
            if (!flag(&pOpt->bHelp))
                return ParseStatus::Misuse;
        } else if (strName == "--binary") {
            if (!flag(&pOpt->bBinary))
                return ParseStatus::Misuse;
        } else if (strName == "--json") {
            if (!flag(&pOpt->bJson))
                return ParseStatus::Misuse;
        } else if (strName == "--trace") {
            if (!flag(&pOpt->bTrace))
                return ParseStatus::Misuse;
        } else if (strName == "--server") {
            if (!value() || !ParseServer(strValue, &pOpt->strHost, &pOpt->iPort, pstrError))
                return ParseStatus::Misuse;
            pOpt->bServerGiven = true;
        } else if (strName == "--client1" || strName == "--client2") {
            if (!value())
                return ParseStatus::Misuse;
            (strName == "--client1" ? pOpt->strClient1 : pOpt->strClient2) = strValue;
            pOpt->bClientGiven = true;
        } else if (strName == "--wait") {
            if (!value())
                return ParseStatus::Misuse;
            std::int32_t iWait = 0;
            if (!ParseInt32(strValue, &iWait) || iWait < 0) {
                *pstrError = "--wait needs a number of milliseconds, got '" + strValue + "'";
                return ParseStatus::Misuse;
            }
            pOpt->iWaitMs = iWait;
            bWaitGiven = true;
        } else if (strName == "--name") {
            if (!flag(&pOpt->bByName))
                return ParseStatus::Misuse;
        } else {
            *pstrError = "unknown option '" + strName + "'";
            return ParseStatus::Misuse;
        }
    }
    if (pOpt->bHelp)
        return ParseStatus::Help;
    if (pOpt->strCommand.empty()) {
        *pstrError = "no command given";
        return ParseStatus::Misuse;
    }
    if (pOpt->strCommand == "help") {
        if (!pOpt->vecArgs.empty() && FindCommand(pOpt->vecArgs[0]) == nullptr) {
            *pstrError = "unknown command '" + pOpt->vecArgs[0] + "'";
            return ParseStatus::Misuse;
        }
    }
    if (bWaitGiven && pOpt->strCommand != "list") {
        *pstrError = "option --wait belongs to the command 'list'";
        return ParseStatus::Misuse;
    }
    if (pOpt->bByName && pOpt->strCommand != "query") {
        *pstrError = "option --name belongs to the command 'query'";
        return ParseStatus::Misuse;
    }
    const CommandInfo& info = *FindCommand(pOpt->strCommand);
    if (pOpt->vecArgs.size() < info.nMinArgs || pOpt->vecArgs.size() > info.nMaxArgs) {
        *pstrError =
            pOpt->strCommand + " takes " +
            (info.nMaxArgs == 0 ? std::string("no arguments") : std::string("the arguments") + info.pszArgsUsage) +
            ", got " + std::to_string(pOpt->vecArgs.size());
        return ParseStatus::Misuse;
    }
    if (pOpt->strCommand == "help") {
        if (!pOpt->vecArgs.empty())
            pOpt->strCommand = pOpt->vecArgs[0];
        else
            pOpt->strCommand.clear();
        pOpt->vecArgs.clear();
        return ParseStatus::Help;
    }
    return ParseStatus::Run;
}

std::string HelpText(const std::string& strCommand) {
    const CommandInfo* pInfo = strCommand.empty() ? nullptr : FindCommand(strCommand);
    if (pInfo != nullptr)
        return Usage(*pInfo) + "\n" + CommandBody(strCommand) + "\n" + kGlobalHelp + "\n" + kExitHelp;
    return std::string("Usage: tavrin [OPTIONS] COMMAND [ARGS]\n"
                       "\n"
                       "Asks an NVS directory server through the tavrin library, as a host\n"
                       "application does, and prints what the library hands back.\n"
                       "\n"
                       "Commands:\n"
                       "  count                   number of devices the server knows\n"
                       "  list [--wait MS]        the device list\n"
                       "  query ID|NAME [--name]  one device, by identifier (or by name: binary)\n"
                       "  connect ARG0 .. ARG6    ask the server to arrange a connection to a device\n"
                       "  version                 the server's version text\n"
                       "  hostip NAME             a device's address through the host-IP facade\n"
                       "  demo                    every request against a built-in reference server\n"
                       "  help [COMMAND]          this help, or a command's\n"
                       "\n") +
           kGlobalHelp + "\n" + kExitHelp;
}

} // namespace tavrin::cli
