// Several host threads sharing one connection handle.
//
// Every export may be called from several threads at once. Requests on one
// handle are serialised inside the library: a second request waits until
// the first has read its reply, so each thread gets its own answer. This
// program runs count, query and version requests on both framings from
// several threads and checks that every answer is the one its request asked
// for.
//
//   threads HOST PORT ID [THREADS [ROUNDS]]
//
// Exit status: 0 every answer right, 1 otherwise, 2 misuse, 3 log-on failed.
#include <tavrin/tavrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SThreadResult {
    int m_iRequests = 0;
    int m_iWrong = 0;
    std::string m_strFirstFault;
};

void Fault(SThreadResult& res, const std::string& str) {
    ++res.m_iWrong;
    if (res.m_strFirstFault.empty())
        res.m_strFirstFault = str;
}

// One thread's work: the same questions, round after round; every answer
// must equal the one read before the threads started.
void Worker(int32_t iTag, const std::string& strId, int32_t iCount, const std::string& strVersion, int iRounds,
            SThreadResult* pRes) {
    for (int iRound = 0; iRound < iRounds; ++iRound) {
        for (int32_t iProtocol : {TAVRIN_PROTOCOL_TEXT, TAVRIN_PROTOCOL_BINARY}) {
            int32_t iGot = -1;
            int32_t r = Tavrin_GetCount(iTag, "example", "threads", &iGot, iProtocol);
            ++pRes->m_iRequests;
            if (r != TAVRIN_OK || iGot != iCount)
                Fault(*pRes, "count: " + std::to_string(r) + ", " + std::to_string(iGot));
        }

        NvsTextQuery query{};
        std::snprintf(query.szNvsId, sizeof query.szNvsId, "%s", strId.c_str());
        int32_t r = Tavrin_Query(iTag, nullptr, &query, TAVRIN_PROTOCOL_TEXT);
        ++pRes->m_iRequests;
        if (r != TAVRIN_OK || query.szItem0[0] == '\0')
            Fault(*pRes, "text query: " + std::to_string(r));

        NvsDnsInfo info{};
        std::snprintf(info.szId, sizeof info.szId, "%s", strId.c_str());
        r = Tavrin_Query(iTag, &info, nullptr, TAVRIN_PROTOCOL_BINARY);
        ++pRes->m_iRequests;
        if (r != TAVRIN_OK || strId.compare(0, 31, info.szId) != 0)
            Fault(*pRes, "binary query: " + std::to_string(r) + ", " + info.szId);

        // The version text is in a buffer of the calling thread's own: no
        // other thread's call changes it, the thread's next call does.
        const char* pszVersion = Tavrin_GetServerVersion(iTag);
        ++pRes->m_iRequests;
        if (pszVersion == nullptr)
            Fault(*pRes, "version: no connection");
        else if (strVersion != pszVersion)
            Fault(*pRes, std::string("version: '") + pszVersion + "'");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: %s HOST PORT ID [THREADS [ROUNDS]]\n", argv[0]);
        return 2;
    }
    const std::string strId = argv[3];
    const int nThreads = argc > 4 ? std::atoi(argv[4]) : 8;
    const int iRounds = argc > 5 ? std::atoi(argv[5]) : 25;
    if (nThreads < 1 || iRounds < 1) {
        std::fprintf(stderr, "%s: THREADS and ROUNDS must be positive\n", argv[0]);
        return 2;
    }
    if (Tavrin_Startup() != TAVRIN_OK) {
        std::fprintf(stderr, "socket library did not start\n");
        return 1;
    }
    const int32_t iTag = Tavrin_LogonServer(argv[1], std::atoi(argv[2]), 0);
    if (iTag < 0) {
        std::fprintf(stderr, "log-on to %s:%s failed\n", argv[1], argv[2]);
        Tavrin_Cleanup();
        return 3;
    }
    int32_t iCount = 0;
    int32_t r = Tavrin_GetCount(iTag, "example", "threads", &iCount, TAVRIN_PROTOCOL_TEXT);
    if (r != TAVRIN_OK) {
        std::fprintf(stderr, "count: %d (%s)\n", r, Tavrin_ResultText(r));
        Tavrin_Cleanup();
        return 1;
    }
    // Copied: the text stays in this thread's buffer only until its next call.
    const char* pszVersion = Tavrin_GetServerVersion(iTag);
    if (pszVersion == nullptr || pszVersion[0] == '\0') {
        std::fprintf(stderr, "server version not read\n");
        Tavrin_Cleanup();
        return 1;
    }
    const std::string strVersion = pszVersion;

    std::vector<SThreadResult> vecResults(static_cast<std::size_t>(nThreads));
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < nThreads; ++i)
        vecThreads.emplace_back(Worker, iTag, strId, iCount, strVersion, iRounds,
                                &vecResults[static_cast<std::size_t>(i)]);
    for (std::thread& t : vecThreads)
        t.join();

    int iRequests = 0, iWrong = 0;
    for (std::size_t i = 0; i < vecResults.size(); ++i) {
        iRequests += vecResults[i].m_iRequests;
        iWrong += vecResults[i].m_iWrong;
        if (!vecResults[i].m_strFirstFault.empty())
            std::printf("thread %zu: first wrong answer: %s\n", i, vecResults[i].m_strFirstFault.c_str());
    }
    std::printf("%d threads, one handle: %d requests, %d wrong answers\n", nThreads, iRequests, iWrong);
    Tavrin_LogoffServer(iTag);
    Tavrin_Cleanup();
    return iWrong == 0 ? 0 : 1;
}
