// Generated-style configuration of the closed-loop fixture project (see closed_loop_project.h).
#include <string.h>

#include "closed_loop_project.h"
#include "common_def.h"
#include "mem_def.h"
#include "plc_vars.h"
#include "sys_lib_extension.h"
#include "sys_lib_modbus.h"

extern "C" {

// mem_def.h only declares these three areas; this is their single definition, 8 bytes each.
MemI __mem_input;
MemM __mem;
MemQ __mem_output;

// Holds all the state kept between cycles. It must stay at a fixed address, because var_list and
// the DataAddr of both transfer blocks point into it.
struct LoopProgram {
  __IEC_REAL_t LEVEL;   // percent
  __IEC_REAL_t OUTPUT;  // percent
  __IEC_UDINT_t READS;
  __IEC_UDINT_t WRITES;
  __IEC_UDINT_t ERRORS;
  UINT level_word;
  UINT output_word;
  MODBUS_RW_t RD;
  MODBUS_RW_t WR;
  PID2_t PID;
};
LoopProgram loop_program;

const uint64_t retain_unique_id = closed_loop::kLayoutId;
const uint64_t retain_unique_id_old = closed_loop::kLayoutId;

// Rows must follow the order of closed_loop::Index, since clients address variables by that
// number. A row too few still compiles and leaves a zeroed descriptor at the end.
const MonitorVarDesc var_list[closed_loop::kCount] = {
    {(void*)&retain_unique_id, 8, nullptr, {nullptr}, {0}, false},
    {&loop_program.LEVEL.value, 4, &loop_program.LEVEL.is_force, {nullptr}, {0}, false},
    {&loop_program.OUTPUT.value, 4, &loop_program.OUTPUT.is_force, {nullptr}, {0}, false},
    {&loop_program.READS.value, 4, &loop_program.READS.is_force, {nullptr}, {0}, false},
    {&loop_program.WRITES.value, 4, &loop_program.WRITES.is_force, {nullptr}, {0}, false},
    {&loop_program.ERRORS.value, 4, &loop_program.ERRORS.is_force, {nullptr}, {0}, false},
};
const uint32_t var_list_size = closed_loop::kCount;

// Only the layout id is listed, so no program variable is retained. The size below is kept by
// hand.
const RetainVarDesc retain_list[] = {{closed_loop::kId, 0, 0}};
const uint32_t retain_list_size = 1;
const TagVarDesc tag_list[] = {{"LEVEL", {closed_loop::kLevel, 0, 0}}};
const uint32_t tag_list_size = 1;

// Prepares a one-register transfer. The block keeps the word pointer, so the word must outlive it.
// Init comes first so that it cannot overwrite the settings.
static void setup_rw(MODBUS_RW_t* b, BOOL is_read, UINT address, UINT* word) {
  MODBUS_RW_init__(b);
  b->IsRead = is_read;
  b->Port = 1;
  b->StationID = 1;
  b->AddrType = kMbAddrType_4x;
  b->StartAddress = address;
  b->Quantity = 1;
  b->Timeout = 500;
  memcpy(b->IP.body, "127.0.0.1", 9);
  // Counts the characters of the address without a terminator; change it together with the text.
  b->IP.len = 9;
  b->DataAddr = word;
}

// Starts the transfer again once it has ended; counts the outcomes.
static void cycle_rw(MODBUS_RW_t* b, __IEC_UDINT_t* done, __IEC_UDINT_t* errors) {
  // DONE and ERROR still come from the previous cycle's body call. A transfer starts in one cycle,
  // ends in the next, and is counted with Execute dropped in the third, so 6000 cycles give 2000
  // transfers.
  if (b->DONE || b->ERROR) {
    if (b->DONE) done->value += 1;
    if (b->ERROR) errors->value += 1;
    b->Execute = FALSE;
  } else {
    b->Execute = TRUE;
  }
  // Called in the idle cycle too, so the block sees Execute fall before the next start.
  MODBUS_RW_body__(b);
}

static PlcAppRet task_Loop_init(void) { return PlcAppRet{kPlcApp_Success, nullptr}; }

static int32_t task_Loop_run(void) {
  LoopProgram* p = &loop_program;
  cycle_rw(&p->RD, &p->READS, &p->ERRORS);
  // Runs after the body call, so a new level reaches the controller in the cycle the read ends;
  // 4975 becomes 49.75. After an error LEVEL keeps its last value.
  if (p->RD.DONE) p->LEVEL.value = static_cast<REAL>(p->level_word) / 100.0f;
  p->PID.PV = p->LEVEL.value;
  PID2_body__(&p->PID);
  p->OUTPUT.value = p->PID.Yout;
  // The word changes only while no write is under way, so a running transfer never sees it move.
  if (!p->WR.Execute) {
    const REAL y = p->OUTPUT.value < 0.0f ? 0.0f : p->OUTPUT.value;
    // Adding 0.5 rounds to the nearest hundredth. The clamp above matters because converting a
    // negative float to an unsigned type is undefined.
    p->output_word = static_cast<UINT>(y * 100.0f + 0.5f);
  }
  cycle_rw(&p->WR, &p->WRITES, &p->ERRORS);
  return 0;
}

static int32_t task_Loop_trigger(void) { return 0; }

PlcAppRet configuration_default_init(void) {
  // Must precede the setup calls, as it would wipe their pointers and settings.
  memset(&loop_program, 0, sizeof(loop_program));
  if (const char* missing = sys_lib_load_modbus()) {
    return PlcAppRet{kPlcApp_SysLibApiNotFound, missing};
  }
  LoopProgram* p = &loop_program;
  setup_rw(&p->RD, TRUE, 0, &p->level_word);
  setup_rw(&p->WR, FALSE, 1, &p->output_word);
  PID2_init__(&p->PID);
  p->PID.SV = 50.0f;
  p->PID.KP = 4.0f;
  p->PID.TI = 20.0f;
  p->PID.TD = 0.0f;
  p->PID.Y_MIN = 0.0f;
  // Also bounds the register: 100 percent becomes 10000, which fits in 16 bits.
  p->PID.Y_MAX = 100.0f;
  p->PID.CYCLE = 0.05f;
  p->PID.Period = 1.0f;
  // Comes last, so the task's functions are registered only once the state they use is ready.
  if (plc_create_task("Loop", 1, closed_loop::kIntervalUs, task_Loop_init, task_Loop_run,
                      task_Loop_trigger) != 0) {
    return PlcAppRet{kPlcApp_CreateTaskFailed, "Loop"};
  }
  return PlcAppRet{kPlcApp_Success, nullptr};
}

}  // extern "C"
