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
        return "connection lost: request not sent, reconnect attempted";
    case 152:
        return "proxy invalid";
    case 301:
        return "unexpected reply";
    case 302:
        return "no reply within 5000 ms";
    case 303:
        return "user invalid";
    case 304:
        return "wrong reply kind or factory identifier invalid";
    default:
        return "unknown result";
    }
}
