// Command frames: a 20-byte header in front of one command text.
#include "connection/client_sock.h"

#include "connection/request_detail.h"
#include "diag/wire_tap.h"

#include <cstring>

namespace tavrin {

std::int32_t CClientSock::BuildFrame(const char* pBody, std::int32_t iBodyLength, std::uint8_t* pOut) {
    if (iBodyLength > wire::kFrameMaxBody || iBodyLength < 0)
        return 0;
    const std::int32_t iFrameLength = iBodyLength + wire::kFrameHeader;
    std::memset(pOut, 0, wire::kFrameHeader);
    wire::PutU32(pOut, wire::kFrameMagic);
    wire::PutU16(pOut + wire::kFrameOffSeq, static_cast<std::uint16_t>(m_nFrameSeq & 0xFFFF));
    m_nFrameSeq += 1;
    wire::PutU16(pOut + wire::kFrameOffLength, static_cast<std::uint16_t>(iFrameLength));
    wire::PutU16(pOut + wire::kFrameOffBodyLength, static_cast<std::uint16_t>(iBodyLength));
    if (iBodyLength > 0)
        std::memcpy(pOut + wire::kFrameHeader, pBody, static_cast<std::size_t>(iBodyLength));
    return iFrameLength;
}

std::int32_t CClientSock::SendCommand(std::string strCommand) {
    // A text that does not fit one frame is refused: nothing is sent, and the
    // caller learns of it at once instead of waiting for a reply.
    if (strCommand.size() > static_cast<std::size_t>(wire::kFrameMaxBody))
        return TAVRIN_ERR_ARG;
    std::uint8_t abFrame[2048] = {};
    const std::int32_t iLen = BuildFrame(strCommand.data(), static_cast<std::int32_t>(strCommand.size()), abFrame);
    return SendUnit(abFrame, iLen);
}

std::int32_t CClientSock::SendUnit(const std::uint8_t* pUnit, std::int32_t iLen) {
    TapWire(m_iTag, TAVRIN_WIRE_SENT, pUnit, iLen);
    if (m_Socket.Send(reinterpret_cast<const char*>(pUnit), iLen) != 0) {
        NoteRequestDetail(TAVRIN_REQ_SEND_FAILED);
        NoteLinkDown(TAVRIN_REQ_SEND_FAILED);
        m_Socket.Close();
        return TAVRIN_ERR_CONNECTION_LOST;
    }
    return 0;
}

} // namespace tavrin
