#include "logon_check.h"

#include "platform/server_net.h"

#include <cstdio>

namespace tavrin::cli {

namespace {

namespace server = platform::server;

// Four decimal parts of 0 to 255, nothing else.
bool IsDottedQuad(const std::string& str) {
    int nParts = 0;
    std::size_t i = 0;
    while (i <= str.size()) {
        std::size_t nDigits = 0;
        int iValue = 0;
        while (i < str.size() && str[i] >= '0' && str[i] <= '9' && nDigits < 4) {
            iValue = iValue * 10 + (str[i] - '0');
            ++i;
            ++nDigits;
        }
        if (nDigits == 0 || nDigits > 3 || iValue > 255)
            return false;
        ++nParts;
        if (i == str.size())
            break;
        if (str[i] != '.')
            return false;
        ++i;
    }
    return nParts == 4;
}

bool OnlyDigitsAndDots(const std::string& str) {
    return !str.empty() && str.find_first_not_of("0123456789.") == std::string::npos;
}

std::string Seconds(long long iMs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f s", static_cast<double>(iMs) / 1000.0);
    return sz;
}

} // namespace

LogonDiagnosis DiagnoseLogonFailure(const std::string& strHost, int iPort, long long iElapsedMs) {
    if (strHost.find(':') != std::string::npos)
        return {"ipv6", "'" + strHost +
                            "' is not a dotted IPv4 address: it is an IPv6 address, and the library speaks IPv4 only"};
    if (OnlyDigitsAndDots(strHost) && !IsDottedQuad(strHost))
        return {"not_ipv4", "'" + strHost + "' is not a dotted IPv4 address (four numbers from 0 to 255)"};
    std::string strAddress;
    if (!server::ResolveIPv4(strHost.c_str(), &strAddress))
        return {"not_resolved", "the name '" + strHost + "' did not resolve to an IPv4 address"};
    // A name says what it resolved to; a dotted address stands in the line already.
    const std::string strResolved = strAddress == strHost ? "" : " (" + strHost + " is " + strAddress + ")";
    switch (server::ConnectWithin(strAddress.c_str(), static_cast<std::uint16_t>(iPort), kProbeConnectMs, nullptr)) {
    case server::ConnectOutcome::Refused:
        return {"refused", "connection refused: nothing listens on port " + std::to_string(iPort) + strResolved};
    case server::ConnectOutcome::TimedOut:
        return {"no_answer", "no answer to the connect within " + Seconds(iElapsedMs) +
                                 " (nor to a connect of the probe's own within " + Seconds(kProbeConnectMs) + ")" +
                                 strResolved};
    case server::ConnectOutcome::Unreachable:
        return {"unreachable", "the address is unreachable (no route to the network or host)" + strResolved};
    case server::ConnectOutcome::Failed:
        return {"connect_failed", "the connect failed" + strResolved};
    case server::ConnectOutcome::Connected:
        break;
    }
    return {"library_refused", "the library's log-on failed after " + Seconds(iElapsedMs) +
                                   ", though a connect of the probe's own succeeded" + strResolved};
}

} // namespace tavrin::cli
