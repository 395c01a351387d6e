// The checks the firmware runs against the real image: lifecycle, the example's task, the
// forcing event of B1 and B7, monitoring, trace, retain, stop, and a start against a
// registry that lacks a name. Every call into the image goes through its header.
#include <string.h>

#include "example_indexes.h"
#include "generic_run.h"
#include "plc_abi.h"
#include "plc_vars.h"
#include "report.h"
#include "rte_host.h"
#include "semihosting.h"
#include "sys_api_names.h"

namespace fw {
namespace {

// Positions in the example project's var_list.
using namespace plc::example;

constexpr uint64_t kCycleUs = kMastIntervalUs;

// Set by check_lifecycle once the registration has been counted, and read by cycle(). Checks that
// run cycles must therefore come after a successful check_lifecycle. It points into rte.tasks, so
// it must not be used after check_start_without_rtc_read resets the host.
const TaskRecord* g_mast;
// Filled at the end of the constant-write check in check_monitoring, then used as the expected
// value in check_trace and check_retain. Running those two first would compare against zeros.
uint8_t g_retain_id[8];

const PlcAppAbi& app() { return image(); }
// The base address comes from the image's header, so host-side reads and writes here touch the
// same bytes the program uses, without passing through the monitoring entries.
uint8_t* marker() { return static_cast<uint8_t*>(image().mem_m); }
// Returns a reference, so a check can play the host's part by assigning inputs and can read the
// program's result from the same byte.
uint8_t& bool_byte() { return marker()[kBoolByte]; }

// Offset and size are in bits. The defaults 0, 0 select the whole variable: mark(kA1) reads two
// bytes, while mark(kA1, 8, 8) reads just its high byte.
MonitorVarMark mark(uint32_t index, uint32_t bit_offset = 0, uint32_t bit_size = 0) {
  return MonitorVarMark{index, bit_offset, bit_size};
}

// With `force` true the variable is set and held; with false the value is stored and a force
// already on it is released. The entry's result code is returned unchanged so that callers can
// check refusals.
int32_t set_var(uint32_t index, const uint8_t* data, uint32_t size, bool force) {
  MonitorVarMark m = mark(index);
  return app().monitor_set_vars(kMonitorType_Var, &m, 1, data, size, force);
}

int32_t set_bool(uint32_t index, bool value, bool force) {
  const uint8_t item = value ? 1 : 0;
  return set_var(index, &item, 1, force);
}

// Items travel low byte first, so 0x1234 is sent as 0x34, 0x12. Building the bytes by hand keeps
// the order explicit.
int32_t set_int(uint32_t index, uint16_t value, bool force) {
  const uint8_t item[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return set_var(index, item, 2, force);
}

// Reads one selection of a variable; returns the entry's result, the bytes in `out`.
int32_t read_var(MonitorVarMark m, uint8_t* out, uint32_t* size) {
  // `size` carries the capacity in and the number of bytes copied out, so a caller that reads
  // twice must set it again before the second call.
  return app().monitor_read_vars(kMonitorType_Var, &m, 1, out, size);
}

// Joins two bytes, low byte first, so the address need not be aligned for a 16-bit access.
uint16_t marker_word(uint32_t byte) {
  return static_cast<uint16_t>(marker()[byte] | marker()[byte + 1] << 8);
}

// Writes the area directly, as the host would. No force flag or forced value changes, which lets a
// check make the area differ from a forced variable.
void set_marker_word(uint32_t byte, uint16_t value) {
  marker()[byte] = static_cast<uint8_t>(value);
  marker()[byte + 1] = static_cast<uint8_t>(value >> 8);
}

// `state` starts false, so a call that fails without filling it reads as "not forced". Use it with
// indexes known to be valid.
bool is_forced(uint32_t index) {
  bool state = false;
  app().monitor_check_force(&index, 1, &state);
  return state;
}

int32_t unforce(uint32_t index) { return app().monitor_unforce(&index, 1); }

// One cycle of task Mast, as the host's scheduler runs it.
int32_t cycle() {
  // The clock moves before the run, so the task sees a full interval gone by since the previous
  // cycle.
  rte_advance(kCycleUs);
  return g_mast->run();
}

// ---- header ------------------------------------------------------------------------------

// The image is hard-float: its entries may use the FPU, which start-up must have enabled.
void check_fpu() {
  // CPACR is the Cortex-M coprocessor access register. Bits 20 to 23 hold the two-bit fields of
  // CP10 and CP11, and both fields at 3 mean full access, hence the mask 0x00F00000.
  const uint32_t cpacr = *reinterpret_cast<volatile const uint32_t*>(0xE000ED88u);
  expect_hex("firmware: FPU access enabled (CPACR CP10, CP11)", cpacr & 0x00F00000u, 0x00F00000u);
  // Volatile keeps the compiler from folding the product, so the multiplication happens at run
  // time. 1.5 and 2.25 are exact in binary, which makes the equality test valid.
  volatile double x = 1.5;
  expect_true("firmware: double-precision arithmetic", x * x == 2.25);
}

// Returns false on a bad layout or a bad entry address, and fw_main then makes no call into the
// image. A wrong version or area size is recorded as a failure but does not stop the run.
bool check_header() {
  const PlcAppAbi& a = app();
  expect_hex("header: abi_version", a.abi_version, PLC_ABI_VERSION);
  const char* fault = image_layout_fault(a);
  if (!expect_true("header: layout words lie in the image and its RAM window", fault == nullptr)) {
    Line().str("     ").str(fault).emit();
    return false;
  }
  expect_eq("header: mem_i_size", a.mem_i_size, 32);
  expect_eq("header: mem_m_size", a.mem_m_size, 5120);
  expect_eq("header: mem_q_size", a.mem_q_size, 16);
  // Every entry must be Thumb code inside the image before the firmware dares to call it.
  const uint32_t* entries = reinterpret_cast<const uint32_t*>(&a.init);
  // The loop reads 17 consecutive words starting at the `init` member, so it depends on the
  // entries lying next to each other in the header. `check_data` serves as the upper bound for
  // code addresses.
  const uint32_t image_end = reinterpret_cast<uint32_t>(a.check_data);
  bool entries_ok = true;
  for (uint32_t i = 0; i < 17; ++i) {
    // Bit 0 of a Cortex-M function pointer must be set, as it selects Thumb state; a call through
    // an even address would fault.
    entries_ok =
        entries_ok && (entries[i] & 1) != 0 && entries[i] > kImageBase && entries[i] < image_end;
  }
  return expect_true("header: 17 entries are Thumb addresses inside the image", entries_ok);
}

// ---- lifecycle ---------------------------------------------------------------------------

bool check_lifecycle() {
  // The order matters: clear the host's records, place the image in memory, then init with the
  // host's table, then start. The lookups and tasks counted below come from this start.
  rte_reset(nullptr);
  place_image(app());
  {
    // The table lives on the stack and is wiped after init: the image must keep a copy.
    PlcRteAbi abi = rte_abi();
    const PlcAppRet r = app().init(&abi);
    memset(&abi, 0, sizeof(abi));
    expect_eq("init: code kPlcApp_Success", r.code, kPlcApp_Success);
    expect_true("init: msg null", r.msg == nullptr);
  }
  const PlcAppRet r = app().start(0, nullptr);
  expect_eq("start: code kPlcApp_Success", r.code, kPlcApp_Success);
  expect_true("start: msg null", r.msg == nullptr);
  expect_eq("start: nine system APIs looked up", rte.api_lookups, 9);
  // Stops here unless there is exactly one task, because the following lines take tasks[0] and
  // later checks run it through g_mast.
  if (!expect_eq("start: exactly one task registered", rte.task_count, 1)) return false;
  g_mast = &rte.tasks[0];
  expect_str("start: task name", g_mast->name, "Mast");
  expect_eq("start: task priority", g_mast->priority, 15);
  expect_eq("start: task interval_us", static_cast<int64_t>(g_mast->interval_us), 5000);
  // The three pointers are tested before the first call through any of them; a missing one ends
  // the lifecycle check, and fw_main skips the rest.
  if (!expect_true("start: task entries present", g_mast->init != nullptr &&
                                                      g_mast->run != nullptr &&
                                                      g_mast->trigger != nullptr)) {
    return false;
  }
  const PlcAppRet ri = g_mast->init();
  expect_true("task_Mast_init: success", ri.code == kPlcApp_Success && ri.msg == nullptr);
  bool runs_ok = true;
  // The && short-circuits, so no further cycle runs after the first one that returns non-zero.
  for (int i = 0; i < 5; ++i) runs_ok = runs_ok && cycle() == 0;
  expect_true("task_Mast_run: five cycles return 0", runs_ok);
  expect_eq("task_Mast_trigger: returns 0", g_mast->trigger(), 0);
  expect_hex("cycles: marker byte 4096 stays clear", bool_byte(), 0x00);
  return true;
}

// ---- the typical event: B1 forced, copied to B7; B7 forced, left alone --------------------

void check_typical_event() {
  // The other bits of the byte belong to B2..B8 and must survive every cycle.
  MonitorVarMark byte_mark = mark(0, 8 * kBoolByte, 8);
  // 0x8E is 1000 1110: B1 (bit 0) and B7 (bit 6) are clear, while bits 1, 2, 3 and 7 are set. A
  // cycle that rewrote the whole byte instead of one bit would lose them.
  const uint8_t pattern = 0x8E;
  expect_eq("event: area write of marker byte 4096",
            app().monitor_set_vars(kMonitorType_MemM, &byte_mark, 1, &pattern, 1, false), 0);
  cycle();
  expect_hex("event: unforced B1 clear leaves bit 6 clear", bool_byte(), 0x8E);

  expect_eq("event: force B1 TRUE", set_bool(kB1, true, true), 0);
  expect_hex("event: forcing B1 sets its area bit", bool_byte(), 0x8F);
  // Area and forced value now disagree: the bit is 0, the force says TRUE. If the program read the
  // area, bit 6 would stay clear; reading the forced value gives 0x8E | 0x40 = 0xCE.
  bool_byte() = static_cast<uint8_t>(bool_byte() & ~kB1Bit);  // the host clears the input bit
  cycle();
  expect_hex("event: next cycle sets bit 6 from forced B1, other bits kept", bool_byte(), 0xCE);

  uint8_t both[2];
  uint32_t size = sizeof(both);
  MonitorVarMark bits[2] = {mark(kB1), mark(kB7)};
  // B1's area bit was cleared above, so its 1 can come only from the forced value. B7 is not
  // forced and lives in bit 6, so its 1 shows that the bit is shifted down to a 0 or 1 item.
  const int32_t rr = app().monitor_read_vars(kMonitorType_Var, bits, 2, both, &size);
  const uint8_t want_both[2] = {1, 1};
  expect_true("event: read B1 and B7 -> 1 1 (forced value, area bit)",
              rr == 0 && size == 2 && memcmp(both, want_both, 2) == 0);

  expect_eq("event: force B7 FALSE", set_bool(kB7, false, true), 0);
  expect_hex("event: forcing B7 FALSE clears bit 6", bool_byte(), 0x8E);
  // B1 is still forced TRUE, so each of these cycles would set bit 6 again if the program's write
  // did not respect the force on B7.
  cycle();
  cycle();
  expect_hex("event: cycles leave forced B7's bit alone", bool_byte(), 0x8E);

  uint32_t indexes[3] = {kB1, kB7, kB2};
  // Each element starts as the opposite of the expected answer, so an entry that returns 0 without
  // writing the states is still caught.
  bool state[3] = {false, false, true};
  expect_eq("event: check_force B1 B7 B2", app().monitor_check_force(indexes, 3, state), 0);
  expect_true("event: B1 and B7 forced, B2 not", state[0] && state[1] && !state[2]);
  // The count of 2 takes just B1 and B7 from the three indexes.
  expect_eq("event: unforce B1 B7", app().monitor_unforce(indexes, 2), 0);
  expect_true("event: B1 and B7 no longer forced", !is_forced(kB1) && !is_forced(kB7));

  // The byte goes from 0x8E to 0x8F here, and the cycle copies B1 into bit 6, giving 0xCF.
  bool_byte() = static_cast<uint8_t>(bool_byte() | kB1Bit);
  cycle();
  expect_hex("event: after unforce the program follows the area again", bool_byte(), 0xCF);
  // Leaves B1 and B7 clear for the monitoring checks, which expect B1 to read 0.
  bool_byte() = 0;
  cycle();
}

// ---- monitoring --------------------------------------------------------------------------

struct ResultCase {
  const char* name;
  // A plain function pointer: the lambdas in the table capture nothing, so they convert to it.
  // Each case must build its own arguments.
  int32_t (*call)();
  int32_t want;
};

// Keeps the result code and drops the bytes. `capacity` is what the entry is told, so it must not
// exceed the 16 bytes of `buf`; smaller values provoke the short-buffer result.
int32_t read_marks(MonitorType type, MonitorVarMark m, uint32_t capacity) {
  uint8_t buf[16];
  uint32_t size = capacity;
  return app().monitor_read_vars(type, &m, 1, buf, &size);
}

// Sends zeros without force. `available` must not exceed the 16 bytes of `data`.
int32_t set_marks(MonitorType type, MonitorVarMark m, uint32_t available) {
  const uint8_t data[16] = {};
  return app().monitor_set_vars(type, &m, 1, data, available, false);
}

constexpr MonitorType kBadType = static_cast<MonitorType>(4);

// The expected codes separate the causes: -1 for a bad type or a bad index in the force calls, -2
// for a bad index in read or set, -3 for a selection outside the variable or area, -4 for too few
// bytes, -5 for a constant. For example, 16 bits at offset 8 of an INT end at bit 24, past its 16,
// so the result is -3.
const ResultCase kMonitorResults[] = {
    {"monitor: read with type 4 -> -1", [] { return read_marks(kBadType, mark(kA1), 16); }, -1},
    {"monitor: set with type 4 -> -1", [] { return set_marks(kBadType, mark(kA1), 16); }, -1},
    {"monitor: check_force index 21 -> -1",
     [] {
       // The first index is valid and the second is one past the end of the list, so the -1 must
       // come from the second item.
       uint32_t idx[2] = {kB1, kVarListSize};
       bool state[2];
       return app().monitor_check_force(idx, 2, state);
     },
     -1},
    {"monitor: unforce index 21 -> -1",
     [] {
       uint32_t idx[2] = {kB1, kVarListSize};
       return app().monitor_unforce(idx, 2);
     },
     -1},
    {"monitor: read index 21 -> -2",
     [] { return read_marks(kMonitorType_Var, mark(kVarListSize), 16); }, -2},
    {"monitor: set index 21 -> -2",
     [] { return set_marks(kMonitorType_Var, mark(kVarListSize), 16); }, -2},
    {"monitor: read INT bits 0..24 -> -3",
     [] { return read_marks(kMonitorType_Var, mark(kA1, 0, 24), 16); }, -3},
    {"monitor: set INT bits 8..24 -> -3",
     [] { return set_marks(kMonitorType_Var, mark(kA1, 8, 16), 16); }, -3},
    {"monitor: read marker area offset past the end -> -3",
     [] { return read_marks(kMonitorType_MemM, mark(0, 8 * kMarkerSize, 8), 16); }, -3},
    {"monitor: read input area offset past the end -> -3",
     [] { return read_marks(kMonitorType_MemI, mark(0, 8 * 32, 8), 16); }, -3},
    {"monitor: set output area offset past the end -> -3",
     [] { return set_marks(kMonitorType_MemQ, mark(0, 8 * 15, 16), 16); }, -3},
    {"monitor: read INT with capacity 1 -> -4",
     [] { return read_marks(kMonitorType_Var, mark(kA1), 1); }, -4},
    {"monitor: set INT with one data byte -> -4",
     [] { return set_marks(kMonitorType_Var, mark(kA1), 1); }, -4},
    {"monitor: read 2 area bytes with capacity 1 -> -4",
     [] { return read_marks(kMonitorType_MemQ, mark(0, 0, 16), 1); }, -4},
    {"monitor: set the retain identifier -> -5",
     [] { return set_marks(kMonitorType_Var, mark(kRetainId), 8); }, -5},
    {"monitor: set one byte of the retain identifier -> -5",
     [] { return set_marks(kMonitorType_Var, mark(kRetainId, 8, 8), 8); }, -5},
    {"monitor: debug on -> 0", [] { return app().monitor_debug(true); }, 0},
};

void check_monitoring() {
  for (const ResultCase& c : kMonitorResults) expect_eq(c.name, c.call(), c.want);

  // Items before a bad index take effect.
  set_bool(kB2, true, true);
  {
    // B2 is forced and comes before the bad index. The result codes were checked in the table, so
    // here only the effect on B2 is examined.
    uint32_t idx[2] = {kB2, kVarListSize};
    bool state[2] = {false, false};
    app().monitor_check_force(idx, 2, state);
    expect_true("monitor: check_force fills states before the bad index", state[0]);
    app().monitor_unforce(idx, 2);
    expect_true("monitor: unforce clears flags before the bad index", !is_forced(kB2));
  }

  // INT values: whole, high byte, located word, exact and short capacity.
  expect_eq("monitor: set A1 = 0x1234", set_int(kA1, 0x1234, false), 0);
  expect_hex("monitor: set A1 writes its marker word", marker_word(kA1Byte), 0x1234);
  {
    uint8_t out[4] = {};
    uint32_t size = 4;
    const int32_t r = read_var(mark(kA1, 8, 8), out, &size);
    expect_true("monitor: read A1 (8,8) gives its high byte",
                r == 0 && size == 1 && out[0] == 0x12);
  }
  {
    // Items are packed without padding: A1 gives 0x34, 0x12 and B1 one byte, 3 in all. B1 is 0
    // because the event check left its byte clear.
    MonitorVarMark m[2] = {mark(kA1), mark(kB1)};
    uint8_t out[3] = {};
    uint32_t size = 3;
    const int32_t r = app().monitor_read_vars(kMonitorType_Var, m, 2, out, &size);
    const uint8_t want[3] = {0x34, 0x12, 0x00};
    expect_true("monitor: read A1 B1 with exact capacity",
                r == 0 && size == 3 && memcmp(out, want, 3) == 0);
    // Two bytes hold A1 but not B1, so the shortage appears at the second item. `size` must still
    // be 2 afterwards, since a failed call reports no count.
    size = 2;
    expect_eq("monitor: read A1 B1 capacity one short -> -4",
              app().monitor_read_vars(kMonitorType_Var, m, 2, out, &size), -4);
    expect_eq("monitor: failed read keeps data_size", size, 2);
  }
  {
    uint8_t out[1] = {0xEE};
    uint32_t size = 7;
    expect_eq("monitor: read of no marks -> 0",
              app().monitor_read_vars(kMonitorType_Var, nullptr, 0, out, &size), 0);
    expect_eq("monitor: read of no marks sets data_size 0", size, 0);
  }

  // Forced located INT: reads give the forced value whatever the area holds.
  const uint32_t a3_byte = kA1Byte + 2 * (kA3 - kA1);
  expect_eq("monitor: force A3 = 100", set_int(kA3, 100, true), 0);
  // Makes the area hold 5 while the forced value is 100, so the two reads below show which source
  // is used before and after the release.
  set_marker_word(a3_byte, 5);
  {
    uint8_t out[2];
    uint32_t size = 2;
    read_var(mark(kA3), out, &size);
    expect_eq("monitor: forced A3 reads its forced value", out[0] | out[1] << 8, 100);
    unforce(kA3);
    size = 2;
    read_var(mark(kA3), out, &size);
    expect_eq("monitor: unforced A3 reads its area word", out[0] | out[1] << 8, 5);
  }

  // A BOOL item other than 0 or 1 is TRUE, and the program must see it as TRUE.
  {
    const uint8_t two = 2;
    expect_eq("monitor: force B1 with item byte 2", set_var(kB1, &two, 1, true), 0);
    // Forcing B1 also set its area bit. Clearing the byte makes the forced value the sole source
    // of TRUE, and the cycle must then leave exactly B7's bit set.
    bool_byte() = 0;
    uint8_t out[1] = {};
    uint32_t size = 1;
    read_var(mark(kB1), out, &size);
    expect_eq("monitor: B1 forced with 2 reads 1", out[0], 1);
    cycle();
    expect_hex("monitor: B1 forced with 2 is copied to B7 as TRUE", bool_byte(), kB7Bit);
    unforce(kB1);
    bool_byte() = 0;
  }

  // A write with force FALSE releases a force and stores into wrapper and area.
  set_int(kA2, 7, true);
  expect_eq("monitor: set A2 = 9 unforced", set_int(kA2, 9, false), 0);
  expect_true("monitor: set with force FALSE releases A2", !is_forced(kA2));
  expect_eq("monitor: A2's area word", marker_word(kA1Byte + 2), 9);

  // The retain identifier is constant: the refused set wrote nothing.
  {
    uint8_t before[8];
    uint8_t after[8];
    uint32_t size = 8;
    read_var(mark(kRetainId), before, &size);
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The table tried this write without force; here it is tried with force, and the bytes read
    // before and after must match.
    set_var(kRetainId, ones, 8, true);
    size = 8;
    read_var(mark(kRetainId), after, &size);
    expect_bytes("monitor: refused set leaves the retain identifier", after, before, 8);
    // Saved for check_trace and check_retain, which compare samples and the retain store against
    // it.
    memcpy(g_retain_id, after, 8);
  }

  // Area reads at the edges of the marker area.
  {
    // With an area of 5120 bytes this is byte 5119, bit offset 40952. Widening the same mark to 16
    // bits below runs 8 bits past the end.
    MonitorVarMark last = mark(0, 8 * (kMarkerSize - 1), 8);
    const uint8_t value = 0x5A;
    expect_eq("monitor: set last marker byte",
              app().monitor_set_vars(kMonitorType_MemM, &last, 1, &value, 1, false), 0);
    expect_hex("monitor: last marker byte written", marker()[kMarkerSize - 1], 0x5A);
    uint8_t out[2] = {0xEE, 0xEE};
    uint32_t size = 2;
    const int32_t r = app().monitor_read_vars(kMonitorType_MemM, &last, 1, out, &size);
    expect_true("monitor: read last marker byte", r == 0 && size == 1 && out[0] == 0x5A);
    last.bit_size = 16;
    size = 2;
    expect_eq("monitor: read 16 bits at the last marker byte -> -3",
              app().monitor_read_vars(kMonitorType_MemM, &last, 1, out, &size), -3);
    // Less than a whole byte is selected, so no byte is copied: `size` drops from 2 to 0 and the
    // 0xEE marker in `out` stays.
    last.bit_size = 4;
    out[0] = 0xEE;
    size = 2;
    const int32_t r4 = app().monitor_read_vars(kMonitorType_MemM, &last, 1, out, &size);
    expect_true("monitor: read of 4 bits copies nothing and succeeds",
                r4 == 0 && size == 0 && out[0] == 0xEE);
    marker()[kMarkerSize - 1] = 0;
  }

  // find: the example publishes no tags; a null name counts as not found.
  {
    const char* names[3] = {nullptr, "B1", "A1"};
    MonitorVarMark marks[3] = {};
    // The result is 1 although three names are missing, so it is a flag and not a count.
    const int32_t r = app().monitor_find_vars(names, 3, marks);
    bool all_ones = true;
    for (const MonitorVarMark& m : marks) {
      all_ones = all_ones && m.index == 0xFFFFFFFFu && m.bit_offset == 0xFFFFFFFFu &&
                 m.bit_size == 0xFFFFFFFFu;
    }
    expect_eq("monitor: find null and unknown names -> 1", r, 1);
    expect_true("monitor: find marks every unknown name all ones", all_ones);
    MonitorVarMark untouched = mark(7, 7, 7);
    expect_eq("monitor: find of no names -> 0", app().monitor_find_vars(names, 0, &untouched), 0);
    expect_eq("monitor: find of no names writes nothing", untouched.index, 7);
  }

  // reset releases every force.
  set_bool(kB1, true, true);
  set_bool(kB3, true, true);
  set_int(kA4, 1, true);
  expect_eq("monitor: reset -> 0", app().monitor_reset(), 0);
  {
    uint32_t idx[kVarListSize];
    bool state[kVarListSize];
    // The states start true and the query covers the whole list, so the check fails if any force
    // survives or any state is left unwritten.
    for (uint32_t i = 0; i < kVarListSize; ++i) {
      idx[i] = i;
      state[i] = true;
    }
    app().monitor_check_force(idx, kVarListSize, state);
    bool none = true;
    for (bool s : state) none = none && !s;
    expect_true("monitor: after reset no variable is forced", none);
  }
  // Releasing forces does not undo what forcing wrote into the marker area, so the area is cleared
  // before the trace checks.
  memset(marker(), 0, kMarkerSize);
}

// ---- trace -------------------------------------------------------------------------------

int32_t add_var(MonitorVarMark m) { return app().trace_add_var(&m); }
int32_t set_trigger(uint8_t signal, MonitorVarMark m) {
  return app().trace_set_trigger(signal, &m);
}

// The result code is ignored; the preset 0xEE shows through when the entry writes nothing. One
// byte is enough because the triggers read through it are BOOLs.
uint8_t read_trigger(uint8_t signal) {
  uint8_t value[8] = {0xEE};
  app().trace_read_trigger(signal, value);
  return value[0];
}

void check_trace() {
  uint8_t* buffer = nullptr;
  uint32_t words = 0;
  expect_eq("trace: reset -> 0", app().trace_reset(&buffer, &words), 0);
  expect_hex("trace: storage starts at bss_end", reinterpret_cast<uint32_t>(buffer),
             reinterpret_cast<uint32_t>(app().bss_end));
  // The length is counted in 4-byte words, so the byte distance between the two header addresses
  // is divided by 4.
  expect_eq("trace: storage length (sstart - bss_end) / 4", words,
            (static_cast<uint8_t*>(app().sstart) - static_cast<uint8_t*>(app().bss_end)) / 4);

  // Triggers: B1 shows the wrapper while forced, the area while not.
  expect_eq("trace: set_trigger 0 on B1 -> 1 byte", set_trigger(0, mark(kB1)), 1);
  expect_eq("trace: set_trigger 1 on B7 -> 1 byte", set_trigger(1, mark(kB7)), 1);
  set_bool(kB1, true, true);
  bool_byte() = 0;
  expect_eq("trace: trigger B1 forced TRUE, area clear -> 1", read_trigger(0), 1);
  cycle();
  // The cycle copied forced B1 into B7's bit, so this trigger reads 1 through the area, from bit
  // 6.
  expect_eq("trace: trigger B7 after the cycle -> 1", read_trigger(1), 1);
  unforce(kB1);
  bool_byte() = 0;
  expect_eq("trace: trigger B1 unforced, area clear -> 0", read_trigger(0), 0);
  bool_byte() = kB1Bit;
  expect_eq("trace: trigger B1 unforced, area set -> 1", read_trigger(0), 1);
  expect_eq("trace: trigger never set reads nothing", read_trigger(2), 0xEE);
  {
    uint8_t value[8];
    expect_eq("trace: set_trigger signal 4 -> -1", set_trigger(4, mark(kB1)), -1);
    expect_eq("trace: read_trigger signal 4 -> -1", app().trace_read_trigger(4, value), -1);
  }

  // A sample of two INTs and two BOOLs.
  set_int(kA1, 0x1234, false);
  set_int(kA4, 0x0BCD, false);
  // Variables are sampled in the order they are added, and each call returns that variable's size.
  // Two INTs and two BOOLs make 2 + 2 + 1 + 1 = 6 bytes.
  expect_eq("trace: add A1 -> 2", add_var(mark(kA1)), 2);
  expect_eq("trace: add A4 -> 2", add_var(mark(kA4)), 2);
  expect_eq("trace: add B1 -> 1", add_var(mark(kB1)), 1);
  expect_eq("trace: add B7 -> 1", add_var(mark(kB7)), 1);
  bool_byte() = kB1Bit | kB7Bit;
  {
    uint8_t* where = nullptr;
    // A null second argument selects the image's own buffer, whose address comes back through the
    // first.
    const int32_t n = app().trace_capture(&where, nullptr);
    const uint8_t want[6] = {0x34, 0x12, 0xCD, 0x0B, 1, 1};
    expect_eq("trace: capture into the default buffer -> 6", n, 6);
    // Asks for 64 bytes of room, the largest sample accepted further down, and not just the 6 in
    // use. The bytes are compared only if the address passes, so a bad pointer is never followed.
    const bool in_image = where != nullptr && where >= static_cast<uint8_t*>(app().data_start) &&
                          where + 64 <= static_cast<uint8_t*>(app().bss_end);
    expect_true("trace: default buffer lies in the image's data", in_image);
    if (in_image) expect_bytes("trace: default sample (B7 above bit 0 samples 1)", where, want, 6);

    uint8_t mine[64];
    memset(mine, 0xEE, sizeof(mine));
    where = nullptr;
    expect_eq("trace: capture into a supplied buffer -> 6", app().trace_capture(&where, mine), 6);
    expect_true("trace: data_ptr is the supplied buffer", where == mine);
    expect_bytes("trace: supplied sample", mine, want, 6);
    expect_hex("trace: nothing written past the sample", mine[6], 0xEE);
    expect_eq("trace: capture with both null -> 6", app().trace_capture(nullptr, nullptr), 6);

    // Forced B7 samples its wrapper (FALSE) although its area bit is set.
    set_bool(kB7, false, true);
    // Forcing B7 FALSE cleared its area bit, so it is set again here to make area and forced value
    // differ. B7 was added last and is byte 5 of the sample.
    bool_byte() = kB1Bit | kB7Bit;
    app().trace_capture(nullptr, mine);
    expect_eq("trace: forced B7 samples its forced value", mine[5], 0);
    unforce(kB7);
  }

  // Selection limits.
  {
    expect_eq("trace: add index 21 -> -1", add_var(mark(kVarListSize)), -1);
    expect_eq("trace: add BOOL with byte offset 1 -> -1", add_var(mark(kB7, 8, 0)), -1);
    // 72 bits are 9 bytes, one more than the identifier holds.
    expect_eq("trace: add 9 bytes -> -1", add_var(mark(kRetainId, 0, 72)), -1);

    app().trace_reset(nullptr, nullptr);
    bool eight = true;
    // Eight items of 8 bytes fill the 64-byte sample exactly. The same variable may be added
    // repeatedly, so one index is enough.
    for (int i = 0; i < 8; ++i) eight = eight && add_var(mark(kRetainId)) == 8;
    expect_true("trace: eight 8-byte variables accepted", eight);
    // Just eight variables are selected here, so this refusal comes from the byte limit: 64 + 1 is
    // more than 64.
    expect_eq("trace: a 1-byte ninth past 64 bytes -> -1", add_var(mark(kB1)), -1);
    uint8_t sample[64];
    expect_eq("trace: 64-byte sample", app().trace_capture(nullptr, sample), 64);
    // The eighth item starts at 7 * 8 = 56.
    expect_bytes("trace: last item is the retain identifier", sample + 56, g_retain_id, 8);

    app().trace_reset(nullptr, nullptr);
    bool sixteen = true;
    // Sixteen BOOLs take 16 of the 64 bytes, so refusing the next one tests the limit on the
    // number of variables, apart from the byte limit.
    for (int i = 0; i < 16; ++i) sixteen = sixteen && add_var(mark(kB1)) == 1;
    expect_true("trace: sixteen BOOLs accepted", sixteen);
    expect_eq("trace: a seventeenth variable -> -1", add_var(mark(kB2)), -1);
    app().trace_reset(nullptr, nullptr);
    expect_eq("trace: capture after reset -> 0", app().trace_capture(nullptr, nullptr), 0);
  }
  bool_byte() = 0;
  memset(marker(), 0, kMarkerSize);
}

// ---- retain ------------------------------------------------------------------------------

void check_retain() {
  // Counts from here, so that the totals below cover just the calls made in this function.
  rte.retain_writes = 0;
  // A known fill makes a write beyond the 8 identifier bytes visible at retain[8].
  memset(rte.retain, kRetainFill, kRetainSize);
  expect_eq("retain: update -> 0", app().retain_update(), 0);
  expect_bytes("retain: identifier at offset 0 of the store", rte.retain, g_retain_id, 8);
  expect_hex("retain: nothing written past the identifier", rte.retain[8], kRetainFill);
  expect_eq("retain: one write", rte.retain_writes, 1);
  expect_eq("retain: recover with the same store -> 0", app().retain_recover(), 0);
  // One flipped bit inside the identifier is enough for the store to count as belonging to another
  // layout.
  rte.retain[3] ^= 0x01;
  expect_eq("retain: recover with a different identifier -> -1", app().retain_recover(), -1);
  // Fresh storage: identifier 0 equals the example's (absent) previous layout.
  memset(rte.retain, 0, kRetainSize);
  expect_eq("retain: recover from zeroed storage -> 0", app().retain_recover(), 0);
  // The count is still 1 after three recover calls, one of them refused.
  expect_eq("retain: recover never writes", rte.retain_writes, 1);
}

// ---- stop and a start that lacks a name ----------------------------------------------------

void check_stop() {
  const PlcAppRet r = app().stop();
  expect_true("stop: success", r.code == kPlcApp_Success && r.msg == nullptr);
}

// Must run last: it resets the host's records and places the image again, which ends the use of
// g_mast and of the state the earlier checks built up.
void check_start_without_rtc_read() {
  const char* const kMissing = plc::sys_api::name(kPlcSysApi_rtc_read);
  rte_reset(kMissing);
  place_image(app());
  const PlcRteAbi abi = rte_abi();
  const PlcAppRet ri = app().init(&abi);
  expect_true("restart: init success", ri.code == kPlcApp_Success && ri.msg == nullptr);
  const PlcAppRet r = app().start(0, nullptr);
  expect_eq("restart: start code kPlcApp_SysLibApiNotFound", r.code, kPlcApp_SysLibApiNotFound);
  expect_str("restart: start msg", r.msg, kMissing);
  // The texts were just compared as equal; this compares addresses. A different address shows that
  // the message is not the host's own string handed back.
  expect_true("restart: msg is the image's own text", r.msg != kMissing);
  expect_eq("restart: no task registered", rte.task_count, 0);
  // One lookup means rtc_read is the first name the image binds and that start gives up at once. A
  // change in the binding order changes this number.
  expect_eq("restart: binding stopped at the missing name", rte.api_lookups, 1);
}

}  // namespace
}  // namespace fw

extern "C" int fw_main(void) {
  using namespace fw;
  // "fw run CYCLES ..." on the semihosting command line selects the generic mode.
  static char cmdline[512];
  // Holds pointers into `cmdline`, which is split in place, so the buffer must stay alive and
  // unchanged while the arguments are in use.
  static char* args[32];
  int argc = 0;
  fw_semihost_cmdline(cmdline, sizeof cmdline);
  for (char* p = cmdline; *p != '\0' && argc < 32;) {
    while (*p == ' ') *p++ = '\0';
    // Trailing spaces bring the inner loop to the end of the text; without this test an empty
    // argument would be added.
    if (*p == '\0') break;
    args[argc++] = p;
    while (*p != '\0' && *p != ' ') ++p;
  }
  // args[0] is the program's name. For "fw run 5 all" argc is 4, and generic_run receives 2
  // arguments, "5" and "all".
  if (argc >= 2 && strcmp(args[1], "run") == 0) {
    Line().str("qemu-m7: generic run of the image at ").hex(kImageBase).emit();
    return generic_run(argc - 2, args + 2);
  }
  Line().str("qemu-m7: image at ").hex(kImageBase).emit();
  check_fpu();
  // The short-circuit keeps the image uncalled until its header has passed, and skips the checks
  // below when there is no usable task. Failures recorded up to then still reach verdict().
  if (check_header() && check_lifecycle()) {
    check_typical_event();
    // Comes before the trace and retain checks because it records the retain identifier they
    // compare with.
    check_monitoring();
    check_trace();
    check_retain();
    check_stop();
    check_start_without_rtc_read();
  }
  return verdict();
}
