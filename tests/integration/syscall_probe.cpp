// The counted part of the system-call test (syscall_count_test.sh runs it
// under strace -f -c): N count requests on one connection, text and binary
// in turn, or N log-on/log-off cycles (one connection at a time, or in
// groups of 32 open at once: logon32, N a multiple of 32), against a directory server on
// 127.0.0.1 in another process, so that only the library's own calls are
// counted. One connection is logged on, asked and logged off first, so that
// first-use costs fall into both runs of the test alike.
//
// Usage: tavrin_syscall_probe PORT requests|logon|logon32 N. Exit status 0, 1 when a
// request or log-on failed, 2 misuse.
#include "tavrin/tavrin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const int iPort = std::atoi(argv[1]);
    const bool bRequests = std::strcmp(argv[2], "requests") == 0;
    const long lGroup = std::strcmp(argv[2], "logon32") == 0 ? 32 : 1;
    const long lCount = std::atol(argv[3]);
    if (iPort <= 0 || lCount < 0 || lCount % lGroup != 0 ||
        (!bRequests && lGroup == 1 && std::strcmp(argv[2], "logon") != 0))
        return 2;
    if (Tavrin_Startup() != 0)
        return 1;
    std::int32_t iDevices = -1;
    std::int32_t iTag = Tavrin_LogonServer("127.0.0.1", iPort, 1);
    if (iTag < 0 || Tavrin_GetCount(iTag, "probe", "probe", &iDevices, TAVRIN_PROTOCOL_BINARY) != 0) {
        std::fprintf(stderr, "tavrin_syscall_probe: no server answers on 127.0.0.1:%d\n", iPort);
        return 1;
    }
    if (!bRequests)
        Tavrin_LogoffServer(iTag);
    for (long i = 0; i < lCount; ++i) {
        if (bRequests) {
            std::int32_t iCount = -1;
            if (Tavrin_GetCount(iTag, "probe", "probe", &iCount,
                                (i & 1) != 0 ? TAVRIN_PROTOCOL_BINARY : TAVRIN_PROTOCOL_TEXT) != 0 ||
                iCount != iDevices)
                return 1;
        } else if (lGroup == 1) {
            iTag = Tavrin_LogonServer("127.0.0.1", iPort, 1);
            if (iTag < 0)
                return 1;
            Tavrin_LogoffServer(iTag);
        } else if (i % lGroup == 0) {
            std::vector<std::int32_t> vecTags;
            for (long j = 0; j < lGroup; ++j) {
                vecTags.push_back(Tavrin_LogonServer("127.0.0.1", iPort, 1));
                if (vecTags.back() < 0)
                    return 1;
            }
            for (std::int32_t iOpen : vecTags)
                Tavrin_LogoffServer(iOpen);
        }
    }
    Tavrin_Cleanup();
    return 0;
}
