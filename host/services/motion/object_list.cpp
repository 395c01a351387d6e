/*
 * Moves values between typed object records and the raw fields of the axis and group object lists.
 * Each value travels as a double: a write decodes it by the record's tag, checks it against the
 * field's native type and stores it, and a read converts it to the type the caller's tag asks for.
 * Axis fields are found through a table, group fields as consecutive 4-byte words. Axis writes are
 * split into a check and an apply step, and the check must have succeeded before the apply.
 */
#include "services/motion/object_list.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "services/motion/motion_tuning.h"
#include "services/motion/sim_types.h"

namespace plc::host::motion {

namespace {

// Native type and access of each axis object, by McAxisObjectIndex.
enum class Native : uint8_t { kU32, kF32, kF64 };

// One row per axis object: the byte offset in McAxisObjectList, how the bytes there are
// interpreted, and which writes are refused.
struct ObjectInfo {
  size_t offset;
  Native type;
  bool read_only;
  bool non_negative;  // a dynamics limit
};

// offsetof ties a row to the struct layout, so moving a field cannot leave a stale offset behind.
#define MC_OBJ(field, type, ro, nn) \
  { offsetof(McAxisObjectList, field), Native::type, ro, nn }
// The table is needed because some axis fields are 8-byte doubles, so an offset cannot be computed
// from the index as it is for groups. The read-only mark affects writes through object records;
// code holding the list can still set the field.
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
  // Swapped rows make an offset fall and so break the build. A forgotten row does too, because the
  // array is then zero-filled at its end and offset 0 is not above its predecessor.
  for (int i = 1; i < kNumOfMcAxisObject; ++i) {
    if (kAxisObjects[i].offset <= kAxisObjects[i - 1].offset) return false;
  }
  return true;
}
static_assert(objects_in_index_order(), "kAxisObjects out of McAxisObjectIndex order");

// Dividing the byte offset by 4 gives the object index, as the group list is addressed in 4-byte
// words.
constexpr uint32_t kGroupProfileTypeIndex = offsetof(McGroupObjectList, GroupObject_ProfileTye) / 4;
static_assert(offsetof(McGroupObjectList, GroupObject_ControlWord) / 4 + 1 ==
                  kGroupObjectFirstWritable,
              "the group list's read-only words are the first three");

// The leading read-only words and the profile type are integers; every other group word is treated
// as a float.
bool group_object_is_u32(uint32_t index) {
  return index < kGroupObjectFirstWritable || index == kGroupProfileTypeIndex;
}

// Value of an object record as a double; false for an unknown type tag.
bool object_value(const McObject& o, double* out) {
  switch (o.type) {
    case kMc_F64:
      *out = o.value.f64;
      return true;
    case kMc_F32:
      *out = o.value.f32;
      return true;
    // Doubles hold 32-bit integers and floats exactly, but 64-bit integers beyond 2^53 are
    // rounded: 2^53 + 1 becomes 2^53.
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

// Casting a double that T cannot hold is undefined in C++, so the limits are tested before the
// cast. For int32_t, 3e9 gives 2147483647 and 2.9 gives 2; for uint32_t, -3.5 gives 0.
template <typename T>
T saturate(double x) {
  // Only NaN differs from itself. It would pass both limit tests and reach the cast.
  if (!(x == x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<T>::lowest())) {
    return std::numeric_limits<T>::lowest();
  }
  // The test must include equality: the largest int64_t rounds up to 2^63 as a double, which no
  // longer fits the type.
  if (x >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(x);
}

bool store_object_value(McObject* o, double x) {
  // Clears the whole value first, so a 4-byte result leaves no old bytes beside it. With an
  // unknown tag the value therefore ends up zeroed although the call fails.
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
  // Turning away NaN and infinity first lets the comparisons below rely on ordinary numbers.
  if (!finite(x)) return kMc_InvalidParamValue;
  if (non_negative && x < 0.0) return kMc_InvalidParamValue;
  switch (t) {
    case Native::kU32:
      // Accepts whole numbers from 0 to 4294967295; 4294967296, -1 and 1.5 are refused, so the
      // cast in store_native is exact.
      if (x < 0.0 || x > static_cast<double>(std::numeric_limits<uint32_t>::max()) ||
          x != std::floor(x))
        return kMc_ExceedValueLimit;
      return kMc_Success;
    case Native::kF32:
      // Only the magnitude is limited. A value such as 0.1 passes and is rounded to the nearest
      // float when stored.
      if (std::fabs(x) > std::numeric_limits<float>::max()) return kMc_ExceedValueLimit;
      return kMc_Success;
    default:
      return kMc_Success;
  }
}

// Reads a field of native type `t` at `base` as a double.
double load_native(Native t, const unsigned char* base) {
  switch (t) {
    case Native::kU32: {
      // Copying bytes avoids reading the list through a pointer of another type, which the
      // aliasing rules forbid.
      uint32_t u;
      std::memcpy(&u, base, sizeof u);
      return u;
    }
    case Native::kF32: {
      float f;
      std::memcpy(&f, base, sizeof f);
      return f;
    }
    case Native::kF64:
      break;
  }
  double x;
  std::memcpy(&x, base, sizeof x);
  return x;
}

// Stores `x` in a field of native type `t` at `base`.
void store_native(Native t, unsigned char* base, double x) {
  switch (t) {
    case Native::kU32: {
      // Defined only for values that check_native has accepted for this type.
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

Native group_native(uint32_t index) {
  return group_object_is_u32(index) ? Native::kU32 : Native::kF32;
}

}  // namespace

// Sets just the objects that start with a value of their own; the others keep what the list holds
// on entry.
void init_axis_objects(McAxisObjectList& o) {
  o.AxisObject_StopDeceleration = kAxisStopDeceleration;
  o.AxisObject_ServoPosFactor = kAxisServoPosFactor;
  o.AxisObject_EncoderPosFactor = kAxisEncoderPosFactor;
  o.AxisObject_HomingSpeedFast = kAxisHomingSpeedFast;
  o.AxisObject_HomingSpeedSlow = kAxisHomingSpeedSlow;
  o.AxisObject_HomingAcceleration = kAxisHomingAcceleration;
  o.AxisObject_MaxMotorSpeed = kAxisMaxMotorSpeed;
  o.AxisObject_MaxMotorAcceleration = kAxisMaxMotorAcceleration;
  o.AxisObject_MaxMotorJerk = kAxisMaxMotorJerk;
  o.AxisObject_ProfileSpeed = kAxisProfileSpeed;
  o.AxisObject_ProfileAcceleration = kAxisProfileAcceleration;
  o.AxisObject_ProfileDeceleration = kAxisProfileDeceleration;
  o.AxisObject_Sfactor = kAxisSfactor;
}

void init_group_objects(McGroupObjectList& o) {
  o.GroupObject_StopDeceleration = kGroupStopDeceleration;
  o.GroupObject_ProfileSpeed = kGroupProfileSpeed;
  o.GroupObject_ProfileAcceleration = kGroupProfileAcceleration;
  o.GroupObject_ProfileDeceleration = kGroupProfileDeceleration;
  o.GroupObject_Sfactor = kGroupSfactor;
}

// The order of the tests decides the result code: index, access, tag, then value. Writing -1 to
// StopDeceleration gives kMc_InvalidParamValue because it must not be negative, while -1 to
// HomingMode gives kMc_ExceedValueLimit from the integer range test.
McRet check_axis_object_write(const McObject& object) {
  if (object.index >= kNumOfMcAxisObject) return kMc_InvalidObjectIndex;
  const ObjectInfo& info = kAxisObjects[object.index];
  if (info.read_only) return kMc_ObjectReadOnly;
  double x = 0.0;
  if (!object_value(object, &x)) return kMc_InvalidParamValue;
  return check_native(info.type, x, info.non_negative);
}

// Expects an object that check_axis_object_write has accepted. That is why neither the index nor
// the result of object_value is tested again.
void apply_axis_object_write(McAxisObjectList& list, const McObject& object) {
  const ObjectInfo& info = kAxisObjects[object.index];
  double x = 0.0;
  object_value(object, &x);
  store_native(info.type, reinterpret_cast<unsigned char*>(&list) + info.offset, x);
}

// The caller sets both index and type, and the index must be below kNumOfMcAxisObject. The type
// picks the form of the answer: a field holding 12.75 read as kMc_I32 gives 12.
McRet read_axis_object(const McAxisObjectList& list, McObject* object) {
  const ObjectInfo& info = kAxisObjects[object->index];
  const double x =
      load_native(info.type, reinterpret_cast<const unsigned char*>(&list) + info.offset);
  return store_object_value(object, x) ? kMc_Success : kMc_InvalidParamValue;
}

McRet write_group_object(McGroupObjectList& list, const McObject& object) {
  if (object.index < kGroupObjectFirstWritable) return kMc_ObjectReadOnly;
  double x = 0.0;
  if (!object_value(object, &x)) return kMc_InvalidParamValue;
  const Native type = group_native(object.index);
  // Groups have no table of limits, so every writable float is held to be non-negative. The
  // profile type gets its lower bound from the integer check.
  const McRet fits = check_native(type, x, type == Native::kF32);
  if (fits != kMc_Success) return fits;
  // Word n starts at byte 4n, so index 5 lies at byte 20. The index has to stay within the list.
  store_native(type, reinterpret_cast<unsigned char*>(&list) + 4u * object.index, x);
  return kMc_Success;
}

// Read-only words can be read like the others, and the index must lie within the list. An unknown
// tag is the one failure reported.
McRet read_group_object(const McGroupObjectList& list, McObject* object) {
  const double x = load_native(group_native(object->index),
                               reinterpret_cast<const unsigned char*>(&list) + 4u * object->index);
  return store_object_value(object, x) ? kMc_Success : kMc_InvalidParamValue;
}

}  // namespace plc::host::motion
