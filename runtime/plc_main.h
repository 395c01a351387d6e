/* The runtime core's public services for the rest of the image (clock, system API and
 * variable lookup, task creation, update notifications) and the types it shares with the
 * host and the generated project. The header table plc_app is the host's only way in. */
#ifndef PLC_MAIN_H
#define PLC_MAIN_H

#include "common_def.h"
#include "plc_abi.h"
#include "plc_vars.h"

#endif
