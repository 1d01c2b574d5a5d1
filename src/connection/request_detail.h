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
// and its clearing when a request starts.
void ClearRequestDetail();
std::int32_t RequestDetail();

} // namespace tavrin
