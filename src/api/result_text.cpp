// Fixed English texts for the result codes.
#include "tavrin/tavrin.h"

extern "C" TAVRIN_API const char* TAVRIN_CALL Tavrin_ResultText(int32_t iResult) {
    switch (iResult) {
    case 0:
        return "success";
    case -1:
        return "argument refused, log-on failed or socket library not started";
    case -2:
        return "no connection has this handle";
    case -103:
        return "device not found: the reply carries no device entry";
    case -1013:
        return "no device named: neither identifier nor name given";
    case 107:
        return "connection lost: the server closed it or a send failed; the library connects again";
    case 152:
        return "proxy invalid";
    case 301:
        return "unexpected reply";
    case 302:
        return "no reply within 5000 ms";
    case 303:
        return "user invalid";
    case 304:
        return "the server did not answer with the device (NOTFOUND or another reply), or factory identifier invalid";
    case 401:
        return "log-on: the server name did not resolve to an IPv4 address";
    case 402:
        return "log-on: a connection to this server and port is open and duplicates were not allowed";
    case 403:
        return "log-on: 1024 connections are open";
    case 404:
        return "log-on: not a host address (multicast, mask-shaped or over 15 characters)";
    case 405:
        return "log-on: connection refused: nothing listens on that port";
    case 406:
        return "log-on: no answer from the server within 6 s";
    case 407:
        return "log-on: network or host unreachable, or the connect failed";
    case 408:
        return "log-on: no socket could be made (socket library not started, or no descriptor left)";
    case 409:
        return "log-on: cut short by a clean-up";
    case 501:
        return "the server answered TIMEOUT";
    case 502:
        return "no reply within the reply wait";
    case 503:
        return "the server closed the connection or a receive failed during the wait";
    case 504:
        return "the send failed";
    case 505:
        return "logged off or cleaned up during the request";
    default:
        return "unknown result";
    }
}
