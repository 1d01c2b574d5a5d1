// Why a log-on failed, in the probe's words: the library's own cause
// (Tavrin_LastLogonError) with its text, and for a name that did not resolve
// a hint when the host text has the shape of an address the library does not
// take (IPv6, or numbers out of range).
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::cli {

struct LogonDiagnosis {
    // The library's code: a TAVRIN_LOGON_* value, or -1 for refused arguments.
    std::int32_t iCode = 0;
    // One word for scripts: "not_resolved" (or, for its shapes, "ipv6" and
    // "not_ipv4"), "duplicate", "table_full", "bad_address", "refused",
    // "no_answer", "unreachable", "no_socket", "cancelled" or
    // "library_refused" (an argument was refused).
    std::string strCause;
    // The phrase for the line "could not log on to HOST:PORT: ...", e.g.
    // "405: connection refused: nothing listens on that port".
    std::string strText;
};

// iCode is what Tavrin_LastLogonError() gave right after the failed log-on.
LogonDiagnosis DescribeLogonFailure(const std::string& strHost, std::int32_t iCode);

} // namespace tavrin::cli
