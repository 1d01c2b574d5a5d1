// Text directory requests: count, list, query by identifier, connection.
#include "connection/client_sock.h"
#include "connection/request_detail.h"
#include "protocol/text_rules.h"

namespace tavrin {

namespace {

bool Fits(const std::string& strCommand) {
    return strCommand.size() <= static_cast<std::size_t>(wire::kFrameMaxBody);
}

// "CLIENT", the command word and the two client texts, as they are.
std::string ClientTextsCommand(const char* pszWord, const char* pszClient1, const char* pszClient2) {
    std::string strCmd = "CLIENT\t";
    strCmd += pszWord;
    strCmd += '\t';
    strCmd += pszClient1 ? pszClient1 : "";
    strCmd += '\t';
    strCmd += pszClient2 ? pszClient2 : "";
    strCmd += "\n\n\n";
    return strCmd;
}

std::string ByIdCommand(std::string_view svId) {
    std::string strCmd = "CLIENT\tGETNVSBYID\t";
    strCmd += svId;
    strCmd += "\n\n\n";
    return strCmd;
}

std::string ConnectCommand(const NvsConnectRequest* pRequest) {
    std::string strCmd = "CLIENT\tCONNECTNVS\t";
    strCmd += wire::FieldText(pRequest->szArg0, sizeof pRequest->szArg0);
    strCmd += '\t';
    strCmd += wire::FieldText(pRequest->szArg1, sizeof pRequest->szArg1);
    strCmd += '\t';
    strCmd += wire::FieldText(pRequest->szArg2, sizeof pRequest->szArg2);
    strCmd += '\t';
    strCmd += wire::FieldText(pRequest->szArg3, sizeof pRequest->szArg3);
    strCmd += '\t';
    strCmd += wire::FieldText(pRequest->szArg4, sizeof pRequest->szArg4);
    strCmd += '\t';
    strCmd += SignedDecimal(pRequest->iArg5);
    strCmd += '\t';
    strCmd += wire::FieldText(pRequest->szArg6, sizeof pRequest->szArg6);
    strCmd += "\n\n\n";
    return strCmd;
}

} // namespace

std::int32_t CClientSock::CheckNVSByID(const NvsTextQuery* pQuery) {
    if (pQuery == nullptr)
        return TAVRIN_ERR_ARG;
    const std::string_view svId = wire::FieldText(pQuery->szNvsId, sizeof pQuery->szNvsId);
    if (svId.empty() || !Fits(ByIdCommand(svId)))
        return TAVRIN_ERR_ARG;
    return 0;
}

std::int32_t CClientSock::CheckConnectNVS(const NvsConnectRequest* pRequest) {
    if (pRequest == nullptr || !Fits(ConnectCommand(pRequest)))
        return TAVRIN_ERR_ARG;
    return 0;
}

std::int32_t CClientSock::CheckClientTexts(bool bList, const char* pszClient1, const char* pszClient2) {
    return Fits(ClientTextsCommand(bList ? "GETNVSHOSTLIST" : "GETNVSHOSTNUM", pszClient1, pszClient2))
               ? 0
               : TAVRIN_ERR_ARG;
}

std::int32_t CClientSock::GetNVSHostNum(const char* pszClient1, const char* pszClient2, std::int32_t* piCount) {
    std::string strCmd = ClientTextsCommand("GETNVSHOSTNUM", pszClient1, pszClient2);
    if (!Fits(strCmd))
        return TAVRIN_ERR_ARG;
    ArmCountWait();
    TakeStreamForRequest();
    std::int32_t r = SendCommand(std::move(strCmd));
    if (r != 0)
        return r;
    if (const ReplyWait eWait = WaitCountReply(ReplyWaitMs()); eWait != ReplyWait::Held) {
        const std::int32_t r = ReplyMissing(eWait);
        return eWait == ReplyWait::WaitFailed ? TAVRIN_ERR_BAD_REPLY : r; // the count's own code for a failed wait
    }
    if (piCount != nullptr)
        *piCount = HeldCount();
    return 0;
}

std::int32_t CClientSock::GetNVSHostList(const char* pszClient1, const char* pszClient2, std::int32_t /*iListArg*/,
                                         NvsTextListCallback pfnList) {
    if (pfnList == nullptr)
        return TAVRIN_ERR_ARG;
    std::string strCmd = ClientTextsCommand("GETNVSHOSTLIST", pszClient1, pszClient2);
    if (!Fits(strCmd))
        return TAVRIN_ERR_ARG;
    m_pfnTextList.store(pfnList, std::memory_order_release);
    return SendCommand(std::move(strCmd));
}

std::int32_t CClientSock::SendTextList(const char* pszClient1, const char* pszClient2) {
    std::string strCmd = ClientTextsCommand("GETNVSHOSTLIST", pszClient1, pszClient2);
    if (!Fits(strCmd))
        return TAVRIN_ERR_ARG;
    return SendCommand(std::move(strCmd));
}

// Arms the reply wait, sends the command and waits for a text reply: 0 when
// one is held, the send's failure, or the missing reply's result (302 after
// a time-out, which closes the socket).
std::int32_t CClientSock::ExchangeText(std::string strCommand) {
    ArmReplyWait();
    TakeStreamForRequest();
    if (const std::int32_t r = SendCommand(std::move(strCommand)); r != 0)
        return r;
    const ReplyWait eWait = WaitTextReply(ReplyWaitMs());
    return eWait == ReplyWait::Held ? 0 : ReplyMissing(eWait);
}

std::int32_t CClientSock::GetNVSByID(NvsTextQuery* pQuery) {
    if (pQuery == nullptr)
        return TAVRIN_ERR_ARG;
    const std::string_view svId = wire::FieldText(pQuery->szNvsId, sizeof pQuery->szNvsId);
    if (svId.empty())
        return TAVRIN_ERR_ARG;
    std::string strCmd = ByIdCommand(svId);
    if (!Fits(strCmd))
        return TAVRIN_ERR_ARG;
    if (const std::int32_t r = ExchangeText(std::move(strCmd)); r != 0)
        return r;
    if (HeldTextField(1) != "GETNVSBYID")
        return TAVRIN_ERR_WRONG_REPLY;
    const std::string strAnswer = HeldTextField(2);
    std::array<std::string_view, 3> arrItems;
    SplitItems(std::string_view(strAnswer), ';', arrItems);
    CopyText(pQuery->szItem0, sizeof pQuery->szItem0, arrItems[0]);
    CopyText(pQuery->szItem1, sizeof pQuery->szItem1, arrItems[1]);
    pQuery->iItem2 = ParseNumber(arrItems[2]);
    return 0;
}

std::int32_t CClientSock::ConnectNVS(const NvsConnectRequest* pRequest, NvsConnectResult* pResult) {
    if (pRequest == nullptr || pResult == nullptr)
        return TAVRIN_ERR_ARG;
    std::string strCmd = ConnectCommand(pRequest);
    if (!Fits(strCmd))
        return TAVRIN_ERR_ARG;
    if (const std::int32_t r = ExchangeText(std::move(strCmd)); r != 0)
        return r;
    const std::string strKind = HeldTextField(1);
    if (strKind == "PROXYINVALID")
        return TAVRIN_ERR_PROXY_INVALID;
    if (strKind == "USERINVALID")
        return TAVRIN_ERR_USER_INVALID;
    if (strKind == "FACTORYIDINVALID")
        return TAVRIN_ERR_WRONG_REPLY;
    if (strKind == "TIMEOUT") {
        NoteRequestDetail(TAVRIN_REQ_SERVER_TIMEOUT);
        return TAVRIN_ERR_TIMEOUT;
    }
    if (strKind == "CONNECTINFO") {
        const std::string strText = HeldTextField(5);
        CopyText(pResult->szField5, sizeof pResult->szField5, strText);
        pResult->iField6 = ParseNumber(HeldTextField(6));
        return 0;
    }
    return TAVRIN_ERR_BAD_REPLY;
}

} // namespace tavrin
