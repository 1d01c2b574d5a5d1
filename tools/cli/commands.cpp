#include "commands.h"

#include "json_writer.h"
#include "platform/server_net.h"
#include "render.h"

#include "tavrin/tavrin.h"

#include <chrono>
#include <iostream>

namespace tavrin::cli {

namespace {

bool HasLineBreakOrTab(const std::string& str) {
    return str.find_first_of("\t\r\n") != std::string::npos;
}

// A text that travels in a text command: no separators, and within its field.
bool CheckCommandText(const std::string& strWhat, const std::string& str, std::size_t cchMax, bool bMayBeEmpty,
                      std::string* pstrError) {
    if (HasLineBreakOrTab(str)) {
        *pstrError = strWhat + " must not hold a tab or a line break";
        return false;
    }
    if (!bMayBeEmpty && str.empty()) {
        *pstrError = strWhat + " must not be empty";
        return false;
    }
    if (str.size() > cchMax) {
        *pstrError =
            strWhat + " is " + std::to_string(str.size()) + " bytes long, at most " + std::to_string(cchMax) + " fit";
        return false;
    }
    return true;
}

const char* FramingName(bool bBinary) {
    return bBinary ? "binary" : "text";
}

std::string ServerText(const CliOptions& opt) {
    return opt.strHost + ":" + std::to_string(opt.iPort);
}

// The opening members every command's JSON object shares.
void BeginCommandJson(CJsonWriter& json, const CliOptions& opt, const char* pszFraming) {
    json.BeginObject().Member("command", opt.strCommand).Member("server", ServerText(opt));
    if (pszFraming != nullptr)
        json.Member("framing", pszFraming);
}

int Failed(std::ostream& err, std::int32_t iResult) {
    err << ResultLine(iResult) << "\n";
    return kExitRequestFailed;
}

int RunCount(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err) {
    std::int32_t iCount = 0;
    const std::int32_t r = probe.Count(opt.bBinary, &iCount);
    if (opt.bJson) {
        CJsonWriter json;
        BeginCommandJson(json, opt, FramingName(opt.bBinary));
        WriteResult(json, r);
        if (r == 0)
            json.Member("count", iCount);
        os << json.EndObject().Text() << "\n";
    } else if (r == 0) {
        os << "Devices known to " << ServerText(opt) << " (" << FramingName(opt.bBinary) << "): " << iCount << "\n";
    }
    return r == 0 ? kExitOk : Failed(err, r);
}

int RunList(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err) {
    const bool bProgress = platform::server::StdoutIsTerminal();
    bool bProgressShown = false;
    std::chrono::steady_clock::time_point lastShown;
    ListProgressFn fnProgress;
    if (bProgress) {
        // At most ten updates a second, for lists long enough to take a while.
        fnProgress = [&](std::size_t nReceived, std::int32_t iTotal) {
            const auto now = std::chrono::steady_clock::now();
            if (iTotal <= 100 || (bProgressShown && now - lastShown < std::chrono::milliseconds(100)))
                return;
            lastShown = now;
            err << "\rlist: " << nReceived << " of " << iTotal << " entries" << std::flush;
            bProgressShown = true;
        };
    }
    const ListOutcome list = probe.List(opt.bBinary, opt.iWaitMs, fnProgress);
    if (bProgressShown)
        err << "\r" << std::string(48, ' ') << "\r" << std::flush;
    if (opt.bJson) {
        CJsonWriter json;
        BeginCommandJson(json, opt, FramingName(opt.bBinary));
        WriteResult(json, list.iResult);
        WriteListMembers(json, list, opt.bBinary);
        os << json.EndObject().Text() << "\n";
    } else if (!list.bCountFailed && list.iResult == 0) {
        if (opt.bBinary)
            PrintBinaryList(os, list.vecBinary, "");
        else
            PrintTextList(os, list.vecText, "");
        os << list.Received() << " of " << list.iTotal << " entries from " << ServerText(opt) << " ("
           << FramingName(opt.bBinary) << ", " << list.nReplies << (list.nReplies == 1 ? " reply" : " replies")
           << ")\n";
    }
    if (list.iResult != 0)
        return Failed(err, list.iResult);
    if (!list.bComplete) {
        err << "list incomplete: " << list.Received() << " of " << list.iTotal << " entries arrived within "
            << opt.iWaitMs << " ms\n";
        return kExitRequestFailed;
    }
    return kExitOk;
}

int RunQuery(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err) {
    const std::string& strKey = opt.vecArgs[0];
    std::int32_t r;
    BinaryDevice dev;
    TextQueryAnswer ans;
    if (opt.bBinary)
        r = probe.QueryBinary(strKey, opt.bByName, &dev);
    else
        r = probe.QueryText(strKey, &ans);
    if (opt.bJson) {
        CJsonWriter json;
        BeginCommandJson(json, opt, FramingName(opt.bBinary));
        json.Member(opt.bByName ? "name" : "id", strKey);
        WriteResult(json, r);
        if (r == 0) {
            json.Key("device");
            if (opt.bBinary)
                WriteBinaryDevice(json, dev);
            else
                WriteTextQueryAnswer(json, ans);
        }
        os << json.EndObject().Text() << "\n";
    } else if (r == 0) {
        if (opt.bBinary)
            PrintBinaryDevice(os, dev, "");
        else
            PrintTextQueryAnswer(os, ans, "");
    }
    return r == 0 ? kExitOk : Failed(err, r);
}

int RunConnect(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err) {
    ConnectAnswer ans;
    const std::int32_t r = probe.Connect(ConnectArgsFrom(opt.vecArgs), &ans);
    if (opt.bJson) {
        CJsonWriter json;
        BeginCommandJson(json, opt, "text");
        WriteResult(json, r);
        if (r == 0) {
            json.Key("answer");
            WriteConnectAnswer(json, ans);
        }
        os << json.EndObject().Text() << "\n";
    } else if (r == 0) {
        PrintConnectAnswer(os, ans, "");
    }
    return r == 0 ? kExitOk : Failed(err, r);
}

int RunVersion(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err) {
    std::string strVersion;
    const bool bOk = probe.Version(&strVersion);
    const std::string strLibrary = FieldText(GetDllVersion(), 16);
    if (opt.bJson) {
        CJsonWriter json;
        BeginCommandJson(json, opt, "binary");
        json.Member("ok", bOk);
        if (bOk)
            json.Member("version", strVersion);
        json.Member("library_version", strLibrary);
        os << json.EndObject().Text() << "\n";
    } else if (bOk) {
        os << "server version   " << Printable(strVersion) << "\n"
           << "library version  " << strLibrary << "\n";
    }
    if (!bOk) {
        err << "version: no version text came back (no reply within 5000 ms, or the connection was lost)\n";
        return kExitRequestFailed;
    }
    return kExitOk;
}

int RunHostIp(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err) {
    // The facade opens its own connection and refuses a second one to the
    // same server: the probe's log-on only proved that the server answers.
    probe.Logoff();
    std::string strAddress;
    const std::int32_t r = HostIpLookup(opt.strHost, static_cast<std::int16_t>(opt.iPort), opt.strClient1,
                                        opt.vecArgs[0], opt.strClient2, &strAddress);
    if (opt.bJson) {
        CJsonWriter json;
        BeginCommandJson(json, opt, "binary");
        json.Member("name", opt.vecArgs[0]);
        WriteResult(json, r);
        json.Member("address", strAddress);
        os << json.EndObject().Text() << "\n";
    } else if (r == 0) {
        os << Printable(opt.vecArgs[0]) << "  " << Printable(strAddress) << "\n";
    }
    return r == 0 ? kExitOk : Failed(err, r);
}

} // namespace

ConnectArgs ConnectArgsFrom(const std::vector<std::string>& vecArgs) {
    ConnectArgs args;
    for (int i = 0; i < 5; ++i)
        args.astrText[i] = vecArgs[static_cast<std::size_t>(i)];
    ParseInt32(vecArgs[5], &args.iArg5);
    args.strArg6 = vecArgs[6];
    return args;
}

bool CheckCommandArguments(const CliOptions& opt, std::string* pstrError) {
    const std::string& strCmd = opt.strCommand;
    if (strCmd == "demo") {
        if (opt.bServerGiven || opt.bBinary || opt.bClientGiven) {
            *pstrError = "demo starts its own server and runs both framings: --server, --binary, --client1 and "
                         "--client2 do not apply";
            return false;
        }
        return true;
    }
    const bool bTextPath = !opt.bBinary && (strCmd == "count" || strCmd == "list" || strCmd == "query");
    if (bTextPath && (strCmd == "count" || strCmd == "list")) {
        // One text command carries both client texts; its frame holds 1440 bytes.
        if (!CheckCommandText("--client1", opt.strClient1, 1400, true, pstrError) ||
            !CheckCommandText("--client2", opt.strClient2, 1400, true, pstrError))
            return false;
        if (opt.strClient1.size() + opt.strClient2.size() > 1400) {
            *pstrError = "--client1 and --client2 together are longer than the 1400 bytes that fit one command";
            return false;
        }
    }
    if (strCmd == "query") {
        const std::string& strKey = opt.vecArgs[0];
        if (!opt.bBinary) {
            if (opt.bByName) {
                *pstrError = "a query by name needs --binary (the text query takes an identifier)";
                return false;
            }
            return CheckCommandText("the identifier", strKey, 127, false, pstrError);
        }
        if (strKey.empty()) {
            *pstrError = opt.bByName ? "the name must not be empty" : "the identifier must not be empty";
            return false;
        }
        const std::size_t cchMax = opt.bByName ? 31 : 63;
        if (strKey.size() > cchMax) {
            *pstrError = std::string(opt.bByName ? "the name" : "the identifier") + " is " +
                         std::to_string(strKey.size()) + " bytes long, at most " + std::to_string(cchMax) + " fit";
            return false;
        }
        return true;
    }
    if (strCmd == "connect") {
        if (opt.bBinary) {
            *pstrError = "connect has no binary form (drop --binary)";
            return false;
        }
        for (std::size_t i = 0; i < 7; ++i) {
            if (i == 5)
                continue;
            if (!CheckCommandText("ARG" + std::to_string(i), opt.vecArgs[i], i == 6 ? 91 : 31, true, pstrError))
                return false;
        }
        std::int32_t iArg5 = 0;
        if (!ParseInt32(opt.vecArgs[5], &iArg5)) {
            *pstrError = "ARG5 must be a signed 32-bit integer, got '" + opt.vecArgs[5] + "'";
            return false;
        }
        return true;
    }
    if (strCmd == "hostip") {
        if (opt.iPort > 32767) {
            *pstrError =
                "the host-IP facade takes ports up to 32767 (a signed 16-bit number), got " + std::to_string(opt.iPort);
            return false;
        }
        if (opt.strHost.size() > 31) {
            *pstrError = "the host-IP facade keeps at most 31 characters of the server name";
            return false;
        }
        const std::string& strName = opt.vecArgs[0];
        if (strName.empty() || strName.size() > 31) {
            *pstrError = "NAME must have 1 to 31 bytes";
            return false;
        }
    }
    return true;
}

int RunCommand(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err) {
    if (opt.strCommand == "count")
        return RunCount(opt, probe, os, err);
    if (opt.strCommand == "list")
        return RunList(opt, probe, os, err);
    if (opt.strCommand == "query")
        return RunQuery(opt, probe, os, err);
    if (opt.strCommand == "connect")
        return RunConnect(opt, probe, os, err);
    if (opt.strCommand == "version")
        return RunVersion(opt, probe, os, err);
    if (opt.strCommand == "hostip")
        return RunHostIp(opt, probe, os, err);
    err << "tavrin: " << opt.strCommand << " is not a request\n";
    return kExitMisuse;
}

} // namespace tavrin::cli
