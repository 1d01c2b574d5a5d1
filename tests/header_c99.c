/* Compiled as strict C99: the public header must need nothing else. */
#include "tavrin/tavrin.h"

typedef char check_dns_info[sizeof(NvsDnsInfo) == 516 ? 1 : -1];
typedef char check_text_entry[sizeof(NvsTextEntry) == 204 ? 1 : -1];

int tavrin_header_c99_probe(void) { return TAVRIN_ERR_TIMEOUT; }
