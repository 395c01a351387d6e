/* Records of the library blocks that generated configurations include through
 * sys_lib_extension.h: the Modbus convenience blocks and the PID2 controller. */
#ifndef SYS_LIB_EXTENSION_TYPE_H
#define SYS_LIB_EXTENSION_TYPE_H

#include "iec_std_types.h"

#endif
