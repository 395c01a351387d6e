#include "motion_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "cam_profile.h"

namespace plc::host::motion {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.41421356237309504880;

// What the current trajectory of an axis or group is for; decides the reported state and
// what its end means.
enum Purpose : int {
  kIdle,
  kMove,        // position move or homing travel: ends at rest on a target
  kVelocity,    // reaches a velocity and holds it
  kHalt,        // a Halt command braking to rest
  kStopBrake,   // stop request, power loss or a locked direction: braking outside commands
  kFaultBrake,  // fault reaction
  kHoming,
  kCam,
  kCoast,       // constant velocity after cam-out
  kTransition,  // group: braking before an aborting move starts
};

bool finite(double x) { return std::isfinite(x); }

struct HistoryEntry {
  uint32_t id = 0;
  McCmdStateValue state = kMcCmd_Pending;
};

// States of the recent commands of one axis or group, found by identifier.
struct CommandLog {
  HistoryEntry entries[MotionKernel::kHistory];
  uint32_t next_id = 1;

  uint32_t add() {
    const uint32_t id = next_id++;
    if (next_id == 0) next_id = 1;  // 0 is never an identifier
    entries[id % MotionKernel::kHistory] = HistoryEntry{id, kMcCmd_Pending};
    return id;
  }
  void set(uint32_t id, McCmdStateValue state) {
    HistoryEntry& e = entries[id % MotionKernel::kHistory];
    if (id != 0 && e.id == id) e.state = state;
  }
  bool get(uint32_t id, McCmdStateValue* state) const {
    const HistoryEntry& e = entries[id % MotionKernel::kHistory];
    if (id == 0 || e.id != id) return false;
    *state = e.state;
    return true;
  }
};

template <typename T>
struct Ring {
  T items[MotionKernel::kQueueDepth];
  uint32_t head = 0;
  uint32_t count = 0;

  bool full() const { return count == MotionKernel::kQueueDepth; }
  void push(const T& t) { items[(head + count++) % MotionKernel::kQueueDepth] = t; }
  T pop() {
    T t = items[head];
    head = (head + 1) % MotionKernel::kQueueDepth;
    --count;
    return t;
  }
  T& at(uint32_t i) { return items[(head + i) % MotionKernel::kQueueDepth]; }
};

enum RequestKind : uint8_t { kRequestMotion, kRequestSetPosition, kRequestObjectWrite };

struct AxisRequest {
  uint32_t id = 0;  // 0 for queued position sets and object writes, which have no state
  RequestKind kind = kRequestMotion;
  McAxisCmd cmd{};
  double value = 0.0;
  bool relative = false;
  McObject object{};
};

struct GroupRequest {
  uint32_t id = 0;
  McAxisGroupCmd cmd{};
};

// Native type and access of each axis object, by McAxisObjectIndex.
enum class Native : uint8_t { kU32, kF32, kF64 };

struct ObjectInfo {
  size_t offset;
  Native type;
  bool read_only;
  bool non_negative;  // a dynamics limit
};

#define MC_OBJ(field, type, ro, nn) \
  { offsetof(McAxisObjectList, field), Native::type, ro, nn }
constexpr ObjectInfo kAxisObjects[kNumOfMcAxisObject] = {
    MC_OBJ(AxisObject_StatusWord, kU32, true, false),
    MC_OBJ(AxisObject_ErrorCode, kU32, true, false),
    MC_OBJ(AxisObject_DigitalInputs, kU32, true, false),
    MC_OBJ(AxisObject_DemandPosition, kF32, true, false),
    MC_OBJ(AxisObject_DemandVelocity, kF32, true, false),
    MC_OBJ(AxisObject_ActualPosition, kF32, true, false),
    MC_OBJ(AxisObject_ActualVelocity, kF32, true, false),
    MC_OBJ(AxisObject_ControlWord, kU32, true, false),
    MC_OBJ(AxisObject_StopDeceleration, kF32, false, true),
    MC_OBJ(AxisObject_StopJerk, kF32, false, true),
    MC_OBJ(AxisObject_ServoPosFactor, kF64, false, false),
    MC_OBJ(AxisObject_EncoderPosFactor, kF64, false, false),
    MC_OBJ(AxisObject_PositionLimitMin, kF64, false, false),
    MC_OBJ(AxisObject_PositionLimitMax, kF64, false, false),
    MC_OBJ(AxisObject_HomingMode, kU32, false, false),
    MC_OBJ(AxisObject_HomingOffset, kF32, false, false),
    MC_OBJ(AxisObject_HomingSpeedFast, kF32, false, true),
    MC_OBJ(AxisObject_HomingSpeedSlow, kF32, false, true),
    MC_OBJ(AxisObject_HomingAcceleration, kF32, false, true),
    MC_OBJ(AxisObject_MaxMotorSpeed, kF32, false, true),
    MC_OBJ(AxisObject_MaxMotorAcceleration, kF32, false, true),
    MC_OBJ(AxisObject_MaxMotorJerk, kF32, false, true),
    MC_OBJ(AxisObject_ProfileSpeed, kF32, false, true),
    MC_OBJ(AxisObject_ProfileAcceleration, kF32, false, true),
    MC_OBJ(AxisObject_ProfileDeceleration, kF32, false, true),
    MC_OBJ(AxisObject_ProfileJerk, kF32, false, true),
    MC_OBJ(AxisObject_PositionSetCsr, kU32, false, false),
    MC_OBJ(AxisObject_PositionSetValue, kF32, false, false),
    MC_OBJ(AxisObject_TriggerCsr, kU32, false, false),
    MC_OBJ(AxisObject_TriggerWidowPosStart, kF32, false, false),
    MC_OBJ(AxisObject_TriggerWidowPosEnd, kF32, false, false),
    MC_OBJ(AxisObject_TriggerPosition, kF32, true, false),
    MC_OBJ(AxisObject_CompareCsr, kU32, false, false),
    MC_OBJ(AxisObject_CompareConfig, kU32, false, false),
    MC_OBJ(AxisObject_ComparePoint0, kF32, false, false),
    MC_OBJ(AxisObject_ComparePoint1, kF32, false, false),
    MC_OBJ(AxisObject_ComparePoint2, kF32, false, false),
    MC_OBJ(AxisObject_ComparePoint3, kF32, false, false),
    MC_OBJ(AxisObject_ComparePoint4, kF32, false, false),
    MC_OBJ(AxisObject_ComparePoint5, kF32, false, false),
    MC_OBJ(AxisObject_ComparePoint6, kF32, false, false),
    MC_OBJ(AxisObject_ComparePoint7, kF32, false, false),
    MC_OBJ(AxisObject_ProfileTye, kU32, false, false),
    MC_OBJ(AxisObject_Sfactor, kF32, false, false),
    MC_OBJ(AxisObject_RotationCycle, kF32, false, true),
};
#undef MC_OBJ

// ORDER: McAxisObjectIndex. Rows name their fields, so strictly rising offsets over all 45
// rows mean row i is field i.
constexpr bool objects_in_index_order() {
  for (int i = 1; i < kNumOfMcAxisObject; ++i) {
    if (kAxisObjects[i].offset <= kAxisObjects[i - 1].offset) return false;
  }
  return true;
}
static_assert(objects_in_index_order(), "kAxisObjects out of McAxisObjectIndex order");

// The group list has no index enumeration; its fields are numbered in declaration order,
// all four bytes wide.
constexpr uint32_t kGroupObjectCount = sizeof(McGroupObjectList) / 4;
bool group_object_is_u32(uint32_t index) { return index <= 2 || index == 13; }

// Value of an object record as a double; false for an unknown type tag.
bool object_value(const McObject& o, double* out) {
  switch (o.type) {
    case kMc_F64:
      *out = o.value.f64;
      return true;
    case kMc_F32:
      *out = o.value.f32;
      return true;
    case kMc_I64:
      *out = static_cast<double>(o.value.i64);
      return true;
    case kMc_U64:
      *out = static_cast<double>(o.value.u64);
      return true;
    case kMc_I32:
      *out = o.value.i32;
      return true;
    case kMc_U32:
      *out = o.value.u32;
      return true;
    default:
      return false;
  }
}

template <typename T>
T saturate(double x) {
  if (!(x == x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<T>::lowest())) {
    return std::numeric_limits<T>::lowest();
  }
  if (x >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(x);
}

bool store_object_value(McObject* o, double x) {
  std::memset(&o->value, 0, sizeof o->value);
  switch (o->type) {
    case kMc_F64:
      o->value.f64 = x;
      return true;
    case kMc_F32:
      o->value.f32 = static_cast<float>(x);
      return true;
    case kMc_I64:
      o->value.i64 = saturate<int64_t>(x);
      return true;
    case kMc_U64:
      o->value.u64 = saturate<uint64_t>(x);
      return true;
    case kMc_I32:
      o->value.i32 = saturate<int32_t>(x);
      return true;
    case kMc_U32:
      o->value.u32 = saturate<uint32_t>(x);
      return true;
    default:
      return false;
  }
}

// Checks a value for a field of native type `t`; kMc_Success when it fits.
McRet check_native(Native t, double x, bool non_negative) {
  if (!finite(x)) return kMc_InvalidParamValue;
  if (non_negative && x < 0.0) return kMc_InvalidParamValue;
  switch (t) {
    case Native::kU32:
      if (x < 0.0 || x > 4294967295.0 || x != std::floor(x)) return kMc_ExceedValueLimit;
      return kMc_Success;
    case Native::kF32:
      if (std::fabs(x) > std::numeric_limits<float>::max()) return kMc_ExceedValueLimit;
      return kMc_Success;
    default:
      return kMc_Success;
  }
}

// First non-zero of the commanded value and the defaults, capped by `cap` when positive.
double pick(double commanded, double fallback1, double fallback2, double cap) {
  double v = std::fabs(commanded);
  if (!(v > 0.0)) v = std::fabs(fallback1);
  if (!(v > 0.0)) v = std::fabs(fallback2);
  if (cap > 0.0 && v > cap) v = cap;
  return finite(v) ? v : 0.0;
}

double angle_between(double from, double to, bool ccw) {
  double d = to - from;
  if (ccw) {
    while (d <= 1e-12) d += 2.0 * kPi;
    while (d > 2.0 * kPi + 1e-12) d -= 2.0 * kPi;
  } else {
    while (d >= -1e-12) d -= 2.0 * kPi;
    while (d < -2.0 * kPi - 1e-12) d += 2.0 * kPi;
  }
  return d;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

struct MotionKernel::Axis {
  bool exists = false;
  uint32_t index = 0;
  McAxisObjectList obj{};

  // Trajectory state at the current kernel time (logical coordinates).
  double p = 0.0, v = 0.0, a = 0.0;
  double offset = 0.0;  // logical minus machine position
  int purpose = kIdle;
  Profile profile = Profile::hold(0.0);
  uint64_t profile_start = 0;

  bool active = false;
  uint32_t active_id = 0;
  Ring<AxisRequest> queue;
  CommandLog log;

  uint32_t control = 0;
  bool ready = true;
  bool power_on = false;
  bool fault = false;
  bool fault_persistent = false;
  bool stop_latched = false;
  bool homed = false;
  bool limit_switch_pos = false, limit_switch_neg = false;
  double home_switch = 0.0;
  bool soft_pos = false, soft_neg = false;
  bool cam_end = false;

  // Cam selected by axis_select_cam.
  const McCamItem* cam_table = nullptr;
  uint32_t cam_size = 0;
  bool cam_periodic = false, cam_master_absolute = true, cam_slave_absolute = true;
  Axis* cam_master = nullptr;
  // Cam being followed.
  CamProfile cam;
  Axis* master = nullptr;
  double master_origin = 0.0, master_offset = 0.0, master_scaling = 1.0;
  double slave_origin = 0.0, slave_offset = 0.0, slave_scaling = 1.0, cam_f0 = 0.0;
  bool slave_relative = false, in_sync = false;
  double cam_shift = 0.0, cam_target_prev = 0.0;

  Group* group = nullptr;
  uint8_t group_slot = 0;

  uint32_t reject_count = 0;
  McRet reject_code = kMc_Success;
};

struct GroupMember {
  uint8_t ident = 0;
  MotionKernel::Axis* axis = nullptr;
};

struct GroupMotion {
  int purpose = kIdle;
  uint64_t start = 0;
  bool path = false;  // false: one profile per slot
  bool arc = false;
  double origin[4] = {};
  double dir[4] = {};  // unit direction of a line
  double length = 0.0;
  double cx = 0.0, cy = 0.0, radius = 0.0, theta0 = 0.0, sweep = 0.0, dz = 0.0;
  Profile s = Profile::hold(0.0);
  Profile axis[4] = {Profile::hold(0.0), Profile::hold(0.0), Profile::hold(0.0),
                     Profile::hold(0.0)};
  double shift[4] = {};
  // Limits before override, for replanning when the factors change: commanded and hard.
  double v_cmd = 0.0, v_hard = 0.0, a_cmd = 0.0, a_hard = 0.0, d_cmd = 0.0, d_hard = 0.0;
  double av_cmd[4] = {}, av_hard[4] = {}, aa_cmd[4] = {}, aa_hard[4] = {};
  double ad_cmd[4] = {}, ad_hard[4] = {};
  double target[4] = {};
  bool used[4] = {};
  McAxisGroupCmd next{};  // the move waiting for the transition brake
};

struct MotionKernel::Group {
  bool exists = false;
  uint32_t index = 0;
  McGroupObjectList obj{};
  GroupMember members[MC_GROUP_AXIS_SLOTS];
  uint8_t count = 0;

  uint32_t control = 0;
  bool enable_request = false, disable_request = false;
  bool enabled = false;
  bool fault = false, fault_persistent = false;
  bool stop_latched = false;
  bool disabling = false;

  bool active = false;
  uint32_t active_id = 0;
  Ring<GroupRequest> queue;
  CommandLog log;
  GroupMotion motion;
  double speed = 0.0, speed_prev = 0.0;

  double vel_factor = 1.0, acc_factor = 1.0, jerk_factor = 1.0;

  uint32_t reject_count = 0;
  McRet reject_code = kMc_Success;
};

// ---- Construction and handles ----------------------------------------------------------

MotionKernel::MotionKernel(const KernelConfig& config)
    : cycle_us_(config.cycle_us == 0 ? 1000 : config.cycle_us),
      dt_(static_cast<double>(cycle_us_) * 1e-6),
      configured_axes_(std::min(config.axes, kMaxAxes)),
      configured_groups_(std::min(config.groups, kMaxGroups)),
      axes_(new Axis[kMaxAxes]),
      groups_(new Group[kMaxGroups]) {
  for (uint32_t i = 0; i < configured_axes_; ++i) init_axis(axes_[i], i);
  for (uint32_t i = 0; i < configured_groups_; ++i) init_group(groups_[i], i);
}

MotionKernel::~MotionKernel() = default;

void MotionKernel::init_axis(Axis& ax, uint32_t index) {
  ax = Axis{};
  ax.exists = true;
  ax.index = index;
  McAxisObjectList& o = ax.obj;
  o.AxisObject_StopDeceleration = 5000.0f;
  o.AxisObject_ServoPosFactor = 1.0;
  o.AxisObject_EncoderPosFactor = 1.0;
  o.AxisObject_HomingSpeedFast = 50.0f;
  o.AxisObject_HomingSpeedSlow = 5.0f;
  o.AxisObject_HomingAcceleration = 500.0f;
  o.AxisObject_MaxMotorSpeed = 1000.0f;
  o.AxisObject_MaxMotorAcceleration = 10000.0f;
  o.AxisObject_MaxMotorJerk = 100000.0f;
  o.AxisObject_ProfileSpeed = 100.0f;
  o.AxisObject_ProfileAcceleration = 1000.0f;
  o.AxisObject_ProfileDeceleration = 1000.0f;
  o.AxisObject_Sfactor = 1.0f;
  update_axis_objects(ax);
}

void MotionKernel::init_group(Group& g, uint32_t index) {
  g = Group{};
  g.exists = true;
  g.index = index;
  g.obj.GroupObject_StopDeceleration = 5000.0f;
  g.obj.GroupObject_ProfileSpeed = 100.0f;
  g.obj.GroupObject_ProfileAcceleration = 1000.0f;
  g.obj.GroupObject_ProfileDeceleration = 1000.0f;
  g.obj.GroupObject_Sfactor = 1.0f;
  g.obj.GroupObject_StatusWord = group_status_word(g);
}

MotionKernel::Axis* MotionKernel::axis_of(McAxis handle) const {
  // Handles are addresses inside the kernel's own axis array: a foreign or stale value is
  // recognised without dereferencing it.
  const auto u = reinterpret_cast<uintptr_t>(handle);
  const auto base = reinterpret_cast<uintptr_t>(axes_.get());
  if (u < base) return nullptr;
  const uintptr_t diff = u - base;
  if (diff % sizeof(Axis) != 0 || diff / sizeof(Axis) >= kMaxAxes) return nullptr;
  Axis* ax = &axes_[diff / sizeof(Axis)];
  return ax->exists ? ax : nullptr;
}

MotionKernel::Group* MotionKernel::group_of(McAxisGroup handle) const {
  const auto u = reinterpret_cast<uintptr_t>(handle);
  const auto base = reinterpret_cast<uintptr_t>(groups_.get());
  if (u < base) return nullptr;
  const uintptr_t diff = u - base;
  if (diff % sizeof(Group) != 0 || diff / sizeof(Group) >= kMaxGroups) return nullptr;
  Group* g = &groups_[diff / sizeof(Group)];
  return g->exists ? g : nullptr;
}

MotionKernel::Axis* MotionKernel::axis_at(uint32_t index) {
  return index < kMaxAxes && axes_[index].exists ? &axes_[index] : nullptr;
}

MotionKernel::Group* MotionKernel::group_at(uint32_t index) {
  return index < kMaxGroups && groups_[index].exists ? &groups_[index] : nullptr;
}

McAxis MotionKernel::axis_handle(uint32_t index) {
  Axis* ax = axis_at(index);
  return ax != nullptr ? reinterpret_cast<McAxis>(ax) : nullptr;
}

McAxisGroup MotionKernel::group_handle(uint32_t index) {
  Group* g = group_at(index);
  return g != nullptr ? reinterpret_cast<McAxisGroup>(g) : nullptr;
}

// ---- Axis and group objects ------------------------------------------------------------

McRet MotionKernel::get_axis(McAxis* axis, uint8_t index) {
  if (axis == nullptr) return kMc_InvalidParamValue;
  *axis = axis_handle(index);
  return *axis != nullptr ? kMc_Success : kMc_InvalidAxisIndex;
}

McRet MotionKernel::get_group(McAxisGroup* group, uint8_t index) {
  if (group == nullptr) return kMc_InvalidParamValue;
  *group = group_handle(index);
  return *group != nullptr ? kMc_Success : kMc_InvalidAxisIndex;
}

McRet MotionKernel::create_axis(McAxis* axis) {
  if (axis == nullptr) return kMc_InvalidParamValue;
  *axis = nullptr;
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    if (!axes_[i].exists) {
      init_axis(axes_[i], i);
      *axis = reinterpret_cast<McAxis>(&axes_[i]);
      return kMc_Success;
    }
  }
  return kMc_OutOfMemory;
}

McRet MotionKernel::destroy_axis(McAxis* axis) {
  if (axis == nullptr) return kMc_InvalidParamValue;
  Axis* ax = axis_of(*axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (ax->group != nullptr) return kMc_GroupAxisExist;
  if (ax->power_on || ax->v != 0.0) return kSimRet_StateForbids;
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& other = axes_[i];
    if (other.cam_master == ax) other.cam_master = nullptr;
  }
  ax->exists = false;
  *axis = nullptr;
  return kMc_Success;
}

McRet MotionKernel::create_group(McAxisGroup* group) {
  if (group == nullptr) return kMc_InvalidParamValue;
  *group = nullptr;
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    if (!groups_[i].exists) {
      init_group(groups_[i], i);
      *group = reinterpret_cast<McAxisGroup>(&groups_[i]);
      return kMc_Success;
    }
  }
  return kMc_OutOfMemory;
}

McRet MotionKernel::destroy_group(McAxisGroup* group) {
  if (group == nullptr) return kMc_InvalidParamValue;
  Group* g = group_of(*group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (g->enabled) return kMc_GroupNotStopped;
  release_group_axes(*g);
  for (uint8_t i = 0; i < g->count; ++i) g->members[i].axis->group = nullptr;
  g->exists = false;
  *group = nullptr;
  return kMc_Success;
}

McRet MotionKernel::axis_get_object_list(McAxis axis, McAxisObjectList** list) {
  if (list == nullptr) return kMc_InvalidParamValue;
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  *list = &ax->obj;
  return kMc_Success;
}

McRet MotionKernel::group_get_object_list(McAxisGroup group, McGroupObjectList** list) {
  if (list == nullptr) return kMc_InvalidParamValue;
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  *list = &g->obj;
  return kMc_Success;
}

void MotionKernel::apply_object_write(Axis& ax, const McObject& object) {
  const ObjectInfo& info = kAxisObjects[object.index];
  double x = 0.0;
  object_value(object, &x);
  auto* base = reinterpret_cast<unsigned char*>(&ax.obj) + info.offset;
  switch (info.type) {
    case Native::kU32: {
      const auto u = static_cast<uint32_t>(x);
      std::memcpy(base, &u, sizeof u);
      break;
    }
    case Native::kF32: {
      const auto f = static_cast<float>(x);
      std::memcpy(base, &f, sizeof f);
      break;
    }
    case Native::kF64:
      std::memcpy(base, &x, sizeof x);
      break;
  }
}

McRet MotionKernel::axis_object_write(McAxis axis, const McObject* object, bool queued) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (object == nullptr) return kMc_InvalidParamValue;
  if (object->index >= kNumOfMcAxisObject) return kMc_InvalidObjectIndex;
  const ObjectInfo& info = kAxisObjects[object->index];
  if (info.read_only) return kMc_ObjectReadOnly;
  double x = 0.0;
  if (!object_value(*object, &x)) return kMc_InvalidParamValue;
  const McRet fits = check_native(info.type, x, info.non_negative);
  if (fits != kMc_Success) return fits;
  if (queued && (ax->active || ax->queue.count > 0)) {
    if (ax->queue.full()) return kMc_CommandQueueFull;
    AxisRequest r;
    r.kind = kRequestObjectWrite;
    r.object = *object;
    ax->queue.push(r);
    return kMc_Success;
  }
  apply_object_write(*ax, *object);
  return kMc_Success;
}

McRet MotionKernel::axis_object_read(McAxis axis, McObject* object) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (object == nullptr) return kMc_InvalidParamValue;
  if (object->index >= kNumOfMcAxisObject) return kMc_InvalidObjectIndex;
  update_axis_objects(*ax);
  const ObjectInfo& info = kAxisObjects[object->index];
  const auto* base = reinterpret_cast<const unsigned char*>(&ax->obj) + info.offset;
  double x = 0.0;
  switch (info.type) {
    case Native::kU32: {
      uint32_t u;
      std::memcpy(&u, base, sizeof u);
      x = u;
      break;
    }
    case Native::kF32: {
      float f;
      std::memcpy(&f, base, sizeof f);
      x = f;
      break;
    }
    case Native::kF64:
      std::memcpy(&x, base, sizeof x);
      break;
  }
  return store_object_value(object, x) ? kMc_Success : kMc_InvalidParamValue;
}

McRet MotionKernel::group_object_write(McAxisGroup group, const McObject* object, bool queued) {
  (void)queued;  // group parameters take effect at the next command in any case
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (object == nullptr) return kMc_InvalidParamValue;
  if (object->index >= kGroupObjectCount) return kMc_InvalidObjectIndex;
  if (object->index <= 2) return kMc_ObjectReadOnly;
  double x = 0.0;
  if (!object_value(*object, &x)) return kMc_InvalidParamValue;
  const bool u32 = group_object_is_u32(object->index);
  const McRet fits = check_native(u32 ? Native::kU32 : Native::kF32, x, !u32);
  if (fits != kMc_Success) return fits;
  auto* base = reinterpret_cast<unsigned char*>(&g->obj) + 4u * object->index;
  if (u32) {
    const auto u = static_cast<uint32_t>(x);
    std::memcpy(base, &u, 4);
  } else {
    const auto f = static_cast<float>(x);
    std::memcpy(base, &f, 4);
  }
  return kMc_Success;
}

McRet MotionKernel::group_object_read(McAxisGroup group, McObject* object) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (object == nullptr) return kMc_InvalidParamValue;
  if (object->index >= kGroupObjectCount) return kMc_InvalidObjectIndex;
  g->obj.GroupObject_StatusWord = group_status_word(*g);
  const auto* base = reinterpret_cast<const unsigned char*>(&g->obj) + 4u * object->index;
  double x;
  if (group_object_is_u32(object->index)) {
    uint32_t u;
    std::memcpy(&u, base, 4);
    x = u;
  } else {
    float f;
    std::memcpy(&f, base, 4);
    x = f;
  }
  return store_object_value(object, x) ? kMc_Success : kMc_InvalidParamValue;
}

// ---- Axis status and control -----------------------------------------------------------

McAxisState MotionKernel::state_of(const Axis& ax) const {
  if (ax.fault) return kMcAxisState_ErrorStop;
  if (ax.purpose == kStopBrake || ax.purpose == kFaultBrake) return kMcAxisState_Stopping;
  if ((ax.control & kMcAxisCtrl_Stop) != 0 && ax.power_on) return kMcAxisState_Stopping;
  if (!ax.power_on) return kMcAxisState_Disabled;
  if (ax.group != nullptr && ax.group->enabled) {
    return group_moving(*ax.group) ? kMcAxisState_DiscreteMotion : kMcAxisState_Standstill;
  }
  switch (ax.purpose) {
    case kHoming:
      return kMcAxisState_Homing;
    case kMove:
    case kHalt:
      return kMcAxisState_DiscreteMotion;
    case kVelocity:
    case kCoast:
      return kMcAxisState_ContinuousMotion;
    case kCam:
      return kMcAxisState_SynchronizedMotion;
    default:
      return kMcAxisState_Standstill;
  }
}

uint32_t MotionKernel::status_word(const Axis& ax) const {
  const double sign = (ax.control & kMcAxisCtrl_Invert) != 0 ? -1.0 : 1.0;
  const double v = sign * ax.v;
  const double a = sign * ax.a;
  McAxisStatus s;
  s.u32 = 0;
  s.ready = ax.ready && !ax.fault;
  s.power_on = ax.power_on;
  s.homed = ax.homed;
  s.fault = ax.fault;
  s.constant_velocity = v != 0.0 && a == 0.0;
  s.accelerating = a * v > 0.0;
  s.decelerating = a * v < 0.0;
  s.direction_positive = v > 0.0;
  s.direction_negative = v < 0.0;
  s.switch_home = std::fabs((ax.p - ax.offset) - ax.home_switch) <= 1e-6;
  s.switch_limit_pos = ax.limit_switch_pos;
  s.switch_limit_neg = ax.limit_switch_neg;
  s.communication_ready = 1;
  s.simulation = 1;
  s.soft_limit_pos = ax.soft_pos;
  s.soft_limit_neg = ax.soft_neg;
  s.cam_end = ax.cam_end;
  s.axis_state = state_of(ax);
  return s.u32;
}

void MotionKernel::update_axis_objects(Axis& ax) {
  const double sign = (ax.control & kMcAxisCtrl_Invert) != 0 ? -1.0 : 1.0;
  McAxisObjectList& o = ax.obj;
  o.AxisObject_StatusWord = status_word(ax);
  o.AxisObject_DemandPosition = static_cast<float>(ax.p);
  o.AxisObject_DemandVelocity = static_cast<float>(ax.v);
  o.AxisObject_ActualPosition = static_cast<float>(sign * ax.p);
  o.AxisObject_ActualVelocity = static_cast<float>(sign * ax.v);
  o.AxisObject_ControlWord = ax.control;
}

McRet MotionKernel::axis_control_set(McAxis axis, uint32_t bit_mask, uint32_t bit_set) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  ax->control = (ax->control & ~bit_mask) | (bit_set & bit_mask);
  ax->obj.AxisObject_ControlWord = ax->control;
  return kMc_Success;
}

McRet MotionKernel::axis_status_get(McAxis axis, McAxisStatus* status) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (status == nullptr) return kMc_InvalidParamValue;
  status->u32 = status_word(*ax);
  return kMc_Success;
}

McRet MotionKernel::axis_feedback_read(McAxis axis, McReal* position, McReal* velocity,
                                       McReal* accel) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  const double sign = (ax->control & kMcAxisCtrl_Invert) != 0 ? -1.0 : 1.0;
  if (position != nullptr) *position = sign * ax->p;
  if (velocity != nullptr) *velocity = ax->v == 0.0 ? 0.0 : sign * ax->v;
  if (accel != nullptr) *accel = ax->a == 0.0 ? 0.0 : sign * ax->a;
  return kMc_Success;
}

void MotionKernel::shift_axis(Axis& ax, double delta) {
  ax.p += delta;
  ax.offset += delta;
  ax.profile.shift(delta);
  ax.cam_shift += delta;
  if (ax.group != nullptr) ax.group->motion.shift[ax.group_slot] += delta;
}

McRet MotionKernel::axis_set_position(McAxis axis, McReal position, bool relative, bool queued) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (!finite(position)) return kMc_InvalidParamValue;
  if (queued && (ax->active || ax->queue.count > 0)) {
    if (ax->queue.full()) return kMc_CommandQueueFull;
    AxisRequest r;
    r.kind = kRequestSetPosition;
    r.value = position;
    r.relative = relative;
    ax->queue.push(r);
    return kMc_Success;
  }
  shift_axis(*ax, relative ? position : position - ax->p);
  // An absolute set gives the axis a reference, as a completed encoder preset does.
  if (!relative) ax->obj.AxisObject_PositionSetCsr |= kCsrDone;
  update_axis_objects(*ax);
  return kMc_Success;
}

McRet MotionKernel::axis_select_cam(McAxis slave, McAxis master, McCamItem* table, uint32_t size,
                                    bool periodic, bool master_absolute, bool slave_absolute) {
  Axis* s = axis_of(slave);
  Axis* m = axis_of(master);
  if (s == nullptr || m == nullptr) return kMc_InvalidAxis;
  if (s == m || !CamProfile::valid(table, size)) return kMc_InvalidParamValue;
  s->cam_table = table;
  s->cam_size = size;
  s->cam_periodic = periodic;
  s->cam_master_absolute = master_absolute;
  s->cam_slave_absolute = slave_absolute;
  s->cam_master = m;
  return kMc_Success;
}

// ---- Axis commands ---------------------------------------------------------------------

McRet MotionKernel::check_axis_cmd(Axis& ax, const McAxisCmd& cmd) const {
  switch (cmd.name) {
    case kMcAxisCmd_Home:
    case kMcAxisCmd_Halt:
    case kMcAxisCmd_MoveAbsolute:
    case kMcAxisCmd_MoveRelative:
    case kMcAxisCmd_MoveVelocity:
    case kMcAxisCmd_CamIn:
    case kMcAxisCmd_CamOut:
      break;
    default:
      return kMc_UnsupportedMotionCmd;
  }
  if (cmd.buffer_mode > kMcBufferMode_BlendingHigh) return kMc_UnSupportedBufferMode;
  if (ax.fault) return kMc_AxisInStateErrorStop;
  if (!ax.power_on) return kMc_AxisInStateDisabled;
  if ((ax.control & kMcAxisCtrl_Stop) != 0 || ax.purpose == kStopBrake ||
      ax.purpose == kFaultBrake) {
    return kSimRet_StateForbids;
  }
  if (ax.group != nullptr && ax.group->enabled) return kSimRet_StateForbids;
  const bool aborting = cmd.buffer_mode == kMcBufferMode_Aborting;
  if (aborting && ax.purpose == kHoming) return kSimRet_StateForbids;
  if (!aborting && ax.queue.full()) return kMc_CommandQueueFull;

  const McAxisObjectList& o = ax.obj;
  const double vcap = o.AxisObject_MaxMotorSpeed, acap = o.AxisObject_MaxMotorAcceleration;
  switch (cmd.name) {
    case kMcAxisCmd_Halt:
      if (!finite(cmd.halt.deceleration) || !finite(cmd.halt.jerk)) return kMc_InvalidParamValue;
      break;
    case kMcAxisCmd_MoveAbsolute:
    case kMcAxisCmd_MoveRelative: {
      const auto& m = cmd.move_absolute;
      const auto& r = cmd.move_relative;
      const bool abs = cmd.name == kMcAxisCmd_MoveAbsolute;
      const double vals[] = {abs ? m.position : r.distance, abs ? m.velocity : r.velocity,
                             abs ? m.acceleration : r.acceleration,
                             abs ? m.deceleration : r.deceleration, abs ? m.jerk : r.jerk};
      for (double x : vals) {
        if (!finite(x)) return kMc_InvalidParamValue;
      }
      if (pick(vals[1], o.AxisObject_ProfileSpeed, 0.0, vcap) <= 0.0 ||
          pick(vals[2], o.AxisObject_ProfileAcceleration, acap, acap) <= 0.0 ||
          pick(vals[3], o.AxisObject_ProfileDeceleration, acap, acap) <= 0.0) {
        return kMc_InvalidParamValue;
      }
      const bool limits = o.AxisObject_PositionLimitMax > o.AxisObject_PositionLimitMin &&
                          (ax.homed || (o.AxisObject_PositionSetCsr & kCsrDone) != 0);
      if (abs && limits &&
          (m.position > o.AxisObject_PositionLimitMax ||
           m.position < o.AxisObject_PositionLimitMin)) {
        return kMc_ExceedValueLimit;
      }
      break;
    }
    case kMcAxisCmd_MoveVelocity: {
      const auto& m = cmd.move_velocity;
      if (!finite(m.velocity) || !finite(m.acceleration) || !finite(m.deceleration) ||
          !finite(m.jerk)) {
        return kMc_InvalidParamValue;
      }
      if (pick(m.acceleration, o.AxisObject_ProfileAcceleration, acap, acap) <= 0.0 ||
          pick(m.deceleration, o.AxisObject_ProfileDeceleration, acap, acap) <= 0.0) {
        return kMc_InvalidParamValue;
      }
      break;
    }
    case kMcAxisCmd_CamIn: {
      const auto& c = cmd.cam_in;
      const Axis* m = axis_of(c.master);
      if (m == nullptr) return kMc_InvalidAxis;
      if (m == &ax || ax.cam_table == nullptr) return kMc_InvalidParamValue;
      if (!finite(c.master_offset) || !finite(c.slave_offset) || !finite(c.master_scaling) ||
          !finite(c.slave_scaling) || c.master_scaling == 0.0 ||
          c.start_mode > kMcCamStartMode_RampIn ||
          c.master_value_source > kMcValueSource_ActualValue) {
        return kMc_InvalidParamValue;
      }
      break;
    }
    default:
      break;
  }
  return kMc_Success;
}

McRet MotionKernel::axis_cmd_write(McAxis axis, const McAxisCmd* cmd, uint32_t* id) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (cmd == nullptr) return kMc_InvalidParamValue;
  if (ax->reject_count > 0) {
    --ax->reject_count;
    return ax->reject_code;
  }
  const McRet r = check_axis_cmd(*ax, *cmd);
  if (r != kMc_Success) return r;
  if (cmd->buffer_mode == kMcBufferMode_Aborting) {
    abort_axis_commands(*ax, kMcCmd_CommandAborted);
  }
  AxisRequest req;
  req.id = ax->log.add();
  req.cmd = *cmd;
  ax->queue.push(req);
  if (id != nullptr) *id = req.id;
  return kMc_Success;
}

McRet MotionKernel::axis_cmd_get_state(McAxis axis, uint32_t id, McCmdState* state) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (state == nullptr) return kMc_InvalidParamValue;
  McCmdStateValue s;
  if (!ax->log.get(id, &s)) return kMc_InvalidParamValue;
  state->contant = 0;
  state->state = s;
  return kMc_Success;
}

void MotionKernel::finish_axis_command(Axis& ax, McCmdStateValue state) {
  if (!ax.active) return;
  ax.log.set(ax.active_id, state);
  ax.active = false;
}

void MotionKernel::abort_axis_commands(Axis& ax, McCmdStateValue active_state) {
  finish_axis_command(ax, active_state);
  while (ax.queue.count > 0) {
    const AxisRequest r = ax.queue.pop();
    if (r.id != 0) ax.log.set(r.id, kMcCmd_CommandAborted);
  }
}

void MotionKernel::set_profile(Axis& ax, const Profile& profile, int purpose) {
  ax.profile = profile;
  ax.profile_start = cycle_;
  ax.purpose = purpose;
}

void MotionKernel::brake_axis(Axis& ax, int purpose, double dec) {
  if (ax.v == 0.0) {
    set_profile(ax, Profile::hold(ax.p), kIdle);
  } else {
    set_profile(ax, Profile::to_rest(ax.p, ax.v, dec), purpose);
  }
}

static double stop_deceleration(const McAxisObjectList& o) {
  return pick(o.AxisObject_StopDeceleration, o.AxisObject_MaxMotorAcceleration, 1000.0, 0.0);
}

void MotionKernel::fault_axis(Axis& ax, uint32_t code, bool persistent) {
  ax.obj.AxisObject_ErrorCode = code;
  ax.fault_persistent = ax.fault_persistent || persistent;
  if (ax.fault) return;
  ax.fault = true;
  abort_axis_commands(ax, kMcCmd_Error);
  if (ax.purpose == kCam) ax.master = nullptr;
  if (ax.group != nullptr && ax.group->enabled) return;  // the group brakes its path
  brake_axis(ax, kFaultBrake, stop_deceleration(ax.obj));
}

void MotionKernel::start_axis_motion(Axis& ax, const McAxisCmd& cmd) {
  const McAxisObjectList& o = ax.obj;
  const double vcap = o.AxisObject_MaxMotorSpeed, acap = o.AxisObject_MaxMotorAcceleration;
  auto fail = [&](uint32_t code) {
    ax.obj.AxisObject_ErrorCode = code;
    finish_axis_command(ax, kMcCmd_Error);
    if (ax.v != 0.0) {
      brake_axis(ax, kStopBrake, stop_deceleration(o));
    } else if (ax.purpose != kIdle) {
      set_profile(ax, Profile::hold(ax.p), kIdle);
    }
  };
  auto locked = [&](int direction) {
    return (direction > 0 && (ax.control & kMcAxisCtrl_NoPositive) != 0) ||
           (direction < 0 && (ax.control & kMcAxisCtrl_NoNegative) != 0);
  };
  if (ax.purpose == kCam) ax.master = nullptr;
  ax.cam_end = false;
  Profile profile;
  int purpose = kMove;
  switch (cmd.name) {
    case kMcAxisCmd_Home: {
      const double speed = pick(o.AxisObject_HomingSpeedFast, o.AxisObject_ProfileSpeed, 0.0, vcap);
      const double acc =
          pick(o.AxisObject_HomingAcceleration, o.AxisObject_ProfileAcceleration, acap, acap);
      const double target = o.AxisObject_HomingMode == 0 ? ax.p : ax.home_switch + ax.offset;
      if (speed <= 0.0 || acc <= 0.0) return fail(kMc_InvalidParamValue);
      profile = Profile::to_position(ax.p, ax.v, target, speed, acc, acc);
      purpose = kHoming;
      ax.homed = false;
      break;
    }
    case kMcAxisCmd_Halt:
      profile = Profile::to_rest(
          ax.p, ax.v, pick(cmd.halt.deceleration, acap, o.AxisObject_ProfileDeceleration, acap));
      purpose = kHalt;
      break;
    case kMcAxisCmd_MoveAbsolute:
    case kMcAxisCmd_MoveRelative: {
      const bool abs = cmd.name == kMcAxisCmd_MoveAbsolute;
      const auto& m = cmd.move_absolute;
      const auto& r = cmd.move_relative;
      const double target = abs ? m.position : ax.p + r.distance;
      const bool limits = o.AxisObject_PositionLimitMax > o.AxisObject_PositionLimitMin &&
                          (ax.homed || (o.AxisObject_PositionSetCsr & kCsrDone) != 0);
      if (limits &&
          (target > o.AxisObject_PositionLimitMax || target < o.AxisObject_PositionLimitMin)) {
        return fail(kMc_ExceedValueLimit);
      }
      const double vmax = pick(abs ? m.velocity : r.velocity, o.AxisObject_ProfileSpeed, 0.0, vcap);
      const double acc =
          pick(abs ? m.acceleration : r.acceleration, o.AxisObject_ProfileAcceleration, acap, acap);
      const double dec =
          pick(abs ? m.deceleration : r.deceleration, o.AxisObject_ProfileDeceleration, acap, acap);
      profile = Profile::to_position(ax.p, ax.v, target, vmax, acc, dec);
      break;
    }
    case kMcAxisCmd_MoveVelocity: {
      const auto& m = cmd.move_velocity;
      double vt = m.velocity;
      if (vcap > 0.0 && std::fabs(vt) > vcap) vt = vt > 0.0 ? vcap : -vcap;
      const double acc = pick(m.acceleration, o.AxisObject_ProfileAcceleration, acap, acap);
      const double dec = pick(m.deceleration, o.AxisObject_ProfileDeceleration, acap, acap);
      if (locked(vt > 0.0 ? 1 : (vt < 0.0 ? -1 : 0))) return fail(kSimRet_DirectionLocked);
      profile = Profile::to_velocity(ax.p, ax.v, vt, acc, dec);
      purpose = kVelocity;
      break;
    }
    case kMcAxisCmd_CamIn: {
      const auto& c = cmd.cam_in;
      Axis* m = axis_of(c.master);
      if (m == nullptr || ax.cam_table == nullptr) return fail(kMc_InvalidAxis);
      ax.cam = CamProfile(ax.cam_table, ax.cam_size, ax.cam_periodic);
      ax.master = m;
      ax.master_origin = m->p;
      ax.master_offset = c.master_offset;
      ax.master_scaling = c.master_scaling;
      ax.slave_offset = c.slave_offset;
      ax.slave_scaling = c.slave_scaling;
      ax.slave_relative = !ax.cam_slave_absolute || c.start_mode == kMcCamStartMode_Relative;
      ax.slave_origin = ax.p;
      ax.cam_shift = 0.0;
      ax.in_sync = false;
      ax.cam_f0 = 0.0;
      const double u0 = (ax.cam_master_absolute ? m->p : ax.cam.master_begin()) - c.master_offset;
      ax.cam_f0 = ax.cam.slave_at(u0 / c.master_scaling);
      ax.cam_target_prev = std::numeric_limits<double>::quiet_NaN();
      ax.purpose = kCam;
      return;
    }
    case kMcAxisCmd_CamOut:
      if (ax.purpose == kCam || ax.purpose == kCoast) {
        set_profile(ax, Profile::to_velocity(ax.p, ax.v, ax.v, 1.0, 1.0),
                    ax.v != 0.0 ? kCoast : kIdle);
      }
      finish_axis_command(ax, kMcCmd_Done);
      return;
    default:
      return fail(kMc_UnsupportedMotionCmd);
  }
  if (locked(profile.initial_direction())) return fail(kSimRet_DirectionLocked);
  set_profile(ax, profile, purpose);
}

void MotionKernel::run_axis_queue(Axis& ax) {
  while (!ax.active && ax.queue.count > 0 && ax.power_on && !ax.fault &&
         (ax.control & kMcAxisCtrl_Stop) == 0 && ax.purpose != kStopBrake &&
         ax.purpose != kFaultBrake) {
    AxisRequest r = ax.queue.pop();
    switch (r.kind) {
      case kRequestSetPosition:
        shift_axis(ax, r.relative ? r.value : r.value - ax.p);
        if (!r.relative) ax.obj.AxisObject_PositionSetCsr |= kCsrDone;
        break;
      case kRequestObjectWrite:
        apply_object_write(ax, r.object);
        break;
      case kRequestMotion:
        ax.active = true;
        ax.active_id = r.id;
        ax.log.set(r.id, kMcCmd_Active);
        start_axis_motion(ax, r.cmd);
        break;
    }
  }
}

void MotionKernel::step_axis_control(Axis& ax) {
  const McAxisObjectList& o = ax.obj;
  // Reset takes effect at rest, once the cause of a persistent fault is gone.
  if ((ax.control & kMcAxisCtrl_Reset) != 0 && ax.fault && !ax.fault_persistent && ax.v == 0.0) {
    ax.fault = false;
    ax.obj.AxisObject_ErrorCode = 0;
    if (ax.purpose == kFaultBrake) set_profile(ax, Profile::hold(ax.p), kIdle);
  }
  const bool want_power = (ax.control & kMcAxisCtrl_Enable) != 0 && ax.ready && !ax.fault;
  if (ax.power_on && !want_power) {
    ax.power_on = false;
    if (!ax.fault) {
      abort_axis_commands(ax, kMcCmd_CommandAborted);
      if (ax.purpose == kCam) ax.master = nullptr;
      if (ax.group == nullptr || !ax.group->enabled) {
        brake_axis(ax, kStopBrake, stop_deceleration(o));
      }
    }
  } else if (!ax.power_on && want_power && ax.v == 0.0) {
    ax.power_on = true;
  }
  const bool stop = (ax.control & kMcAxisCtrl_Stop) != 0;
  if (stop && !ax.stop_latched && ax.power_on && !ax.fault) {
    ax.stop_latched = true;
    abort_axis_commands(ax, kMcCmd_CommandAborted);
    if (ax.purpose == kCam) ax.master = nullptr;
    if (ax.group == nullptr || !ax.group->enabled) {
      brake_axis(ax, kStopBrake, stop_deceleration(o));
    }
  }
  if (!stop) ax.stop_latched = false;

  // Encoder preset at once; the probe-triggered modes wait for probe_event.
  const uint32_t csr = ax.obj.AxisObject_PositionSetCsr;
  if ((csr & kPresetNow) != 0 && (csr & kCsrDone) == 0) {
    shift_axis(ax, static_cast<double>(ax.obj.AxisObject_PositionSetValue) - ax.p);
    ax.obj.AxisObject_PositionSetCsr = csr | kCsrDone;
  }
}

void MotionKernel::step_axis_motion(Axis& ax) {
  if (ax.purpose == kCam || (ax.group != nullptr && ax.group->enabled)) return;
  const double t = static_cast<double>(cycle_ - ax.profile_start) * dt_;
  const MotionSample s = ax.profile.sample(t);
  ax.p = s.position;
  ax.v = s.velocity;
  ax.a = s.acceleration;
  if (!ax.profile.finished(t)) return;
  switch (ax.purpose) {
    case kMove:
    case kHalt:
      set_profile(ax, Profile::hold(ax.p), kIdle);
      finish_axis_command(ax, kMcCmd_Done);
      break;
    case kHoming:
      set_profile(ax, Profile::hold(ax.p), kIdle);
      shift_axis(ax, static_cast<double>(ax.obj.AxisObject_HomingOffset) - ax.p);
      ax.homed = true;
      finish_axis_command(ax, kMcCmd_Done);
      break;
    case kVelocity:
      finish_axis_command(ax, kMcCmd_Done);  // in velocity; the motion goes on
      break;
    case kStopBrake:
    case kFaultBrake:
      set_profile(ax, Profile::hold(ax.p), kIdle);
      break;
    case kCoast:
      if (ax.v == 0.0) set_profile(ax, Profile::hold(ax.p), kIdle);
      break;
    default:
      break;
  }
  run_axis_queue(ax);
}

void MotionKernel::step_cam(Axis& ax) {
  if (ax.purpose != kCam) return;
  Axis* m = ax.master;
  if (m == nullptr || !m->exists) {
    fault_axis(ax, kMc_InvalidAxis, false);
    return;
  }
  const double master_pos =
      ax.cam_master_absolute ? m->p : m->p - ax.master_origin + ax.cam.master_begin();
  const double u = (master_pos - ax.master_offset) / ax.master_scaling;
  bool past_end = false;
  const double f = ax.cam.slave_at(u, &past_end);
  double target = ax.slave_offset + ax.slave_scaling * f + ax.cam_shift;
  if (ax.slave_relative) target += ax.slave_origin - ax.slave_scaling * ax.cam_f0;
  if (past_end) ax.cam_end = true;
  const double target_v =
      ax.cam_target_prev == ax.cam_target_prev ? (target - ax.cam_target_prev) / dt_ : 0.0;
  ax.cam_target_prev = target;
  const double v_old = ax.v;
  if (ax.in_sync) {
    ax.v = target == ax.p ? 0.0 : (target - ax.p) / dt_;
    ax.p = target;
    ax.a = (ax.v - v_old) / dt_;
    return;
  }
  // Catching up: approach the moving target with the profile acceleration and at most the
  // axis speed, braking on a curve that arrives with the target's velocity.
  const McAxisObjectList& o = ax.obj;
  const double acc = pick(o.AxisObject_ProfileAcceleration, o.AxisObject_MaxMotorAcceleration,
                          1000.0, o.AxisObject_MaxMotorAcceleration);
  const double vmax = pick(o.AxisObject_MaxMotorSpeed, 1000.0, 0.0, 0.0);
  const double e = target - (ax.p + ax.v * dt_);
  const double approach = std::min(std::sqrt(acc * std::fabs(e)), std::fabs(e) / (2.0 * dt_));
  double v_des = target_v + (e > 0.0 ? approach : -approach);
  v_des = std::clamp(v_des, -vmax, vmax);
  const double v_new = ax.v + std::clamp(v_des - ax.v, -acc * dt_, acc * dt_);
  const double p_new = ax.p + 0.5 * (ax.v + v_new) * dt_;
  ax.p = p_new;
  ax.v = v_new;
  ax.a = (v_new - v_old) / dt_;
  if (std::fabs(target - p_new) <= 0.5 * acc * dt_ * dt_ &&
      std::fabs(v_new - target_v) <= acc * dt_) {
    ax.p = target;
    ax.v = target_v;
    ax.in_sync = true;
    finish_axis_command(ax, kMcCmd_Done);
  }
}

void MotionKernel::check_soft_limits(Axis& ax) {
  const McAxisObjectList& o = ax.obj;
  const double lo = o.AxisObject_PositionLimitMin, hi = o.AxisObject_PositionLimitMax;
  const bool active = hi > lo && (ax.homed || (o.AxisObject_PositionSetCsr & kCsrDone) != 0);
  if (!active) {
    ax.soft_pos = ax.soft_neg = false;
    return;
  }
  const double eps = 1e-9 * std::max(1.0, std::max(std::fabs(lo), std::fabs(hi)));
  ax.soft_pos = ax.p >= hi - eps;
  ax.soft_neg = ax.p <= lo + eps;
  // Open-ended motion (velocity, coasting, cams) is braked so that it comes to rest on the
  // limit, and the axis faults there.
  if (ax.purpose != kVelocity && ax.purpose != kCoast && ax.purpose != kCam) return;
  if (ax.group != nullptr && ax.group->enabled) return;
  const double dlim = pick(o.AxisObject_MaxMotorAcceleration, stop_deceleration(o), 0.0, 0.0);
  const double room = ax.v > 0.0 ? hi - ax.p : ax.p - lo;
  const double speed = std::fabs(ax.v);
  if (speed == 0.0 || room > speed * dt_ + speed * speed / (2.0 * dlim)) return;
  double dec = room > 0.0 ? speed * speed / (2.0 * room) : dlim;
  dec = std::min(dec, dlim);
  fault_axis(ax, kMc_ExceedValueLimit, false);
  set_profile(ax, Profile::to_rest(ax.p, ax.v, dec), kFaultBrake);
}

// ---- Groups ----------------------------------------------------------------------------

bool MotionKernel::group_moving(const Group& g) const {
  return g.active || g.queue.count > 0 || (g.motion.purpose != kIdle) || g.speed != 0.0;
}

McAxisGroupState MotionKernel::group_state_of(const Group& g) const {
  if (g.fault) return kMcAxisGroupState_ErrorStop;
  if (g.motion.purpose == kStopBrake || g.motion.purpose == kFaultBrake) {
    return kMcAxisGroupState_Stopping;
  }
  if (!g.enabled) return kMcAxisGroupState_Disabled;
  if ((g.control & kMcGroupCtrl_Stop) != 0) return kMcAxisGroupState_Stopping;
  return group_moving(g) ? kMcAxisGroupState_Moving : kMcAxisGroupState_Standby;
}

uint32_t MotionKernel::group_status_word(const Group& g) const {
  McAxisGroupStatus s;
  s.u32 = 0;
  const McAxisGroupState state = group_state_of(g);
  s.bits.in_position = state == kMcAxisGroupState_Standby && g.speed == 0.0;
  s.bits.fault = g.fault;
  const double dv = g.speed - g.speed_prev;
  s.bits.constant_velocity = g.speed != 0.0 && std::fabs(dv) <= 1e-12 * g.speed;
  s.bits.accelerating = dv > 1e-12 * g.speed && g.speed != 0.0;
  s.bits.decelerating = dv < -1e-12 * g.speed;
  s.axis_group_state = state;
  s.axis_count = g.count;
  return s.u32;
}

McRet MotionKernel::group_add_axis(McAxisGroup group, uint8_t identifier, McAxis axis) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (identifier > 6 && (identifier < 20 || identifier > 22)) return kMc_InvalidAxisIndex;
  if (g->enabled || g->fault) return kMc_GroupNotStopped;
  if (ax->group != nullptr) return kMc_GroupAxisExist;
  for (uint8_t i = 0; i < g->count; ++i) {
    if (g->members[i].ident == identifier) return kSimRet_IdentInUse;
  }
  if (g->count == MC_GROUP_AXIS_SLOTS) return kSimRet_GroupFull;
  // Slots follow the identifiers' order, so X, Y, Z are slots 0, 1, 2 however added.
  uint8_t pos = g->count;
  while (pos > 0 && g->members[pos - 1].ident > identifier) {
    g->members[pos] = g->members[pos - 1];
    --pos;
  }
  g->members[pos] = GroupMember{identifier, ax};
  ++g->count;
  ax->group = g;
  for (uint8_t i = 0; i < g->count; ++i) g->members[i].axis->group_slot = i;
  return kMc_Success;
}

McRet MotionKernel::group_get_axis(McAxisGroup group, uint8_t slot, McAxis* axis) {
  Group* g = group_of(group);
  if (axis != nullptr) *axis = nullptr;
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (axis == nullptr) return kMc_InvalidParamValue;
  if (slot >= g->count) return kMc_InvalidAxisIndex;
  *axis = reinterpret_cast<McAxis>(g->members[slot].axis);
  return kMc_Success;
}

McRet MotionKernel::group_remove_axis(McAxisGroup group, uint8_t identifier) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (g->enabled || g->fault) return kMc_GroupNotStopped;
  for (uint8_t i = 0; i < g->count; ++i) {
    if (g->members[i].ident != identifier) continue;
    g->members[i].axis->group = nullptr;
    for (uint8_t k = i; k + 1 < g->count; ++k) g->members[k] = g->members[k + 1];
    --g->count;
    for (uint8_t k = 0; k < g->count; ++k) g->members[k].axis->group_slot = k;
    return kMc_Success;
  }
  return kSimRet_NotInGroup;
}

McRet MotionKernel::group_remove_all_axes(McAxisGroup group) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (g->enabled || g->fault) return kMc_GroupNotStopped;
  for (uint8_t i = 0; i < g->count; ++i) g->members[i].axis->group = nullptr;
  g->count = 0;
  return kMc_Success;
}

McRet MotionKernel::group_feedback_read(McAxisGroup group, uint8_t count, McReal* positions,
                                        McReal* velocities, McReal* speed) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (count > MC_GROUP_AXIS_SLOTS) return kMc_InvalidParamValue;
  for (uint8_t i = 0; i < count; ++i) {
    const Axis* ax = i < g->count ? g->members[i].axis : nullptr;
    if (positions != nullptr) positions[i] = ax != nullptr ? ax->p : 0.0;
    if (velocities != nullptr) velocities[i] = ax != nullptr && ax->v != 0.0 ? ax->v : 0.0;
  }
  if (speed != nullptr) *speed = g->speed;
  return kMc_Success;
}

McRet MotionKernel::group_control_set(McAxisGroup group, uint32_t bit_mask, uint32_t bit_set) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  uint32_t next = (g->control & ~bit_mask) | (bit_set & bit_mask);
  const uint32_t rising = next & ~g->control;
  McRet result = kMc_Success;
  if ((rising & kMcGroupCtrl_Enable) != 0 && !g->enabled) {
    if (g->fault) {
      result = kMc_AxisInStateErrorStop;
    } else if (g->count == 0) {
      result = kSimRet_GroupEmpty;
    } else {
      for (uint8_t i = 0; i < g->count && result == kMc_Success; ++i) {
        const Axis& ax = *g->members[i].axis;
        if (ax.fault) {
          result = kMc_AxisInStateErrorStop;
        } else if (!ax.power_on) {
          result = kMc_AxisInStateDisabled;
        } else if (ax.active || ax.queue.count > 0 || ax.v != 0.0 || ax.purpose != kIdle) {
          result = kSimRet_StateForbids;
        }
      }
    }
    if (result == kMc_Success) {
      g->enable_request = true;
    } else {
      next &= ~kMcGroupCtrl_Enable;  // a refused request is not left standing
    }
  }
  if ((rising & kMcGroupCtrl_Disable) != 0) g->disable_request = true;
  g->control = next;
  g->obj.GroupObject_ControlWord = next;
  return result;
}

McRet MotionKernel::group_status_get(McAxisGroup group, McAxisGroupStatus* status) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (status == nullptr) return kMc_InvalidParamValue;
  status->u32 = group_status_word(*g);
  return kMc_Success;
}

McRet MotionKernel::group_set_override(McAxisGroup group, McReal velocity_factor,
                                       McReal acceleration_factor, McReal jerk_factor) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (!finite(velocity_factor) || !finite(acceleration_factor) || !finite(jerk_factor) ||
      velocity_factor < 0.0 || velocity_factor > 1.0 || !(acceleration_factor > 0.0) ||
      acceleration_factor > 1.0 || !(jerk_factor > 0.0) || jerk_factor > 1.0) {
    return kMc_InvalidParamValue;
  }
  const bool changed = velocity_factor != g->vel_factor || acceleration_factor != g->acc_factor;
  g->vel_factor = velocity_factor;
  g->acc_factor = acceleration_factor;
  g->jerk_factor = jerk_factor;
  if (changed && g->motion.purpose == kMove) replan_group(*g);
  return kMc_Success;
}

McRet MotionKernel::check_group_cmd(Group& g, const McAxisGroupCmd& cmd) const {
  switch (cmd.name) {
    case kMcAxisGroupCmd_Halt:
    case kMcAxisGroupCmd_MoveLinearAbsolute:
    case kMcAxisGroupCmd_MoveLinearRelative:
    case kMcAxisGroupCmd_MoveCircularAbsolute:
    case kMcAxisGroupCmd_MoveCircularRelative:
    case kMcAxisGroupCmd_MoveDirectAbsolute:
    case kMcAxisGroupCmd_MoveDirectRelative:
      break;
    default:
      return kMc_UnsupportedMotionCmd;
  }
  if (cmd.buffer_mode > kMcBufferMode_BlendingHigh) return kMc_UnSupportedBufferMode;
  if (g.fault) return kMc_AxisInStateErrorStop;
  if (g.count == 0) return kSimRet_GroupEmpty;
  if (!g.enabled) return kMc_AxisInStateDisabled;
  if ((g.control & kMcGroupCtrl_Stop) != 0 || g.motion.purpose == kStopBrake ||
      g.motion.purpose == kFaultBrake || g.disabling) {
    return kSimRet_StateForbids;
  }
  if (cmd.buffer_mode != kMcBufferMode_Aborting && g.queue.full()) {
    return kMc_CommandQueueFull;
  }
  bool ok = true;
  uint8_t dimension = 0;
  auto check = [&](std::initializer_list<double> values) {
    for (double x : values) ok = ok && finite(x);
  };
  auto check4 = [&](const McReal(&values)[MC_GROUP_AXIS_SLOTS]) {
    for (double x : values) ok = ok && finite(x);
  };
  switch (cmd.name) {
    case kMcAxisGroupCmd_Halt:
      check({cmd.halt.deceleration, cmd.halt.jerk});
      break;
    case kMcAxisGroupCmd_MoveLinearAbsolute:
    case kMcAxisGroupCmd_MoveLinearRelative: {
      const auto& m = cmd.move_linear_absolute;
      check4(m.position);
      check({m.velocity, m.acceleration, m.deceleration, m.jerk, m.velocity_end});
      dimension = m.dimension;
      break;
    }
    case kMcAxisGroupCmd_MoveCircularAbsolute:
    case kMcAxisGroupCmd_MoveCircularRelative: {
      const auto& m = cmd.move_circular;
      check4(m.aux);
      check4(m.end);
      check({m.velocity, m.acceleration, m.deceleration, m.jerk, m.velocity_end});
      dimension = m.dimension;
      if (m.path > kMcCircPath_CounterClockwise || m.mode > kMcCircMode_Radius || g.count < 2 ||
          dimension < 2) {
        return kMc_InvalidParamValue;
      }
      break;
    }
    default:
      check4(cmd.move_direct_absolute.position);
      dimension = cmd.move_direct_absolute.dimension;
      break;
  }
  if (!ok) return kMc_InvalidParamValue;
  if (cmd.name != kMcAxisGroupCmd_Halt && (dimension == 0 || dimension > MC_GROUP_AXIS_SLOTS)) {
    return kMc_InvalidParamValue;
  }
  if (cmd.name == kMcAxisGroupCmd_MoveLinearAbsolute ||
      cmd.name == kMcAxisGroupCmd_MoveDirectAbsolute) {
    const double* pos = cmd.name == kMcAxisGroupCmd_MoveLinearAbsolute
                            ? cmd.move_linear_absolute.position
                            : cmd.move_direct_absolute.position;
    for (uint8_t i = 0; i < std::min<uint8_t>(dimension, g.count); ++i) {
      const McAxisObjectList& o = g.members[i].axis->obj;
      const Axis& ax = *g.members[i].axis;
      const bool limits = o.AxisObject_PositionLimitMax > o.AxisObject_PositionLimitMin &&
                          (ax.homed || (o.AxisObject_PositionSetCsr & kCsrDone) != 0);
      if (limits &&
          (pos[i] > o.AxisObject_PositionLimitMax || pos[i] < o.AxisObject_PositionLimitMin)) {
        return kMc_ExceedValueLimit;
      }
    }
  }
  return kMc_Success;
}

McRet MotionKernel::group_cmd_write(McAxisGroup group, const McAxisGroupCmd* cmd, uint32_t* id) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (cmd == nullptr) return kMc_InvalidParamValue;
  if (g->reject_count > 0) {
    --g->reject_count;
    return g->reject_code;
  }
  const McRet r = check_group_cmd(*g, *cmd);
  if (r != kMc_Success) return r;
  if (cmd->buffer_mode == kMcBufferMode_Aborting) {
    abort_group_commands(*g, kMcCmd_CommandAborted);
  }
  GroupRequest req;
  req.id = g->log.add();
  req.cmd = *cmd;
  g->queue.push(req);
  if (id != nullptr) *id = req.id;
  return kMc_Success;
}

McRet MotionKernel::group_cmd_get_state(McAxisGroup group, uint32_t id, McCmdState* state) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (state == nullptr) return kMc_InvalidParamValue;
  McCmdStateValue s;
  if (!g->log.get(id, &s)) return kMc_InvalidParamValue;
  state->contant = 0;
  state->state = s;
  return kMc_Success;
}

void MotionKernel::finish_group_command(Group& g, McCmdStateValue state) {
  if (!g.active) return;
  g.log.set(g.active_id, state);
  g.active = false;
}

void MotionKernel::abort_group_commands(Group& g, McCmdStateValue active_state) {
  finish_group_command(g, active_state);
  while (g.queue.count > 0) g.log.set(g.queue.pop().id, kMcCmd_CommandAborted);
}

namespace {

// Position of slot i on a group path at path parameter s, and its first and second
// derivatives by s.
void path_point(const GroupMotion& m, int i, double s, double* x, double* dx, double* ddx) {
  if (!m.arc || i > 2) {
    const double d = m.arc ? 0.0 : m.dir[i];
    *x = m.origin[i] + d * s;
    *dx = d;
    *ddx = 0.0;
    return;
  }
  const double k = m.length > 0.0 ? m.sweep / m.length : 0.0;  // angle per unit of path
  const double theta = m.theta0 + k * s;
  if (i == 0) {
    *x = m.cx + m.radius * std::cos(theta);
    *dx = -m.radius * std::sin(theta) * k;
    *ddx = -m.radius * std::cos(theta) * k * k;
  } else if (i == 1) {
    *x = m.cy + m.radius * std::sin(theta);
    *dx = m.radius * std::cos(theta) * k;
    *ddx = -m.radius * std::sin(theta) * k * k;
  } else {
    const double c = m.length > 0.0 ? m.dz / m.length : 0.0;
    *x = m.origin[2] + c * s;
    *dx = c;
    *ddx = 0.0;
  }
}

}  // namespace

void MotionKernel::release_group_axes(Group& g) {
  for (uint8_t i = 0; i < g.count; ++i) {
    Axis& ax = *g.members[i].axis;
    ax.purpose = kIdle;
    ax.profile = Profile::hold(ax.p);
    ax.profile_start = cycle_;
  }
}

void MotionKernel::drive_group_axes(Group& g) {
  GroupMotion& m = g.motion;
  const double t = static_cast<double>(cycle_ - m.start) * dt_;
  double sum2 = 0.0;
  if (m.path) {
    const MotionSample s = m.s.sample(t);
    for (uint8_t i = 0; i < g.count; ++i) {
      Axis& ax = *g.members[i].axis;
      double x, dx, ddx;
      path_point(m, i, s.position, &x, &dx, &ddx);
      ax.p = x + m.shift[i];
      ax.v = s.velocity == 0.0 ? 0.0 : dx * s.velocity;
      ax.a = s.acceleration * dx + s.velocity * s.velocity * ddx;
      sum2 += ax.v * ax.v;
    }
  } else {
    for (uint8_t i = 0; i < g.count; ++i) {
      Axis& ax = *g.members[i].axis;
      const MotionSample s = m.axis[i].sample(t);
      ax.p = s.position + m.shift[i];
      ax.v = s.velocity;
      ax.a = s.acceleration;
      sum2 += ax.v * ax.v;
    }
  }
  g.speed_prev = g.speed;
  g.speed = sum2 == 0.0 ? 0.0 : std::sqrt(sum2);
}

void MotionKernel::brake_group(Group& g, int purpose, double dec) {
  GroupMotion& m = g.motion;
  const double t = static_cast<double>(cycle_ - m.start) * dt_;
  if (m.path) {
    // The path decelerates along itself, within every axis's limit.
    double d = dec;
    for (uint8_t i = 0; i < g.count; ++i) {
      double x, dx, ddx;
      path_point(m, i, 0.0, &x, &dx, &ddx);
      const double c = m.arc && i < 2 ? 1.0 : std::fabs(dx);
      const double cap = g.members[i].axis->obj.AxisObject_MaxMotorAcceleration;
      if (c > 0.0 && cap > 0.0) d = std::min(d, cap / c);
    }
    const MotionSample s = m.s.sample(t);
    m.s = Profile::to_rest(s.position, s.velocity, d);
  } else {
    for (uint8_t i = 0; i < g.count; ++i) {
      const MotionSample s = m.axis[i].sample(t);
      const double cap = g.members[i].axis->obj.AxisObject_MaxMotorAcceleration;
      m.axis[i] = Profile::to_rest(s.position, s.velocity, cap > 0.0 ? std::min(dec, cap) : dec);
    }
  }
  m.start = cycle_;
  m.purpose = purpose;
}

bool MotionKernel::plan_group_command(Group& g, const McAxisGroupCmd& cmd) {
  GroupMotion& m = g.motion;
  const McGroupObjectList& o = g.obj;
  const uint8_t n = g.count;
  double start[4] = {};
  for (uint8_t i = 0; i < n; ++i) start[i] = g.members[i].axis->p;
  auto fail = [&](uint32_t code) {
    g.obj.GroupObject_ErrorCode = code;
    finish_group_command(g, kMcCmd_Error);
    return false;
  };
  m = GroupMotion{};
  m.start = cycle_;
  for (uint8_t i = 0; i < n; ++i) {
    m.axis[i] = Profile::hold(start[i]);
    m.origin[i] = start[i];
    m.target[i] = start[i];
  }
  if (cmd.name == kMcAxisGroupCmd_Halt) {  // at rest already: done at once
    m.purpose = kHalt;
    return true;
  }
  const bool direct = cmd.name == kMcAxisGroupCmd_MoveDirectAbsolute ||
                      cmd.name == kMcAxisGroupCmd_MoveDirectRelative;
  const bool circular = cmd.name == kMcAxisGroupCmd_MoveCircularAbsolute ||
                        cmd.name == kMcAxisGroupCmd_MoveCircularRelative;
  if (direct) {
    const bool rel = cmd.name == kMcAxisGroupCmd_MoveDirectRelative;
    const uint8_t dims = std::min<uint8_t>(cmd.move_direct_absolute.dimension, n);
    for (uint8_t i = 0; i < dims; ++i) {
      const McAxisObjectList& ao = g.members[i].axis->obj;
      const double x = cmd.move_direct_absolute.position[i];
      m.target[i] = rel ? start[i] + x : x;
      m.used[i] = true;
      m.av_cmd[i] = pick(ao.AxisObject_ProfileSpeed, ao.AxisObject_MaxMotorSpeed, 0.0, 0.0);
      m.aa_cmd[i] =
          pick(ao.AxisObject_ProfileAcceleration, ao.AxisObject_MaxMotorAcceleration, 0.0, 0.0);
      m.ad_cmd[i] =
          pick(ao.AxisObject_ProfileDeceleration, ao.AxisObject_MaxMotorAcceleration, 0.0, 0.0);
      m.av_hard[i] = ao.AxisObject_MaxMotorSpeed;
      m.aa_hard[i] = m.ad_hard[i] = ao.AxisObject_MaxMotorAcceleration;
      if (m.av_cmd[i] <= 0.0 || m.aa_cmd[i] <= 0.0 || m.ad_cmd[i] <= 0.0) {
        return fail(kMc_InvalidParamValue);
      }
    }
    m.purpose = kMove;
    replan_group(g);
    return true;
  }
  // Path moves: dynamics of the command, defaulted by the group's profile, capped by the
  // group's maxima.
  const double dyn[3] = {
      circular ? cmd.move_circular.velocity : cmd.move_linear_absolute.velocity,
      circular ? cmd.move_circular.acceleration : cmd.move_linear_absolute.acceleration,
      circular ? cmd.move_circular.deceleration : cmd.move_linear_absolute.deceleration};
  m.v_cmd = pick(dyn[0], o.GroupObject_ProfileSpeed, 0.0, o.GroupObject_MaxSpeed);
  m.a_cmd = pick(dyn[1], o.GroupObject_ProfileAcceleration, 0.0, o.GroupObject_MaxAcceleration);
  m.d_cmd = pick(dyn[2], o.GroupObject_ProfileDeceleration, 0.0, o.GroupObject_MaxDeceleration);
  if (m.v_cmd <= 0.0 || m.a_cmd <= 0.0 || m.d_cmd <= 0.0) return fail(kMc_InvalidParamValue);
  m.path = true;
  m.v_hard = m.a_hard = m.d_hard = std::numeric_limits<double>::infinity();
  if (!circular) {
    const bool rel = cmd.name == kMcAxisGroupCmd_MoveLinearRelative;
    const uint8_t dims = std::min<uint8_t>(cmd.move_linear_absolute.dimension, n);
    double delta[4] = {};
    double len2 = 0.0;
    for (uint8_t i = 0; i < dims; ++i) {
      const double x = cmd.move_linear_absolute.position[i];
      m.target[i] = rel ? start[i] + x : x;
      delta[i] = m.target[i] - start[i];
      len2 += delta[i] * delta[i];
    }
    m.length = std::sqrt(len2);
    for (uint8_t i = 0; i < n; ++i) m.dir[i] = m.length > 0.0 ? delta[i] / m.length : 0.0;
    // Every axis carries its share of the path: the path limits follow from the axis
    // limits divided by that share.
    for (uint8_t i = 0; i < n; ++i) {
      const double c = std::fabs(m.dir[i]);
      const McAxisObjectList& ao = g.members[i].axis->obj;
      if (c == 0.0) continue;
      if (ao.AxisObject_MaxMotorSpeed > 0.0) {
        m.v_hard = std::min(m.v_hard, ao.AxisObject_MaxMotorSpeed / c);
      }
      if (ao.AxisObject_MaxMotorAcceleration > 0.0) {
        m.a_hard = std::min(m.a_hard, ao.AxisObject_MaxMotorAcceleration / c);
        m.d_hard = std::min(m.d_hard, ao.AxisObject_MaxMotorAcceleration / c);
      }
    }
  } else {
    const auto& c = cmd.move_circular;
    const bool rel = cmd.name == kMcAxisGroupCmd_MoveCircularRelative;
    const double sx = start[0], sy = start[1];
    auto absx = [&](double v, int i) { return rel ? start[i] + v : v; };
    double cx = 0.0, cy = 0.0, sweep = 0.0, dz = 0.0;
    const bool ccw = c.path == kMcCircPath_CounterClockwise;
    const bool has_z = n >= 3 && c.dimension >= 3;
    if (c.mode == kMcCircMode_Angle) {
      cx = absx(c.center[0], 0);
      cy = absx(c.center[1], 1);
      sweep = (ccw ? 1.0 : -1.0) * c.angle * kPi / 180.0;
      if (sweep == 0.0) return fail(kMc_InvalidParamValue);
    } else {
      const double ex = absx(c.end[0], 0), ey = absx(c.end[1], 1);
      if (has_z) dz = absx(c.end[2], 2) - start[2];
      if (c.mode == kMcCircMode_Border) {
        const double ax = absx(c.aux[0], 0), ay = absx(c.aux[1], 1);
        const double d = 2.0 * (sx * (ay - ey) + ax * (ey - sy) + ex * (sy - ay));
        const double scale = std::max({std::fabs(sx - ax), std::fabs(sy - ay), std::fabs(ex - ax),
                                       std::fabs(ey - ay), 1e-300});
        if (std::fabs(d) <= 1e-12 * scale * scale) return fail(kMc_InvalidParamValue);
        const double s2 = sx * sx + sy * sy, a2 = ax * ax + ay * ay, e2 = ex * ex + ey * ey;
        cx = (s2 * (ay - ey) + a2 * (ey - sy) + e2 * (sy - ay)) / d;
        cy = (s2 * (ex - ax) + a2 * (sx - ex) + e2 * (ax - sx)) / d;
        // The arc runs from start through the border point to the end.
        const bool through_ccw = d > 0.0;
        sweep =
            angle_between(std::atan2(sy - cy, sx - cx), std::atan2(ey - cy, ex - cx), through_ccw);
      } else if (c.mode == kMcCircMode_Center) {
        cx = absx(c.aux[0], 0);
        cy = absx(c.aux[1], 1);
        const double r0 = std::hypot(sx - cx, sy - cy), r1 = std::hypot(ex - cx, ey - cy);
        if (!(r0 > 0.0) || std::fabs(r0 - r1) > 1e-6 * std::max(1.0, r0)) {
          return fail(kMc_InvalidParamValue);
        }
        sweep = angle_between(std::atan2(sy - cy, sx - cx), std::atan2(ey - cy, ex - cx), ccw);
      } else {  // radius: aux[0]; positive for the short arc, negative for the long one
        const double r = c.aux[0];
        const double chord = std::hypot(ex - sx, ey - sy);
        if (chord == 0.0 || std::fabs(r) < 0.5 * chord * (1.0 - 1e-9)) {
          return fail(kMc_InvalidParamValue);
        }
        const double h = std::sqrt(std::max(0.0, r * r - 0.25 * chord * chord));
        const double nx = -(ey - sy) / chord, ny = (ex - sx) / chord;  // left of the chord
        const double side = ((ccw ? 1.0 : -1.0) * (r > 0.0 ? 1.0 : -1.0));
        cx = 0.5 * (sx + ex) + side * h * nx;
        cy = 0.5 * (sy + ey) + side * h * ny;
        sweep = angle_between(std::atan2(sy - cy, sx - cx), std::atan2(ey - cy, ex - cx), ccw);
      }
    }
    m.arc = true;
    m.cx = cx;
    m.cy = cy;
    m.radius = std::hypot(sx - cx, sy - cy);
    if (!(m.radius > 0.0)) return fail(kMc_InvalidParamValue);
    m.theta0 = std::atan2(sy - cy, sx - cx);
    m.sweep = sweep;
    m.dz = dz;
    const double arc_len = m.radius * std::fabs(sweep);
    m.length = std::sqrt(arc_len * arc_len + dz * dz);
    // Tangential and centripetal acceleration each get 1/sqrt(2) of the limit, so the
    // vector sum stays within it.
    double a_lim = m.a_cmd;
    for (uint8_t i = 0; i < std::min<uint8_t>(n, 3); ++i) {
      const McAxisObjectList& ao = g.members[i].axis->obj;
      if (ao.AxisObject_MaxMotorSpeed > 0.0) {
        m.v_hard = std::min(m.v_hard, ao.AxisObject_MaxMotorSpeed / 1.0);
      }
      if (ao.AxisObject_MaxMotorAcceleration > 0.0) {
        a_lim = std::min(a_lim, static_cast<double>(ao.AxisObject_MaxMotorAcceleration));
      }
    }
    const double k = m.length > 0.0 ? std::fabs(sweep) / m.length : 0.0;
    const double curvature = m.radius * k * k;
    if (curvature > 0.0) m.v_hard = std::min(m.v_hard, std::sqrt(a_lim / (kSqrt2 * curvature)));
    m.a_cmd = std::min(m.a_cmd, a_lim) / kSqrt2;
    m.d_cmd = std::min(m.d_cmd, a_lim) / kSqrt2;
    m.a_hard = m.a_cmd;
    m.d_hard = m.d_cmd;
    for (uint8_t i = 0; i < n; ++i) {
      double x, dx, ddx;
      path_point(m, i, m.length, &x, &dx, &ddx);
      m.target[i] = x;
    }
  }
  m.purpose = kMove;
  replan_group(g);
  return true;
}

void MotionKernel::replan_group(Group& g) {
  GroupMotion& m = g.motion;
  const double t = static_cast<double>(cycle_ - m.start) * dt_;
  const double fv = g.vel_factor, fa = g.acc_factor;
  if (m.path) {
    const MotionSample s = m.s.sample(t);
    const double vmax = std::min(m.v_cmd * fv, m.v_hard);
    const double acc = std::min(m.a_cmd * fa, m.a_hard);
    const double dec = std::min(m.d_cmd * fa, m.d_hard);
    m.s = Profile::to_position(s.position, s.velocity, m.length, vmax, acc, dec);
  } else {
    for (uint8_t i = 0; i < g.count; ++i) {
      if (!m.used[i]) continue;
      const MotionSample s = m.axis[i].sample(t);
      auto cap = [](double x, double hard) { return hard > 0.0 ? std::min(x, hard) : x; };
      m.axis[i] = Profile::to_position(
          s.position, s.velocity, m.target[i], cap(m.av_cmd[i] * fv, m.av_hard[i]),
          cap(m.aa_cmd[i] * fa, m.aa_hard[i]), cap(m.ad_cmd[i] * fa, m.ad_hard[i]));
    }
  }
  m.start = cycle_;
}

void MotionKernel::fault_group(Group& g, uint32_t code, bool persistent) {
  g.obj.GroupObject_ErrorCode = code;
  g.fault_persistent = g.fault_persistent || persistent;
  if (g.fault) return;
  g.fault = true;
  abort_group_commands(g, kMcCmd_Error);
  if (g.enabled)
    brake_group(g, kFaultBrake, pick(g.obj.GroupObject_StopDeceleration, 1000.0, 0.0, 0.0));
}

void MotionKernel::run_group_queue(Group& g) {
  while (!g.active && g.queue.count > 0 && g.enabled && !g.fault &&
         (g.control & kMcGroupCtrl_Stop) == 0 && g.motion.purpose != kStopBrake &&
         g.motion.purpose != kFaultBrake && !g.disabling) {
    GroupRequest r = g.queue.pop();
    g.active = true;
    g.active_id = r.id;
    g.log.set(r.id, kMcCmd_Active);
    if (g.speed != 0.0) {
      // Moving (an aborted move): brake along the old path first, with the new command's
      // deceleration, then start the new one from rest.
      double dec = g.obj.GroupObject_ProfileDeceleration;
      if (r.cmd.name == kMcAxisGroupCmd_Halt) {
        dec = r.cmd.halt.deceleration;
      } else if (r.cmd.name == kMcAxisGroupCmd_MoveCircularAbsolute ||
                 r.cmd.name == kMcAxisGroupCmd_MoveCircularRelative) {
        dec = r.cmd.move_circular.deceleration;
      } else if (r.cmd.name != kMcAxisGroupCmd_MoveDirectAbsolute &&
                 r.cmd.name != kMcAxisGroupCmd_MoveDirectRelative) {
        dec = r.cmd.move_linear_absolute.deceleration;
      }
      dec = pick(dec, g.obj.GroupObject_ProfileDeceleration, 1000.0, 0.0);
      brake_group(g, r.cmd.name == kMcAxisGroupCmd_Halt ? kHalt : kTransition, dec);
      g.motion.next = r.cmd;
      return;
    }
    plan_group_command(g, r.cmd);
  }
}

void MotionKernel::step_group(Group& g) {
  GroupMotion& m = g.motion;
  drive_group_axes(g);
  const double t = static_cast<double>(cycle_ - m.start) * dt_;
  bool finished = true;
  if (m.path) {
    finished = m.s.finished(t);
  } else {
    for (uint8_t i = 0; i < g.count; ++i) finished = finished && m.axis[i].finished(t);
  }
  if (!finished) return;
  switch (m.purpose) {
    case kMove: {
      const bool reached = m.path ? m.s.reaches_target() : [&] {
        for (uint8_t i = 0; i < g.count; ++i) {
          if (!m.axis[i].reaches_target()) return false;
        }
        return true;
      }();
      if (!reached) return;  // paused by a zero velocity override
      // Land exactly on the commanded targets, not on their rounded path image.
      for (uint8_t i = 0; i < g.count; ++i) g.members[i].axis->p = m.target[i] + m.shift[i];
      finish_group_command(g, kMcCmd_Done);
      break;
    }
    case kHalt:
      finish_group_command(g, kMcCmd_Done);
      break;
    case kTransition:
      m.purpose = kIdle;
      plan_group_command(g, m.next);
      run_group_queue(g);
      return;
    default:
      break;
  }
  // At rest: hold every slot where it is.
  const double shift_keep[4] = {m.shift[0], m.shift[1], m.shift[2], m.shift[3]};
  m = GroupMotion{};
  m.start = cycle_;
  for (uint8_t i = 0; i < g.count; ++i) {
    m.axis[i] = Profile::hold(g.members[i].axis->p - shift_keep[i]);
    m.shift[i] = shift_keep[i];
  }
  if (g.disabling) {
    g.disabling = false;
    g.enabled = false;
    release_group_axes(g);
  }
  run_group_queue(g);
}

// ---- Cycle -----------------------------------------------------------------------------

void MotionKernel::step() {
  // Requests and new commands act from the state at the current time ...
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& ax = axes_[i];
    if (!ax.exists) continue;
    step_axis_control(ax);
    run_axis_queue(ax);
  }
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    Group& g = groups_[i];
    if (!g.exists) continue;
    if (g.disable_request) {
      g.disable_request = false;
      if (g.enabled) {
        abort_group_commands(g, kMcCmd_CommandAborted);
        g.disabling = true;
        if (g.speed != 0.0) {
          brake_group(g, kStopBrake, pick(g.obj.GroupObject_StopDeceleration, 1000.0, 0.0, 0.0));
        } else {
          g.motion.purpose = kIdle;
        }
      }
    }
    if (g.enable_request) {
      g.enable_request = false;
      if (!g.fault && !g.enabled && g.count > 0) {
        g.enabled = true;
        g.disabling = false;
        g.motion = GroupMotion{};
        g.motion.start = cycle_;
        for (uint8_t k = 0; k < g.count; ++k) {
          Axis& ax = *g.members[k].axis;
          g.motion.axis[k] = Profile::hold(ax.p);
          ax.purpose = kIdle;
        }
      }
    }
    bool stop = (g.control & kMcGroupCtrl_Stop) != 0;
    for (uint8_t k = 0; k < g.count && g.enabled; ++k) {
      stop = stop || (g.members[k].axis->control & kMcAxisCtrl_Stop) != 0;
    }
    if (stop && !g.stop_latched && g.enabled && !g.fault) {
      g.stop_latched = true;
      abort_group_commands(g, kMcCmd_CommandAborted);
      brake_group(g, kStopBrake, pick(g.obj.GroupObject_StopDeceleration, 1000.0, 0.0, 0.0));
    }
    if (!stop) g.stop_latched = false;
    if ((g.control & kMcGroupCtrl_Reset) != 0 && g.fault && g.speed == 0.0) {
      bool member_fault = false;
      for (uint8_t k = 0; k < g.count; ++k) {
        Axis& ax = *g.members[k].axis;
        if (ax.fault && !ax.fault_persistent) {
          ax.fault = false;
          ax.obj.AxisObject_ErrorCode = 0;
          ax.power_on = (ax.control & kMcAxisCtrl_Enable) != 0 && ax.ready;
        }
        member_fault = member_fault || ax.fault;
      }
      if (!g.fault_persistent && !member_fault) {
        g.fault = false;
        g.obj.GroupObject_ErrorCode = 0;
      }
    }
    if (g.enabled && !g.fault) {
      for (uint8_t k = 0; k < g.count; ++k) {
        const Axis& ax = *g.members[k].axis;
        if (ax.fault) {
          fault_group(g, ax.obj.AxisObject_ErrorCode, false);
          break;
        }
        if (!ax.power_on) {
          fault_group(g, kMc_AxisInStateDisabled, false);
          break;
        }
      }
    }
    if (g.enabled) run_group_queue(g);
  }

  // ... then time moves on by one cycle.
  ++cycle_;
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    Group& g = groups_[i];
    if (g.exists && g.enabled) step_group(g);
  }
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    if (axes_[i].exists) step_axis_motion(axes_[i]);
  }
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    if (axes_[i].exists && axes_[i].purpose == kCam) step_cam(axes_[i]);
  }
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& ax = axes_[i];
    if (!ax.exists) continue;
    check_soft_limits(ax);
    const bool pos_locked = ax.v > 0.0 && (ax.control & kMcAxisCtrl_NoPositive) != 0;
    const bool neg_locked = ax.v < 0.0 && (ax.control & kMcAxisCtrl_NoNegative) != 0;
    if ((pos_locked || neg_locked) && ax.purpose != kStopBrake && ax.purpose != kFaultBrake &&
        (ax.group == nullptr || !ax.group->enabled)) {
      ax.obj.AxisObject_ErrorCode = kSimRet_DirectionLocked;
      abort_axis_commands(ax, kMcCmd_Error);
      if (ax.purpose == kCam) ax.master = nullptr;
      brake_axis(ax, kStopBrake, stop_deceleration(ax.obj));
    }
    update_axis_objects(ax);
  }
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    Group& g = groups_[i];
    if (!g.exists) continue;
    if (!g.enabled) {
      g.speed_prev = g.speed;
      g.speed = 0.0;
    }
    g.obj.GroupObject_StatusWord = group_status_word(g);
  }
}

void MotionKernel::advance_to(uint64_t now_us) {
  if (!time_started_) {
    time_started_ = true;
    next_due_us_ = now_us + cycle_us_;
    return;
  }
  uint32_t n = 0;
  while (now_us >= next_due_us_) {
    if (++n > 1000) {
      next_due_us_ = now_us + cycle_us_;
      break;
    }
    step();
    next_due_us_ += cycle_us_;
  }
}

McRet MotionKernel::stop_all() {
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    Group& g = groups_[i];
    if (!g.exists || !g.enabled) continue;
    abort_group_commands(g, kMcCmd_CommandAborted);
    if (!g.fault) {
      brake_group(g, kStopBrake, pick(g.obj.GroupObject_StopDeceleration, 1000.0, 0.0, 0.0));
    }
  }
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& ax = axes_[i];
    if (!ax.exists || (ax.group != nullptr && ax.group->enabled)) continue;
    abort_axis_commands(ax, kMcCmd_CommandAborted);
    if (ax.purpose == kCam) ax.master = nullptr;
    if (!ax.fault && ax.purpose != kIdle) brake_axis(ax, kStopBrake, stop_deceleration(ax.obj));
  }
  return kMc_Success;
}

// ---- Test inputs -----------------------------------------------------------------------

bool MotionKernel::inject_axis_fault(uint32_t index, uint32_t code, bool persistent) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  fault_axis(*ax, code, persistent);
  update_axis_objects(*ax);
  return true;
}

bool MotionKernel::clear_axis_fault_cause(uint32_t index) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  ax->fault_persistent = false;
  return true;
}

bool MotionKernel::inject_group_fault(uint32_t index, uint32_t code, bool persistent) {
  Group* g = group_at(index);
  if (g == nullptr) return false;
  fault_group(*g, code, persistent);
  g->obj.GroupObject_StatusWord = group_status_word(*g);
  return true;
}

bool MotionKernel::clear_group_fault_cause(uint32_t index) {
  Group* g = group_at(index);
  if (g == nullptr) return false;
  g->fault_persistent = false;
  return true;
}

bool MotionKernel::reject_axis_commands(uint32_t index, McRet code, uint32_t count) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  ax->reject_code = code;
  ax->reject_count = count;
  return true;
}

bool MotionKernel::reject_group_commands(uint32_t index, McRet code, uint32_t count) {
  Group* g = group_at(index);
  if (g == nullptr) return false;
  g->reject_code = code;
  g->reject_count = count;
  return true;
}

bool MotionKernel::set_axis_ready(uint32_t index, bool ready) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  ax->ready = ready;
  return true;
}

bool MotionKernel::set_limit_switches(uint32_t index, bool positive, bool negative) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  ax->limit_switch_pos = positive;
  ax->limit_switch_neg = negative;
  return true;
}

bool MotionKernel::set_home_switch(uint32_t index, double machine_position) {
  Axis* ax = axis_at(index);
  if (ax == nullptr || !finite(machine_position)) return false;
  ax->home_switch = machine_position;
  return true;
}

bool MotionKernel::probe_event(uint32_t index, uint32_t probe, bool rising) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  McAxisObjectList& o = ax->obj;
  const double sign = (ax->control & kMcAxisCtrl_Invert) != 0 ? -1.0 : 1.0;
  const double actual = sign * ax->p;
  const uint32_t source = probe == 0 ? (rising ? 0x040u : 0x080u) : (rising ? 0x100u : 0x200u);
  const uint32_t trig = o.AxisObject_TriggerCsr;
  if ((trig & kTriggerArmed) != 0 && (trig & kCsrDone) == 0 && (trig & source) != 0) {
    const bool inside =
        (trig & kTriggerWindow) == 0 ||
        (actual >= o.AxisObject_TriggerWidowPosStart && actual <= o.AxisObject_TriggerWidowPosEnd);
    if (inside) {
      o.AxisObject_TriggerPosition = static_cast<float>(actual);
      o.AxisObject_TriggerCsr = trig | kCsrDone;
    }
  }
  const uint32_t csr = o.AxisObject_PositionSetCsr;
  const uint32_t preset_source = probe == 0 ? (rising ? kPresetProbe0Rising : kPresetProbe0Falling)
                                            : (rising ? kPresetProbeNRising : kPresetProbeNFalling);
  if ((csr & kCsrDone) == 0 && (csr & (preset_source | kPresetAnyProbe)) != 0) {
    shift_axis(*ax, static_cast<double>(o.AxisObject_PositionSetValue) - ax->p);
    o.AxisObject_PositionSetCsr = csr | kCsrDone;
  }
  update_axis_objects(*ax);
  return true;
}

// ---- Observation -----------------------------------------------------------------------

bool MotionKernel::axis_exists(uint32_t index) const {
  return index < kMaxAxes && axes_[index].exists;
}

MotionSample MotionKernel::axis_sample(uint32_t index) const {
  if (!axis_exists(index)) return {};
  const Axis& ax = axes_[index];
  return MotionSample{ax.p, ax.v, ax.a};
}

McAxisState MotionKernel::axis_state(uint32_t index) const {
  return axis_exists(index) ? state_of(axes_[index]) : kMcAxisState_Disabled;
}

McAxisObjectList* MotionKernel::axis_objects(uint32_t index) {
  Axis* ax = axis_at(index);
  return ax != nullptr ? &ax->obj : nullptr;
}

}  // namespace plc::host::motion
