/* The example project's configuration: resource, task glue and located areas. Generated. */
#ifndef CONFIGURATION_H
#define CONFIGURATION_H

#include "common_def.h"
#include "mem_def.h"
#include "plc_vars.h"

PLC_EXTERN_C_BEGIN

/* Global variables of resource default_resource, all located in the marker area. */
typedef struct {
  __IEC_INT_t A1;
  __IEC_INT_t A2;
  __IEC_INT_t A3;
  __IEC_INT_t A4;
  __IEC_INT_t A5;
  __IEC_INT_t A6;
  __IEC_INT_t A7;
  __IEC_INT_t A8;
  __IEC_INT_t A9;
  __IEC_INT_t A10;
  __IEC_BOOL_t B1;
  __IEC_BOOL_t B2;
  __IEC_BOOL_t B3;
  __IEC_BOOL_t B4;
  __IEC_BOOL_t B5;
  __IEC_BOOL_t B6;
  __IEC_BOOL_t B7;
  __IEC_BOOL_t B8;
  __IEC_BOOL_t B9;
  __IEC_BOOL_t B10;
} RESOURCE_DEFAULT_RESOURCE;

extern RESOURCE_DEFAULT_RESOURCE resource_default_resource;

/* Program Main: references to the resource's B1 and B7, bound by the task's init. */
typedef struct {
  __IEC_BOOL_p B1;
  __IEC_BOOL_p B7;
} Main;

/* The instance of Main that task Mast runs. */
extern Main Mast_Main_1;

PlcAppRet main_init__(Main* data__);
void main_body__(Main* data__);

PlcAppRet resource_default_init__(void);
PlcAppRet task_Mast_init(void);
int32_t task_Mast_run(void);
int32_t task_Mast_trigger(void);

PLC_EXTERN_C_END

PLC_STATIC_ASSERT(sizeof(RESOURCE_DEFAULT_RESOURCE) == 60, "resource record size");

#endif
