// Why a log-on failed. The library reports every failed log-on as -1; the
// probe finds the cause with checks of its own: the form of the host text,
// a name resolution, and a timed connect.
#pragma once

#include <string>

namespace tavrin::cli {

struct LogonDiagnosis {
    // One word for scripts: "ipv6", "not_ipv4", "not_resolved", "refused",
    // "no_answer", "unreachable", "connect_failed" or "library_refused" (the
    // probe's own connect succeeded).
    std::string strCause;
    // The phrase for the line "could not log on to HOST:PORT: ...", e.g.
    // "connection refused: nothing listens on port 7700".
    std::string strText;
};

// iElapsedMs is how long the library's log-on took (or has waited so far).
LogonDiagnosis DiagnoseLogonFailure(const std::string& strHost, int iPort, long long iElapsedMs);

// The probe's own connect waits at most this long.
constexpr int kProbeConnectMs = 3000;

// The library's log-on connects in blocking mode and so waits as long as the
// system keeps retrying (about two minutes on Linux when the SYNs go
// unanswered). After this long the probe checks on its own whether the server
// answers at all, and gives up when it does not.
constexpr int kLogonPatienceMs = 5000;

} // namespace tavrin::cli
