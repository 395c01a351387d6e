/* Host service "PLC_Plugins_Crypto": random numbers. */
#ifndef SYS_API_CRYPTO_H
#define SYS_API_CRYPTO_H

#include <stdint.h>

#include "plc_c_compat.h"

PLC_EXTERN_C_BEGIN

typedef uint32_t (*ApiRand)(void* context);

PLC_EXTERN_C_END

#endif
