// Why a log-on failed. The library reports every failed log-on as -1; the
// probe finds the cause with checks of its own: the form of the host text,
// a name resolution, and a timed connect.
#pragma once

#include <string>

namespace tavrin::cli {

// The cause, as a phrase for the line "could not log on to HOST:PORT: ...",
// e.g. "connection refused by 127.0.0.1:7700 (nothing listens there)".
// iElapsedMs is how long the library's log-on took.
std::string DiagnoseLogonFailure(const std::string& strHost, int iPort, long long iElapsedMs);

// The probe's own connect waits at most this long.
constexpr int kProbeConnectMs = 3000;

} // namespace tavrin::cli
