#include "connection/request_detail.h"

namespace tavrin {

// The detail the running request noted: a plain integer, since thread-local
// storage without a destructor keeps the library unloadable.
thread_local std::int32_t t_iRequestDetail = 0;
thread_local bool t_bLinkLostInWait = false;

void NoteRequestDetail(std::int32_t iCode) {
    t_iRequestDetail = iCode;
}
void ClearRequestDetail() {
    t_iRequestDetail = 0;
    t_bLinkLostInWait = false;
}
std::int32_t RequestDetail() {
    return t_iRequestDetail;
}
void NoteLinkLostInWait() {
    t_bLinkLostInWait = true;
}
bool LinkLostInWait() {
    return t_bLinkLostInWait;
}

} // namespace tavrin
