// The probe's command line: global options, the command, its options and
// arguments, and the help texts, all from one set of definitions.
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
    kExitInterrupted = 130,
};

struct CliOptions {
    std::string strHost = "127.0.0.1";
    int iPort = 7700;
    bool bServerGiven = false;
    bool bBinary = false;
    bool bJson = false;
    bool bTrace = false;
    bool bWire = false;    // --wire: decoded units on stderr
    bool bWireHex = false; // --wire-hex: the same with a hex dump
    bool bVersion = false; // --version
    std::string strClient1;
    std::string strClient2;
    bool bClientGiven = false;
    std::string strCommand;           // empty: none given
    std::vector<std::string> vecArgs; // the command's positional arguments
    int iWaitMs = 10000;              // list --wait
    bool bByName = false;             // query --name
    std::string strHelp;              // the help text to print (ParseStatus::Help)

    std::string ServerText() const { return strHost + ":" + std::to_string(iPort); }
};

enum class ParseStatus { Run, Help, Version, Misuse };

// Parses argv[1..]. Global options may stand before or after the command;
// "--" ends the options. On Misuse *pstrError names the fault, and
// pOptions->strCommand holds the command if one was recognised.
ParseStatus ParseCommandLine(const std::vector<std::string>& vecArgs, CliOptions* pOptions, std::string* pstrError);

// The probe's own version, "3.2.0.0".
std::string ProgramVersion();

// Help of the program, or of one command (empty name: the program's).
std::string HelpText(const std::string& strCommand);

// Splits "HOST:PORT"; false with a message when the text is not one.
bool ParseServer(const std::string& strText, std::string* pstrHost, int* piPort, std::string* pstrError);

// A decimal int32 without anything around it.
bool ParseInt32(const std::string& strText, std::int32_t* piValue);

} // namespace tavrin::cli
