// Generated-style configuration of the test fixture project. It binds two system variables
// through plc_find_sys_var and registers one task.
#include <string.h>

#include "fixture_project.h"

extern "C" {

// var_list points into __mem alone of these three areas: RB is bit 3 of byte 10 and RD is D[3],
// bytes 12 to 15.
MemI __mem_input;
MemM __mem;
MemQ __mem_output;

FixtureResource fixture_resource;
__IEC_BOOL_o SYS;
__IEC_DINT_o SYSW;

const uint64_t retain_unique_id = fixture::kLayoutId;
const uint64_t retain_unique_id_old = fixture::kLayoutIdOld;

const MonitorVarDesc var_list[fixture::kCount] = {
    {(void*)&retain_unique_id, 8, nullptr, {nullptr}, {0}, false},
    {&fixture_resource.RI.value, 2, &fixture_resource.RI.is_force, {nullptr}, {0}, false},
    {&fixture_resource.RB.value, 1, &fixture_resource.RB.is_force, {&__mem.B[10]}, {0x08}, false},
    {&fixture_resource.RD.value, 4, &fixture_resource.RD.is_force, {&__mem.D[3]}, {0}, false},
    {&fixture_resource.RNEW.value, 2, &fixture_resource.RNEW.is_force, {nullptr}, {0}, false},
    {&SYS.value,
     1,
     &SYS.is_force,
     {.data_ptr = (void**)&SYS.data},
     {.bit_mask_ptr = &SYS.bit_mask},
     true},
    {&SYSW.value,
     4,
     &SYSW.is_force,
     {.data_ptr = (void**)&SYSW.data},
     {.bit_mask_ptr = &SYSW.bit_mask},
     true},
    {&fixture_resource.STR.value,
     sizeof(IEC_STRING),
     &fixture_resource.STR.is_force,
     {nullptr},
     {0},
     false},
};
const uint32_t var_list_size = fixture::kCount;

// Offsets: current layout at 8.., previous layout at 16.. (RNEW did not exist before).
const RetainVarDesc retain_list[] = {
    {fixture::kId, 0, 0},   {fixture::kRI, 8, 16},   {fixture::kRB, 10, 8},
    {fixture::kRD, 12, 20}, {fixture::kSYS, 16, 24}, {fixture::kRNEW, 18, 0},
};
// SYSW and STR have no retain row. In the current layout RNEW comes last, two bytes at offset 18,
// so the data ends at 20.
const uint32_t retain_list_size = sizeof(retain_list) / sizeof(retain_list[0]);

// The two RI rows name different variables, so a lookup that took the later one would yield kRNEW
// instead of kRI.
const TagVarDesc tag_list[] = {
    {"RI", {fixture::kRI, 0, 0}},
    {"RB", {fixture::kRB, 0, 0}},
    {"RD_HI", {fixture::kRD, 16, 16}},
    {"RI", {fixture::kRNEW, 0, 0}},  // a duplicate: the first entry wins
};
const uint32_t tag_list_size = sizeof(tag_list) / sizeof(tag_list[0]);

static PlcAppRet task_Fast_init(void) { return PlcAppRet{kPlcApp_Success, nullptr}; }
static int32_t task_Fast_run(void) { return 0; }
static int32_t task_Fast_trigger(void) { return 0; }

// The memset clears values and force flags in fixture_resource but leaves SYS and SYSW alone, as
// they are separate globals. Each failure returns at once with the name concerned, so a missing
// SYS_WORD leaves SYS bound and no task created.
PlcAppRet configuration_default_init(void) {
  memset(&fixture_resource, 0, sizeof(fixture_resource));
  SYS.data = (BOOL*)plc_find_sys_var("SYS_BIT", &SYS.bit_mask);
  if (SYS.data == nullptr) return PlcAppRet{kPlcApp_SysVarNotFound, "SYS_BIT"};
  SYSW.data = (DINT*)plc_find_sys_var("SYS_WORD", &SYSW.bit_mask);
  if (SYSW.data == nullptr) return PlcAppRet{kPlcApp_SysVarNotFound, "SYS_WORD"};
  if (plc_create_task("Fast", 1, 1000, task_Fast_init, task_Fast_run, task_Fast_trigger) != 0) {
    return PlcAppRet{kPlcApp_CreateTaskFailed, "Fast"};
  }
  return PlcAppRet{kPlcApp_Success, nullptr};
}

}  // extern "C"
