// The probe's commands: checks of their arguments before any traffic, and
// the runs against a logged-on connection.
#pragma once

#include "cli_args.h"
#include "probe.h"

#include <ostream>
#include <string>

namespace tavrin::cli {

// Argument checks that need no server; false with a message on misuse.
bool CheckCommandArguments(const CliOptions& opt, std::string* pstrError);

// Runs a request command on a logged-on probe; the exit code. Output goes to
// os, the one failure line to err.
int RunCommand(const CliOptions& opt, CProbe& probe, std::ostream& os, std::ostream& err);

// The seven arguments of `connect` from the command line (checked before).
ConnectArgs ConnectArgsFrom(const std::vector<std::string>& vecArgs);

// demo: the reference server in this process and every request against it.
int RunDemo(const CliOptions& opt, std::ostream& os, std::ostream& err);

} // namespace tavrin::cli
