// The probe names every failure: a table of log-on and request failures
// against peers on 127.0.0.1 (and texts that never reach the network), each
// with the exact line on stderr, the exit code and the JSON object.
#include "cli_runner.h"
#include "test_peers.h"

#include "tavrin/tavrin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace tavrin::cli::test {
namespace {

using Json = nlohmann::json;

enum class Target {
    NothingListens, // a port where nothing listens
    Name,           // a host text given as it is (strServer)
    FullBacklog,    // a listener that never accepts, backlog full
    Silent,         // accepts, never answers
    OtherTalk,      // answers as an HTTP server and closes
    Close,          // closes at once
};

struct FailureCase {
    const char* pszName;
    Target eTarget;
    std::string strServer; // Target::Name only
    std::vector<std::string> vecCommand;
    int iExit;
    // The stderr line; {SERVER} and {PORT} stand for the target's. With
    // bPrefix, the line only begins so (it names a time).
    std::string strLine;
    bool bPrefix = false;
    std::string strLogonCause;    // "logon_failure" of the JSON object (log-on failures)
    std::int32_t iResult = 0;     // "result" of the JSON object (request failures)
    std::int32_t iLogonError = 0; // "logon_error": Tavrin_LastLogonError (log-on failures)
};

std::string Replace(std::string str, const std::string& strFrom, const std::string& strTo) {
    for (std::size_t i = str.find(strFrom); i != std::string::npos; i = str.find(strFrom, i + strTo.size()))
        str.replace(i, strFrom.size(), strTo);
    return str;
}

const std::string kNoReply = std::string("302: ") + Tavrin_ResultText(TAVRIN_ERR_TIMEOUT);

const FailureCase kFailureCases[] = {
    {"Refused",
     Target::NothingListens,
     "",
     {"count"},
     3,
     "tavrin: count: could not log on to {SERVER}: 405: connection refused: nothing listens on that port",
     false,
     "refused",
     0,
     TAVRIN_LOGON_REFUSED},
    {"NameNotResolved",
     Target::Name,
     "no-such-host.invalid:7700",
     {"count"},
     3,
     "tavrin: count: could not log on to no-such-host.invalid:7700: 401: the server name did not resolve to an "
     "IPv4 address",
     false,
     "not_resolved",
     0,
     TAVRIN_LOGON_UNRESOLVED},
    {"Ipv6Address",
     Target::Name,
     "::1:7700",
     {"--binary", "list"},
     3,
     "tavrin: list: could not log on to ::1:7700: 401: the server name did not resolve to an IPv4 address ('::1' "
     "is an IPv6 address, and the library speaks IPv4 only)",
     false,
     "ipv6",
     0,
     TAVRIN_LOGON_UNRESOLVED},
    {"NotADottedAddress",
     Target::Name,
     "127.0.0.300:7700",
     {"version"},
     3,
     "tavrin: version: could not log on to 127.0.0.300:7700: 401: the server name did not resolve to an IPv4 "
     "address ('127.0.0.300' is not a dotted IPv4 address: four numbers from 0 to 255)",
     false,
     "not_ipv4",
     0,
     TAVRIN_LOGON_UNRESOLVED},
    {"NotAHostAddress",
     Target::Name,
     "224.0.0.1:7700",
     {"query", "NVS-1001"},
     3,
     "tavrin: query: could not log on to 224.0.0.1:7700: 404: not a host address (multicast, mask-shaped or over "
     "15 characters)",
     false,
     "bad_address",
     0,
     TAVRIN_LOGON_BAD_ADDRESS},
    {"MaskShapedAddress",
     Target::Name,
     "0.0.0.0:7700",
     {"--binary", "count"},
     3,
     "tavrin: count: could not log on to 0.0.0.0:7700: 404: not a host address (multicast, mask-shaped or over 15 "
     "characters)",
     false,
     "bad_address",
     0,
     TAVRIN_LOGON_BAD_ADDRESS},
    {"NoAnswerToTheConnect",
     Target::FullBacklog,
     "",
     {"count"},
     3,
     "tavrin: count: could not log on to {SERVER}: 406: no answer from the server within 6 s",
     false,
     "no_answer",
     0,
     TAVRIN_LOGON_NO_ANSWER},
    {"PeerNeverAnswers",
     Target::Silent,
     "",
     {"count"},
     1,
     "tavrin: count: " + kNoReply + " from {SERVER}; no unit arrived from the server",
     false,
     "",
     TAVRIN_ERR_TIMEOUT},
    {"PeerSpeaksAnotherProtocol",
     Target::OtherTalk,
     "",
     {"--binary", "count"},
     1,
     "tavrin: count: {RESULT} from {SERVER}; the server sent {SKIPPED} bytes that are not this protocol (starts "
     "\"HTTP/1.1 400\"); the server closed the connection",
     false,
     "",
     -999},
    {"PeerClosesAtOnce",
     Target::Close,
     "",
     {"query", "NVS-1001"},
     1,
     "tavrin: query: {RESULT} from {SERVER}; no unit arrived from the server; the server closed the connection",
     false,
     "",
     -999},
};

// The case's name in test output (and in the names ctest lists).
void PrintTo(const FailureCase& c, std::ostream* pOs) {
    *pOs << c.pszName;
}

class CliFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CliFailure, NamesTheCauseAndTheServer) {
    const FailureCase& c = GetParam();
    std::unique_ptr<CTestPeer> pPeer;
    std::unique_ptr<CFullBacklog> pBacklog;
    std::string strServer = c.strServer;
    std::uint16_t wPort = 0;
    switch (c.eTarget) {
    case Target::NothingListens:
        wPort = FreePort();
        break;
    case Target::Name:
        break;
    case Target::FullBacklog:
        pBacklog = std::make_unique<CFullBacklog>();
        if (!pBacklog->Full())
            GTEST_SKIP() << "the loopback listener's backlog did not fill (connects are not dropped here)";
        wPort = pBacklog->Port();
        break;
    case Target::Silent:
        pPeer = std::make_unique<CTestPeer>(PeerKind::Silent);
        wPort = pPeer->Port();
        break;
    case Target::OtherTalk:
        pPeer = std::make_unique<CTestPeer>(PeerKind::OtherTalk);
        wPort = pPeer->Port();
        break;
    case Target::Close:
        pPeer = std::make_unique<CTestPeer>(PeerKind::Close);
        wPort = pPeer->Port();
        break;
    }
    if (c.eTarget != Target::Name) {
        ASSERT_NE(wPort, 0);
        strServer = ServerArg(wPort);
    }
    std::vector<std::string> vecArgs = {"--server", strServer, "--json"};
    vecArgs.insert(vecArgs.end(), c.vecCommand.begin(), c.vecCommand.end());
    const CliRun run = RunCli(vecArgs);
    EXPECT_EQ(run.iExit, c.iExit) << run.strErr;
    ASSERT_EQ(run.ErrLines().size(), 1u) << run.strErr;
    const std::string strLine = run.ErrLines()[0];

    const Json v = Json::parse(run.strOut, nullptr, false);
    ASSERT_TRUE(v.is_object()) << run.strOut;
    std::string strExpected = Replace(Replace(c.strLine, "{SERVER}", strServer), "{PORT}", std::to_string(wPort));
    if (c.iResult == -999 && v.contains("result")) // whatever code the library gave for the lost connection
        strExpected = Replace(strExpected, "{RESULT}",
                              std::to_string(v["result"].get<int>()) + ": " +
                                  (v.contains("request_error_text")
                                       ? v["request_error_text"].get<std::string>()
                                       : std::string(Tavrin_ResultText(v["result"].get<std::int32_t>()))));
    // The bytes the library skipped: all that were sent, but for the last few
    // that it keeps while a unit might still begin there.
    const std::size_t iSkipped = strExpected.find("{SKIPPED}");
    if (iSkipped != std::string::npos) {
        const std::size_t iEnd = strLine.find(' ', iSkipped);
        ASSERT_NE(iEnd, std::string::npos) << strLine;
        const int nSkipped = std::atoi(strLine.substr(iSkipped, iEnd - iSkipped).c_str());
        const int nSent = static_cast<int>(OtherProtocolAnswer().size());
        EXPECT_LE(nSkipped, nSent) << strLine;
        EXPECT_GE(nSkipped, nSent - 8) << strLine;
        strExpected = Replace(strExpected, "{SKIPPED}", std::to_string(nSkipped));
    }
    if (c.bPrefix)
        EXPECT_EQ(strLine.substr(0, strExpected.size()), strExpected) << strLine;
    else
        EXPECT_EQ(strLine, strExpected);

    // The JSON object carries the same text after "tavrin: COMMAND: ".
    const std::string strCommand = c.vecCommand[c.vecCommand[0] == "--binary" ? 1 : 0];
    EXPECT_EQ(v.value("command", ""), strCommand);
    EXPECT_EQ(v.value("server", ""), strServer);
    EXPECT_EQ("tavrin: " + strCommand + ": " + v.value("error", ""), strLine);
    EXPECT_EQ(v.value("exit_code", -1), c.iExit);
    if (!c.strLogonCause.empty()) {
        EXPECT_EQ(v.value("logon_failure", ""), c.strLogonCause);
        EXPECT_EQ(v.value("logon_error", 0), c.iLogonError);
        EXPECT_EQ(v.value("logon_error_text", ""), Tavrin_ResultText(c.iLogonError));
        EXPECT_FALSE(v.contains("result"));
    } else {
        ASSERT_TRUE(v.contains("result"));
        if (c.iResult != -999) {
            EXPECT_EQ(v["result"].get<int>(), c.iResult);
        }
        EXPECT_NE(v["result"].get<int>(), 0);
        EXPECT_EQ(v.value("result_text", ""), Tavrin_ResultText(v["result"].get<std::int32_t>()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.pszName; });

} // namespace
} // namespace tavrin::cli::test
