// Must compile: every contract header on its own, as a host or firmware source sees it.
#include "motion_lib_def.h"
#include "plc_abi.h"
#include "plc_c_compat.h"
#include "plc_vars.h"
#include "sys_api_crypto.h"
#include "sys_api_device.h"
#include "sys_api_modbus.h"
#include "sys_api_motion.h"
#include "sys_api_raw.h"

int contract_headers_compile() { return static_cast<int>(sizeof(PlcAppAbi)); }
