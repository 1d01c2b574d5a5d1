// The probe's commands: checks of their arguments before any traffic, and
// the runs against a logged-on connection.
#pragma once

#include "cli_args.h"
#include "json_out.h"
#include "probe.h"

#include <ostream>
#include <string>

namespace tavrin::cli {

// Where a command's results go: tables or the JSON object to os, the one
// failure line "tavrin: COMMAND: TEXT" to stderr (under the lock of the
// wire lines, so that the two never interleave).
class CCommandOutput {
public:
    explicit CCommandOutput(std::ostream& os) : m_os(os) {}
    std::ostream& Os() { return m_os; }
    void Error(const std::string& strCommand, const std::string& strText);
    void Json(const cli::Json& json);

private:
    std::ostream& m_os;
};

// Argument checks that need no server; false with a message on misuse.
bool CheckCommandArguments(const CliOptions& opt, std::string* pstrError);

// Runs a request command on a logged-on probe; the exit code.
int RunCommand(const CliOptions& opt, CProbe& probe, CCommandOutput& out);

// The members every JSON object of the probe opens with: "command" (null
// when none was recognised) and "server".
Json CommandJsonStart(const CliOptions& opt);

// Adds "error" and "exit_code" to a failure's JSON object.
void AddError(Json* pJson, const std::string& strText, int iExit);

// The seven arguments of `connect` from the command line (checked before).
ConnectArgs ConnectArgsFrom(const std::vector<std::string>& vecArgs);

// demo: the reference server in this process and every request against it.
int RunDemo(const CliOptions& opt, std::ostream& os, std::ostream& err);

} // namespace tavrin::cli
