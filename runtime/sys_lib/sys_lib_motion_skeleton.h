// The one skeleton every motion block is built from: reference resolution in its two
// prologue orders, edge detection, command writes, the state poll with its Done-row
// variants, the three clearing rules and the error mapping. Private to the library's units.
//
// The pieces are templates over the block record. An output is touched only if the record
// has it (checked at compile time), so one `clear(d, kBusy | kDone)` serves every record,
// and a record whose Done output is called InVelocity or InSync gets it through
// `done_of`. A block body then reads as what it sends and where it departs.
#pragma once

#include <string.h>

#include <cmath>

#include "sys_lib_motion.h"
#include "sys_lib_motion_api.h"

namespace plc::motion {

// ErrorIDs the blocks raise on their own.
inline constexpr WORD kErrUnmapped = 1000;
inline constexpr WORD kErrNotReferenced = 1004;
inline constexpr WORD kErrAxisRef = 1100;
inline constexpr WORD kErrBadParameter = 1103;
inline constexpr WORD kErrBadValue = 1104;
inline constexpr WORD kErrGroupRef = 1300;
inline constexpr WORD kErrGroupEmpty = 1305;

inline constexpr int kNumParameters = 10;

inline WORD map_error(uint32_t code) {
  const WORD id = code < 100 ? _error_id[code] : 0;
  return id != 0 ? id : kErrUnmapped;
}

// ---- Outputs ---------------------------------------------------------------------------

// A set of outputs. kError stands for Error and ErrorID together; kDone for the record's
// Done output whatever it is called.
enum Out : unsigned {
  kBusy = 1u << 0,
  kActive = 1u << 1,
  kDone = 1u << 2,
  kAborted = 1u << 3,
  kError = 1u << 4,
  kValid = 1u << 5,
  kStatus = 1u << 6,
  kEndOfProfile = 1u << 7,
};

template <class T>
concept HasDone = requires(T* d) {
  d->Done;
}
|| requires(T* d) { d->InVelocity; }
|| requires(T* d) { d->InSync; };

template <HasDone T>
inline BOOL& done_of(T* d) {
  if constexpr (requires { d->Done; }) {
    return d->Done;
  } else if constexpr (requires { d->InVelocity; }) {
    return d->InVelocity;
  } else {
    return d->InSync;
  }
}

template <class T>
inline void clear(T* d, unsigned outs) {
  if constexpr (requires { d->Busy; }) {
    if (outs & kBusy) d->Busy = false;
  }
  if constexpr (requires { d->Active; }) {
    if (outs & kActive) d->Active = false;
  }
  if constexpr (HasDone<T>) {
    if (outs & kDone) done_of(d) = false;
  }
  if constexpr (requires { d->CommandAborted; }) {
    if (outs & kAborted) d->CommandAborted = false;
  }
  if constexpr (requires { d->Valid; }) {
    if (outs & kValid) d->Valid = false;
  }
  if constexpr (requires { d->Status; }) {
    if (outs & kStatus) d->Status = false;
  }
  if constexpr (requires { d->EndOfProfile; }) {
    if (outs & kEndOfProfile) d->EndOfProfile = false;
  }
  if (outs & kError) {
    d->Error = false;
    d->ErrorID = 0;
  }
}

template <class T>
inline void fail(T* d, WORD error_id) {
  d->Error = true;
  d->ErrorID = error_id;
}

template <class T>
inline void succeed(T* d) {
  clear(d, kError);
}

// Error with the mapped code when `fault` is set, cleared otherwise.
template <class T>
inline void report_fault(T* d, bool fault, uint32_t code) {
  if (fault) {
    fail(d, map_error(code));
  } else {
    succeed(d);
  }
}

template <class T>
inline void set_valid_busy(T* d) {
  d->Valid = true;
  d->Busy = true;
}

// ---- Edge detection ------------------------------------------------------------------

enum class Edge : uint8_t { kSteady, kRising, kFalling };

// The previous Execute lives in execute_d (enable_d in the touch probe).
template <class T>
inline BOOL& edge_memory(T* d) {
  if constexpr (requires { d->execute_d; }) {
    return d->execute_d;
  } else {
    return d->enable_d;
  }
}

template <class T>
inline Edge edge_update(T* d) {
  const bool prev = edge_memory(d);
  const bool now = d->Execute;
  edge_memory(d) = now;
  if (now == prev) return Edge::kSteady;
  return now ? Edge::kRising : Edge::kFalling;
}

// ---- Reference resolution and the two prologues ---------------------------------------

inline McAxisObjectList* object_of(const AXIS_REF& ref) {
  return static_cast<McAxisObjectList*>(ref.object);
}
inline McGroupObjectList* object_of(const AXES_GROUP_REF& ref) {
  return static_cast<McGroupObjectList*>(ref.object);
}

// The kernel error code behind a kMcCmd_Error or a fault. A reference whose object list
// never arrived reads as code 0, which maps to 1000.
inline uint32_t error_code(const AXIS_REF& ref) {
  return ref.object != nullptr ? object_of(ref)->AxisObject_ErrorCode : 0;
}
inline uint32_t error_code(const AXES_GROUP_REF& ref) {
  return ref.object != nullptr ? object_of(ref)->GroupObject_ErrorCode : 0;
}

inline McAxis check(AXIS_REF* ref) { return _check_axis(ref); }
inline McAxisGroup check(AXES_GROUP_REF* ref) { return _check_group(ref); }
inline WORD ref_error(const AXIS_REF*) { return kErrAxisRef; }
inline WORD ref_error(const AXES_GROUP_REF*) { return kErrGroupRef; }

// Resolves `ref`; when it does not resolve, raises 1100/1300 and clears `outs`.
template <class T, class Ref>
inline auto resolve(T* d, Ref* ref, unsigned outs) {
  auto handle = check(ref);
  if (handle == nullptr) {
    clear(d, outs);
    fail(d, ref_error(ref));
  }
  return handle;
}

// For blocks that touch the object list: a handle without its list counts as unresolved.
template <class T, class Ref>
inline auto resolve_with_object(T* d, Ref* ref, unsigned outs) {
  auto handle = check(ref);
  if (handle == nullptr || ref->object == nullptr) {
    clear(d, outs);
    fail(d, ref_error(ref));
    return decltype(handle){nullptr};
  }
  return handle;
}

// Edge-first prologue: the edge is consumed even in a call whose reference fails.
template <class T, class Ref>
inline auto edge_first(T* d, Ref* ref, unsigned outs, Edge* edge, bool need_object = false) {
  *edge = edge_update(d);
  return need_object ? resolve_with_object(d, ref, outs) : resolve(d, ref, outs);
}

// Reference-first prologue: the edge waits until the reference resolves.
template <class T, class Ref>
inline auto ref_first(T* d, Ref* ref, unsigned outs, Edge* edge, bool need_object = false) {
  auto handle = need_object ? resolve_with_object(d, ref, outs) : resolve(d, ref, outs);
  if (handle != nullptr) *edge = edge_update(d);
  return handle;
}

// ---- Kernel access -------------------------------------------------------------------

inline McAxisStatus read_status(McAxis axis) {
  McAxisStatus status;
  status.u32 = 0;
  _mc_axis_status_get(axis, &status);
  return status;
}
inline McAxisGroupStatus read_status(McAxisGroup group) {
  McAxisGroupStatus status;
  status.u32 = 0;
  _mc_group_status_get(group, &status);
  return status;
}
inline bool has_fault(const McAxisStatus& s) { return s.fault != 0; }
inline bool has_fault(const McAxisGroupStatus& s) { return s.bits.fault != 0; }

inline McRet control_set(McAxis axis, uint32_t mask, uint32_t bits) {
  return _mc_axis_control_set(axis, mask, bits);
}
inline McRet control_set(McAxisGroup group, uint32_t mask, uint32_t bits) {
  return _mc_group_control_set(group, mask, bits);
}

// Single-axis blocks send magnitudes of their dynamics.
inline McReal magnitude(REAL value) { return std::fabs(static_cast<McReal>(value)); }

// ---- Command write -------------------------------------------------------------------

inline McAxisCmd axis_cmd(McAxisCmdName name, uint8_t buffer_mode) {
  McAxisCmd cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.name = name;
  cmd.buffer_mode = static_cast<McBufferMode>(buffer_mode);
  return cmd;
}
inline McAxisGroupCmd group_cmd(McAxisGroupCmdName name, uint8_t buffer_mode) {
  McAxisGroupCmd cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.name = name;
  cmd.buffer_mode = static_cast<McBufferMode>(buffer_mode);
  return cmd;
}

inline McRet cmd_write(McAxis axis, const McAxisCmd& cmd, uint32_t* id) {
  return _mc_axis_cmd_write(axis, &cmd, id);
}
inline McRet cmd_write(McAxisGroup group, const McAxisGroupCmd& cmd, uint32_t* id) {
  return _mc_group_cmd_write(group, &cmd, id);
}

// Writes `cmd` and takes the result: on success the block follows the new identifier, is
// Busy, and clears Error with `on_success`; otherwise Error with the mapped result and
// `on_failure` cleared. True when accepted.
template <class T, class H, class Cmd>
inline bool write_cmd(T* d, H handle, const Cmd& cmd, unsigned on_success, unsigned on_failure) {
  uint32_t id = 0;
  const McRet ret = cmd_write(handle, cmd, &id);
  if (ret == kMc_Success) {
    d->cmd_id = id;
    d->Busy = true;
    clear(d, on_success | kError);
    return true;
  }
  clear(d, on_failure);
  fail(d, map_error(ret));
  return false;
}

// An action that completes within its call (parameter and position writes, membership):
// Done on success, Error otherwise; never Busy afterwards.
template <class T>
inline void complete(T* d, McRet ret, unsigned on_failure) {
  if (ret == kMc_Success) {
    clear(d, kBusy | kError);
    done_of(d) = true;
  } else {
    clear(d, on_failure);
    fail(d, map_error(ret));
  }
}

// ---- State poll ----------------------------------------------------------------------

// kMcCmd_Done means finished (Busy falls) or, for cam-in, synchronised (Busy stays and the
// command becomes Active).
enum class DoneRow : uint8_t { kFinished, kSynchronised };

inline McCmdState get_state(McAxis axis, uint32_t id) {
  McCmdState state;
  state.contant = 0;
  _mc_axis_cmd_get_state(axis, id, &state);
  return state;
}
inline McCmdState get_state(McAxisGroup group, uint32_t id) {
  McCmdState state;
  state.contant = 0;
  _mc_group_cmd_get_state(group, id, &state);
  return state;
}

template <DoneRow row = DoneRow::kFinished, class T, class H, class Ref>
inline void poll(T* d, H handle, const Ref* ref) {
  switch (get_state(handle, d->cmd_id).state) {
    case kMcCmd_Pending:
      d->Active = false;
      break;
    case kMcCmd_Active:
      d->Active = true;
      break;
    case kMcCmd_Done:
      if constexpr (row == DoneRow::kSynchronised) {
        done_of(d) = true;
        d->Active = true;
      } else {
        d->Busy = false;
        done_of(d) = true;
        d->Active = false;
      }
      break;
    case kMcCmd_Error:
      fail(d, map_error(error_code(*ref)));
      d->Busy = false;
      d->Active = false;
      break;
    case kMcCmd_CommandAborted:
      d->Busy = false;
      d->CommandAborted = true;
      d->Active = false;
      break;
    default:  // not a state: the kernel's answer is ignored
      break;
  }
}

// ---- Clearing rules ------------------------------------------------------------------

inline constexpr unsigned kTerminal = kDone | kActive | kAborted | kError;

// Terminal outputs stay visible for as long as Execute is held.
template <class T>
inline void idle_clear(T* d) {
  if (!d->Busy && !d->Execute) clear(d, kTerminal);
}

// Only a Done is cleared by Execute falling; Error and CommandAborted wait for the next edge.
template <class T>
inline void clear_on_done(T* d) {
  if (!d->Busy && done_of(d) && !d->Execute) clear(d, kTerminal);
}

// Stops following the command, which may still run in the kernel.
template <class T>
inline void full_clear(T* d) {
  clear(d, kBusy | kTerminal);
}

enum class Rule : uint8_t { kIdleClear, kClearOnDone };

// A steady call of a command block: follow the command while Busy, else the clearing rule.
template <Rule rule, DoneRow row = DoneRow::kFinished, class T, class H, class Ref>
inline void steady(T* d, H handle, const Ref* ref) {
  if (d->Busy) {
    poll<row>(d, handle, ref);
  } else if constexpr (rule == Rule::kIdleClear) {
    idle_clear(d);
  } else {
    clear_on_done(d);
  }
}

// ---- Request blocks ------------------------------------------------------------------

// A fault-reset request (axis or group): set on the rising edge, withdrawn on the falling
// edge or once the status shows no fault, which completes the block.
template <class T, class H>
inline void reset_request(T* d, H handle, Edge edge, uint32_t bit) {
  switch (edge) {
    case Edge::kFalling:
      control_set(handle, bit, 0);
      if (!d->Busy) clear(d, kError | kDone);
      return;
    case Edge::kRising:
      control_set(handle, bit, bit);
      clear(d, kError | kDone);
      d->Busy = true;
      return;
    case Edge::kSteady:
      if (d->Busy) {
        if (!has_fault(read_status(handle))) {
          control_set(handle, bit, 0);
          clear(d, kError | kBusy);
          d->Done = true;
        }
      } else if (d->Done && !d->Execute) {
        d->Done = false;
      }
      return;
  }
}

// The init of every block: all zero, then EN and ENO.
template <class T>
inline void init_block(T* d) {
  memset(d, 0, sizeof *d);
  d->EN = true;
  d->ENO = true;
}

}  // namespace plc::motion

// The init entry of a block whose init sets nothing beyond the common one.
#define MC_DEFINE_PLAIN_INIT(NAME) \
  extern "C" void NAME##_init__(NAME##_t* data) { init_block(data); }
