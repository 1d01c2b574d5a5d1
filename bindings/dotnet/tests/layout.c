/* Prints the size of every record of the public header and the offset of
 * every field, one "Record.field offset" line each, for the C# binding's
 * layout test to compare with what Marshal.SizeOf and Marshal.OffsetOf say. */
#include <tavrin/tavrin.h>

#include <stddef.h>
#include <stdio.h>

#define SIZE(type) printf("%s %u\n", #type, (unsigned)sizeof(type))
#define FIELD(type, field) printf("%s.%s %u\n", #type, #field, (unsigned)offsetof(type, field))

int main(void) {
    SIZE(NvsDnsInfo);
    FIELD(NvsDnsInfo, szClient1);
    FIELD(NvsDnsInfo, szClient2);
    FIELD(NvsDnsInfo, szAddrPart2);
    FIELD(NvsDnsInfo, szName);
    FIELD(NvsDnsInfo, dwInfo2);
    FIELD(NvsDnsInfo, szId);
    FIELD(NvsDnsInfo, abReserved1);
    FIELD(NvsDnsInfo, dwInfo1);
    FIELD(NvsDnsInfo, dwInfo3);
    FIELD(NvsDnsInfo, abReserved2);
    FIELD(NvsDnsInfo, szAddrPart1);
    FIELD(NvsDnsInfo, abReserved3);
    FIELD(NvsDnsInfo, szTime);
    FIELD(NvsDnsInfo, abReserved4);

    SIZE(NvsTextEntry);
    FIELD(NvsTextEntry, szItem0);
    FIELD(NvsTextEntry, szItem1);
    FIELD(NvsTextEntry, iItem2);
    FIELD(NvsTextEntry, szItem3);
    FIELD(NvsTextEntry, iItem5);
    FIELD(NvsTextEntry, iReserved);
    FIELD(NvsTextEntry, szItem4);
    FIELD(NvsTextEntry, abReserved);

    SIZE(NvsTextQuery);
    FIELD(NvsTextQuery, abReserved);
    FIELD(NvsTextQuery, szItem0);
    FIELD(NvsTextQuery, szItem1);
    FIELD(NvsTextQuery, iItem2);
    FIELD(NvsTextQuery, szNvsId);

    SIZE(NvsConnectRequest);
    FIELD(NvsConnectRequest, szArg0);
    FIELD(NvsConnectRequest, szArg1);
    FIELD(NvsConnectRequest, szArg2);
    FIELD(NvsConnectRequest, szArg3);
    FIELD(NvsConnectRequest, szArg4);
    FIELD(NvsConnectRequest, iArg5);
    FIELD(NvsConnectRequest, szArg6);

    SIZE(NvsConnectResult);
    FIELD(NvsConnectResult, szField5);
    FIELD(NvsConnectResult, iField6);
    return 0;
}
