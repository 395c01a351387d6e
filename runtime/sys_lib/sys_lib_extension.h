/* Library blocks included by generated configurations: the Modbus convenience blocks and
 * the PID2 controller. */
#ifndef SYS_LIB_EXTENSION_H
#define SYS_LIB_EXTENSION_H

#include "sys_lib_extension_type.h"

#endif
