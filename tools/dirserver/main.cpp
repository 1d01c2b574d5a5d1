// tavrin-dirserver: the reference directory server as a command-line tool.
// Exit codes: 0 ok, 1 runtime error (cannot listen, bad device file), 2 misuse.
#include "dirserver.h"
#include "server_net.h"
#include "tavrin/tavrin.h"
#include "wire_dump.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace tavrin::dirserver;

// Turns the command line into a device table and a set of server options, runs the server until a
// termination request, and reports the outcome as the exit code. main() fills one CommandLine
// through the options that DefineOptions() binds to it, then hands it to Run(), which builds the
// table, moves table and options into the server and waits. Parse errors leave through Misuse()
// with 2, while a failed table load or start and escaping standard exceptions give 1. Diagnostics
// go to stderr, so a script can read the "listening on" line from stdout.
constexpr const char* kProgram = "tavrin-dirserver";
constexpr const char* kProgramVersion = "tavrin-dirserver " TAVRIN_VERSION_TEXT;

const char kDescription[] = "The reference directory server: answers the text commands and the binary\n"
                            "directory records of the tavrin client on one TCP stream.";

const char kFooter[] = "Fault injection counts each connection on its own.\n"
                       "Prints \"listening on ADDR:PORT\" once ready; stops on SIGINT or SIGTERM.\n"
                       "Exit codes: 0 ok, 1 runtime error, 2 misuse.";

int Misuse(const std::string& strMessage) {
    std::cerr << kProgram << ": " << strMessage << "\nTry '" << kProgram << " --help'.\n";
    return 2;
}

// The values the options fill in, before they become ServerOptions.
struct CommandLine {
    // Most options write straight into this member while parsing; Run() later moves it into the
    // server, so whatever is needed after that has to be copied first.
    ServerOptions options;
    std::string strDevices;
    std::string strServeVersion;
    bool bServeVersion = false; // given, perhaps as an empty text (which is served as such)
    // -1 means not given. 0 cannot serve as that mark, because --generate 0 is accepted and asks
    // for zero devices.
    long lGenerate = -1;
    bool bWire = false;
    bool bWireHex = false;
};

// The help begins with the usage line, then the description; option lines
// show an option and its value's name only (what an option needs or excludes
// is said in its description).
class CPlainOptionFormatter : public CLI::Formatter {
public:
    // Empty because make_usage() already appends the description; the base version would print it
    // a second time.
    std::string make_description(const CLI::App* /*pApp*/) const override { return std::string(); }
    std::string make_usage(const CLI::App* pApp, std::string strName) const override {
        return CLI::Formatter::make_usage(pApp, std::move(strName)) + "\n" + pApp->get_description() + "\n";
    }
    // Replaces the library's version, which also adds defaults, needs and excludes. An option
    // named with type "N" yields " N"; a flag has type size 0 and yields nothing.
    std::string make_option_opts(const CLI::Option* pOption) const override {
        const std::string& strType = pOption->get_type_name();
        return pOption->get_type_size() == 0 || strType.empty() ? std::string() : " " + strType;
    }
};

void DefineOptions(CLI::App& app, CommandLine& cl) {
    app.description(kDescription);
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", kProgramVersion, "print the program's version and exit");
    app.formatter(std::make_shared<CPlainOptionFormatter>());
    app.get_formatter()->column_width(24);

    ServerOptions& o = cl.options;
    app.add_option("--listen", o.strListen, "IPv4 address to listen on (default 127.0.0.1)")->type_name("ADDR");
    app.add_option("--port", o.wPort, "TCP port 0..65535 (default 7700; 0 = ephemeral, the bound port is printed)")
        ->type_name("N")
        ->check(CLI::Range(0, 65535).description(""));
    CLI::Option* pDevices =
        app.add_option("--devices", cl.strDevices,
                       "device table as CSV, every column of tavrin-devices(5) (default: the embedded sample devices)")
            ->type_name("FILE")
            ->check([](const std::string& str) { return str.empty() ? std::string("needs a file name") : ""; });
    app.add_option("--generate", cl.lGenerate,
                   "N synthetic devices gen-00000... instead of --devices, N in 0..10000000")
        ->type_name("N")
        ->check(CLI::Range(0L, 10000000L).description(""))
        ->excludes(pDevices);
    app.add_option("--serve-version", cl.strServeVersion,
                   "version text answered to record 205 (default \"tavrin-dirserver 3.2.0.0\")")
        ->type_name("TEXT")
        ->each([&cl](const std::string&) { cl.bServeVersion = true; });
    app.add_option("--max-clients", o.iMaxClients,
                   "connections held at once, 1..1000000 (default 4096); further ones are closed at once")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000).description(""));
    app.add_flag("--verbose", o.bVerbose, "one line per connection and request on stderr, naming the client");
    app.add_flag("--wire", cl.bWire, "every unit received, sent or skipped, decoded, on stderr");
    app.add_flag("--wire-hex", cl.bWireHex, "the same as --wire, with an offset hex dump of each unit");

    const std::string strFaults = "Fault injection";
    app.add_option("--delay-ms", o.iDelayMs, "wait N ms (0..600000) before answering each request (once per request)")
        ->type_name("N")
        ->check(CLI::Range(0, 600000).description(""))
        ->group(strFaults);
    app.add_option("--drop-every", o.iDropEvery, "send no reply to every Nth request that would get one")
        ->type_name("N")
        ->check(CLI::Range(0, 1000000000).description(""))
        ->group(strFaults);
    app.add_flag("--garbage", o.bGarbage, "put 1 to 5 non-magic bytes before every unit sent")->group(strFaults);
    app.add_option("--chunk", o.iChunkSize, "send each reply in pieces of N bytes, 1 ms apart")
        ->type_name("N")
        ->check(CLI::Range(0, 1000000000).description(""))
        ->group(strFaults);
    app.add_option("--close-after", o.iCloseAfter,
                   "close the connection after the Nth request that gets a reply (a dropped reply counts)")
        ->type_name("N")
        ->check(CLI::Range(0, 1000000000).description(""))
        ->group(strFaults);
}

// Picks the table in the order file, generated, embedded sample. Returns 1 when the file does not
// load or the server does not start, otherwise 0 after a requested stop.
int Run(CommandLine& cl) {
    DeviceTable table;
    if (!cl.strDevices.empty()) {
        std::string strError;
        if (!LoadDeviceTableCsv(cl.strDevices, &table, &strError)) {
            std::cerr << kProgram << ": " << strError << '\n';
            return 1;
        }
    } else if (cl.lGenerate >= 0) {
        // The option's range check caps the value at 10000000, so the narrowing to int loses
        // nothing.
        table = GenerateDeviceTable(static_cast<int>(cl.lGenerate));
    } else {
        table = DefaultDeviceTable();
    }
    // Comes after the table is chosen, so the given text replaces the version of whichever table
    // was picked.
    if (cl.bServeVersion)
        table.strVersion = cl.strServeVersion;
    // Counted now because the table is moved into the server below.
    const size_t nDevices = table.vecDevices.size();

    namespace net = tavrin::platform::server;
    net::IgnoreBrokenPipe();
    net::RaiseOpenFileLimit();
    // Installed before the "listening on" line is printed, so a script may send its signal as soon
    // as it has read that line.
    net::InstallTerminationHandler();

    // --wire-hex alone also turns the trace on; given both, the hex form wins.
    if (cl.bWire || cl.bWireHex) {
        const bool bHex = cl.bWireHex;
        // The server calls this one call at a time, in turn with its --verbose
        // lines, so both share stderr without mixing.
        cl.options.fnWire = [bHex](const std::string& strClient, EWireEvent eEvent, const uint8_t* pBytes,
                                   size_t cbBytes) {
            const char* pszEvent = eEvent == EWireEvent::Received ? "received"
                                   : eEvent == EWireEvent::Sent   ? "sent"
                                                                  : "skipped";
            const std::string strLabel = "wire " + strClient + " " + pszEvent;
            // Skipped bytes began no unit, so they are described as plain bytes instead of being
            // decoded.
            std::cerr << (eEvent == EWireEvent::Skipped
                              ? tavrin::wiredump::DescribeBytes(strLabel, pBytes, cbBytes, bHex)
                              : tavrin::wiredump::DescribeUnit(strLabel, pBytes, cbBytes, bHex))
                      << std::flush;
        };
    }

    // Copied, like bVerbose, before cl.options is moved from.
    const std::string strListen = cl.options.strListen;
    const bool bVerbose = cl.options.bVerbose;
    CDirServer server(std::move(table), std::move(cl.options));
    std::string strError;
    if (!server.Start(&strError)) {
        std::cerr << kProgram << ": " << strError << '\n';
        return 1;
    }
    if (bVerbose)
        std::cerr << kProgram << ": " << nDevices << " devices\n";
    // Asks the server for the port, since with --port 0 the option does not hold the bound one.
    // std::endl flushes, so a reader on a pipe gets the line at once.
    std::cout << "listening on " << strListen << ":" << server.Port() << std::endl;

    // Polls, so a termination request is noticed after up to about 50 ms.
    while (!net::TerminationRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    if (bVerbose) {
        const auto nRequests = server.RequestCount();
        std::cerr << kProgram << ": stopped after " << nRequests << (nRequests == 1 ? " request\n" : " requests\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        CommandLine cl;
        // Set before parsing, which overwrites it only when --port is given.
        cl.options.wPort = 7700;
        CLI::App app(kDescription, kProgram);
        DefineOptions(app, cl);
        try {
            // Help and version requests arrive as exceptions derived from ParseError, so their
            // handlers must stand first; otherwise --help would end as misuse with code 2.
            // app.exit() prints the text and returns 0 for them.
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return app.exit(e);
        } catch (const CLI::ParseError& e) {
            return Misuse(e.what());
        }
        return Run(cl);
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << '\n';
        return 1;
    }
}
