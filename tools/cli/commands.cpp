#include "commands.h"

#include "json_out.h"
#include "logon_check.h"
#include "render.h"
#include "server_net.h"
#include "wire_watch.h"

#include "tavrin/tavrin.h"

#include <chrono>
#include <sstream>

namespace tavrin::cli {

namespace {

bool HasLineBreakOrTab(const std::string& str) {
    return str.find_first_of("\t\r\n") != std::string::npos;
}

// A text that travels in a text command: no separators, and within its field.
bool CheckCommandText(const std::string& strWhat, const std::string& str, std::size_t cchMax, bool bMayBeEmpty,
                      std::string* pstrError) {
    // The tests stop at the first one that fails, so a text with several faults is reported for
    // one of them. The message is written only when the function returns false.
    if (HasLineBreakOrTab(str)) {
        *pstrError = strWhat + " must not hold a tab or a line break";
        return false;
    }
    if (!bMayBeEmpty && str.empty()) {
        *pstrError = strWhat + " must not be empty";
        return false;
    }
    // Bytes count here, not characters, and the limit itself still fits: with cchMax 31, a text of
    // 31 bytes passes and one of 32 is refused.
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

// The opening members every command's JSON object shares.
Json CommandJson(const CliOptions& opt, const char* pszFraming) {
    Json json = CommandJsonStart(opt);
    // A null framing leaves the member out rather than writing a null value.
    if (pszFraming != nullptr)
        json["framing"] = pszFraming;
    return json;
}

// What a failed request's line says after the command: the result code and
// its text, the server, and what the probe saw of the connection.
std::string RequestFailureText(const CliOptions& opt, const std::string& strWhat, const std::string& strMore = "") {
    std::string str = strWhat + " from " + opt.ServerText();
    // The notes are read at the moment of the call, so this has to run before the next ResetWatch.
    // A caller that closes a connection in between must save the notes itself, as RunHostIp does.
    const std::string strNotes = WatchNotes();
    if (!strNotes.empty())
        str += "; " + strNotes;
    if (!strMore.empty())
        str += "; " + strMore;
    return str;
}

// Prints the JSON object (with --json) and returns the exit code.
int Finish(const CliOptions& opt, CCommandOutput& out, Json& json, int iExit) {
    if (opt.bJson)
        out.Json(json);
    return iExit;
}

// Reports a failure on both channels: the line goes to stderr with or without --json, and with
// --json the same text also goes into the object. It hands the exit code back, so callers can
// return its value directly.
int Fail(const CliOptions& opt, CCommandOutput& out, Json& json, const std::string& strText,
         int iExit = kExitRequestFailed) {
    out.Error(opt.strCommand, strText);
    AddError(&json, strText, iExit);
    return Finish(opt, out, json, iExit);
}

int RunCount(const CliOptions& opt, CProbe& probe, CCommandOutput& out) {
    std::int32_t iCount = 0;
    ResetWatch();
    const std::int32_t r = probe.Count(opt.bBinary, &iCount);
    Json json = CommandJson(opt, FramingName(opt.bBinary));
    // The result is recorded before it is tested, so that the JSON object of a failed request
    // carries it too. The other run functions keep the same order.
    AddResult(&json, r);
    if (r != 0)
        return Fail(opt, out, json, RequestFailureText(opt, ResultLine(r)));
    json["count"] = iCount;
    if (!opt.bJson)
        out.Os() << "Devices known to " << opt.ServerText() << " (" << FramingName(opt.bBinary) << "): " << iCount
                 << "\n";
    return Finish(opt, out, json, kExitOk);
}

int RunList(const CliOptions& opt, CProbe& probe, CCommandOutput& out) {
    // The progress line goes to a terminal only: never into a file or a pipe,
    // whatever stdout is.
    const bool bProgress = platform::server::StderrIsTerminal();
    bool bProgressShown = false;
    // This is compared only once bProgressShown is true, so the first update does not depend on
    // its starting value.
    std::chrono::steady_clock::time_point lastShown;
    ListProgressFn fnProgress;
    if (bProgress) {
        // At most ten updates a second, for lists long enough to take a while.
        fnProgress = [&](std::size_t nReceived, std::int32_t iTotal) {
            const auto now = std::chrono::steady_clock::now();
            // Lists of up to 100 entries show no progress. For longer ones the first call is
            // shown, a call 40 ms after the last update is dropped, and one after 100 ms is shown
            // again. The steady clock keeps changes of the system time from upsetting this.
            if (iTotal <= 100 || (bProgressShown && now - lastShown < std::chrono::milliseconds(100)))
                return;
            lastShown = now;
            WriteStderr("\rlist: " + std::to_string(nReceived) + " of " + std::to_string(iTotal) + " entries");
            bProgressShown = true;
        };
    }
    // Ctrl-C ends the wait; what arrived is printed.
    platform::server::InstallTerminationHandler();
    ResetWatch();
    // fnProgress stays empty when stderr is no terminal. It refers to locals of this function, so
    // it must not be kept beyond this call.
    const ListOutcome list =
        probe.List(opt.bBinary, opt.iWaitMs, fnProgress, [] { return platform::server::TerminationRequested(); });
    // Overwrites the progress line with blanks and returns to its start, so that the next output
    // begins on a clean line. With two ten-digit numbers the line is 38 characters long, so 48
    // blanks cover it.
    if (bProgressShown)
        WriteStderr("\r" + std::string(48, ' ') + "\r");

    // A list that did not arrive whole is a failure: the result that ended
    // it, or 302 when the entries stopped coming.
    const bool bFailed = list.iResult != 0 || !list.bComplete;
    // The list's own result wins. With result 0 and 40 of 64 entries the value becomes 302; with
    // result 0 and a complete list it stays 0.
    const std::int32_t iResult = list.iResult != 0 ? list.iResult : (list.bComplete ? 0 : TAVRIN_ERR_TIMEOUT);
    Json json = CommandJson(opt, FramingName(opt.bBinary));
    AddResult(&json, iResult);
    AddListMembers(&json, list, opt.bBinary);
    if (list.bInterrupted)
        json["interrupted"] = true;
    // An incomplete list is still printed as long as no request failed, so the entries that did
    // arrive are not lost. The failure line follows further down.
    if (!opt.bJson && !list.bCountFailed && list.iResult == 0) {
        if (opt.bBinary)
            PrintBinaryList(out.Os(), list.vecBinary, "");
        else
            PrintTextList(out.Os(), list.vecText, "");
        out.Os() << list.Received() << " of " << list.iTotal << " entries from " << opt.ServerText() << " ("
                 << FramingName(opt.bBinary) << ", " << list.nReplies << (list.nReplies == 1 ? " reply" : " replies")
                 << ")\n";
    }
    if (!bFailed)
        return Finish(opt, out, json, kExitOk);
    const std::string strArrived =
        std::to_string(list.Received()) + " of " + std::to_string(list.iTotal) + " entries arrived";
    // Interruption is tested first: an interrupted list is also incomplete, and would otherwise be
    // reported as a timeout with the wrong exit code. A list that was complete despite Ctrl-C has
    // already returned kExitOk above.
    if (list.bInterrupted)
        return Fail(opt, out, json, "interrupted: " + strArrived + " from " + opt.ServerText(), kExitInterrupted);
    if (list.bCountFailed)
        return Fail(opt, out, json, RequestFailureText(opt, ResultLine(iResult), "the count asked first failed"));
    if (list.iResult != 0)
        return Fail(opt, out, json, RequestFailureText(opt, ResultLine(iResult)));
    // Only an incomplete list with result 0 gets here. The line then reads like "302: incomplete
    // list: 40 of 64 entries arrived within 5000 ms from SERVER".
    return Fail(opt, out, json,
                RequestFailureText(opt, std::to_string(iResult) + ": incomplete list: " + strArrived + " within " +
                                            std::to_string(opt.iWaitMs) + " ms"));
}

int RunQuery(const CliOptions& opt, CProbe& probe, CCommandOutput& out) {
    const std::string& strKey = opt.vecArgs[0];
    std::int32_t r;
    BinaryDevice dev;
    TextQueryAnswer ans;
    ResetWatch();
    // Only the binary request can ask by name. The text branch passes no bByName, because
    // CheckCommandArguments refuses that combination beforehand.
    if (opt.bBinary)
        r = probe.QueryBinary(strKey, opt.bByName, &dev);
    else
        r = probe.QueryText(strKey, &ans);
    Json json = CommandJson(opt, FramingName(opt.bBinary));
    json[opt.bByName ? "name" : "id"] = JsonText(strKey);
    AddResult(&json, r);
    if (r != 0)
        return Fail(opt, out, json, RequestFailureText(opt, ResultLine(r)));
    json["device"] = opt.bBinary ? BinaryDeviceJson(dev) : TextQueryAnswerJson(ans);
    if (!opt.bJson) {
        if (opt.bBinary)
            PrintBinaryDevice(out.Os(), dev, "");
        else
            PrintTextQueryAnswer(out.Os(), ans, "");
    }
    return Finish(opt, out, json, kExitOk);
}

int RunConnect(const CliOptions& opt, CProbe& probe, CCommandOutput& out) {
    ConnectAnswer ans;
    ResetWatch();
    const std::int32_t r = probe.Connect(ConnectArgsFrom(opt.vecArgs), &ans);
    // The framing is fixed, since connect exists only as a text command and --binary was refused
    // by the argument check.
    Json json = CommandJson(opt, "text");
    AddResult(&json, r);
    if (r != 0)
        return Fail(opt, out, json, RequestFailureText(opt, ResultLine(r)));
    json["answer"] = ConnectAnswerJson(ans);
    if (!opt.bJson)
        PrintConnectAnswer(out.Os(), ans, "");
    return Finish(opt, out, json, kExitOk);
}

int RunVersion(const CliOptions& opt, CProbe& probe, CCommandOutput& out) {
    std::string strVersion;
    ResetWatch();
    const bool bOk = probe.Version(&strVersion);
    const std::string strLibrary = FieldText(GetDllVersion(), 16);
    Json json = CommandJson(opt, "binary");
    // The export has no result code: an empty text is its failure, which is
    // the end of its reply wait, or what Tavrin_LastRequestError names.
    const std::int32_t r = bOk ? TAVRIN_OK : ResultOfDetail(Tavrin_LastRequestError());
    AddResult(&json, r);
    if (bOk)
        json["version"] = JsonText(strVersion);
    json["library_version"] = JsonText(strLibrary);
    if (!bOk)
        return Fail(opt, out, json, RequestFailureText(opt, ResultLine(r)));
    if (!opt.bJson)
        out.Os() << "server version   " << Printable(strVersion) << "\n"
                 << "library version  " << strLibrary << "\n";
    return Finish(opt, out, json, kExitOk);
}

int RunHostIp(const CliOptions& opt, CProbe& probe, CCommandOutput& out) {
    // The facade opens its own connection and refuses a second one to the
    // same server: the probe's log-on only proved that the server answers.
    SetClosingOurselves(true);
    probe.Logoff();
    SetClosingOurselves(false);
    ResetWatch();
    std::string strAddress;
    std::string strNotes;
    // The cast keeps the value only because CheckCommandArguments refused ports above 32767; 40000
    // would turn into -25536 here.
    const std::int32_t r = HostIpLookup(opt.strHost, static_cast<std::int16_t>(opt.iPort), opt.strClient1,
                                        opt.vecArgs[0], opt.strClient2, &strAddress, [&strNotes] {
                                            // What the facade's connection saw, before its clean-up closes it.
                                            strNotes = WatchNotes();
                                            // The mark stays set while the facade's clean-up
                                            // closes its connection, and is taken back once the
                                            // look-up has returned.
                                            SetClosingOurselves(true);
                                        });
    // The facade's own log-on sets the thread's log-on cause: a 107 with a
    // cause means that log-on failed.
    const std::int32_t iLogon = Tavrin_LastLogonError();
    SetClosingOurselves(false);
    Json json = CommandJson(opt, "binary");
    json["name"] = JsonText(opt.vecArgs[0]);
    AddResult(&json, r);
    // Written whatever the result: a name that is not found can still come back with "/" as its
    // address.
    json["address"] = JsonText(strAddress);
    if (r == TAVRIN_ERR_CONNECTION_LOST && iLogon != 0) {
        const LogonDiagnosis diag = DescribeLogonFailure(opt.strHost, iLogon);
        json["logon_failure"] = diag.strCause;
        json["logon_error"] = diag.iCode;
        json["logon_error_text"] = Tavrin_ResultText(diag.iCode);
        // The diagnosis goes before the notes, so that the line opens with the cause and the
        // connection details follow.
        strNotes = "the facade's log-on failed: " + diag.strText + (strNotes.empty() ? "" : "; " + strNotes);
    }
    // The text is put together here instead of in RequestFailureText, which would read the watch
    // now, after the clean-up, and not at the moment strNotes was saved.
    if (r != 0)
        return Fail(opt, out, json,
                    ResultLine(r) + " from " + opt.ServerText() + (strNotes.empty() ? "" : "; " + strNotes));
    if (!opt.bJson)
        out.Os() << Printable(opt.vecArgs[0]) << "  " << Printable(strAddress) << "\n";
    return Finish(opt, out, json, kExitOk);
}

} // namespace

// Needs all seven elements: 0 to 4 are texts, 5 is the number and 6 is the last text. The result
// of ParseInt32 is not looked at, because CheckCommandArguments has already refused an ARG5 that
// does not parse.
ConnectArgs ConnectArgsFrom(const std::vector<std::string>& vecArgs) {
    ConnectArgs args;
    for (int i = 0; i < 5; ++i)
        args.astrText[i] = vecArgs[static_cast<std::size_t>(i)];
    ParseInt32(vecArgs[5], &args.iArg5);
    args.strArg6 = vecArgs[6];
    return args;
}

// Expects the number of arguments to be settled already, as it indexes opt.vecArgs directly: one
// element for query and hostip, seven for connect. The message is set only when it returns false.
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
        // Each text can pass alone and still be too long with the other: 800 and 700 bytes make
        // 1500. The limit of 1400 leaves 40 bytes of the frame for the rest of the command.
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
        // The two key fields differ in size: a name of 32 bytes is refused, while an identifier of
        // 32 bytes passes, up to 63.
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
        // All six texts may be empty; ARG6 has room for 91 bytes and the others for 31. ARG5 is
        // left out because it is a number and is parsed below.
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

// Every name tested here needs a logged-on probe. Any other name, demo included, ends as misuse
// without a request.
int RunCommand(const CliOptions& opt, CProbe& probe, CCommandOutput& out) {
    if (opt.strCommand == "count")
        return RunCount(opt, probe, out);
    if (opt.strCommand == "list")
        return RunList(opt, probe, out);
    if (opt.strCommand == "query")
        return RunQuery(opt, probe, out);
    if (opt.strCommand == "connect")
        return RunConnect(opt, probe, out);
    if (opt.strCommand == "version")
        return RunVersion(opt, probe, out);
    if (opt.strCommand == "hostip")
        return RunHostIp(opt, probe, out);
    Json json = CommandJsonStart(opt);
    return Fail(opt, out, json, "not a request", kExitMisuse);
}

Json CommandJsonStart(const CliOptions& opt) {
    Json json = Json::object();
    if (opt.strCommand.empty())
        json["command"] = nullptr;
    else
        json["command"] = JsonText(opt.strCommand);
    json["server"] = JsonText(opt.ServerText());
    return json;
}

void AddError(Json* pJson, const std::string& strText, int iExit) {
    (*pJson)["error"] = JsonText(strText);
    (*pJson)["exit_code"] = iExit;
}

void CCommandOutput::Error(const std::string& strCommand, const std::string& strText) {
    // Flushing first puts results already written ahead of the failure line when both streams go
    // to the same terminal.
    m_os.flush();
    WriteStderr("tavrin: " + (strCommand.empty() ? std::string() : strCommand + ": ") + strText + "\n");
}

// The parameter's type needs the cli:: prefix, because inside this class the plain name Json means
// this method.
void CCommandOutput::Json(const cli::Json& json) {
    m_os << DumpJson(json) << "\n";
}

} // namespace tavrin::cli
