// Fixed English texts for the result codes.
#include "tavrin/tavrin.h"

extern "C" TAVRIN_API const char* TAVRIN_CALL Tavrin_ResultText(int32_t iResult) {
    switch (iResult) {
    case TAVRIN_OK:
        return "success";
    case TAVRIN_ERR_ARG:
        return "argument refused, log-on failed or socket library not started";
    case TAVRIN_ERR_NO_HANDLE:
        return "no connection has this handle";
    case TAVRIN_ERR_NOT_FOUND:
        return "device not found: the reply carries no device entry";
    case TAVRIN_ERR_NO_DEVICE_KEY:
        return "no device named: neither identifier nor name given";
    case TAVRIN_ERR_CONNECTION_LOST:
        return "connection lost: the server closed it or a send failed; the library connects again";
    case TAVRIN_ERR_PROXY_INVALID:
        return "proxy invalid";
    case TAVRIN_ERR_BAD_REPLY:
        return "unexpected reply";
    case TAVRIN_ERR_TIMEOUT:
        return "no reply within 5000 ms";
    case TAVRIN_ERR_USER_INVALID:
        return "user invalid";
    case TAVRIN_ERR_WRONG_REPLY:
        return "the server did not answer with the device (NOTFOUND or another reply), or factory identifier invalid";
    case TAVRIN_LOGON_UNRESOLVED:
        return "log-on: the server name did not resolve to an IPv4 address";
    case TAVRIN_LOGON_DUPLICATE:
        return "log-on: a connection to this server and port is open and duplicates were not allowed";
    case TAVRIN_LOGON_TABLE_FULL:
        return "log-on: 1024 connections are open";
    case TAVRIN_LOGON_BAD_ADDRESS:
        return "log-on: not a host address (multicast, mask-shaped or over 15 characters)";
    case TAVRIN_LOGON_REFUSED:
        return "log-on: connection refused: nothing listens on that port";
    case TAVRIN_LOGON_NO_ANSWER:
        return "log-on: no answer from the server within 6 s";
    case TAVRIN_LOGON_UNREACHABLE:
        return "log-on: network or host unreachable, or the connect failed";
    case TAVRIN_LOGON_NO_SOCKET:
        return "log-on: no socket could be made (socket library not started, or no descriptor left)";
    case TAVRIN_LOGON_CANCELLED:
        return "log-on: cut short by a clean-up";
    case TAVRIN_REQ_SERVER_TIMEOUT:
        return "the server answered TIMEOUT";
    case TAVRIN_REQ_NO_REPLY:
        return "no reply within the reply wait";
    case TAVRIN_REQ_LINK_LOST:
        return "the server closed the connection or a receive failed during the wait";
    case TAVRIN_REQ_SEND_FAILED:
        return "the send failed";
    case TAVRIN_REQ_CLOSED:
        return "logged off or cleaned up during the request";
    default:
        return "unknown result";
    }
}
