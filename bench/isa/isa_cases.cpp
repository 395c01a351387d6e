/*
 * Drives chosen entries of the built image through fixed situations, so that the instructions of
 * one call can be counted. run_all_cases boots the image with stub host functions, checks that the
 * monitoring and trace entries return the same bytes as their baselines, then passes each case to
 * measure, which opens and closes the counting window. The check must come before the cases
 * because it also fills g_marks, registers the traced variables and binds g_trace_items. Time is
 * g_now_us, which moves only when a case's setup changes it, so elapsed times repeat from run to
 * run.
 */
#include "isa_cases.h"

#include <stdint.h>
#include <string.h>

#include "fair_baselines.h"
#include "iec_std_fb_counters.h"
#include "iec_std_fb_edge.h"
#include "iec_std_fb_timers.h"
#include "iec_std_fc_time.h"
#include "plc_abi.h"
#include "plc_vars.h"
#include "sys_api_modbus.h"
#include "sys_api_names.h"
#include "sys_lib_extension.h"
#include "sys_lib_modbus.h"
#include "sys_lib_motion.h"

extern "C" {
extern ApiMotionAxisCmdGetState _mc_axis_cmd_get_state;
// Declared here because create_task drops the function pointers it is given; the cases call the
// task by name instead.
PlcAppRet task_Mast_init(void);
int32_t task_Mast_run(void);
}

namespace plc::bench::isa {
namespace {

// ---- a host as small as the cases allow --------------------------------------------------

uint64_t g_now_us;

uint64_t get_time_us(void*) { return g_now_us; }
int create_task(void*, const char*, uint32_t, uint64_t, PlcTaskFuncInit, PlcTaskFuncRun,
                PlcTaskFuncTrigger) {
  return 0;
}
int retain_io(void*, uint32_t, uint32_t, void*) { return 0; }
int retain_write(void*, uint32_t, uint32_t, const void*) { return 0; }
void update(void*) {}
int no_api() { return -1; }

// Requests stay in flight: the host never answers.
int send_req(void*, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, void*, int, const char*,
             uint8_t* req_state) {
  *req_state = kMbReqState_Busy;
  return 0;
}

void* find_sys_api(void*, const char* name, void** context) {
  if (context != nullptr) *context = nullptr;
  if (strcmp(name, plc::sys_api::name(kPlcSysApi_client_send_req)) == 0)
    return reinterpret_cast<void*>(send_req);
  // Every other name is bound to a function no case calls.
  return reinterpret_cast<void*>(no_api);
}
void* find_sys_var(void*, const char*, uint8_t*) { return nullptr; }

// Reports the command as active whatever the axis or command id, so a motion block that polls it
// has no completion to act on.
McRet stub_get_state(McAxis, uint32_t, McCmdState* state) {
  state->state = kMcCmd_Active;
  return kMc_Success;
}

bool boot() {
  const PlcRteAbi abi{nullptr, get_time_us, create_task,  retain_io,   retain_write,
                      update,  update,      find_sys_api, find_sys_var};
  if (plc_app.init(&abi).code != kPlcApp_Success) return false;
  if (plc_app.start(0, nullptr).code != kPlcApp_Success) return false;
  // The task's own init comes last, after the application has been initialised and started.
  return task_Mast_init().code == kPlcApp_Success;
}

// Runs `call` after `setup`, twice; only the second call is counted.
template <typename Setup, typename Call>
void measure(const char* name, Setup setup, Call call) {
  setup();
  call();
  // The second setup restores what the first call used up, such as a rising edge or the size
  // argument. It runs before the window opens, so its cost is not counted.
  setup();
  isa_case_begin(name);
  call();
  isa_case_end();
}

// Keeps a result alive without a call.
template <typename T>
void keep(const T& v) {
  // The asm emits no instruction of its own, but it takes the address of v and clobbers memory, so
  // the compiler must really produce the value.
  __asm__ volatile("" : : "r"(&v) : "memory");
}

// ---- the example's variables as monitoring and trace see them ----------------------------

constexpr uint32_t kVarCount = 21;
constexpr uint32_t kRetainId = 0;
constexpr uint32_t kA1 = 1;
constexpr uint32_t kB1 = 11;

MonitorVarMark g_marks[kVarCount];
TraceItem g_trace_items[16];
// The trace sample fills this exactly: 6 x 8 + 6 x 2 + 4 x 1 = 64 bytes.
uint8_t g_out[64];
uint8_t g_check[64];

// Six times the 8-byte retain identifier, six INTs, four BOOLs: 16 items, 64 bytes.
void add_trace_vars() {
  plc_app.trace_reset(nullptr, nullptr);
  uint32_t n = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    // For example, i = 7 selects kA1 + 1 = 2 and i = 13 selects kB1 + 1 = 12.
    const uint32_t index = i < 6 ? kRetainId : i < 12 ? kA1 + (i - 6) : kB1 + (i - 12);
    MonitorVarMark m{index, 0, 0};
    plc_app.trace_add_var(&m);
    // Bound in the same order as the marks are added, since the two samples are later compared
    // byte by byte.
    g_trace_items[n++] = trace_item_of(index);
  }
}

// The limits called as the entries are: through a pointer, with the entries' signatures, so
// that neither side gains from being inlined into the case.
int32_t monitor_limit_entry(MonitorType, MonitorVarMark* marks, uint32_t n, uint8_t* out,
                            uint32_t* size) {
  *size = monitor_read_limit(marks, n, out);
  return 0;
}
int32_t trace_limit_entry(uint8_t**, uint8_t* out) {
  return static_cast<int32_t>(trace_capture_limit(g_trace_items, 16, out));
}
// The pointers are volatile, so each call must load them and the compiler cannot assume which
// function they hold.
PlcMonitorReadVarsFunc volatile g_monitor_limit = monitor_limit_entry;
int32_t (*volatile g_trace_limit)(uint8_t**, uint8_t*) = trace_limit_entry;

int check_core_baselines() {
  for (uint32_t i = 0; i < kVarCount; ++i) g_marks[i] = MonitorVarMark{i, 0, 0};
  // Goes in as the room in g_out and is then read as the number of bytes returned.
  uint32_t size = sizeof(g_out);
  if (plc_app.monitor_read_vars(kMonitorType_Var, g_marks, kVarCount, g_out, &size) != 0) return 1;
  if (monitor_read_limit(g_marks, kVarCount, g_check) != size) return 1;
  if (memcmp(g_out, g_check, size) != 0) return 1;
  add_trace_vars();
  if (plc_app.trace_capture(nullptr, g_out) != 64) return 1;
  if (trace_capture_limit(g_trace_items, 16, g_check) != 64) return 1;
  return memcmp(g_out, g_check, 64) != 0 ? 1 : 0;
}

// Instants of the date split: the epoch, the day before, a recent afternoon, the ends of the
// 16-bit year field and of the int64 range.
struct Instant {
  const char* name;
  int64_t us;
};
// The recent afternoon is midnight of 2024-03-05 plus 52200 s, which is 14:30. The value -1 is the
// last microsecond before the epoch, so the split must round down to the previous day rather than
// towards zero.
constexpr Instant kInstants[] = {
    {"convert_useconds_to_date_and_time 1970-01-01", 0},
    {"convert_useconds_to_date_and_time 1969-12-31", -1},
    {"convert_useconds_to_date_and_time 2024-03-05", 1709596800000000LL + 52200000000LL},
    {"convert_useconds_to_date_and_time 32767-12-31", 971890876800000000LL},
    {"convert_useconds_to_date_and_time -32768-01-01", -1096225488000000000LL},
    {"convert_useconds_to_date_and_time INT64_MAX", INT64_MAX},
    {"convert_useconds_to_date_and_time INT64_MIN", INT64_MIN},
};

}  // namespace

// Also returns 1 when the image does not boot, before any window is opened.
int run_all_cases() {
  if (!boot()) return 1;
  if (check_core_baselines() != 0) return 1;

  // Shows what the marks themselves add to a count.
  measure(
      "(empty)", [] {}, [] {});

  uint32_t size = 0;
  // size is set again each time because the entry overwrites it.
  measure(
      "plc_monitor_read_vars 21 vars", [&] { size = sizeof(g_out); },
      [&] { keep(plc_app.monitor_read_vars(kMonitorType_Var, g_marks, kVarCount, g_out, &size)); });
  measure(
      "  limit: inline walk of the 21 descriptors", [&] { size = sizeof(g_out); },
      [&] { keep(g_monitor_limit(kMonitorType_Var, g_marks, kVarCount, g_out, &size)); });
  measure(
      "plc_trace_capture 16 vars / 64 bytes", [] {},
      [] { keep(plc_app.trace_capture(nullptr, g_out)); });
  measure(
      "  limit: inline copy of the 16 slots", [] {}, [] { keep(g_trace_limit(nullptr, g_out)); });

  for (const Instant& at : kInstants) {
    iec::tm t{};
    measure(
        at.name, [] {}, [&] { t = convert_useconds_to_date_and_time(at.us); });
    keep(t);
  }

  TON_t ton;
  measure(
      "TON_body__ timing",
      [&] {
        // The first call starts the timer at 1000; at 11000 only 10000 of the 50000 in PT have
        // passed, so the measured call finds it still running.
        TON_init__(&ton);
        ton.PT = 50000;
        ton.IN = TRUE;
        g_now_us = 1000;
        TON_body__(&ton);
        g_now_us = 11000;
      },
      [&] { TON_body__(&ton); });

  CTU_INT_t ctu;
  measure(
      "CTU_INT_body__ rising CU",
      [&] {
        // Initialising again forgets the previous CU, so the measured call sees a fresh edge; the
        // preset of 100 is far from reached.
        CTU_INT_init__(&ctu);
        ctu.PV = 100;
        ctu.CU = TRUE;
      },
      [&] { CTU_INT_body__(&ctu); });

  R_TRIG_t trig;
  measure(
      "R_TRIG_body__ rising CLK",
      [&] {
        R_TRIG_init__(&trig);
        trig.CLK = TRUE;
      },
      [&] { R_TRIG_body__(&trig); });

  static PID2_t pid;
  measure(
      "PID2_body__ auto, pulse-width output",
      [&] {
        PID2_init__(&pid);
        pid.KP = 2.0f;
        pid.TI = 60.0f;
        pid.TD = 4.0f;
        pid.SV = 50.0f;
        pid.PV = 48.0f;
        pid.Y_MIN = 0.0f;
        pid.Y_MAX = 100.0f;
        pid.Offset = 40.0f;
        pid.CYCLE = 0.1f;
        pid.Period = 2.0f;
        // Thirty calls 10 ms apart take the controller 0.3 s past its start before the measured
        // one. The clock is not set back between the two setups, so time only moves forward.
        for (int i = 0; i < 30; ++i) {
          g_now_us += 10000;
          PID2_body__(&pid);
        }
        g_now_us += 10000;
      },
      [&] { PID2_body__(&pid); });

  static McAxisObjectList objects;
  static int axis_storage;
  MC_MoveAbsolute_t move;
  measure(
      "MC_MoveAbsolute_body__ following",
      [&] {
        // Replaces the pointer after boot, so that polling gets an active state.
        _mc_axis_cmd_get_state = stub_get_state;
        MC_MoveAbsolute_init__(&move);
        move.Axis.handle = &axis_storage;
        move.Axis.object = &objects;
        // The fields are set by hand as if the move had been commanded in an earlier cycle:
        // Execute is already high in execute_d, and the block is busy with a command id.
        move.Execute = true;
        move.execute_d = true;
        move.Busy = true;
        move.cmd_id = 1;
      },
      [&] { MC_MoveAbsolute_body__(&move); });

  static uint16_t registers[120];
  MODBUS_RW_t rw;
  auto modbus_setup = [&] {
    MODBUS_RW_init__(&rw);
    rw.Port = 1;
    rw.StationID = 1;
    rw.AddrType = kMbAddrType_4x;
    rw.IsRead = TRUE;
    rw.StartAddress = 0;
    rw.Quantity = 120;
    rw.Timeout = 1000;
    rw.DataAddr = registers;
    // Ten bytes copy the nine characters and the terminating zero; len counts only the characters.
    memcpy(rw.IP.body, "127.0.0.1", 10);
    rw.IP.len = 9;
  };
  // Execute is not set by the setup, so no request is started.
  measure("MODBUS_RW_body__ idle", modbus_setup, [&] { MODBUS_RW_body__(&rw); });
  measure(
      "MODBUS_RW_body__ in flight",
      [&] {
        modbus_setup();
        rw.Execute = TRUE;
        MODBUS_RW_body__(&rw);  // the edge sends; the request stays in flight
      },
      [&] { MODBUS_RW_body__(&rw); });

  // There is no setup to rewind the program, so the measured call is the task's second cycle since
  // boot.
  measure(
      "task_Mast_run", [] {}, [] { keep(task_Mast_run()); });
  return 0;
}

}  // namespace plc::bench::isa
