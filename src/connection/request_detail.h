// Why the request running on this thread failed: noted by the connection
// code where the cause is known, read by the request exports
// (Tavrin_LastRequestError).
#pragma once

#include <cstdint>

namespace tavrin {

// Records a TAVRIN_REQ_* or TAVRIN_LOGON_* code for the calling thread's
// request; a later note of the same request replaces it.
void NoteRequestDetail(std::int32_t iCode);

} // namespace tavrin

namespace tavrin {

// The detail noted so far by the request that runs on the calling thread,
// and its clearing when a request starts (the link-lost mark below included).
void ClearRequestDetail();
std::int32_t RequestDetail();

// Marks the calling thread's request as ended by a connection lost while it
// waited for its reply (the server closed it, or a receive failed). Its
// result is 107 as for a failed send, but it is not followed by a reconnect
// in the same call: the next request connects before it sends. The mark
// travels beside the result, so no result value has to stand for it.
void NoteLinkLostInWait();
bool LinkLostInWait();

} // namespace tavrin
