// The probe's command line: global options, the command, its options and
// arguments, and the help texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitRequestFailed = 1,
    kExitMisuse = 2,
    kExitLogonFailed = 3,
};

struct CliOptions {
    std::string strHost = "127.0.0.1";
    int iPort = 7700;
    bool bServerGiven = false;
    bool bBinary = false;
    bool bJson = false;
    bool bTrace = false;
    std::string strClient1;
    std::string strClient2;
    bool bClientGiven = false;
    std::string strCommand;           // empty: none given
    std::vector<std::string> vecArgs; // the command's positional arguments
    int iWaitMs = 10000;              // list --wait
    bool bByName = false;             // query --name
    bool bHelp = false;               // --help (of the program or of strCommand)
};

enum class ParseStatus { Run, Help, Misuse };

// Parses argv[1..]. Global options may stand before or after the command;
// "--" ends the options. On Misuse *pstrError names the fault.
ParseStatus ParseCommandLine(const std::vector<std::string>& vecArgs, CliOptions* pOptions, std::string* pstrError);

// Help of the program, or of one command (empty name: the program's).
std::string HelpText(const std::string& strCommand);

// Splits "HOST:PORT"; false with a message when the text is not one.
bool ParseServer(const std::string& strText, std::string* pstrHost, int* piPort, std::string* pstrError);

// A decimal int32 without anything around it.
bool ParseInt32(const std::string& strText, std::int32_t* piValue);

} // namespace tavrin::cli
