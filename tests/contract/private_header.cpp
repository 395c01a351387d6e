// Must not compile: a host source that reaches for an image-private header. The host sees the
// image only through the contract headers.
#include "plc_main.h"

int contract_violation() { return 0; }
