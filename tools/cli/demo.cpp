// demo: the reference directory server in this process with the sample
// devices, every request on both framings, and a check of each answer
// against the device table the server was given.
#include "commands.h"
#include "logon_check.h"
#include "render.h"

#include "dirserver.h"
#include "tavrin/tavrin.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

namespace tavrin::cli {

namespace {

using dirserver::CDirServer;
using dirserver::Device;
using dirserver::DeviceTable;
using dirserver::ServerOptions;

// What the library makes of a server's text in a 32-byte field, and of a
// server's number item (read as strtol reads it, clamped to int32).
std::string Cut(const std::string& str, std::size_t cchMax) {
    // Limits are one below the field size, which leaves a byte for the closing null: 31 for a
    // 32-byte field. A text of 40 bytes loses its last 9, and one of 31 stays whole.
    return str.size() > cchMax ? str.substr(0, cchMax) : str;
}

std::int32_t ItemNumber(const std::string& str) {
    // Reading stops at the first character that is no digit, so "12abc" gives 12 and a text
    // without a leading number gives 0. The wide type lets the next line see an overflow:
    // "3000000000" becomes 2147483647.
    const long long ll = std::strtoll(str.c_str(), nullptr, 10);
    return ll > INT32_MAX ? INT32_MAX : ll < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(ll);
}

// Builds the record the library should hand out for a table device, applying the same cuts.
// Comparing against the uncut table would fail for every text longer than its field.
BinaryDevice ExpectedBinary(const Device& d) {
    BinaryDevice dev;
    dev.strName = Cut(d.strName, 31);
    dev.strId = Cut(d.strId, 31);
    // Splits at the first slash only: "a/b/c" gives "a" and "b/c". Without a slash neither part is
    // assigned.
    const std::size_t iSlash = d.strAddress.find('/');
    if (iSlash != std::string::npos) {
        dev.strAddrPart1 = Cut(d.strAddress.substr(0, iSlash), 15);
        dev.strAddrPart2 = Cut(d.strAddress.substr(iSlash + 1), 15);
    }
    dev.dwInfo1 = d.dwInfo1;
    dev.dwInfo2 = d.dwInfo2;
    dev.dwInfo3 = d.dwInfo3;
    dev.strTime = Cut(d.strTime, 31);
    return dev;
}

// Items 2 and 5 are compared as numbers and the other four as cut texts, matching the types in
// TextEntry.
TextEntry ExpectedEntry(const Device& d) {
    TextEntry e;
    e.strItem0 = Cut(d.strListItems[0], 31);
    e.strItem1 = Cut(d.strListItems[1], 31);
    e.iItem2 = ItemNumber(d.strListItems[2]);
    e.strItem3 = Cut(d.strListItems[3], 31);
    e.strItem4 = Cut(d.strListItems[4], 31);
    e.iItem5 = ItemNumber(d.strListItems[5]);
    return e;
}

TextQueryAnswer ExpectedAnswer(const Device& d) {
    return TextQueryAnswer{Cut(d.strQueryItems[0], 31), Cut(d.strQueryItems[1], 31), ItemNumber(d.strQueryItems[2])};
}

// Compares field by field. A field added to BinaryDevice has to be added here and in
// ExpectedBinary, or the demo will not notice when it differs; the same goes for the two overloads
// below.
bool Same(const BinaryDevice& a, const BinaryDevice& b) {
    return a.strName == b.strName && a.strId == b.strId && a.strAddrPart1 == b.strAddrPart1 &&
           a.strAddrPart2 == b.strAddrPart2 && a.dwInfo1 == b.dwInfo1 && a.dwInfo2 == b.dwInfo2 &&
           a.dwInfo3 == b.dwInfo3 && a.strTime == b.strTime;
}

bool Same(const TextEntry& a, const TextEntry& b) {
    return a.strItem0 == b.strItem0 && a.strItem1 == b.strItem1 && a.iItem2 == b.iItem2 && a.strItem3 == b.strItem3 &&
           a.strItem4 == b.strItem4 && a.iItem5 == b.iItem5;
}

bool Same(const TextQueryAnswer& a, const TextQueryAnswer& b) {
    return a.strItem0 == b.strItem0 && a.strItem1 == b.strItem1 && a.iItem2 == b.iItem2;
}

std::string ResultShort(std::int32_t iResult) {
    return std::to_string(iResult) + " (" + Tavrin_ResultText(iResult) + ")";
}

// Starts a reference server on a port the host-IP facade can carry (its
// port is a signed 16-bit number): a few random ports below 32768.
std::unique_ptr<CDirServer> StartLowPortServer(const DeviceTable& table, std::string* pstrError) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> dist(20000, 32767);
    // A port may already be taken, so each round draws a new one from 20000 to 32767, both
    // included, and builds a new server for it. The first that starts is handed to the caller, who
    // owns it.
    for (int i = 0; i < 50; ++i) {
        ServerOptions opts;
        opts.wPort = static_cast<std::uint16_t>(dist(rng));
        auto pServer = std::make_unique<CDirServer>(table, opts);
        if (pServer->Start(pstrError))
            return pServer;
    }
    // After 50 failed attempts the caller gets null, and must test for it before using the server.
    return nullptr;
}

// One step of the report: what was asked, what the host got, and whether
// that is what the server's table says it should be.
struct StepOutcome {
    // The defaults describe a step that has not passed: bOk stays false until a check sets it.
    std::int32_t iResult = 0;
    bool bHasResult = true;  // false: the export returns text, not a result code
    std::string strReturned; // that text, when it does
    bool bOk = false;
    std::string strExpected;      // what the step expects, in words
    std::string strGot;           // what differed, when it did
    std::string strBody;          // what the host got, for people
    // May stay empty, for instance after a failed request; the report then leaves out the "output"
    // member.
    std::function<Json()> fnJson; // what the host got, for scripts (one value)
};

// Collects the steps and counts how many passed. As text, each step is printed as it happens; as
// JSON, everything is gathered in m_json and written once by Finish, so that the output is a
// single object.
class CDemoReport {
public:
    CDemoReport(std::ostream& os, bool bJson) : m_os(os), m_bJson(bJson) {}

    void Header(const std::string& strServer, const DeviceTable& table) {
        const std::string strLibrary = FieldText(GetDllVersion(), 16);
        if (m_bJson) {
            m_json["command"] = "demo";
            m_json["server"] = strServer;
            m_json["server_version"] = JsonText(table.strVersion);
            m_json["devices"] = table.vecDevices.size();
            m_json["library_version"] = JsonText(strLibrary);
            // Creates the array that Step appends to, which is why Header has to run before the
            // first step.
            m_json["steps"] = Json::array();
            return;
        }
        m_os << "tavrin demo: every request of the library against the reference directory server\n"
             << "  server   " << strServer << " (" << Printable(table.strVersion) << "), " << table.vecDevices.size()
             << " sample devices\n"
             << "  library  " << strLibrary << "\n";
    }

    void Note(const std::string& strText) {
        if (!m_bJson)
            m_os << "\n  " << strText << "\n";
    }

    void Step(const std::string& strTitle, const char* pszFraming, const std::string& strCall, const StepOutcome& out) {
        // Counted before the output, so the first step is number 1 and both output forms use the
        // same totals.
        ++m_nSteps;
        if (out.bOk)
            ++m_nPassed;
        if (m_bJson) {
            Json step = Json::object();
            step["step"] = JsonText(strTitle);
            step["framing"] = pszFraming;
            step["call"] = JsonText(strCall);
            if (out.bHasResult)
                AddResult(&step, out.iResult);
            else
                step["returned"] = JsonText(out.strReturned);
            step["ok"] = out.bOk;
            step["expected"] = JsonText(out.strExpected);
            // What was got is added only for a failed step; for one that passed it would merely
            // repeat the expectation.
            if (!out.bOk)
                step["got"] = JsonText(out.strGot);
            if (out.fnJson)
                step["output"] = out.fnJson();
            m_json["steps"].push_back(std::move(step));
            return;
        }
        // Numbers below 10 get a leading blank, which keeps the titles of the first nine steps in
        // line with those from 10 on.
        m_os << "\n"
             << (m_nSteps < 10 ? " " : "") << m_nSteps << ". " << strTitle << ", " << pszFraming
             << " framing: " << strCall << " -> "
             << (out.bHasResult ? ResultShort(out.iResult) : "'" + Printable(out.strReturned) + "'") << "\n";
        m_os << out.strBody;
        if (out.bOk)
            m_os << "    ok: " << out.strExpected << "\n";
        else
            m_os << "    FAILED: expected " << out.strExpected << "; got " << out.strGot << "\n";
    }

    int Finish() {
        // The second condition matters when no step ran: 0 passed of 0 would otherwise count as
        // success.
        const bool bAllOk = m_nPassed == m_nSteps && m_nSteps > 0;
        if (m_bJson) {
            m_json["passed"] = m_nPassed;
            m_json["failed"] = m_nSteps - m_nPassed;
            m_json["ok"] = bAllOk;
            m_os << DumpJson(m_json) << "\n";
        } else {
            m_os << "\n"
                 << m_nPassed << " of " << m_nSteps << " steps gave what they should"
                 << (bAllOk ? "." : "; see FAILED above.") << "\n";
        }
        // One failed step is enough for the exit code of a failed request, so a script can rely on
        // the code without reading the report.
        return bAllOk ? kExitOk : kExitRequestFailed;
    }

    // A failure before the steps could run (the server did not start).
    int Abort(std::ostream& err, const std::string& strWhy, int iExit = kExitRequestFailed) {
        err << "tavrin: demo: " << strWhy << "\n";
        if (m_bJson) {
            // Uses a new object rather than m_json, so the failure has the same form whether or
            // not Header has run and steps were gathered. Finish must not follow, or a second
            // object would be written.
            Json json = Json::object();
            json["command"] = "demo";
            json["error"] = JsonText(strWhy);
            json["exit_code"] = iExit;
            m_os << DumpJson(json) << "\n";
        }
        return iExit;
    }

private:
    std::ostream& m_os;
    bool m_bJson;
    Json m_json = Json::object();
    int m_nSteps = 0;
    int m_nPassed = 0;
};

struct ConnectCase {
    const char* pszTitle;
    ConnectArgs args;
    // The result code the call should return. With 0 the answer's text and number are checked as
    // well; any other value is checked alone.
    std::int32_t iExpected;
    const char* pszWhy;
};

// Runs the requests and judges each answer against the table the server was started with. It keeps
// only references, so both the table and the report have to outlive it.
class CDemo {
public:
    CDemo(const DeviceTable& table, CDemoReport& report) : m_table(table), m_report(report) {}

    // Every request here uses the same logged-on probe. HostIp is kept apart because the facade
    // opens its own connection and refuses a second one to the same server.
    void RunRequests(CProbe& probe) {
        for (bool bBinary : {false, true})
            Count(probe, bBinary);
        for (bool bBinary : {false, true})
            List(probe, bBinary);
        QueryText(probe);
        QueryBinary(probe, false);
        QueryBinary(probe, true);
        QueryUnknown(probe, false);
        QueryUnknown(probe, true);
        Connects(probe);
        Version(probe);
    }

    // bExpectReachable chooses the cases: a known and an unknown name when the port fits 16 signed
    // bits, or one look-up that must fail when it does not.
    void HostIp(const std::string& strHost, int iPort, bool bExpectReachable) {
        const Device& dev = Pick();
        const BinaryDevice expected = ExpectedBinary(dev);
        struct Case {
            std::string strTitle, strName;
            std::int32_t iExpected;
            std::string strAddress, strWhy;
        };
        std::vector<Case> vecCases;
        if (bExpectReachable) {
            vecCases.push_back(
                {"hostip by name", dev.strName, 0, expected.Address(), "the address text of " + dev.strName});
            vecCases.push_back({"hostip, unknown name", "no-such-device", TAVRIN_ERR_NOT_FOUND, "/",
                                "not found, and \"/\" alone as the address"});
        } else {
            // The cast further down turns a port such as 50000 into -15536, so the facade cannot
            // reach the server. The step passes when exactly this failure is reported.
            vecCases.push_back(
                {"hostip on port " + std::to_string(iPort), dev.strName, TAVRIN_ERR_CONNECTION_LOST, "",
                 "107 and no address: the facade's signed 16-bit port cannot carry " + std::to_string(iPort)});
        }
        for (const Case& c : vecCases) {
            std::string strAddress;
            StepOutcome out;
            out.iResult =
                HostIpLookup(strHost, static_cast<std::int16_t>(iPort), "demo", c.strName, "probe", &strAddress);
            out.strExpected = c.strWhy;
            // The address is compared in failing cases too, so a wrong code and a leftover address
            // both fail the step.
            out.bOk = out.iResult == c.iExpected && strAddress == c.strAddress;
            out.strGot = ResultShort(out.iResult) + ", address '" + strAddress + "'";
            out.strBody = "      " + Printable(c.strName) + "  '" + Printable(strAddress) + "'\n";
            // Captures copies, so the function stays valid on its own wherever the outcome is
            // passed.
            out.fnJson = [strAddress, c]() {
                Json json = Json::object();
                json["name"] = JsonText(c.strName);
                json["address"] = JsonText(strAddress);
                return json;
            };
            m_report.Step(c.strTitle, "binary",
                          "HostIPStartup(\"" + strHost + "\", " + std::to_string(static_cast<std::int16_t>(iPort)) +
                              "), HostIPQuery(\"" + c.strName + "\"), HostIPCleanup",
                          out);
        }
    }

private:
    // The device the single look-ups use: the first of the table.
    const Device& Pick() const { return m_table.vecDevices.front(); }

    void Count(CProbe& probe, bool bBinary) {
        // Starts at -1, which no table size equals, so a call that reports success without setting
        // the count fails the step.
        std::int32_t iCount = -1;
        StepOutcome out;
        out.iResult = probe.Count(bBinary, &iCount);
        const auto nExpected = static_cast<std::int32_t>(m_table.vecDevices.size());
        out.bOk = out.iResult == 0 && iCount == nExpected;
        out.strExpected = std::to_string(nExpected) + " devices, as the table holds";
        out.strGot = ResultShort(out.iResult) + ", count " + std::to_string(iCount);
        if (out.iResult == 0) {
            out.strBody = "      count  " + std::to_string(iCount) + "\n";
            out.fnJson = [iCount]() { return Json{{"count", iCount}}; };
        }
        m_report.Step("count", bBinary ? "binary" : "text", "Tavrin_GetCount", out);
    }

    void List(CProbe& probe, bool bBinary) {
        // Waits up to 10000 ms and passes no progress function, as progress lines would break into
        // the report.
        const ListOutcome list = probe.List(bBinary, 10000, nullptr);
        StepOutcome out;
        out.iResult = list.iResult;
        const std::size_t nExpected = m_table.vecDevices.size();
        std::size_t nSame = 0;
        // Walks the table, not the reply, and checks the reply's length before each access, so a
        // short list is compared without reading past its end.
        for (std::size_t i = 0; i < nExpected; ++i) {
            const Device& d = m_table.vecDevices[i];
            // Compared position by position: two entries that arrive swapped both count as
            // different, which is how the table order is checked.
            if (bBinary ? i < list.vecBinary.size() && Same(list.vecBinary[i], ExpectedBinary(d))
                        : i < list.vecText.size() && Same(list.vecText[i], ExpectedEntry(d)))
                ++nSame;
        }
        // nSame alone would miss surplus entries. With 5 devices and 6 entries received, the first
        // five could all match, and only the test of Received() fails the step.
        out.bOk = list.iResult == 0 && list.bComplete && list.Received() == nExpected && nSame == nExpected;
        out.strExpected = std::to_string(nExpected) + " entries, in table order, each as the table holds it";
        out.strGot = ResultShort(list.iResult) + ", " + std::to_string(list.Received()) + " entries of " +
                     std::to_string(list.iTotal) + " announced, " + std::to_string(nSame) + " as expected";
        std::ostringstream os;
        if (bBinary)
            PrintBinaryList(os, list.vecBinary, "      ");
        else
            PrintTextList(os, list.vecText, "      ");
        os << "      " << list.Received() << " of " << list.iTotal << " entries in " << list.nReplies
           << (list.nReplies == 1 ? " callback call" : " callback calls") << "\n";
        out.strBody = os.str();
        out.fnJson = [list, bBinary]() {
            Json json = Json::object();
            AddListMembers(&json, list, bBinary);
            return json;
        };
        m_report.Step("list", bBinary ? "binary" : "text",
                      bBinary ? "Tavrin_GetCount, Tavrin_GetList (DnsListCallback)"
                              : "Tavrin_GetCount, Tavrin_GetList (NvsTextListCallback)",
                      out);
    }

    void QueryText(CProbe& probe) {
        const Device& dev = Pick();
        TextQueryAnswer ans;
        StepOutcome out;
        out.iResult = probe.QueryText(dev.strId, &ans);
        const TextQueryAnswer expected = ExpectedAnswer(dev);
        out.bOk = out.iResult == 0 && Same(ans, expected);
        out.strExpected = "items 0 to 2 of " + dev.strId + " as the table holds them";
        out.strGot = ResultShort(out.iResult) + ", items '" + ans.strItem0 + "', '" + ans.strItem1 + "', " +
                     std::to_string(ans.iItem2);
        // Only a successful answer is printed or put into the JSON output. After a failure the
        // report shows the result code instead.
        if (out.iResult == 0) {
            std::ostringstream os;
            PrintTextQueryAnswer(os, ans, "      ");
            out.strBody = os.str();
            out.fnJson = [ans]() { return TextQueryAnswerJson(ans); };
        }
        m_report.Step("query by id " + dev.strId, "text", "Tavrin_Query (NvsTextQuery.szNvsId)", out);
    }

    void QueryBinary(CProbe& probe, bool bByName) {
        // By name: a device whose name has capitals, asked in capitals; the
        // library sends names in lower case and the server matches them so.
        const Device* pDev = &Pick();
        // Takes the first name with a capital letter in it. If the table has none, the search
        // leaves the device from Pick in place and the step still runs.
        if (bByName)
            for (const Device& d : m_table.vecDevices)
                if (d.strName.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
                    pDev = &d;
                    break;
                }
        std::string strKey = bByName ? pDev->strName : pDev->strId;
        if (bByName)
            for (char& ch : strKey)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        BinaryDevice dev;
        StepOutcome out;
        out.iResult = probe.QueryBinary(strKey, bByName, &dev);
        // Built from the table's own spelling, not from the capitalised key, so the step also
        // checks that the name comes back as it is stored.
        const BinaryDevice expected = ExpectedBinary(*pDev);
        out.bOk = out.iResult == 0 && Same(dev, expected);
        out.strExpected = "the record of " + pDev->strName + " as the table holds it";
        out.strGot = ResultShort(out.iResult) + ", device '" + dev.strName + "' id '" + dev.strId + "' address '" +
                     dev.Address() + "'";
        if (out.iResult == 0) {
            std::ostringstream os;
            PrintBinaryDevice(os, dev, "      ");
            out.strBody = os.str();
            out.fnJson = [dev]() { return BinaryDeviceJson(dev); };
        }
        m_report.Step((bByName ? "query by name " : "query by id ") + strKey, "binary",
                      bByName ? "Tavrin_Query (NvsDnsInfo.szName)" : "Tavrin_Query (NvsDnsInfo.szId)", out);
    }

    void QueryUnknown(CProbe& probe, bool bBinary) {
        const std::string strId = "no-such-device";
        StepOutcome out;
        if (bBinary) {
            BinaryDevice dev;
            out.iResult = probe.QueryBinary(strId, false, &dev);
            // An unknown identifier ends differently on each framing: the binary reply arrives
            // without a device (-103), while the text reply is of another kind than the one
            // awaited (304). Each must give its own code.
            out.bOk = out.iResult == TAVRIN_ERR_NOT_FOUND;
            out.strExpected = "-103: the server's reply carries no device";
        } else {
            TextQueryAnswer ans;
            out.iResult = probe.QueryText(strId, &ans);
            out.bOk = out.iResult == TAVRIN_ERR_WRONG_REPLY;
            out.strExpected = "304: the server answers with another reply than GETNVSBYID";
        }
        out.strGot = ResultShort(out.iResult);
        m_report.Step("query by unknown id " + strId, bBinary ? "binary" : "text", "Tavrin_Query", out);
    }

    void Connects(CProbe& probe) {
        const Device& dev = Pick();
        // The braces follow ConnectArgs: five texts, the number, then the last text. Each failing
        // case changes one argument of the first, so that its result can be traced to that
        // argument.
        const std::vector<ConnectCase> vecCases = {
            {"connect",
             {{dev.strId, "demo-user", "", "", ""}, 1, ""},
             0,
             "CONNECTINFO with the device's text and number"},
            {"connect, unknown device",
             {{"no-such-device", "demo-user", "", "", ""}, 1, ""},
             TAVRIN_ERR_WRONG_REPLY,
             "304: FACTORYIDINVALID, no device has the identifier in ARG0"},
            {"connect, no user",
             {{dev.strId, "", "", "", ""}, 1, ""},
             TAVRIN_ERR_USER_INVALID,
             "303: USERINVALID, ARG1 (the user) is empty"},
            {"connect, bad proxy",
             {{dev.strId, "demo-user", "badproxy", "", ""}, 1, ""},
             TAVRIN_ERR_PROXY_INVALID,
             "152: PROXYINVALID, ARG2 (the proxy) is \"badproxy\""},
            {"connect, server timeout",
             {{dev.strId, "demo-user", "", "", ""}, -1, ""},
             TAVRIN_ERR_TIMEOUT,
             "302: TIMEOUT, ARG5 is negative"},
        };
        for (const ConnectCase& c : vecCases) {
            ConnectAnswer ans;
            StepOutcome out;
            out.iResult = probe.Connect(c.args, &ans);
            const std::string strText = Cut(dev.strConnectText, 31);
            // The answer is compared only when success is expected; in the other cases the result
            // code alone decides.
            out.bOk = out.iResult == c.iExpected &&
                      (c.iExpected != 0 || (ans.strText == strText && ans.iNumber == dev.iConnectNumber));
            out.strExpected = c.pszWhy;
            out.strGot = ResultShort(out.iResult) +
                         (out.iResult == 0 ? ", text '" + ans.strText + "' number " + std::to_string(ans.iNumber)
                                           : std::string());
            if (out.iResult == 0) {
                std::ostringstream os;
                PrintConnectAnswer(os, ans, "      ");
                out.strBody = os.str();
                out.fnJson = [ans]() { return ConnectAnswerJson(ans); };
            }
            // Spells out the call as it would be written, with empty texts kept visible: for an
            // identifier X the first case gives Tavrin_ConnectNVS("X", "demo-user", "", "", "", 1,
            // "").
            std::string strCall = "Tavrin_ConnectNVS(";
            for (const std::string& str : c.args.astrText)
                strCall += "\"" + str + "\", ";
            strCall += std::to_string(c.args.iArg5) + ", \"" + c.args.strArg6 + "\")";
            m_report.Step(c.pszTitle, "text", strCall, out);
        }
    }

    void Version(CProbe& probe) {
        std::string strVersion;
        StepOutcome out;
        const bool bGot = probe.Version(&strVersion);
        // This export returns text instead of a code, so the report prints the text after the
        // arrow and leaves iResult unused.
        out.bHasResult = false;
        out.strReturned = strVersion;
        // The version is allowed 63 bytes, against 31 for the device texts.
        const std::string strExpected = Cut(m_table.strVersion, 63);
        out.bOk = bGot && strVersion == strExpected;
        out.strExpected = "the version text '" + strExpected + "'";
        out.strGot = bGot ? "'" + strVersion + "'" : "an empty text (the request failed)";
        out.fnJson = [strVersion]() { return Json{{"version", JsonText(strVersion)}}; };
        m_report.Step("version", "binary", "Tavrin_GetServerVersion", out);
    }

    const DeviceTable& m_table;
    CDemoReport& m_report;
};

} // namespace

int RunDemo(const CliOptions& opt, std::ostream& os, std::ostream& err) {
    const DeviceTable table = dirserver::DefaultDeviceTable();
    CDemoReport report(os, opt.bJson);
    if (table.vecDevices.empty())
        return report.Abort(err, "the sample device table is empty");
    ServerOptions serverOpts;
    CDirServer server(table, serverOpts);
    std::string strError;
    if (!server.Start(&strError))
        return report.Abort(err, "the reference server did not start: " + strError);
    const std::string strHost = "127.0.0.1";
    const int iPort = server.Port();
    report.Header(strHost + ":" + std::to_string(iPort), table);

    CDemo demo(table, report);
    {
        CProbe probe("demo", "probe");
        if (probe.Logon(strHost, iPort) < 0) {
            const LogonDiagnosis diag = DescribeLogonFailure(strHost, Tavrin_LastLogonError());
            return report.Abort(err,
                                "could not log on to the reference server at " + strHost + ":" + std::to_string(iPort) +
                                    ": " + diag.strText,
                                kExitLogonFailed);
        }
        demo.RunRequests(probe);
    } // logged off: the facade refuses a second connection to the same server

    if (iPort <= 32767) {
        demo.HostIp(strHost, iPort, true);
    } else {
        report.Note("The host-IP facade takes its port as a signed 16-bit number: port " + std::to_string(iPort) +
                    " does not fit, so a second reference server serves it below 32768.");
        demo.HostIp(strHost, iPort, false);
        std::unique_ptr<CDirServer> pLow = StartLowPortServer(table, &strError);
        if (!pLow)
            return report.Abort(err, "no reference server could listen on a port below 32768: " + strError);
        demo.HostIp(strHost, pLow->Port(), true);
    }
    return report.Finish();
}

} // namespace tavrin::cli
