// Runs one request export's work on its connection (exports.cpp, extensions.cpp).
#pragma once

#include "api/registry.h"
#include "connection/request_detail.h"

#include <memory>
#include <mutex>

namespace tavrin {

// The calling thread's Tavrin_LastRequestError (exports.cpp).
void SetLastRequestError(std::int32_t iCode);

// Runs one request on the connection with its request lock held. A request
// that finds its connection being closed returns -2, as if its tag were
// already gone (so does one woken or cut short by it); one that finds it closed (after a time-out or a failed send)
// or ended by the server connects first. A failed send re-establishes the
// connection once; a connection lost during the wait does not, the next
// request connects before it sends.
// Afterwards, with the lock released, list ends and connection events that
// the request caused are delivered, and the thread's Tavrin_LastRequestError
// is set: 0, the detail noted on the way, or the result itself.
template <typename Fn>
std::int32_t RunRequest(std::int32_t iTag, const std::shared_ptr<CClientSock>& spSock, Fn&& fnRequest) {
    ClearRequestDetail();
    std::int32_t r = 0;
    {
        const std::unique_lock<std::mutex> lock = spSock->LockRequests();
        if (spSock->IsStopping()) {
            NoteRequestDetail(TAVRIN_REQ_CLOSED);
            r = TAVRIN_ERR_NO_HANDLE;
        } else if (const std::int32_t rConnect = spSock->EnsureConnectedReporting(); rConnect != 0) {
            if (spSock->IsStopping()) {
                NoteRequestDetail(TAVRIN_REQ_CLOSED);
                r = TAVRIN_ERR_NO_HANDLE;
            } else {
                r = rConnect;
            }
        } else {
            r = fnRequest(*spSock);
            if (r == TAVRIN_ERR_CONNECTION_LOST && LinkLostInWait()) {
                // Lost during the wait: the next request connects.
            } else if (r == TAVRIN_ERR_CONNECTION_LOST && spSock->IsStopping()) {
                // A send cut short by a log-off or clean-up (the server did
                // not read) is a request woken by it: -2, and no reconnect.
                NoteRequestDetail(TAVRIN_REQ_CLOSED);
                r = TAVRIN_ERR_NO_HANDLE;
            } else if (r == TAVRIN_ERR_CONNECTION_LOST) {
                spSock->ReportReconnect(ReconnectClientSock(iTag) == 0);
            }
        }
    }
    const std::int32_t iDetail = RequestDetail();
    const std::int32_t iError = r == 0 ? 0 : (iDetail != 0 ? iDetail : r);
    // Host callbacks run here may make requests of their own on this thread.
    spSock->FlushNotices();
    SetLastRequestError(iError);
    return r;
}

} // namespace tavrin
