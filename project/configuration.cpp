/* Configuration of the example project: one resource, one cyclic task Mast running program
 * Main every 5 ms. Generated. */
#include "configuration.h"

#include <string.h>

#include "sys_lib_extension.h"
#include "sys_lib_misc.h"
#include "sys_lib_modbus.h"

extern "C" {

MemI __mem_input;
MemM __mem;
MemQ __mem_output;

RESOURCE_DEFAULT_RESOURCE resource_default_resource;

#include "pous.inc"

Main Mast_Main_1;

#include "plc_vars.inc"

// Loads both libraries before creating the task, so a missing function stops the start-up early
// and its name is returned in the result.
PlcAppRet resource_default_init__(void) {
  const char* missing = sys_lib_load_misc();
  if (missing != nullptr) return PlcAppRet{kPlcApp_SysLibApiNotFound, missing};
  missing = sys_lib_load_modbus();
  if (missing != nullptr) return PlcAppRet{kPlcApp_SysLibApiNotFound, missing};

  // Clears the resource variables before the task exists, since task_Mast_init copies values from
  // them.
  memset(&resource_default_resource, 0, sizeof(resource_default_resource));

  // The cycle time is given in microseconds: 5000 is 5 ms.
  if (plc_create_task("Mast", 15, 5000, task_Mast_init, task_Mast_run, task_Mast_trigger) != 0) {
    return PlcAppRet{kPlcApp_CreateTaskFailed, "Mast"};
  }
  return PlcAppRet{kPlcApp_Success, nullptr};
}

PlcAppRet configuration_default_init(void) { return resource_default_init__(); }

PlcAppRet task_Mast_init(void) {
  // Links the program to the resource variables: cache receives the current value and _t the
  // address, so both lines of a pair must name the same variable.
  Mast_Main_1.B1.cache = resource_default_resource.B1;
  Mast_Main_1.B1._t = &resource_default_resource.B1;
  Mast_Main_1.B7.cache = resource_default_resource.B7;
  Mast_Main_1.B7._t = &resource_default_resource.B7;
  return PlcAppRet{kPlcApp_Success, nullptr};
}

int32_t task_Mast_run(void) {
  main_body__(&Mast_Main_1);
  return 0;
}

// Returns 0 on every call.
int32_t task_Mast_trigger(void) { return 0; }

}  // extern "C"
