// End-to-end tests of the tavrin probe: the built binary against reference
// directory servers started in this process on 127.0.0.1.
#include "cli_runner.h"

#include "dirserver.h"
#include "tavrin/tavrin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

namespace tavrin::cli::test {
namespace {

using dirserver::CDirServer;
using dirserver::DefaultDeviceTable;
using dirserver::Device;
using dirserver::DeviceTable;
using dirserver::ServerOptions;

// Joins code and text the way the probe does, so TAVRIN_ERR_TIMEOUT gives "302: " followed by the
// library's own text. Taking the text from Tavrin_ResultText keeps the expectation right when that
// wording changes.
std::string ResultLine(std::int32_t iResult) {
    return std::to_string(iResult) + ": " + Tavrin_ResultText(iResult);
}

// The failure line of a request: "tavrin: COMMAND: CODE: TEXT from SERVER",
// and what the probe saw of the connection after "; ".
std::string FailureLine(const std::string& strCommand, std::int32_t iResult, const std::string& strServer,
                        const std::string& strNotes = "") {
    // The separator "; " is added only with a note, so a failure without notes ends at the server
    // address. There is no newline at the end, because ErrLines() strips it from the lines these
    // strings are compared with.
    return "tavrin: " + strCommand + ": " + ResultLine(iResult) + " from " + strServer +
           (strNotes.empty() ? "" : "; " + strNotes);
}

using Json = nlohmann::json;

// The probe's stdout as one JSON object: a parse failure or anything that is
// not an object fails the test (and gives an empty object).
Json ParseJson(const std::string& strText) {
    // The last argument turns exceptions off: bad text gives a discarded value, which the first
    // check below reports together with the raw output.
    Json v = Json::parse(strText, nullptr, false);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns Json.
    EXPECT_FALSE(v.is_discarded()) << strText;
    EXPECT_TRUE(v.is_object()) << strText;
    // On an empty object, operator[] with a key yields null, so comparisons in the caller fail in
    // the ordinary way. A typed get on that null throws, which gtest also reports as a failure.
    return v.is_object() ? v : Json::object();
}

// A reference server with the sample devices (or a given table) and the
// probe pointed at it.
class CliTest : public ::testing::Test {
protected:
    // Returns void so that ASSERT_TRUE can be used here. A failed start ends this function but not
    // a test body that called it directly. Calling it again replaces both the table and the
    // server, and with them the port that Run() uses.
    void StartServer(DeviceTable table, ServerOptions opts = {}) {
        // The copy has to come before the move in the next statement. The tests read their
        // expected values from m_table, while the server gets the moved table.
        m_table = table;
        m_pServer = std::make_unique<CDirServer>(std::move(table), opts);
        std::string strError;
        ASSERT_TRUE(m_pServer->Start(&strError)) << strError;
    }
    void SetUp() override { StartServer(DefaultDeviceTable()); }

    CliRun Run(std::vector<std::string> vecArgs) {
        vecArgs.insert(vecArgs.begin(), {"--server", ServerArg(m_pServer->Port())});
        return RunCli(vecArgs);
    }
    // Runs with --json, expects the exit code and one JSON object on stdout.
    Json RunJson(std::vector<std::string> vecArgs, int iExit) {
        // Appended at the end, after the command and its arguments, so these calls also depend on
        // the probe taking global options in that place.
        vecArgs.push_back("--json");
        const CliRun run = Run(vecArgs);
        // Not fatal: with a wrong exit code the output is still parsed, and the caller's checks on
        // the object still run.
        EXPECT_EQ(run.iExit, iExit) << run.strErr;
        return ParseJson(run.strOut);
    }
    // Gives the expected values for one id. The reference points into m_table and is good only
    // until StartServer() assigns a new table. An unknown id throws, which gtest reports as a
    // failure of the test.
    const Device& DeviceById(const std::string& strId) const {
        for (const Device& d : m_table.vecDevices)
            if (d.strId == strId)
                return d;
        throw std::runtime_error("no device " + strId);
    }

    // The fixture's own copy of what the server was given, so expectations need no access to the
    // server.
    DeviceTable m_table;
    std::unique_ptr<CDirServer> m_pServer;
};

// The extra arguments for each framing. Text is the default and needs none, which is why the loops
// below use framing.empty() to pick the text expectations.
const std::vector<std::vector<std::string>> kFramings = {{}, {"--binary"}};

// Takes the first list by value and appends to that copy, so kFramings and the case tables stay
// unchanged from one run to the next.
std::vector<std::string> With(std::vector<std::string> vecA, const std::vector<std::string>& vecB) {
    vecA.insert(vecA.end(), vecB.begin(), vecB.end());
    return vecA;
}

TEST_F(CliTest, CountOnBothFramings) {
    for (const auto& framing : kFramings) {
        SCOPED_TRACE(framing.empty() ? "text" : "binary");
        const CliRun run = Run(With(framing, {"count"}));
        EXPECT_EQ(run.iExit, 0) << run.strErr;
        // The text before the number and the newline after it pin the whole value: neither 112 nor
        // 120 would match.
        EXPECT_NE(run.strOut.find("): 12\n"), std::string::npos) << run.strOut;
        EXPECT_EQ(run.strErr, "");

        Json v = RunJson(With(framing, {"count"}), 0);
        EXPECT_EQ(v["command"].get<std::string>(), "count");
        EXPECT_EQ(v["framing"].get<std::string>(), framing.empty() ? "text" : "binary");
        EXPECT_EQ(v["result"].get<std::int64_t>(), 0);
        EXPECT_EQ(v["count"].get<std::int64_t>(), 12);
    }
}

TEST_F(CliTest, GlobalOptionsMayFollowTheCommand) {
    // Calls RunCli directly because Run() would put --server first. Here it comes last, and in the
    // form with "=".
    const CliRun run = RunCli({"count", "--binary", "--json", "--server=" + ServerArg(m_pServer->Port())});
    ASSERT_EQ(run.iExit, 0) << run.strErr;
    Json v = ParseJson(run.strOut);
    EXPECT_EQ(v["framing"].get<std::string>(), "binary");
    EXPECT_EQ(v["count"].get<std::int64_t>(), 12);
}

TEST_F(CliTest, ListDeliversEveryEntryInTableOrder) {
    // Text entries: items 0..5, 2 and 5 as numbers; the sample table has an
    // item with quotes ("DVR-16 \"Pro\"") and one with a comma.
    Json v = RunJson({"list"}, 0);
    EXPECT_EQ(v["total"].get<std::int64_t>(), 12);
    EXPECT_EQ(v["received"].get<std::int64_t>(), 12);
    EXPECT_TRUE(v["complete"].get<bool>());
    // Fatal, because indexing a non-const Json array past its end adds nulls, and the loop would
    // then report those and not the short list.
    ASSERT_EQ(v["entries"].size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        const Device& d = m_table.vecDevices[i];
        Json& e = v["entries"][i];
        EXPECT_EQ(e["item0"].get<std::string>(), d.strListItems[0]);
        EXPECT_EQ(e["item1"].get<std::string>(), d.strListItems[1]);
        // The table holds this item as text, while the probe must print it as a JSON number. A
        // quoted "4" would make the int64 get throw.
        EXPECT_EQ(e["item2"].get<std::int64_t>(), std::stoi(d.strListItems[2]));
        EXPECT_EQ(e["item3"].get<std::string>(), d.strListItems[3]);
        EXPECT_EQ(e["item4"].get<std::string>(), d.strListItems[4]);
        EXPECT_EQ(e["item5"].get<std::int64_t>(), std::stoi(d.strListItems[5]));
    }
    // The quotes must come through the probe's JSON escaping and this parser unchanged.
    EXPECT_EQ(v["entries"][10]["item4"].get<std::string>(), "DVR-16 \"Pro\"");

    // Binary entries have named members where text entries have item0 to item5, so the second half
    // needs its own loop.
    v = RunJson({"--binary", "list"}, 0);
    EXPECT_EQ(v["total"].get<std::int64_t>(), 12);
    EXPECT_TRUE(v["complete"].get<bool>());
    ASSERT_EQ(v["entries"].size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        const Device& d = m_table.vecDevices[i];
        Json& e = v["entries"][i];
        EXPECT_EQ(e["name"].get<std::string>(), d.strName);
        EXPECT_EQ(e["id"].get<std::string>(), d.strId);
        EXPECT_EQ(e["address"].get<std::string>(), d.strAddress);
        EXPECT_EQ(e["info1"].get<std::int64_t>(), d.dwInfo1);
        EXPECT_EQ(e["info2"].get<std::int64_t>(), d.dwInfo2);
        EXPECT_EQ(e["info3"].get<std::int64_t>(), d.dwInfo3);
        EXPECT_EQ(e["time"].get<std::string>(), d.strTime);
    }

    for (const auto& framing : kFramings) {
        const CliRun run = Run(With(framing, {"list"}));
        EXPECT_EQ(run.iExit, 0) << run.strErr;
        EXPECT_NE(run.strOut.find("12 of 12 entries"), std::string::npos) << run.strOut;
        // A comma inside an item must not split it in the printed table.
        EXPECT_NE(run.strOut.find("Roof, Tower A"), std::string::npos) << run.strOut;
    }
    // The text list's columns are titled by what the table's list0..list5
    // hold, the text query's items by query0..query2.
    const CliRun list = Run({"list"});
    std::istringstream isList(list.strOut);
    std::vector<std::string> vecTitles;
    // Collects the words before the first device id, which are the header as long as each title is
    // a single word. If the id never appears, the loop runs to the end of the output and the
    // comparison below fails.
    for (std::string strWord; isList >> strWord && strWord != "NVS-1001";)
        vecTitles.push_back(strWord);
    EXPECT_EQ(vecTitles, (std::vector<std::string>{"ID", "NAME", "CHANNELS", "ADDRESS", "MODEL", "ONLINE"}))
        << list.strOut;
    const CliRun query = Run({"query", "NVS-1001"});
    // The values line up at column 10: "name" is 4 characters plus 6 spaces, "channels" is 8 plus
    // 2. A longer label among the query items would shift both strings.
    EXPECT_NE(query.strOut.find("name      Cam-East\n"), std::string::npos) << query.strOut;
    EXPECT_NE(query.strOut.find("channels  1\n"), std::string::npos) << query.strOut;
}

TEST(CliList, LongListWaitsForTheWholeCount) {
    // 300 entries: the text path brings them in 38 replies of at most 8, so
    // a reply's own count is no total; the binary path announces 300 in each.
    CDirServer server(dirserver::GenerateDeviceTable(300), ServerOptions{});
    ASSERT_TRUE(server.Start());
    for (const auto& framing : kFramings) {
        SCOPED_TRACE(framing.empty() ? "text" : "binary");
        const CliRun run = RunCli(With(framing, {"--server", ServerArg(server.Port()), "--json", "list"}));
        ASSERT_EQ(run.iExit, 0) << run.strErr;
        EXPECT_EQ(run.strErr, ""); // no progress line into a file
        Json v = ParseJson(run.strOut);
        EXPECT_EQ(v["total"].get<std::int64_t>(), 300);
        EXPECT_EQ(v["received"].get<std::int64_t>(), 300);
        EXPECT_TRUE(v["complete"].get<bool>());
        // For text, 37 full replies of 8 make 296 entries and a last one brings the other 4. For
        // binary, each entry comes in a reply of its own.
        EXPECT_EQ(v["replies"].get<std::int64_t>(), framing.empty() ? 38 : 300);
        ASSERT_EQ(v["entries"].size(), 300u);
        Json& last = v["entries"][299];
        // Generated names count from 0, so the last of 300 is gen-00299. It is the text entry's
        // second item and the binary entry's "name".
        EXPECT_EQ(framing.empty() ? last["item1"].get<std::string>() : last["name"].get<std::string>(), "gen-00299");
    }
}

TEST(CliList, EmptyTableIsCompleteWithoutEntries) {
    // The binary path sends no entry at all for an empty table: only the
    // count tells the probe that nothing is missing.
    CDirServer server(DeviceTable{}, ServerOptions{});
    ASSERT_TRUE(server.Start());
    for (const auto& framing : kFramings) {
        SCOPED_TRACE(framing.empty() ? "text" : "binary");
        // The wait is given so that a probe that did sit waiting for entries would be held up for
        // 1500 ms at most per framing.
        const CliRun run =
            RunCli(With(framing, {"--server", ServerArg(server.Port()), "--json", "list", "--wait", "1500"}));
        EXPECT_EQ(run.iExit, 0) << run.strErr;
        Json v = ParseJson(run.strOut);
        EXPECT_EQ(v["total"].get<std::int64_t>(), 0);
        EXPECT_TRUE(v["complete"].get<bool>());
        EXPECT_TRUE(v["entries"].empty());
    }
}

TEST(CliList, ListThatNeverArrivesFailsAfterTheWait) {
    // Every second reply is dropped: the count comes, the list does not.
    ServerOptions opts;
    opts.iDropEvery = 2;
    CDirServer server(DefaultDeviceTable(), opts);
    ASSERT_TRUE(server.Start());
    for (const auto& framing : kFramings) {
        SCOPED_TRACE(framing.empty() ? "text" : "binary");
        const CliRun run =
            RunCli(With(framing, {"--server", ServerArg(server.Port()), "--json", "list", "--wait", "300"}));
        EXPECT_EQ(run.iExit, 1);
        // This timeout has its own wording with the counts and the wait, so FailureLine(), which
        // would insert the library's text for 302, does not fit. The 12 comes from the count that
        // did arrive, the 0 from the list that did not.
        EXPECT_EQ(run.ErrLines(), std::vector<std::string>{"tavrin: list: 302: incomplete list: 0 of 12 entries "
                                                           "arrived within 300 ms from " +
                                                           ServerArg(server.Port())});
        Json v = ParseJson(run.strOut);
        // Incomplete is a failure: never "success".
        EXPECT_EQ(v["result"].get<std::int64_t>(), TAVRIN_ERR_TIMEOUT);
        // The JSON object keeps the library's plain text for 302 in result_text, although the line
        // on stderr says more.
        EXPECT_EQ(v["result_text"].get<std::string>(), Tavrin_ResultText(TAVRIN_ERR_TIMEOUT));
        EXPECT_EQ(v["exit_code"].get<std::int64_t>(), 1);
        EXPECT_EQ(v["total"].get<std::int64_t>(), 12);
        EXPECT_EQ(v["received"].get<std::int64_t>(), 0);
        EXPECT_FALSE(v["complete"].get<bool>());
    }
}

// A binary list of 300 entries that trickles in: 8 bytes at a time, a pause
// of a millisecond or more between the pieces (several seconds in all).
std::unique_ptr<CDirServer> StartTricklingServer(int iChunkSize) {
    // The piece size sets how long the list takes: with 64 bytes there are about an eighth as many
    // pieces, and so pauses, as with 8. Returns null if the server does not start, which callers
    // must check before asking for its port.
    ServerOptions opts;
    opts.iChunkSize = iChunkSize;
    auto pServer = std::make_unique<CDirServer>(dirserver::GenerateDeviceTable(300), opts);
    return pServer->Start() ? std::move(pServer) : nullptr;
}

TEST(CliList, CtrlCPrintsWhatArrivedAndExitsWith130) {
    auto pServer = StartTricklingServer(8);
    ASSERT_TRUE(pServer);
    const std::string strServer = ServerArg(pServer->Port());
    RunMode mode;
    // RunCli turns this into "sleep 1.500" before the signal. It must fall after the count and the
    // first entries but before the last one, so a change to the piece size or the number of
    // entries has to keep 1500 ms inside that span.
    mode.iInterruptAfterMs = 1500;

    // The wait of 20000 ms is far beyond the interrupt, so that the signal and not the timeout
    // ends the run.
    CliRun run = RunCli({"--server", strServer, "--binary", "--json", "list", "--wait", "20000"}, mode);
    // 130 is the shell's convention for an end by SIGINT: 128 plus signal number 2.
    EXPECT_EQ(run.iExit, 130) << run.strErr;
    Json v = ParseJson(run.strOut);
    // Compares the Json value itself and not a typed get, so a missing member is an ordinary
    // mismatch with null and does not throw.
    EXPECT_EQ(v["interrupted"], true);
    EXPECT_EQ(v["complete"], false);
    EXPECT_EQ(v["exit_code"], 130);
    EXPECT_EQ(v["total"], 300);
    // How many entries arrive in 1500 ms differs from run to run. The test checks that it lies
    // strictly between 0 and 300, then uses the same number to check the entries and the line on
    // stderr.
    const std::int64_t nReceived = v["received"].get<std::int64_t>();
    EXPECT_GT(nReceived, 0);
    EXPECT_LT(nReceived, 300);
    EXPECT_EQ(static_cast<std::int64_t>(v["entries"].size()), nReceived);
    EXPECT_EQ(run.ErrLines(), std::vector<std::string>{"tavrin: list: interrupted: " + std::to_string(nReceived) +
                                                       " of 300 entries arrived from " + strServer});

    // Without --json: the table of what arrived.
    run = RunCli({"--server", strServer, "--binary", "list", "--wait", "20000"}, mode);
    EXPECT_EQ(run.iExit, 130) << run.strErr;
    EXPECT_NE(run.strOut.find("gen-00000"), std::string::npos) << run.strOut;
    EXPECT_NE(run.strOut.find(" of 300 entries from " + strServer), std::string::npos) << run.strOut;
}

TEST(CliList, ProgressGoesToATerminalOnly) {
    // The shell's "command -v" gives 0 only when script is found. Without it the terminal half
    // cannot run, so the test is skipped and not failed.
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) is not installed: no terminal to run the probe on";
    // Pieces of 64 bytes keep the list slow enough for progress to show, yet let it finish within
    // the probe's default wait, as no --wait is given below.
    auto pServer = StartTricklingServer(64);
    ASSERT_TRUE(pServer);
    const std::string strServer = ServerArg(pServer->Port());
    // stderr a file: nothing but the results, on stdout.
    CliRun run = RunCli({"--server", strServer, "--binary", "list"});
    EXPECT_EQ(run.iExit, 0) << run.strErr;
    EXPECT_EQ(run.strErr, "");
    EXPECT_NE(run.strOut.find("300 of 300 entries"), std::string::npos);
    // stderr a terminal, stdout a file: the progress shows on the terminal.
    RunMode mode;
    // In this mode strErr holds what reached the terminal, while stdout is redirected inside the
    // command that script runs and so stays apart. The -e option makes script pass on the probe's
    // exit code, which is what iExit then holds.
    mode.bStderrTerminal = true;
    run = RunCli({"--server", strServer, "--binary", "list"}, mode);
    EXPECT_EQ(run.iExit, 0) << run.strErr;
    // The carriage return shows that the line is redrawn in place. The check searches for a piece
    // of it, because the number of redraws depends on timing.
    EXPECT_NE(run.strErr.find("\rlist: "), std::string::npos) << run.strErr;
    EXPECT_NE(run.strErr.find(" of 300 entries"), std::string::npos) << run.strErr;
    EXPECT_NE(run.strOut.find("300 of 300 entries"), std::string::npos);
}

TEST_F(CliTest, WireShowsEveryUnitOnStderrAndLeavesStdoutAlone) {
    // Each expected text is looked for on its own anywhere in stderr, so neither the order of the
    // units nor the lines between them are checked.
    struct WireCase {
        std::vector<std::string> vecArgs;
        std::vector<std::string> vecExpected; // on stderr
    };
    const WireCase kCases[] = {
        {{"--wire", "count"},
         {"wire #0 sent frame ", "body \"CLIENT\\tGETNVSHOSTNUM\\t", "wire #0 received frame ",
          "body \"REGISTER\\tNVSNUM\\t12"}},
        {{"--wire", "--binary", "query", "NVS-1001"},
         {"wire #0 sent record 176 bytes", "identifier \"NVS-1001\"", "wire #0 received record ", "name \"Cam-East\""}},
        {{"--wire-hex", "--binary", "query", "NVS-1001"},
         {"wire #0 sent record 176 bytes", "  0000  e1 00 00 00 b0 00 00 00", "wire #0 received record "}},
    };
    for (const WireCase& c : kCases) {
        // Reads two elements, so each case needs at least two arguments.
        SCOPED_TRACE(c.vecArgs[0] + " " + c.vecArgs[1]);
        const CliRun run = Run(With(c.vecArgs, {"--json"}));
        EXPECT_EQ(run.iExit, 0) << run.strErr;
        Json v = ParseJson(run.strOut); // stdout stays one JSON object
        EXPECT_EQ(v["result"], 0);
        for (const std::string& str : c.vecExpected)
            EXPECT_NE(run.strErr.find(str), std::string::npos) << str << "\n" << run.strErr;
    }
    // Without --wire nothing of it.
    const CliRun run = Run({"count"});
    EXPECT_EQ(run.strErr, "");
}

TEST(CliVersion, NamesTheProbeAndTheLoadedLibrary) {
    CliRun run = RunCli({"--version"});
    EXPECT_EQ(run.iExit, 0);
    // Compares all of stdout. The first line comes from the probe and the second from the library
    // it loaded, and both must match the version text in the header this test was built with.
    EXPECT_EQ(run.strOut, "tavrin " TAVRIN_VERSION_TEXT "\nlibrary TAVRIN-" TAVRIN_VERSION_TEXT "\n");
    // --version wins over the command beside it: count has no server to ask here, yet the run
    // succeeds.
    run = RunCli({"count", "--version", "--json"});
    EXPECT_EQ(run.iExit, 0);
    Json v = ParseJson(run.strOut);
    EXPECT_EQ(v["program"], "tavrin");
    EXPECT_EQ(v["version"], TAVRIN_VERSION_TEXT);
    EXPECT_EQ(v["library_version"], "TAVRIN-" TAVRIN_VERSION_TEXT);
}

struct QueryCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    // 0 means that the device is found and the probe exits with 0; any other value means exit code
    // 1 and a failure line with this code.
    std::int32_t iResult;
    // Null in the failing cases, where the test checks that the object has no "device" member.
    const char* pszKeyMember; // JSON member that names the device found
    const char* pszKeyValue;
};

TEST_F(CliTest, QueryByIdAndByNameOnBothFramings) {
    // The same unknown id gives different codes: TAVRIN_ERR_WRONG_REPLY on text and
    // TAVRIN_ERR_NOT_FOUND on binary. The name case in capitals shows that the lookup ignores
    // case, and the last case that --name does not fall back to ids.
    const QueryCase kCases[] = {
        {"text by id", {"query", "NVS-1001"}, 0, "item0", "Cam-East"},
        {"binary by id", {"--binary", "query", "NVS-1005"}, 0, "name", "Parking-North"},
        {"binary by name, in capitals", {"--binary", "query", "--name", "PARKING-SOUTH"}, 0, "id", "NVS-1006"},
        {"text, unknown id", {"query", "NVS-9999"}, TAVRIN_ERR_WRONG_REPLY, nullptr, nullptr},
        {"binary, unknown id", {"--binary", "query", "NVS-9999"}, TAVRIN_ERR_NOT_FOUND, nullptr, nullptr},
        {"binary, an id taken as a name",
         {"--binary", "query", "--name", "NVS-1001"},
         TAVRIN_ERR_NOT_FOUND,
         nullptr,
         nullptr},
    };
    for (const QueryCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        // Each case runs twice, first for the plain output and then with --json, so both forms
        // must agree on the exit code and the result.
        const CliRun run = Run(c.vecArgs);
        EXPECT_EQ(run.iExit, c.iResult == 0 ? 0 : 1);
        if (c.iResult != 0) {
            // No notes are passed, so the line must end at the server address when the server did
            // answer.
            EXPECT_EQ(run.ErrLines(),
                      std::vector<std::string>{FailureLine("query", c.iResult, ServerArg(m_pServer->Port()))});
        }
        Json v = RunJson(c.vecArgs, c.iResult == 0 ? 0 : 1);
        EXPECT_EQ(v["result"].get<std::int64_t>(), c.iResult);
        EXPECT_EQ(v["result_text"].get<std::string>(), Tavrin_ResultText(c.iResult));
        if (c.pszKeyMember != nullptr) {
            EXPECT_EQ(v["device"][c.pszKeyMember].get<std::string>(), c.pszKeyValue);
        } else {
            // Asked with contains(), because v["device"] on a non-const object would itself add
            // the member.
            EXPECT_FALSE(v.contains("device"));
        }
    }
    // Every field of one answer on each framing.
    Json v = RunJson({"query", "NVS-1011"}, 0);
    const Device& d = DeviceById("NVS-1011");
    EXPECT_EQ(v["device"]["item0"].get<std::string>(), d.strQueryItems[0]);
    EXPECT_EQ(v["device"]["item1"].get<std::string>(), d.strQueryItems[1]);
    EXPECT_EQ(v["device"]["item2"].get<std::int64_t>(), std::stoi(d.strQueryItems[2]));
    v = RunJson({"--binary", "query", "NVS-1011"}, 0);
    EXPECT_EQ(v["device"]["name"].get<std::string>(), d.strName);
    EXPECT_EQ(v["device"]["address_part1"].get<std::string>(), "172.16.5.7");
    EXPECT_EQ(v["device"]["address_part2"].get<std::string>(), "7000");
    EXPECT_EQ(v["device"]["info2"].get<std::int64_t>(), d.dwInfo2);
    EXPECT_EQ(v["device"]["time"].get<std::string>(), d.strTime);
    const CliRun run = Run({"--binary", "query", "NVS-1011"});
    EXPECT_NE(run.strOut.find("address  172.16.5.7/7000\n"), std::string::npos) << run.strOut;
}

struct ConnectCase {
    const char* pszWhat;
    // There must be seven, empty ones included. ShellQuote() turns an empty argument into '', so
    // the shell passes it on and does not drop it.
    std::vector<std::string> vecArgs; // ARG0 .. ARG6
    std::int32_t iResult;
};

TEST_F(CliTest, ConnectAnswerAndEachRefusal) {
    // The refusals differ from the arranged case in one argument each, so the code can be traced
    // to that argument. The value -5 must be read as ARG5 and not as an option.
    const ConnectCase kCases[] = {
        {"arranged", {"NVS-1002", "alice", "", "", "", "0", ""}, 0},
        {"unknown device", {"NVS-9999", "alice", "", "", "", "0", ""}, TAVRIN_ERR_WRONG_REPLY},
        {"no user", {"NVS-1002", "", "", "", "", "0", ""}, TAVRIN_ERR_USER_INVALID},
        {"bad proxy", {"NVS-1002", "alice", "badproxy", "", "", "0", ""}, TAVRIN_ERR_PROXY_INVALID},
        {"negative ARG5: the server times out", {"NVS-1002", "alice", "", "", "", "-5", ""}, TAVRIN_ERR_TIMEOUT},
    };
    for (const ConnectCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        const std::vector<std::string> vecArgs = With({"connect"}, c.vecArgs);
        const CliRun run = Run(vecArgs);
        if (c.iResult == 0) {
            EXPECT_EQ(run.iExit, 0) << run.strErr;
            EXPECT_NE(run.strOut.find("10.1.2.4:8000/live"), std::string::npos) << run.strOut;
            EXPECT_NE(run.strOut.find("5002"), std::string::npos) << run.strOut;
        } else {
            EXPECT_EQ(run.iExit, 1);
            // The server's own TIMEOUT is told apart from a missing reply.
            const std::string strLine =
                c.iResult == TAVRIN_ERR_TIMEOUT
                    ? "tavrin: connect: 302: the server answered TIMEOUT from " + ServerArg(m_pServer->Port())
                    : FailureLine("connect", c.iResult, ServerArg(m_pServer->Port()));
            EXPECT_EQ(run.ErrLines(), std::vector<std::string>{strLine});
            // A refused request leaves stdout empty in the plain form; the JSON form below prints
            // its object in either case.
            EXPECT_EQ(run.strOut, "");
        }
        Json v = RunJson(vecArgs, c.iResult == 0 ? 0 : 1);
        EXPECT_EQ(v["result"].get<std::int64_t>(), c.iResult);
        if (c.iResult == 0) {
            // The answer's text and number are separate members, and a refusal must have no
            // "answer" at all.
            EXPECT_EQ(v["answer"]["text"].get<std::string>(), "10.1.2.4:8000/live");
            EXPECT_EQ(v["answer"]["number"].get<std::int64_t>(), 5002);
        } else {
            EXPECT_FALSE(v.contains("answer"));
        }
    }
}

TEST_F(CliTest, VersionIsTheServersTextEscapedInJson) {
    // SetUp() has already started a server with the default table. It is let go before the new one
    // starts, and Run() then uses the new server's port.
    m_pServer.reset();
    DeviceTable table = DefaultDeviceTable();
    table.strVersion = "dir \"q\" \\ 2.0";
    StartServer(table);
    for (const auto& framing : kFramings) {
        const CliRun run = Run(With(framing, {"version"}));
        EXPECT_EQ(run.iExit, 0) << run.strErr;
        EXPECT_NE(run.strOut.find("server version   dir \"q\" \\ 2.0\n"), std::string::npos) << run.strOut;
        // The library version is written out here and once more below, not built from
        // TAVRIN_VERSION_TEXT, so a new version number has to be entered in both places.
        EXPECT_NE(run.strOut.find("TAVRIN-3.2.0.0"), std::string::npos) << run.strOut;
    }
    Json v = RunJson({"version"}, 0);
    EXPECT_EQ(v["version"].get<std::string>(), "dir \"q\" \\ 2.0");
    EXPECT_EQ(v["result"].get<std::int32_t>(), TAVRIN_OK);
    EXPECT_EQ(v["result_text"].get<std::string>(), Tavrin_ResultText(TAVRIN_OK));
    EXPECT_EQ(v["library_version"].get<std::string>(), "TAVRIN-3.2.0.0");
}

TEST(CliHostIp, LooksANameUpThroughTheFacade) {
    // An ordinary port could lie above 32767, the largest signed 16-bit value, and hostip would
    // then refuse it as misuse. The helper gives null if none of its tries starts.
    auto pServer = StartLowPortServer(DefaultDeviceTable());
    ASSERT_TRUE(pServer);
    const std::string strServer = ServerArg(pServer->Port());

    CliRun run = RunCli({"--server", strServer, "hostip", "Gate-Main"});
    EXPECT_EQ(run.iExit, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "Gate-Main  192.168.10.50/8000\n");

    // The name is in lower case here and still finds Gate-Main, so the lookup ignores case.
    run = RunCli({"--server", strServer, "--json", "hostip", "gate-main"});
    EXPECT_EQ(run.iExit, 0) << run.strErr;
    Json v = ParseJson(run.strOut);
    EXPECT_EQ(v["address"].get<std::string>(), "192.168.10.50/8000");

    // Unknown name: the query's result, and "/" alone as the address.
    run = RunCli({"--server", strServer, "--json", "hostip", "no-such-name"});
    EXPECT_EQ(run.iExit, 1);
    EXPECT_EQ(run.ErrLines(), std::vector<std::string>{FailureLine("hostip", TAVRIN_ERR_NOT_FOUND, strServer)});
    v = ParseJson(run.strOut);
    EXPECT_EQ(v["result"].get<std::int64_t>(), TAVRIN_ERR_NOT_FOUND);
    // Unlike query, which leaves out "device" on a failure, hostip keeps its "address" member.
    EXPECT_EQ(v["address"].get<std::string>(), "/");
}

TEST(CliExit, MisuseIsTwoAndDecidedBeforeAnyTraffic) {
    // Nothing listens on the port: a misuse that were only found after the
    // log-on would show as 3.
    const std::string strServer = ServerArg(FreePort());
    // Each case is one kind of misuse. The limits are probed just outside: ARG5 with 99999999999
    // is above the int32 maximum of 2147483647, and connect with six or with "five" breaks the
    // count and the type. A new argument check in the probe deserves a row here.
    const std::vector<std::vector<std::string>> kCases = {
        {},
        {"frobnicate"},
        {"--bogus", "count"},
        {"count", "extra"},
        {"query"},
        {"query", "NVS-1001", "--name"},                          // by name needs --binary
        {"--binary", "query", "--name", std::string(32, 'n')},    // name wider than its field
        {"--binary", "query", std::string(64, 'i')},              // id wider than its field
        {"connect", "a", "b", "c", "d", "e", "5"},                // six arguments
        {"connect", "a", "b", "c", "d", "e", "five", "g"},        // ARG5 no number
        {"connect", "a", "b", "c", "d", "e", "99999999999", "g"}, // ARG5 beyond int32
        {"connect", std::string(32, 'a'), "b", "c", "d", "e", "5", "g"},
        {"connect", "a\tb", "b", "c", "d", "e", "5", "g"},          // a tab would split the command
        {"--binary", "connect", "a", "b", "c", "d", "e", "5", "g"}, // no binary form
        {"count", "--wait", "100"},
        {"list", "--wait", "-1"},
        {"list", "--wait"},
        {"count", "--json=yes"},
        {"help", "frobnicate"},
    };
    for (const auto& args : kCases) {
        std::string strWhat;
        for (const auto& str : args)
            strWhat += "[" + str + "]";
        SCOPED_TRACE(strWhat);
        const CliRun run = RunCli(With({"--server", strServer}, args));
        EXPECT_EQ(run.iExit, 2);
        ASSERT_EQ(run.ErrLines().size(), 1u) << run.strErr;
        // rfind with position 0 can match only at the start, so this tests for the prefix without
        // searching the line.
        EXPECT_EQ(run.ErrLines()[0].rfind("tavrin: ", 0), 0u) << run.strErr;
        EXPECT_EQ(run.strOut, "");

        // With --json the misuse still prints its object, whatever failed to parse.
        const CliRun runJson = RunCli(With({"--json", "--server", strServer}, args));
        EXPECT_EQ(runJson.iExit, 2);
        Json v = ParseJson(runJson.strOut);
        EXPECT_EQ(v["exit_code"], 2);
        // Fatal, because the typed get in the next check would throw on anything but a string.
        ASSERT_TRUE(v["error"].is_string()) << runJson.strOut;
        EXPECT_NE(runJson.strErr.find(v["error"].get<std::string>()), std::string::npos) << runJson.strErr;
        // Only the member's presence is checked, as some cases, such as the empty one, have no
        // command to name.
        EXPECT_TRUE(v.contains("command"));
    }
    // These cases bring their own --server, or must have none, so they cannot go through the loop
    // above. The ports sit outside the limits: 65536 is one above the 16-bit maximum, and 40000 is
    // a valid port but above the 32767 that hostip can take.
    const std::vector<std::vector<std::string>> kServerMisuse = {
        {"--server", "localhost", "count"},
        {"--server", "127.0.0.1:69", "count"},
        {"--server", "127.0.0.1:65536", "count"},
        {"--server", "127.0.0.1:40000", "hostip", "Cam-East"}, // the facade's port is 16-bit signed
        {"--server", "127.0.0.1:7700", "demo"},                // demo brings its own server
        {"--binary", "demo"},
    };
    for (const auto& args : kServerMisuse) {
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.iExit, 2) << args[1];
        EXPECT_EQ(run.ErrLines().size(), 1u) << run.strErr;
    }
}

TEST(CliExit, MisuseNamesWhatWasWrongInTheOrderGiven) {
    // Spells out the probe's list of commands in its order. Adding or renaming a command means
    // changing this text too.
    const std::string strCommands = "the commands are count, list, query, connect, version, hostip, demo and help";
    struct Case {
        std::vector<std::string> vecArgs;
        std::string strLine;
    };
    // With several mistakes the unknown command is the one reported, as in the second case.
    // Leftover arguments are listed in the order given, even those before the command, and the
    // wording changes between "argument was" for one and "arguments were" for more.
    const Case kCases[] = {
        {{"lsit"}, "tavrin: unknown command 'lsit'; " + strCommands + " (see 'tavrin --help')"},
        {{"lsit", "--binary", "x"}, "tavrin: unknown command 'lsit'; " + strCommands + " (see 'tavrin --help')"},
        {{"help", "lsit"}, "tavrin: help: unknown command 'lsit'; " + strCommands + " (see 'tavrin help --help')"},
        {{"count", "a", "b", "c"},
         "tavrin: count: the following arguments were not expected: a b c (see 'tavrin count --help')"},
        {{"--bogus", "--other", "count"},
         "tavrin: count: the following arguments were not expected: --bogus --other (see 'tavrin count --help')"},
        {{"version", "x"}, "tavrin: version: the following argument was not expected: x (see 'tavrin version --help')"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.strLine);
        const CliRun run = RunCli(c.vecArgs);
        EXPECT_EQ(run.iExit, 2);
        // Comparing the whole list also makes sure that nothing else was printed on stderr.
        EXPECT_EQ(run.ErrLines(), std::vector<std::string>{c.strLine});
    }
}

TEST(CliExit, ServerThatDoesNotListenIsThree) {
    const std::string strServer = ServerArg(FreePort());
    // hostip needs a port of its own: the one from FreePort() may be above 32767, and the run
    // would then end as misuse with 2 and not as a failed log-on with 3.
    std::uint16_t wLowPort = 0;
    {
        // The server lives only inside this block. Its port is noted and the server is gone before
        // the probe runs, which the test relies on for the connection to be refused.
        auto pLow = StartLowPortServer(DeviceTable{});
        ASSERT_TRUE(pLow);
        wLowPort = pLow->Port();
    }
    // The checks below rely on this layout: args[1] is the server, and args[2] the command unless
    // it is --binary, when the command is args[3].
    const std::vector<std::vector<std::string>> kCases = {
        {"--server", strServer, "count"},
        {"--server", strServer, "--binary", "list"},
        {"--server", strServer, "query", "NVS-1001"},
        {"--server", strServer, "connect", "a", "b", "c", "d", "e", "5", "g"},
        {"--server", strServer, "version"},
        {"--server", ServerArg(wLowPort), "hostip", "Cam-East"},
    };
    for (const auto& args : kCases) {
        SCOPED_TRACE(args[2]);
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.iExit, 3);
        ASSERT_EQ(run.ErrLines().size(), 1u) << run.strErr;
        const std::string strCommand = args[2] == "--binary" ? args[3] : args[2];
        EXPECT_EQ(run.ErrLines()[0], "tavrin: " + strCommand + ": could not log on to " + args[1] +
                                         ": 405: connection refused: nothing listens on that port");
        EXPECT_EQ(run.strOut, "");

        const CliRun runJson = RunCli(With(args, {"--json"}));
        EXPECT_EQ(runJson.iExit, 3);
        Json v = ParseJson(runJson.strOut);
        EXPECT_EQ(v["command"], strCommand);
        EXPECT_EQ(v["server"], args[1]);
        EXPECT_EQ(v["logon_failure"], "refused");
        EXPECT_EQ(v["exit_code"], 3);
        // The JSON error is the line on stderr without its "tavrin: COMMAND: " prefix, so the two
        // runs must give the same wording.
        EXPECT_EQ("tavrin: " + strCommand + ": " + v["error"].get<std::string>(), run.ErrLines()[0]);
    }
}

// A server that answers after the library's 5000 ms: the request fails.
class CliSlowServer : public CliTest {
protected:
    // Replaces CliTest's SetUp() and does not call it, so the delayed server is the only one
    // started.
    void SetUp() override {
        ServerOptions opts;
        // The answer would come 3000 ms after the library has given up at 5000 ms. The log-on
        // itself still works, which is why these tests expect exit code 1 and not 3.
        opts.iDelayMs = 8000;
        StartServer(DefaultDeviceTable(), opts);
    }
};

TEST_F(CliSlowServer, CountWithoutReplyIsOneWithTheResult) {
    const CliRun run = Run({"count"});
    EXPECT_EQ(run.iExit, 1);
    // The note tells this case apart from a refusal: the connection stood, but nothing came over
    // it.
    EXPECT_EQ(run.ErrLines(),
              std::vector<std::string>{FailureLine("count", TAVRIN_ERR_TIMEOUT, ServerArg(m_pServer->Port()),
                                                   "no unit arrived from the server")});
}

TEST_F(CliSlowServer, VersionWithoutReplyIsOne) {
    // Like every request: result and result_text, no "ok".
    Json v = RunJson({"version"}, 1);
    EXPECT_EQ(v["result"].get<std::int32_t>(), TAVRIN_ERR_TIMEOUT);
    EXPECT_EQ(v["result_text"].get<std::string>(), Tavrin_ResultText(TAVRIN_ERR_TIMEOUT));
    EXPECT_FALSE(v.contains("ok"));
    EXPECT_FALSE(v.contains("version"));
    // Only the beginning is compared, up to the server address, so notes about the connection may
    // follow it.
    EXPECT_EQ(
        v["error"].get<std::string>().rfind("302: no reply within 5000 ms from " + ServerArg(m_pServer->Port()), 0), 0u)
        << v["error"];
}

TEST(CliHelp, ProgramAndEveryCommandHaveHelp) {
    // The commands that are checked for help of their own. A new command should be added here.
    const std::vector<std::string> kCommands = {"count", "list", "query", "connect", "version", "hostip", "demo"};
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.iExit, 0);
        // The two spaces in front and the one behind match an entry of the command list, so
        // "--version" does not count as the entry for version.
        for (const std::string& strCmd : kCommands)
            EXPECT_NE(run.strOut.find("  " + strCmd + " "), std::string::npos) << strCmd;
        EXPECT_NE(run.strOut.find("Exit status"), std::string::npos);
    }
    for (const std::string& strCmd : kCommands) {
        SCOPED_TRACE(strCmd);
        const CliRun run = RunCli({strCmd, "--help"});
        EXPECT_EQ(run.iExit, 0);
        // Position 0 ties the match to the start of stdout: the usage line must come first.
        EXPECT_EQ(run.strOut.rfind("Usage: tavrin [OPTIONS] " + strCmd, 0), 0u) << run.strOut;
        // Each command's help repeats the exit codes, and the spacing is part of the match.
        for (const char* pszCode : {"  0    success", "  1    a request failed", "  2    misuse",
                                    "  3    could not log on", "  130  interrupted"})
            EXPECT_NE(run.strOut.find(pszCode), std::string::npos) << pszCode;
        // "help count" and "count --help" must print the same text, character for character.
        EXPECT_EQ(RunCli({"help", strCmd}).strOut, run.strOut);
    }
}

TEST(CliDemo, RunsEveryRequestOnBothFramingsAndPasses) {
    // Runs without --server, since demo starts its own and refuses the option as misuse.
    CliRun run = RunCli({"demo"});
    EXPECT_EQ(run.iExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(run.strOut.find("FAILED"), std::string::npos) << run.strOut;
    // The codes after "->" are results that the demo provokes on purpose, so refusals are part of
    // a demo that passes.
    for (const char* psz :
         {"Tavrin_GetCount", "Tavrin_GetList", "Tavrin_Query", "Tavrin_ConnectNVS", "Tavrin_GetServerVersion",
          "HostIPQuery", "text framing", "binary framing", "-> 152", "-> 303", "-> 304", "-> 302", "-> -103",
          "10.1.2.3:8000/live", "'10.1.2.3/8000'", "steps gave what they should."})
        EXPECT_NE(run.strOut.find(psz), std::string::npos) << psz;

    run = RunCli({"demo", "--json"});
    EXPECT_EQ(run.iExit, 0) << run.strErr;
    Json v = ParseJson(run.strOut);
    EXPECT_TRUE(v["ok"].get<bool>());
    EXPECT_EQ(v["failed"].get<std::int64_t>(), 0);
    // Collects two kinds of key: "count/text" for a request on a framing and "connect=302" for a
    // result of connect. Repeated steps fall together in the set.
    std::set<std::string> setSeen;
    for (Json& step : v["steps"]) {
        EXPECT_TRUE(step["ok"].get<bool>()) << step["step"].get<std::string>();
        const std::string strStep = step["step"].get<std::string>();
        // Cuts the step's text at the first space or comma, which leaves the request's name. A
        // step of one word has neither and is kept whole.
        const std::string strKind = strStep.substr(0, strStep.find_first_of(" ,"));
        setSeen.insert(strKind + "/" + step["framing"].get<std::string>());
        if (strKind == "connect")
            setSeen.insert("connect=" + std::to_string(step["result"].get<std::int64_t>()));
    }
    // Checks that these keys are present and allows others, so new steps in the demo do not break
    // the test, while a step that is dropped does. In a set, count() gives 0 or 1.
    for (const char* psz :
         {"count/text", "count/binary", "list/text", "list/binary", "query/text", "query/binary", "connect/text",
          "version/binary", "hostip/binary", "connect=0", "connect=152", "connect=302", "connect=303", "connect=304"})
        EXPECT_EQ(setSeen.count(psz), 1u) << psz;
}

} // namespace
} // namespace tavrin::cli::test
