#include "cli_args.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <memory>

namespace tavrin::cli {

namespace {

// make_help appends this to the program's help and to a command's. The numbers repeat the ExitCode
// values in cli_args.h by hand, so a change to one needs the same change in the other.
const char kExitHelp[] = "Exit status:\n"
                         "  0    success\n"
                         "  1    a request failed; one line on stderr names the command, the result\n"
                         "       code and its text, and the server, e.g. \"tavrin: count: 302: no\n"
                         "       reply within 5000 ms from 127.0.0.1:7700\", and what the probe saw\n"
                         "       of the connection (closed by the server, bytes of another protocol)\n"
                         "  2    misuse: unknown command or option, missing or bad argument\n"
                         "  3    could not log on to the server (the line says why: name not\n"
                         "       resolved, connection refused, no answer to the connect, not a dotted\n"
                         "       IPv4 address), or the socket library did not start\n"
                         "  130  interrupted (Ctrl-C); a list prints what had arrived\n"
                         "With --json every exit prints one JSON object on stdout; failures carry\n"
                         "\"error\" and \"exit_code\".\n";

// Help layout: the usage line in the probe's form, the command's text, its
// options, then (for a command) the global options, and the exit status.
// A command's one-line description is its summary in the program's help; its
// footer holds the longer text of its own help.
class CHelpFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* pApp, std::string /*strName*/) const override {
        // Only the program's own app has no parent; this test tells program from command here and
        // in make_help.
        if (pApp->get_parent() == nullptr)
            return "Usage: tavrin [OPTIONS] COMMAND [ARGS]\n";
        return "Usage: tavrin [OPTIONS] " + CommandUsage(pApp, true) + "\n";
    }

    // Builds the whole text itself instead of calling the base class, so a section CLI11 would
    // normally add appears only if it is written here.
    std::string make_help(const CLI::App* pApp, std::string strName, CLI::AppFormatMode /*eMode*/) const override {
        std::string strOut = make_usage(pApp, strName) + "\n";
        if (pApp->get_parent() == nullptr) {
            strOut += pApp->get_description() + "\n\nCommands:\n";
            std::vector<std::pair<std::string, std::string>> vecRows;
            // Passing a filter makes CLI11 walk the defined commands. Without one, get_subcommands
            // gives only those selected by the parse, as ParseCommandLine uses it.
            for (const CLI::App* pSub : pApp->get_subcommands([](const CLI::App*) { return true; }))
                vecRows.emplace_back(CommandUsage(pSub, false), pSub->get_description());
            strOut += Rows(vecRows);
            strOut += "\nGlobal options (before or after the command):\n" + OptionRows(pApp, true);
        } else {
            strOut += pApp->get_footer() + "\n";
            // Empty for a command such as count, whose only option is its help flag; the
            // "Options:" heading is then left out.
            const std::string strOwn = OptionRows(pApp, false);
            if (!strOwn.empty())
                strOut += "\nOptions:\n" + strOwn;
            // The global options are defined on the parent app, so their rows, and the help
            // flag's, are taken from there.
            strOut += "\nGlobal options (before or after the command):\n" + OptionRows(pApp->get_parent(), true);
        }
        return strOut + "\n" + kExitHelp;
    }

private:
    // "list [--wait MS]", "query ID|NAME [--name]", from the definitions. A
    // run of positionals named "ARG0..ARG6" reads "ARG0 .. ARG6" in the list
    // of commands and "ARG0 ARG1 ... ARG6" in the command's own usage line.
    static std::string CommandUsage(const CLI::App* pApp, bool bFull) {
        // Order is name, positionals, options. Required positionals stand bare and optional ones
        // in brackets, so help reads "help [COMMAND]", while a command's own options are always
        // bracketed.
        std::string str = pApp->get_name();
        for (const CLI::Option* pOpt : pApp->get_options([](const CLI::Option* p) { return p->get_positional(); })) {
            const std::string strName = PositionalText(pOpt->get_name(), bFull);
            str += " " + (pOpt->get_required() ? strName : "[" + strName + "]");
        }
        // The help flag is left out here, or each command's usage would end in it.
        for (const CLI::Option* pOpt : OwnOptions(pApp, false))
            str += " [" + OptionText(pOpt) + "]";
        return str;
    }

    static std::string PositionalText(const std::string& strName, bool bFull) {
        const std::size_t iDots = strName.find("..");
        // Only a name with text before ".." and a digit at its end counts as a run; "ID|NAME" or
        // "COMMAND" comes back unchanged.
        if (iDots == std::string::npos || iDots == 0 || strName.back() < '0' || strName.back() > '9')
            return strName;
        // "ARG0..ARG6" has its dots at index 4, so the ends are "ARG0" and "ARG6".
        const std::string strFirst = strName.substr(0, iDots);
        const std::string strLast = strName.substr(iDots + 2);
        if (!bFull)
            return strFirst + " .. " + strLast;
        // "ARG0" to "ARG6": the common stem and the two numbers.
        const std::size_t iDigits = strFirst.find_first_of("0123456789");
        const std::string strStem = strFirst.substr(0, iDigits);
        std::string strOut;
        // With the stem "ARG" the numbers are 0 and 6, which gives seven names. The last number is
        // cut out by the stem's length, so both ends of a run must share the same stem and the
        // first must contain a digit.
        for (int i = std::stoi(strFirst.substr(iDigits)); i <= std::stoi(strLast.substr(strStem.size())); ++i)
            strOut += (strOut.empty() ? "" : " ") + strStem + std::to_string(i);
        return strOut;
    }

    // "--wait MS", "--name": the long name and, for an option with a value,
    // its type name.
    static std::string OptionText(const CLI::Option* pOpt) {
        const std::string strName = pOpt->get_name(false, true);
        const std::string strType = pOpt->get_type_name();
        // A flag takes no value and shows as its bare name, "--name"; an option with a value adds
        // the type name set in BuildApp, "--wait MS".
        return pOpt->get_type_size() == 0 || strType.empty() ? strName : strName + " " + strType;
    }

    // The options that are not positional; the help flag only when asked.
    static std::vector<const CLI::Option*> OwnOptions(const CLI::App* pApp, bool bWithHelp) {
        // The help flag is recognised by its pointer, so the filter does not depend on how it is
        // spelled.
        const CLI::Option* pHelp = pApp->get_help_ptr();
        return pApp->get_options(
            [pHelp, bWithHelp](const CLI::Option* p) { return p->nonpositional() && (bWithHelp || p != pHelp); });
    }

    static std::string OptionRows(const CLI::App* pApp, bool bWithHelp) {
        std::vector<std::pair<std::string, std::string>> vecRows;
        const CLI::Option* pHelp = pApp->get_help_ptr();
        for (const CLI::Option* pOpt : OwnOptions(pApp, bWithHelp)) {
            // Skipped here because it gets a row of its own after the loop, whatever its place
            // among the definitions.
            if (pOpt == pHelp)
                continue;
            vecRows.emplace_back(OptionText(pOpt), pOpt->get_description());
        }
        // The help flag last, with its short form.
        if (bWithHelp && pHelp != nullptr)
            vecRows.emplace_back("-h, --help", pHelp->get_description());
        return Rows(vecRows);
    }

    // Two columns: the left one as wide as its widest cell plus two spaces;
    // a description's own line breaks continue under its start.
    static std::string Rows(const std::vector<std::pair<std::string, std::string>>& vecRows) {
        // The first pass finds the widest left cell, since no line can be padded before that is
        // known.
        std::size_t cchLeft = 0;
        for (const auto& row : vecRows)
            cchLeft = row.first.size() > cchLeft ? row.first.size() : cchLeft;
        std::string strOut;
        for (const auto& row : vecRows) {
            // The description starts after cchLeft + 4 characters: two of indent, the cell padded
            // to cchLeft, two of gap. With cells of 10 and 9 characters, the second gets 3 spaces
            // and both descriptions start after 14.
            std::string strLine = "  " + row.first + std::string(cchLeft - row.first.size() + 2, ' ');
            for (char ch : row.second) {
                strLine += ch;
                // The same cchLeft + 4 as above, so a continued line falls under the start of its
                // description. Changing the indent or the gap means changing both places.
                if (ch == '\n')
                    strLine += std::string(cchLeft + 4, ' ');
            }
            strOut += strLine + "\n";
        }
        return strOut;
    }
};

// What the parse fills besides CliOptions.
struct ParseTargets {
    // The raw text of --server; ParseCommandLine splits and checks it once the parse is over.
    std::string strServer;
    // One vector for each positional definition, so that a command can set its own number of
    // values. ParseCommandLine merges the first three into CliOptions::vecArgs.
    std::vector<std::string> vecQuery, vecConnect, vecHostIp, vecHelpTopic;
};

std::unique_ptr<CLI::App> BuildApp(CliOptions* pOpt, ParseTargets* pT) {
    auto spApp = std::make_unique<CLI::App>("Asks an NVS directory server through the tavrin library, as a host\n"
                                            "application does, and prints what the library hands back.",
                                            "tavrin");
    CLI::App& app = *spApp;
    app.formatter(std::make_shared<CHelpFormatter>());
    app.set_help_flag("-h,--help", "show this help, or a command's (tavrin COMMAND --help)");
    app.require_subcommand(0, 1);

    app.add_option("--server", pT->strServer,
                   "directory server: host name or dotted IPv4 address and\n"
                   "port 70 to 65535 (default 127.0.0.1:7700)")
        ->type_name("HOST:PORT");
    app.add_flag("--binary", pOpt->bBinary, "use the binary directory records (default: the text commands)")
        ->disable_flag_override();
    app.add_flag("--json", pOpt->bJson, "print one JSON object on stdout, on every exit")->disable_flag_override();
    app.add_option("--client1", pOpt->strClient1,
                   "first client text of count, list and query (binary: 15\n"
                   "characters are sent)")
        ->type_name("TEXT");
    app.add_option("--client2", pOpt->strClient2, "second client text, likewise")->type_name("TEXT");
    app.add_flag("--trace", pOpt->bTrace,
                 "copy the library's debugger output to stderr (texts fixed on every platform, CreateThread and "
                 "CloseHandle among them)")
        ->disable_flag_override();
    app.add_flag("--wire", pOpt->bWire, "print every unit sent and received, and bytes skipped,\ndecoded, on stderr")
        ->disable_flag_override();
    app.add_flag("--wire-hex", pOpt->bWireHex, "the same as --wire, with an offset hex dump of each\nunit")
        ->disable_flag_override();
    app.add_flag("--version", pOpt->bVersion, "print the probe's version and the loaded library's,\nand exit")
        ->disable_flag_override();

    auto fnCommand = [&app](const char* pszName, const char* pszSummary, const char* pszBody) {
        CLI::App* pSub = app.add_subcommand(pszName, pszSummary);
        pSub->fallthrough();
        pSub->allow_extras(); // ParseCommandLine names them itself
        pSub->footer(pszBody);
        pSub->set_help_flag("-h,--help", "show this command's help");
        return pSub;
    };

    fnCommand("count", "number of devices the server knows",
              "Asks the server how many devices it knows (Tavrin_GetCount) and prints\n"
              "the number.");

    CLI::App* pList = fnCommand("list", "the device list",
                                "Requests the device list (Tavrin_GetList) and waits until every entry has\n"
                                "arrived. The count is asked first on the same framing; on the binary path\n"
                                "each entry also carries the total. Prints a table (binary: the device\n"
                                "records; text: items 0 to 5 of each entry). A list of more than 100\n"
                                "entries shows its progress on stderr when stderr is a terminal (never in\n"
                                "a file or a pipe). A list that is not complete is a failure (result 302,\n"
                                "\"complete\": false); Ctrl-C prints what had arrived and exits 130.");
    pList
        ->add_option("--wait", pOpt->iWaitMs,
                     "give up waiting for entries after MS milliseconds (default\n"
                     "10000); what arrived is printed and the exit status is 1")
        ->type_name("MS");

    CLI::App* pQuery = fnCommand("query", "one device, by identifier (or by name: binary)",
                                 "Looks one device up (Tavrin_Query).\n"
                                 "  text framing:   by identifier (at most 127 bytes); answers items 0 to 2\n"
                                 "  binary framing: by identifier (at most 63 bytes), or by name (at most 31\n"
                                 "                  bytes, sent in lower case) with --name; answers the\n"
                                 "                  device record");
    pQuery->add_option("ID|NAME", pT->vecQuery, "the device's identifier, or its name with --name")
        ->required()
        ->expected(1);
    pQuery->add_flag("--name", pOpt->bByName, "ID|NAME is a device name (binary framing only)")
        ->disable_flag_override();

    CLI::App* pConnect = fnCommand("connect", "ask the server to arrange a connection to a device",
                                   "Asks the server to arrange a connection to a device (Tavrin_ConnectNVS,\n"
                                   "text commands only). ARG0 to ARG4 are texts of at most 31 bytes, ARG5 a\n"
                                   "signed 32-bit integer, ARG6 a text of at most 91 bytes; none may hold a\n"
                                   "tab or a line break. Their meaning lies with the server; the reference\n"
                                   "server reads ARG0 as the device identifier, ARG1 as the user and ARG2 as\n"
                                   "the proxy (see tavrin-devices(5)).\n"
                                   "Prints the text and the number of the server's answer. A refusal is a\n"
                                   "failed request: 152 proxy invalid, 303 user invalid, 304 factory\n"
                                   "identifier invalid, 302 timed out, 301 an answer of an unknown kind.");
    pConnect->add_option("ARG0..ARG6", pT->vecConnect, "the seven arguments of the request")->required()->expected(7);

    fnCommand("version", "the server's version text",
              "Prints the server's version text (Tavrin_GetServerVersion, always binary)\n"
              "and the library's own version (GetDllVersion).");

    CLI::App* pHostIp = fnCommand("hostip", "a device's address through the host-IP facade",
                                  "Looks a device up by name through the host-IP facade (HostIPStartup,\n"
                                  "HostIPQuery, HostIPCleanup) with the server of --server and prints its\n"
                                  "address text \"part1/part2\". The facade takes the port as a signed\n"
                                  "16-bit number: servers on ports above 32767 cannot be used this way.");
    pHostIp->add_option("NAME", pT->vecHostIp, "the device's name")->required()->expected(1);

    fnCommand("demo", "every request against a built-in reference server",
              "Starts the reference directory server in this process on 127.0.0.1 (an\n"
              "ephemeral port) with the bundled sample devices and runs every request on\n"
              "both framings: count, list, query by identifier and by name, connect with\n"
              "a success and each refusal the server knows, version and hostip. Prints\n"
              "what the host gets and whether each step gave what it should; exit status\n"
              "0 when all did, 1 otherwise. --server, --binary and the client texts do\n"
              "not apply.");

    CLI::App* pHelp = fnCommand("help", "this help, or a command's", "Prints the program's help, or a command's.");
    pHelp->add_option("COMMAND", pT->vecHelpTopic, "the command whose help to print")->expected(0, 1);
    return spApp;
}

// The command of that name, or null.
const CLI::App* FindCommand(const CLI::App& app, const std::string& strCommand) {
    // Searches the defined commands, not the selected ones, so it also works on an app that was
    // never parsed. The match is exact and case-sensitive.
    const std::vector<const CLI::App*> vecSubs =
        app.get_subcommands([&strCommand](const CLI::App* p) { return p->get_name() == strCommand; });
    return vecSubs.empty() ? nullptr : vecSubs.front();
}

// "count, list, ... and help", in the order of the help.
std::string CommandList(const CLI::App& app) {
    const std::vector<const CLI::App*> vecSubs = app.get_subcommands([](const CLI::App*) { return true; });
    std::string str;
    // The separator goes before each name but the first, and the last gets " and ": three names
    // read "a, b and c".
    for (std::size_t i = 0; i < vecSubs.size(); ++i)
        str += (i == 0 ? "" : i + 1 == vecSubs.size() ? " and " : ", ") + vecSubs[i]->get_name();
    return str;
}

// An empty or unknown name gives the program's help. A caller that wants an unknown name refused
// must check it first, as ParseCommandLine does for the topic of help.
std::string HelpOf(const CLI::App& app, const std::string& strCommand) {
    // The formatter itself: App::help would give the help of a command
    // selected in the parse ("help" in "tavrin help").
    const CLI::App* pApp = &app;
    if (!strCommand.empty())
        if (const CLI::App* pSub = FindCommand(app, strCommand))
            pApp = pSub;
    return app.get_formatter()->make_help(pApp, "tavrin", CLI::AppFormatMode::Normal);
}

} // namespace

// Succeeds only if the whole text is one number in range; on failure *piValue keeps its old value.
bool ParseInt32(const std::string& strText, std::int32_t* piValue) {
    if (strText.empty())
        return false;
    const char* pBegin = strText.data();
    const char* pEnd = pBegin + strText.size();
    // std::from_chars takes a minus sign but no plus, so the plus is stepped over here. A lone "+"
    // then leaves an empty range, which from_chars rejects.
    if (*pBegin == '+')
        ++pBegin;
    std::int32_t iValue = 0;
    auto [ptr, ec] = std::from_chars(pBegin, pEnd, iValue);
    // "2147483648" fails through ec as out of range, while "12x" parses as 12 and fails because
    // ptr stops at the x.
    if (ec != std::errc() || ptr != pEnd)
        return false;
    *piValue = iValue;
    return true;
}

// *pstrHost and *piPort are written only after both parts have passed, so a failure leaves the
// caller's defaults in place and sets only the message.
bool ParseServer(const std::string& strText, std::string* pstrHost, int* piPort, std::string* pstrError) {
    // The last colon separates the port, so any earlier colon stays in the host. A colon at index
    // 0 means an empty host, one at the end an empty port.
    const std::size_t iColon = strText.rfind(':');
    if (iColon == std::string::npos || iColon == 0 || iColon + 1 == strText.size()) {
        *pstrError = "--server needs HOST:PORT, got '" + strText + "'";
        return false;
    }
    std::int32_t iPort = 0;
    // The range is tested only once the text has parsed, because iPort would still be 0 otherwise.
    // Both limits are allowed values.
    if (!ParseInt32(strText.substr(iColon + 1), &iPort) || iPort < 70 || iPort > 65535) {
        *pstrError = "the port of --server must be a number from 70 to 65535, got '" + strText.substr(iColon + 1) + "'";
        return false;
    }
    *pstrHost = strText.substr(0, iColon);
    *piPort = iPort;
    return true;
}

ParseStatus ParseCommandLine(const std::vector<std::string>& vecArgs, CliOptions* pOpt, std::string* pstrError) {
    ParseTargets targets;
    std::unique_ptr<CLI::App> spApp = BuildApp(pOpt, &targets);
    CLI::App& app = *spApp;
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> vecReversed(vecArgs.rbegin(), vecArgs.rend());
    auto fnSelected = [&app]() -> std::string {
        const std::vector<CLI::App*> vecSubs = app.get_subcommands();
        return vecSubs.empty() ? std::string() : vecSubs.front()->get_name();
    };
    // Arguments nobody takes are kept, not thrown: CLI11's error would name
    // them in the reversed order, and a first one that is no option is a
    // mistyped command, which deserves the list of commands.
    app.allow_extras();
    try {
        app.parse(vecReversed);
    } catch (const CLI::CallForHelp&) {
        pOpt->strCommand = fnSelected();
        pOpt->strHelp = HelpOf(app, pOpt->strCommand);
        return ParseStatus::Help;
    } catch (const CLI::ParseError& e) {
        pOpt->strCommand = fnSelected();
        *pstrError = e.what();
        return ParseStatus::Misuse;
    }
    pOpt->strCommand = fnSelected();
    const std::vector<std::string> vecExtras = app.remaining(true);
    if (!vecExtras.empty()) {
        if (pOpt->strCommand.empty() && vecExtras[0].rfind("-", 0) != 0) {
            *pstrError = "unknown command '" + vecExtras[0] + "'; the commands are " + CommandList(app);
        } else {
            *pstrError =
                std::string("the following argument") + (vecExtras.size() == 1 ? " was" : "s were") + " not expected:";
            for (const std::string& str : vecExtras)
                *pstrError += " " + str;
        }
        return ParseStatus::Misuse;
    }
    pOpt->bClientGiven = app.count("--client1") > 0 || app.count("--client2") > 0;
    if (!targets.strServer.empty() || app.count("--server") > 0) {
        if (!ParseServer(targets.strServer, &pOpt->strHost, &pOpt->iPort, pstrError))
            return ParseStatus::Misuse;
        pOpt->bServerGiven = true;
    }
    if (pOpt->bVersion)
        return ParseStatus::Version;
    if (pOpt->iWaitMs < 0) {
        *pstrError = "--wait needs a number of milliseconds from 0, got " + std::to_string(pOpt->iWaitMs);
        return ParseStatus::Misuse;
    }
    if (pOpt->strCommand.empty()) {
        *pstrError = "no command given";
        return ParseStatus::Misuse;
    }
    if (pOpt->strCommand == "help") {
        const std::string strTopic = targets.vecHelpTopic.empty() ? std::string() : targets.vecHelpTopic[0];
        if (!strTopic.empty() && (strTopic == "help" || FindCommand(app, strTopic) == nullptr)) {
            if (strTopic != "help") {
                *pstrError = "unknown command '" + strTopic + "'; the commands are " + CommandList(app);
                return ParseStatus::Misuse;
            }
        }
        pOpt->strHelp = HelpOf(app, strTopic);
        return ParseStatus::Help;
    }
    for (auto* pvec : {&targets.vecQuery, &targets.vecConnect, &targets.vecHostIp})
        pOpt->vecArgs.insert(pOpt->vecArgs.end(), pvec->begin(), pvec->end());
    return ParseStatus::Run;
}

std::string ProgramVersion() {
    return TAVRIN_PROBE_VERSION;
}

// Nothing is parsed: the two locals exist only because BuildApp needs targets to bind to. The
// temporary app lives until HelpOf has returned its string by value.
std::string HelpText(const std::string& strCommand) {
    CliOptions opt;
    ParseTargets targets;
    return HelpOf(*BuildApp(&opt, &targets), strCommand);
}

} // namespace tavrin::cli
