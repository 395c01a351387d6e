/* Types, records and bit layouts exchanged with the host's motion kernel. The kernel firmware
 * dictates every layout below (32-bit little-endian target, natural alignment, one-byte
 * enumerations, McReal 8-byte aligned); the asserts hold them where pointers are 4 bytes.
 * Parameter unions and status bit fields are anonymous members, so a command reads as
 * `cmd.move_absolute.position` and a status word as `status.fault`. */
#ifndef MOTION_LIB_DEF_H
#define MOTION_LIB_DEF_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "plc_c_compat.h"

/* Fixes the byte layout of what the image and the motion kernel pass to each other: commands,
   states, single objects, cam and profile points, and the live parameter blocks of an axis or a
   group. A command record starts with a name that selects the member of its parameter union;
   nothing in the record checks that choice, so writer and reader have to agree on it. Status words
   and command states overlay one integer with named parts, so they can be copied whole and then
   read piece by piece. The declarations only describe memory, and the asserts at the end stop the
   build when an edit moves a member. */
PLC_EXTERN_C_BEGIN

/* ---- Scalars and handles ------------------------------------------------------------ */

typedef double McReal;
/* The same C type as McReal. The McF64 to McU32 names state a storage width and match the members
   of McObject's union, while McReal is the number type of the command parameters. */
typedef double McF64;
typedef float McF32;
typedef int64_t McI64;
typedef uint64_t McU64;
typedef int32_t McI32;
typedef uint32_t McU32;

/* Opaque kernel handles: the library only stores them and hands them back. */
typedef struct McAxisHandle* McAxis;
/* A pointer to a different incomplete struct than McAxis, so the compiler rejects an axis handle
   where a group handle is expected. Because neither struct is defined here, a handle cannot be
   dereferenced through this header. Handles are 4 bytes on the target, which the offsets in cam_in
   depend on. */
typedef struct McAxisGroupHandle* McAxisGroup;

/* Tells which member of McObject.value is valid. The values follow the order of the union's
   members: 0 is f64, 1 is f32, and so on to 5 for u32. */
PLC_ENUM8(McType){
    kMc_F64 = 0, kMc_F32 = 1, kMc_I64 = 2, kMc_U64 = 3, kMc_I32 = 4, kMc_U32 = 5,
};
PLC_ENUM8_TAIL(McType)

/* ---- Result codes ------------------------------------------------------------------- */

/* The kernel also returns unnamed codes; every byte value is a possible result. */
PLC_ENUM8(McRet){
    /* Zero is the only success code named here. The numbering has gaps, for instance nothing
       between 4 and 20, so a switch over a result needs a default branch and a table indexed by it
       needs a range check. */
    kMc_Success = 0,
    kMc_OutOfMemory = 2,
    kMc_ObjectReadOnly = 3,
    kMc_CommandQueueFull = 4,
    kMc_InvalidAxis = 20,
    kMc_InvalidAxisGroup = 21,
    kMc_InvalidAxisIndex = 22,
    kMc_InvalidObjectIndex = 23,
    kMc_InvalidParamValue = 25,
    kMc_ExceedValueLimit = 27,
    kMc_UnSupportedFunc = 40,
    kMc_UnsupportedMotionCmd = 41,
    kMc_UnSupportedBufferMode = 43,
    kMc_AxisInStateDisabled = 61,
    kMc_AxisInStateErrorStop = 62,
    kMc_GroupAxisExist = 82,
    kMc_GroupNotStopped = 83,
};
PLC_ENUM8_TAIL(McRet)

/* ---- States ------------------------------------------------------------------------- */

PLC_ENUM8(McAxisState){
    /* Zero means disabled, so a cleared status word reads as a disabled axis with no bit set. */
    kMcAxisState_Disabled = 0,
    kMcAxisState_Standstill = 1,
    kMcAxisState_ErrorStop = 2,
    kMcAxisState_Stopping = 3,
    kMcAxisState_Homing = 4,
    kMcAxisState_DiscreteMotion = 5,
    kMcAxisState_ContinuousMotion = 6,
    kMcAxisState_SynchronizedMotion = 7,
    kNumOfMcAxisState = 8,
};
PLC_ENUM8_TAIL(McAxisState)

PLC_ENUM8(McAxisGroupState){
    /* Values 0 to 4 run parallel to McAxisState, but 5 is Moving here and DiscreteMotion there,
       and a group has no 6 or 7. A state number therefore must not be carried from one enumeration
       to the other. */
    kMcAxisGroupState_Disabled = 0, kMcAxisGroupState_Standby = 1, kMcAxisGroupState_ErrorStop = 2,
    kMcAxisGroupState_Stopping = 3, kMcAxisGroupState_Homing = 4,  kMcAxisGroupState_Moving = 5,
    kNumOfMcAxisGroupState = 6,
};
PLC_ENUM8_TAIL(McAxisGroupState)

/* Axis status word, bits from the least significant:
 *   0 ready            1 power_on          2 homed             3 fault
 *   4 constant_velocity 5 accelerating     6 decelerating      7 direction_positive
 *   8 direction_negative 9 switch_home    10 switch_limit_pos 11 switch_limit_neg
 *  12 communication_ready 13 simulation   14 soft_limit_pos   15 soft_limit_neg
 *  16 cam_end         17 rotary_mode      18..23 unused       24..31 axis_state (byte 3) */
typedef union {
  /* The whole word, for copying the status in one access and then reading its parts from the copy.
     On the little-endian target 0x01000003 gives ready = 1, power_on = 1 and axis_state = 1, which
     is Standstill; 0x02000008 gives fault = 1 and ErrorStop. */
  uint32_t u32;
  struct {
    /* The bit fields are allocated from the least significant bit on this target, so the order of
       declaration is the bit order. Inserting or removing one shifts every bit declared after it. */
    uint32_t ready : 1;
    uint32_t power_on : 1;
    uint32_t homed : 1;
    uint32_t fault : 1;
    uint32_t constant_velocity : 1;
    uint32_t accelerating : 1;
    uint32_t decelerating : 1;
    /* Separate from direction_negative, so the pair can also express that neither direction is
       set; testing one bit for zero does not prove the other. */
    uint32_t direction_positive : 1;
    uint32_t direction_negative : 1;
    uint32_t switch_home : 1;
    uint32_t switch_limit_pos : 1;
    uint32_t switch_limit_neg : 1;
    uint32_t communication_ready : 1;
    uint32_t simulation : 1;
    uint32_t soft_limit_pos : 1;
    uint32_t soft_limit_neg : 1;
    uint32_t cam_end : 1;
    uint32_t rotary_mode : 1;
    /* Unnamed filler: 18 named bits plus these 6 make 24, which puts axis_state at byte 3. A new
       status bit has to take its width from here, or the state byte moves. */
    uint32_t : 6;
    McAxisState axis_state;
  };
} McAxisStatus;

/* Group status word: byte 0..1 `bits` (0 in_position, 1 fault, 2 constant_velocity,
 * 3 accelerating, 4 decelerating, 5..15 unused), byte 2 axis_group_state, byte 3
 * axis_count. */
typedef union {
  /* Example on the little-endian target: 0x02050001 is stored as bytes 01 00 05 02, which reads as
     in_position = 1, axis_group_state = 5 (Moving) and axis_count = 2. */
  uint32_t u32;
  struct {
    /* Unlike the axis status, this inner struct has a name, so a group flag is read as
       `status.bits.fault` and not as `status.fault`. */
    struct {
      uint16_t in_position : 1;
      uint16_t fault : 1;
      uint16_t constant_velocity : 1;
      uint16_t accelerating : 1;
      uint16_t decelerating : 1;
      /* Fills the 5 named flags up to 16 bits, so the state follows at byte 2. The fields use
         uint16_t, which keeps the storage unit at two bytes. */
      uint16_t : 11;
    } bits;
    McAxisGroupState axis_group_state;
    uint8_t axis_count;
  };
} McAxisGroupStatus;

/* ---- Control words ------------------------------------------------------------------ */

/* Axis control bits; the kernel reads them as requests (Stop is held while set). */
#define kMcAxisCtrl_Enable 0x01u
/* The axis and group control words give the same value different meanings: 0x02 is Stop here but
   Disable for a group, and 0x04 is Reset here but Stop for a group. Use the constants of the
   matching set. */
#define kMcAxisCtrl_Stop 0x02u
#define kMcAxisCtrl_Reset 0x04u
/* The values 0x08 and 0x10 are not named here. Change single requests with OR and AND-NOT so that
   other bits keep their state: 0x21 with Stop added is 0x23, and clearing Stop gives 0x21 again. */
#define kMcAxisCtrl_Invert 0x20u
#define kMcAxisCtrl_NoPositive 0x40u
#define kMcAxisCtrl_NoNegative 0x80u

/* Group control bits. */
#define kMcGroupCtrl_Enable 0x01u
/* A group has its own Disable bit beside Enable, whereas the axis set above has Enable without a
   counterpart. */
#define kMcGroupCtrl_Disable 0x02u
#define kMcGroupCtrl_Stop 0x04u
#define kMcGroupCtrl_Reset 0x08u

/* ---- Command state ------------------------------------------------------------------ */

PLC_ENUM8(McCmdStateValue){
    /* Zero is Pending, so a cleared McCmdState reads as a command that waits and carries no error. */
    kMcCmd_Pending = 0, kMcCmd_Active = 1,         kMcCmd_Done = 2,
    kMcCmd_Error = 3,   kMcCmd_CommandAborted = 4,
};
PLC_ENUM8_TAIL(McCmdStateValue)

/* +0 state, +1 err_id: 2 bytes; `contant` is both as one word. */
typedef union {
  /* Lets both bytes be cleared, copied or compared in one access. On the little-endian target the
     state is the low byte: state 3 (Error) with err_id 20 gives 0x1403, and writing 0 gives
     Pending with err_id 0. */
  uint16_t contant;
  struct {
    McCmdStateValue state;
    /* Declared as a plain byte and not as McRet, though it is wide enough to hold any McRet value,
       including unnamed ones. */
    uint8_t err_id;
  };
} McCmdState;

/* ---- Enumerations of the command records -------------------------------------------- */

PLC_ENUM8(McDirection){
    /* Numbering starts at 1, so a zeroed command holds a direction without a name here.
       move_absolute and move_torque carry this field and need it set explicitly. */
    kMcDirection_Positive = 1,
    kMcDirection_ShortestWay = 2,
    kMcDirection_Negative = 3,
    kMcDirection_Current = 4,
};
PLC_ENUM8_TAIL(McDirection)

PLC_ENUM8(McBufferMode){
    /* Zero is Aborting, so a command record that was only cleared asks for Aborting and not for
       queueing. Set buffer_mode on purpose when a command is meant to wait for the one before it. */
    kMcBufferMode_Aborting = 0,     kMcBufferMode_Buffered = 1,
    kMcBufferMode_BlendingLow = 2,  kMcBufferMode_BlendingPrevious = 3,
    kMcBufferMode_BlendingNext = 4, kMcBufferMode_BlendingHigh = 5,
};
PLC_ENUM8_TAIL(McBufferMode)

PLC_ENUM8(McTransitionMode){
    kMcTransitionMode_None = 0,
    kMcTransitionMode_StartVelocity = 1,
    kMcTransitionMode_ConstantVelocity = 2,
    kMcTransitionMode_CornerDistance = 3,
    kMcTransitionMode_MaxCornerDevation = 4,
    kNumOfkMcTransitionMode = 5,
};
PLC_ENUM8_TAIL(McTransitionMode)

PLC_ENUM8(McCoordSystem){
    /* Zero is Axes, which is thus what a cleared group command selects. */
    kMcCoordSystem_Axes = 0,
    kMcCoordSystem_Machine = 1,
    kMcCoordSystem_Product = 2,
    kNumOfMcCoordSystem = 3,
};
PLC_ENUM8_TAIL(McCoordSystem)

PLC_ENUM8(McCircMode){
    /* Selects how a circular command describes its arc. The geometry in
       McAxisGroupCmd.move_circular is a union of two shapes, so this value has to fit the shape
       that was written. */
    kMcCircMode_Angle = 0,
    kMcCircMode_Border = 1,
    kMcCircMode_Center = 2,
    kMcCircMode_Radius = 3,
};
PLC_ENUM8_TAIL(McCircMode)

PLC_ENUM8(McCircPath){
    /* Zero is Clockwise, so a cleared circular command has a definite path and not an unset one. */
    kMcCircPath_Clockwise = 0,
    kMcCircPath_CounterClockwise = 1,
};
PLC_ENUM8_TAIL(McCircPath)

PLC_ENUM8(McCamStartMode){
    /* Stored as one byte in cam_in.start_mode, directly before the value source. */
    kMcCamStartMode_Absolute = 0,
    kMcCamStartMode_Relative = 1,
    kMcCamStartMode_RampIn = 2,
};
PLC_ENUM8_TAIL(McCamStartMode)

PLC_ENUM8(McSource){
    /* The enumerators carry the prefix of McValueSource, the second name of this type; both names
       can be used interchangeably. Only cam_in uses it in the records here. */
    kMcValueSource_CommandedValue = 0,
    kMcValueSource_SetValue = 1,
    kMcValueSource_ActualValue = 2,
};
PLC_ENUM8_TAIL(McSource)
typedef McSource McValueSource;

/* ---- Object record ------------------------------------------------------------------ */

/* +0 index (2) +2 type (1) +3 padding (5, zero) +8 value (8): 16 bytes. */
typedef struct {
  /* Sixteen bits wide, although McAxisObjectIndex is a one-byte enumeration; its values widen
     without loss. */
  uint16_t index;
  /* Has to be set together with the value, since the union does not record which member was
     written. Reading f32 from a record filled as u32 reinterprets the bits: u32 = 1 reads as a
     tiny fraction and not as 1.0. */
  McType type;
  /* Takes the header from 3 to 8 bytes, so value starts on an 8-byte boundary. As a named member
     it can be zeroed explicitly, which compiler padding does not guarantee. */
  uint8_t reserved[5];
  /* All members start at offset 8. Writing a 4-byte member sets bytes 8 to 11 and is not a way to
     initialise 12 to 15, so clear the record first if all its bytes matter. */
  union {
    McF64 f64;
    McF32 f32;
    McI64 i64;
    McU64 u64;
    McI32 i32;
    McU32 u32;
  } value;
} McObject;

/* ---- Object lists ------------------------------------------------------------------- */

PLC_ENUM8(McAxisObjectIndex){
    /* The indices are dense from 0 to 44 and follow the order of the members of McAxisObjectList,
       but they are not word offsets. Indices 0 to 9 sit at 4 * i, 10 to 13 at 40 + 8 * (i - 10),
       and 14 to 44 at 72 + 4 * (i - 14). HomingMode, index 14, is therefore at 72 and not at 56. */
    AxisObject_StatusWord = 0,
    AxisObject_ErrorCode = 1,
    AxisObject_DigitalInputs = 2,
    AxisObject_DemandPosition = 3,
    AxisObject_DemandVelocity = 4,
    AxisObject_ActualPosition = 5,
    AxisObject_ActualVelocity = 6,
    AxisObject_ControlWord = 7,
    AxisObject_StopDeceleration = 8,
    AxisObject_StopJerk = 9,
    AxisObject_ServoPosFactor = 10,
    AxisObject_EncoderPosFactor = 11,
    AxisObject_PositionLimitMin = 12,
    AxisObject_PositionLimitMax = 13,
    AxisObject_HomingMode = 14,
    AxisObject_HomingOffset = 15,
    AxisObject_HomingSpeedFast = 16,
    AxisObject_HomingSpeedSlow = 17,
    AxisObject_HomingAcceleration = 18,
    AxisObject_MaxMotorSpeed = 19,
    AxisObject_MaxMotorAcceleration = 20,
    AxisObject_MaxMotorJerk = 21,
    AxisObject_ProfileSpeed = 22,
    AxisObject_ProfileAcceleration = 23,
    AxisObject_ProfileDeceleration = 24,
    AxisObject_ProfileJerk = 25,
    AxisObject_PositionSetCsr = 26,
    AxisObject_PositionSetValue = 27,
    AxisObject_TriggerCsr = 28,
    AxisObject_TriggerWidowPosStart = 29,
    AxisObject_TriggerWidowPosEnd = 30,
    AxisObject_TriggerPosition = 31,
    AxisObject_CompareCsr = 32,
    AxisObject_CompareConfig = 33,
    AxisObject_ComparePoint0 = 34,
    AxisObject_ComparePoint1 = 35,
    AxisObject_ComparePoint2 = 36,
    AxisObject_ComparePoint3 = 37,
    AxisObject_ComparePoint4 = 38,
    AxisObject_ComparePoint5 = 39,
    AxisObject_ComparePoint6 = 40,
    AxisObject_ComparePoint7 = 41,
    AxisObject_ProfileTye = 42,
    AxisObject_Sfactor = 43,
    AxisObject_RotationCycle = 44,
    kNumOfMcAxisObject = 45,
    /* The same indices under the prefix of the other kernel constants. */
    kMcAxisObject_StatusWord = AxisObject_StatusWord,
    kMcAxisObject_ErrorCode = AxisObject_ErrorCode,
    kMcAxisObject_DigitalInputs = AxisObject_DigitalInputs,
    kMcAxisObject_DemandPosition = AxisObject_DemandPosition,
    kMcAxisObject_DemandVelocity = AxisObject_DemandVelocity,
    kMcAxisObject_ActualPosition = AxisObject_ActualPosition,
    kMcAxisObject_ActualVelocity = AxisObject_ActualVelocity,
    kMcAxisObject_ControlWord = AxisObject_ControlWord,
    kMcAxisObject_StopDeceleration = AxisObject_StopDeceleration,
    kMcAxisObject_StopJerk = AxisObject_StopJerk,
    kMcAxisObject_ServoPosFactor = AxisObject_ServoPosFactor,
    kMcAxisObject_EncoderPosFactor = AxisObject_EncoderPosFactor,
    kMcAxisObject_PositionLimitMin = AxisObject_PositionLimitMin,
    kMcAxisObject_PositionLimitMax = AxisObject_PositionLimitMax,
    kMcAxisObject_HomingMode = AxisObject_HomingMode,
    kMcAxisObject_HomingOffset = AxisObject_HomingOffset,
    kMcAxisObject_HomingSpeedFast = AxisObject_HomingSpeedFast,
    kMcAxisObject_HomingSpeedSlow = AxisObject_HomingSpeedSlow,
    kMcAxisObject_HomingAcceleration = AxisObject_HomingAcceleration,
    kMcAxisObject_MaxMotorSpeed = AxisObject_MaxMotorSpeed,
    kMcAxisObject_MaxMotorAcceleration = AxisObject_MaxMotorAcceleration,
    kMcAxisObject_MaxMotorJerk = AxisObject_MaxMotorJerk,
    kMcAxisObject_ProfileSpeed = AxisObject_ProfileSpeed,
    kMcAxisObject_ProfileAcceleration = AxisObject_ProfileAcceleration,
    kMcAxisObject_ProfileDeceleration = AxisObject_ProfileDeceleration,
    kMcAxisObject_ProfileJerk = AxisObject_ProfileJerk,
    kMcAxisObject_PositionSetCsr = AxisObject_PositionSetCsr,
    kMcAxisObject_PositionSetValue = AxisObject_PositionSetValue,
    kMcAxisObject_TriggerCsr = AxisObject_TriggerCsr,
    kMcAxisObject_TriggerWidowPosStart = AxisObject_TriggerWidowPosStart,
    kMcAxisObject_TriggerWidowPosEnd = AxisObject_TriggerWidowPosEnd,
    kMcAxisObject_TriggerPosition = AxisObject_TriggerPosition,
    kMcAxisObject_CompareCsr = AxisObject_CompareCsr,
    kMcAxisObject_CompareConfig = AxisObject_CompareConfig,
    kMcAxisObject_ComparePoint0 = AxisObject_ComparePoint0,
    kMcAxisObject_ComparePoint1 = AxisObject_ComparePoint1,
    kMcAxisObject_ComparePoint2 = AxisObject_ComparePoint2,
    kMcAxisObject_ComparePoint3 = AxisObject_ComparePoint3,
    kMcAxisObject_ComparePoint4 = AxisObject_ComparePoint4,
    kMcAxisObject_ComparePoint5 = AxisObject_ComparePoint5,
    kMcAxisObject_ComparePoint6 = AxisObject_ComparePoint6,
    kMcAxisObject_ComparePoint7 = AxisObject_ComparePoint7,
    kMcAxisObject_ProfileTye = AxisObject_ProfileTye,
    kMcAxisObject_Sfactor = AxisObject_Sfactor,
    kMcAxisObject_RotationCycle = AxisObject_RotationCycle,
};
PLC_ENUM8_TAIL(McAxisObjectIndex)

/* The kernel's live parameters and process values of one axis (200 bytes, offsets in the
 * asserts below); blocks read and write it in place through the pointer the kernel gives. */
typedef struct {
  /* Same width as McAxisStatus.u32, the union that names the bits of an axis status word. The
     members of this record share their names with the enumerators above; this is legal because
     struct members have their own scope. */
  McU32 AxisObject_StatusWord;
  McU32 AxisObject_ErrorCode;
  McU32 AxisObject_DigitalInputs;
  /* Positions and velocities here are single precision, while commands take McReal. A float holds
     24 significant bits, so from 16777216 on it can no longer represent every whole number; do not
     expect a commanded double to compare equal to the value read here. */
  McF32 AxisObject_DemandPosition;
  McF32 AxisObject_DemandVelocity;
  McF32 AxisObject_ActualPosition;
  McF32 AxisObject_ActualVelocity;
  /* The kMcAxisCtrl_ constants name the bits of an axis control word. Since the record is shared
     in place, assigning one constant would drop the other requests, for instance a NoPositive that
     is still wanted. */
  McU32 AxisObject_ControlWord;
  McF32 AxisObject_StopDeceleration;
  McF32 AxisObject_StopJerk;
  /* The first of four 8-byte members. Ten 4-byte members precede it, 40 bytes in all, which is a
     multiple of 8, so no padding is needed. Adding a single 4-byte member before it would move it
     to 48. */
  McF64 AxisObject_ServoPosFactor;
  McF64 AxisObject_EncoderPosFactor;
  McF64 AxisObject_PositionLimitMin;
  McF64 AxisObject_PositionLimitMax;
  /* Back to 4-byte members: 40 + 4 * 8 = 72. */
  McU32 AxisObject_HomingMode;
  McF32 AxisObject_HomingOffset;
  McF32 AxisObject_HomingSpeedFast;
  McF32 AxisObject_HomingSpeedSlow;
  McF32 AxisObject_HomingAcceleration;
  McF32 AxisObject_MaxMotorSpeed;
  McF32 AxisObject_MaxMotorAcceleration;
  McF32 AxisObject_MaxMotorJerk;
  McF32 AxisObject_ProfileSpeed;
  McF32 AxisObject_ProfileAcceleration;
  McF32 AxisObject_ProfileDeceleration;
  McF32 AxisObject_ProfileJerk;
  /* Holds several bits in one word, so test the mask MC_POSITION_SET_CSR_SET with AND: 0x09 has
     the bit set although it does not equal 0x08. */
  McU32 AxisObject_PositionSetCsr;
  McF32 AxisObject_PositionSetValue;
  McU32 AxisObject_TriggerCsr;
  McF32 AxisObject_TriggerWidowPosStart;
  McF32 AxisObject_TriggerWidowPosEnd;
  McF32 AxisObject_TriggerPosition;
  /* Starts a run of ten words for compare: this one, CompareConfig and eight points that lie next
     to each other from offset 152 to 183. */
  McU32 AxisObject_CompareCsr;
  McU32 AxisObject_CompareConfig;
  McF32 AxisObject_ComparePoint0;
  McF32 AxisObject_ComparePoint1;
  McF32 AxisObject_ComparePoint2;
  McF32 AxisObject_ComparePoint3;
  McF32 AxisObject_ComparePoint4;
  McF32 AxisObject_ComparePoint5;
  McF32 AxisObject_ComparePoint6;
  McF32 AxisObject_ComparePoint7;
  McU32 AxisObject_ProfileTye;
  McF32 AxisObject_Sfactor;
  /* Ends at byte 196. The 8-byte members give the record 8-byte alignment, so 4 bytes of tail
     padding bring it to 200; a further 4-byte member would fit there without changing the size. */
  McF32 AxisObject_RotationCycle;
} McAxisObjectList;

/* Bit 3 of AxisObject_PositionSetCsr, set by the kernel once a position has been set: the
 * axis counts as referenced. */
#define MC_POSITION_SET_CSR_SET 0x08u

/* The kernel's live parameters of one group (60 bytes). */
typedef struct {
  /* The fields are not those of the axis record in the same order: the error code is followed
     directly by the control word, without inputs or process values. An axis offset or
     McAxisObjectIndex value does not apply to a group. */
  McU32 GroupObject_StatusWord;
  McU32 GroupObject_ErrorCode;
  /* The kMcGroupCtrl_ constants name the bits of a group control word; the axis constants have
     other meanings at the same positions. */
  McU32 GroupObject_ControlWord;
  McF32 GroupObject_StopDeceleration;
  McF32 GroupObject_StopJerk;
  McF32 GroupObject_MaxSpeed;
  McF32 GroupObject_MaxAcceleration;
  McF32 GroupObject_MaxDeceleration;
  McF32 GroupObject_MaxJerk;
  McF32 GroupObject_ProfileSpeed;
  McF32 GroupObject_ProfileAcceleration;
  McF32 GroupObject_ProfileDeceleration;
  McF32 GroupObject_ProfileJerk;
  McU32 GroupObject_ProfileTye;
  /* The fifteenth 4-byte member, ending at 60. With no 8-byte member in the record there is no
     tail padding. */
  McF32 GroupObject_Sfactor;
} McGroupObjectList;

/* ---- Cam table and profile points --------------------------------------------------- */

PLC_ENUM8(McCamType){
    /* Chooses the segment member of McCamItem: EndPoint goes with end, Line with line and Poly5
       with poly5. */
    kMcCamType_EndPoint = 0,
    kMcCamType_Line = 1,
    kMcCamType_Poly5 = 2,
};
PLC_ENUM8_TAIL(McCamType)

/* +0 type (1) +4 master_pos (4) +8 segment (48, by type): 56 bytes. */
typedef struct {
  /* One byte, followed by 3 bytes of padding so that the float after it is aligned at 4. */
  McCamType type;
  float master_pos;
  /* Sized by poly5, six doubles or 48 bytes, so each item is 56 bytes whatever its type. A table
     can thus mix types and still be indexed with a fixed stride: item 3 starts at byte 168. */
  union {
    struct {
      float slave_pos;
    } end;
    struct {
      /* Single-precision coefficients, unlike those of poly5. Both structs have an a at offset 8,
         but one is 4 bytes and the other 8, so reading through the wrong member yields a
         meaningless number. */
      float a;
      float b;
    } line;
    struct {
      double a;
      double b;
      double c;
      double d;
      double e;
      double f;
    } poly5;
  };
} McCamItem;

/* +0 delta_time.sec +4 delta_time.nano_sec +8 point: 16 bytes. */
typedef struct {
  struct {
    /* Time is split into whole seconds and nanoseconds, so 1.5 s is sec = 1 and nano_sec =
       500000000. */
    uint32_t sec;
    uint32_t nano_sec;
  } delta_time;
  /* A position or a velocity, depending on whether the array is attached through position_point or
     velocity_point; the point itself does not say which. */
  McReal point;
} McTimePoint;

/* ---- Axis command ------------------------------------------------------------------- */

PLC_ENUM8(McAxisCmdName){
    /* Zero is Null, so a cleared record names no motion. The numbers are separate from those of
       group commands: 7 is MovePositionProfile here and MoveDirectAbsolute there. */
    kMcAxisCmd_Null = 0,
    kMcAxisCmd_Home = 1,
    kMcAxisCmd_Halt = 2,
    kMcAxisCmd_MoveAbsolute = 3,
    kMcAxisCmd_MoveRelative = 4,
    kMcAxisCmd_MoveVelocity = 5,
    kMcAxisCmd_MoveTorque = 6,
    kMcAxisCmd_MovePositionProfile = 7,
    kMcAxisCmd_MoveVelocityProfile = 8,
    kMcAxisCmd_CamIn = 9,
    kMcAxisCmd_CamOut = 10,
};
PLC_ENUM8_TAIL(McAxisCmdName)

/* +0 name +1 buffer_mode +2 padding (6) +8 parameters (56, by name): 64 bytes. Home and
 * CamOut carry no parameters. */
typedef struct {
  /* Set the name together with the matching union member. Several members begin with a McReal at
     offset 8, so a mismatch goes unnoticed: a position written through move_absolute would be read
     as a distance by move_relative. */
  McAxisCmdName name;
  /* At offset 1 only because the name is one byte; an enumeration of int size would push it to 4.
     Six bytes of padding follow, as the parameters need 8-byte alignment. */
  McBufferMode buffer_mode;
  /* 56 bytes, set by move_absolute and move_torque. Members that are shorter leave the rest
     untouched, so values of an earlier command remain there when a record is reused without
     clearing. */
  union {
    struct {
      McReal deceleration;
      McReal jerk;
    } halt;
    struct {
      McReal position;
      McReal velocity;
      McReal acceleration;
      McReal deceleration;
      McReal jerk;
      /* One byte between doubles: 7 bytes of padding follow, which puts velocity_end at 56.
         move_relative has no direction, so its velocity_end is at 48 instead. */
      McDirection direction;
      McReal velocity_end;
    } move_absolute;
    struct {
      McReal distance;
      McReal velocity;
      McReal acceleration;
      McReal deceleration;
      McReal jerk;
      McReal velocity_end;
    } move_relative;
    struct {
      McReal velocity;
      McReal acceleration;
      McReal deceleration;
      McReal jerk;
    } move_velocity;
    struct {
      McReal torque;
      McReal torque_ramp;
      McReal velocity;
      McReal acceleration;
      McReal deceleration;
      McReal jerk;
      /* Last member, at offset 56; the padding after it fills the union to its 56 bytes. */
      McDirection direction;
    } move_torque;
    struct {
      McReal time_scale;
      McReal velocity_scale;
      McReal offset;
      /* Stands beside the pointer because the pointer carries no length. As a uint16_t it cannot
         exceed 65535, so a larger value assigned to it is reduced modulo 65536. */
      uint16_t number;
      /* The record holds the address only, so copying the command does not copy the points and
         both copies refer to the same array. The 4-byte pointer follows number and 2 bytes of
         padding, at 36. */
      McTimePoint* position_point;
    } move_position_profile;
    struct {
      McReal time_scale;
      McReal position_scale;
      McReal offset;
      uint16_t number;
      McTimePoint* velocity_point;
    } move_velocity_profile;
    struct {
      /* A 4-byte handle and 4 bytes of padding on the target, after which master_offset is aligned
         at 16. The slave is not named in this record. */
      McAxis master;
      McReal master_offset;
      McReal slave_offset;
      McReal master_scaling;
      McReal slave_scaling;
      /* Shares the last 8 bytes of cam_in with the value source: offsets 48 and 49, then padding. */
      McCamStartMode start_mode;
      McValueSource master_value_source;
    } cam_in;
  };
} McAxisCmd;

/* ---- Group command ------------------------------------------------------------------ */

PLC_ENUM8(McAxisGroupCmdName){
    /* Zero is Null, as for axis commands. The two circular names share the single member
       move_circular, whereas the linear and direct moves have one member for absolute and one for
       relative. */
    kMcAxisGroupCmd_Null = 0,
    kMcAxisGroupCmd_Home = 1,
    kMcAxisGroupCmd_Halt = 2,
    kMcAxisGroupCmd_MoveLinearAbsolute = 3,
    kMcAxisGroupCmd_MoveLinearRelative = 4,
    kMcAxisGroupCmd_MoveCircularAbsolute = 5,
    kMcAxisGroupCmd_MoveCircularRelative = 6,
    kMcAxisGroupCmd_MoveDirectAbsolute = 7,
    kMcAxisGroupCmd_MoveDirectRelative = 8,
};
PLC_ENUM8_TAIL(McAxisGroupCmdName)

/* Number of axis slots of a group, and of every per-axis array of a group command. */
#define MC_GROUP_AXIS_SLOTS 4

/* +0 name +1 buffer_mode +2 padding (6) +8 parameters (112, by name): 120 bytes. Per-axis
 * arrays hold one McReal per slot (32 bytes). */
typedef struct {
  McAxisGroupCmdName name;
  McBufferMode buffer_mode;
  /* 112 bytes, set by move_circular: 8 for the mode bytes, 64 for the geometry and 40 for five
     McReal values. */
  union {
    struct {
      McReal deceleration;
      McReal jerk;
    } halt;
    struct {
      /* The three one-byte fields occupy offsets 8 to 10 and are padded to 16, where the per-axis
         array starts. The relative and direct moves use the same arrangement. */
      McCoordSystem coord_system;
      McTransitionMode transition_mode;
      /* Does not change the layout: the array after it has four slots whatever is stored here, so
         velocity stays at 16 + 4 * 8 = 48. */
      uint8_t dimension;
      McReal position[MC_GROUP_AXIS_SLOTS];
      McReal velocity;
      McReal acceleration;
      McReal deceleration;
      McReal jerk;
      McReal velocity_end;
    } move_linear_absolute;
    struct {
      McCoordSystem coord_system;
      McTransitionMode transition_mode;
      uint8_t dimension;
      McReal distance[MC_GROUP_AXIS_SLOTS];
      McReal velocity;
      McReal acceleration;
      McReal deceleration;
      McReal jerk;
      McReal velocity_end;
    } move_linear_relative;
    struct {
      McCoordSystem coord_system;
      McTransitionMode transition_mode;
      /* path and mode come before dimension, which is therefore at 12 and not at 10 as in the
         linear and direct moves. The geometry still starts at 16, since five one-byte fields also
         fit into the first 8 bytes. */
      McCircPath path;
      McCircMode mode;
      uint8_t dimension;
      /* Two views of the same memory, both reached directly as move_circular.aux or
         move_circular.angle. Standard C++ has no anonymous structs, so a C++ build relies on the
         common compiler extension for them. */
      union {
        struct {
          McReal aux[MC_GROUP_AXIS_SLOTS];
          McReal end[MC_GROUP_AXIS_SLOTS];
        };
        struct {
          /* Overlaps aux exactly, at offsets 16 to 47. */
          McReal center[MC_GROUP_AXIS_SLOTS];
          /* Overlaps end[0] at offset 48, so writing one destroys the other. The first view is the
             larger at 64 bytes, so velocity stays at 80 for both. */
          McReal angle;
        };
      };
      McReal velocity;
      McReal acceleration;
      McReal deceleration;
      McReal jerk;
      McReal velocity_end;
    } move_circular;
    struct {
      McCoordSystem coord_system;
      McTransitionMode transition_mode;
      uint8_t dimension;
      /* Ends at 48 and is the last parameter: a direct move carries no velocity, acceleration or
         jerk of its own. */
      McReal position[MC_GROUP_AXIS_SLOTS];
    } move_direct_absolute;
    struct {
      McCoordSystem coord_system;
      McTransitionMode transition_mode;
      uint8_t dimension;
      McReal distance[MC_GROUP_AXIS_SLOTS];
    } move_direct_relative;
  };
} McAxisGroupCmd;

PLC_EXTERN_C_END

/* ---- Layout checks (32-bit target) -------------------------------------------------- */

PLC_STATIC_ASSERT(sizeof(McType) == 1 && sizeof(McRet) == 1 && sizeof(McAxisState) == 1,
                  "motion enumerations are one byte");
/* These widths do not depend on the pointer size, so they are checked with the plain assert and
   not with the layout asserts used below. */
PLC_STATIC_ASSERT(sizeof(McReal) == 8 && sizeof(McF32) == 4, "motion scalar widths");

/* Positions of single flags cannot be asserted, as offsetof does not accept bit-fields. The check
   of axis_state at 3 at least shows that the flags and their filler take exactly 24 bits. */
PLC_SIZE_ASSERT(McAxisStatus, 4);
PLC_OFFSET_ASSERT(McAxisStatus, axis_state, 3);
PLC_SIZE_ASSERT(McAxisGroupStatus, 4);
PLC_OFFSET_ASSERT(McAxisGroupStatus, bits, 0);
PLC_OFFSET_ASSERT(McAxisGroupStatus, axis_group_state, 2);
PLC_OFFSET_ASSERT(McAxisGroupStatus, axis_count, 3);

PLC_SIZE_ASSERT(McCmdState, 2);
PLC_OFFSET_ASSERT(McCmdState, state, 0);
PLC_OFFSET_ASSERT(McCmdState, err_id, 1);

PLC_SIZE_ASSERT(McObject, 16);
PLC_OFFSET_ASSERT(McObject, index, 0);
PLC_OFFSET_ASSERT(McObject, type, 2);
/* Proves that index, type and reserved add up to 8. */
PLC_OFFSET_ASSERT(McObject, value, 8);

PLC_SIZE_ASSERT(McCamItem, 56);
PLC_OFFSET_ASSERT(McCamItem, type, 0);
PLC_OFFSET_ASSERT(McCamItem, master_pos, 4);
PLC_OFFSET_ASSERT(McCamItem, end.slave_pos, 8);
PLC_OFFSET_ASSERT(McCamItem, line.a, 8);
PLC_OFFSET_ASSERT(McCamItem, line.b, 12);
PLC_OFFSET_ASSERT(McCamItem, poly5.a, 8);
PLC_OFFSET_ASSERT(McCamItem, poly5.b, 16);
PLC_OFFSET_ASSERT(McCamItem, poly5.c, 24);
PLC_OFFSET_ASSERT(McCamItem, poly5.d, 32);
PLC_OFFSET_ASSERT(McCamItem, poly5.e, 40);
PLC_OFFSET_ASSERT(McCamItem, poly5.f, 48);

PLC_SIZE_ASSERT(McTimePoint, 16);
PLC_OFFSET_ASSERT(McTimePoint, delta_time.sec, 0);
PLC_OFFSET_ASSERT(McTimePoint, delta_time.nano_sec, 4);
PLC_OFFSET_ASSERT(McTimePoint, point, 8);

/* The size alone would miss two swapped members of equal width, which is why each member has its
   own offset check. A new member needs its line here as well. */
PLC_SIZE_ASSERT(McAxisObjectList, 200);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_StatusWord, 0);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ErrorCode, 4);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_DigitalInputs, 8);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_DemandPosition, 12);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_DemandVelocity, 16);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ActualPosition, 20);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ActualVelocity, 24);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ControlWord, 28);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_StopDeceleration, 32);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_StopJerk, 36);
/* The offsets step by 8 from here to PositionLimitMax and return to steps of 4 after HomingMode. */
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ServoPosFactor, 40);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_EncoderPosFactor, 48);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_PositionLimitMin, 56);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_PositionLimitMax, 64);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_HomingMode, 72);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_HomingOffset, 76);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_HomingSpeedFast, 80);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_HomingSpeedSlow, 84);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_HomingAcceleration, 88);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_MaxMotorSpeed, 92);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_MaxMotorAcceleration, 96);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_MaxMotorJerk, 100);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ProfileSpeed, 104);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ProfileAcceleration, 108);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ProfileDeceleration, 112);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ProfileJerk, 116);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_PositionSetCsr, 120);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_PositionSetValue, 124);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_TriggerCsr, 128);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_TriggerWidowPosStart, 132);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_TriggerWidowPosEnd, 136);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_TriggerPosition, 140);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_CompareCsr, 144);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_CompareConfig, 148);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint0, 152);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint1, 156);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint2, 160);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint3, 164);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint4, 168);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint5, 172);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint6, 176);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ComparePoint7, 180);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_ProfileTye, 184);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_Sfactor, 188);
PLC_OFFSET_ASSERT(McAxisObjectList, AxisObject_RotationCycle, 192);

PLC_SIZE_ASSERT(McGroupObjectList, 60);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_StatusWord, 0);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_ErrorCode, 4);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_ControlWord, 8);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_StopDeceleration, 12);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_StopJerk, 16);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_MaxSpeed, 20);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_MaxAcceleration, 24);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_MaxDeceleration, 28);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_MaxJerk, 32);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_ProfileSpeed, 36);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_ProfileAcceleration, 40);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_ProfileDeceleration, 44);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_ProfileJerk, 48);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_ProfileTye, 52);
PLC_OFFSET_ASSERT(McGroupObjectList, GroupObject_Sfactor, 56);

PLC_SIZE_ASSERT(McAxisCmd, 64);
PLC_OFFSET_ASSERT(McAxisCmd, name, 0);
PLC_OFFSET_ASSERT(McAxisCmd, buffer_mode, 1);
PLC_OFFSET_ASSERT(McAxisCmd, halt.deceleration, 8);
PLC_OFFSET_ASSERT(McAxisCmd, halt.jerk, 16);
PLC_OFFSET_ASSERT(McAxisCmd, move_absolute.position, 8);
PLC_OFFSET_ASSERT(McAxisCmd, move_absolute.velocity, 16);
PLC_OFFSET_ASSERT(McAxisCmd, move_absolute.acceleration, 24);
PLC_OFFSET_ASSERT(McAxisCmd, move_absolute.deceleration, 32);
PLC_OFFSET_ASSERT(McAxisCmd, move_absolute.jerk, 40);
PLC_OFFSET_ASSERT(McAxisCmd, move_absolute.direction, 48);
PLC_OFFSET_ASSERT(McAxisCmd, move_absolute.velocity_end, 56);
PLC_OFFSET_ASSERT(McAxisCmd, move_relative.distance, 8);
PLC_OFFSET_ASSERT(McAxisCmd, move_relative.velocity, 16);
PLC_OFFSET_ASSERT(McAxisCmd, move_relative.acceleration, 24);
PLC_OFFSET_ASSERT(McAxisCmd, move_relative.deceleration, 32);
PLC_OFFSET_ASSERT(McAxisCmd, move_relative.jerk, 40);
PLC_OFFSET_ASSERT(McAxisCmd, move_relative.velocity_end, 48);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity.velocity, 8);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity.acceleration, 16);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity.deceleration, 24);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity.jerk, 32);
PLC_OFFSET_ASSERT(McAxisCmd, move_torque.torque, 8);
PLC_OFFSET_ASSERT(McAxisCmd, move_torque.torque_ramp, 16);
PLC_OFFSET_ASSERT(McAxisCmd, move_torque.velocity, 24);
PLC_OFFSET_ASSERT(McAxisCmd, move_torque.acceleration, 32);
PLC_OFFSET_ASSERT(McAxisCmd, move_torque.deceleration, 40);
PLC_OFFSET_ASSERT(McAxisCmd, move_torque.jerk, 48);
PLC_OFFSET_ASSERT(McAxisCmd, move_torque.direction, 56);
PLC_OFFSET_ASSERT(McAxisCmd, move_position_profile.time_scale, 8);
PLC_OFFSET_ASSERT(McAxisCmd, move_position_profile.velocity_scale, 16);
PLC_OFFSET_ASSERT(McAxisCmd, move_position_profile.offset, 24);
PLC_OFFSET_ASSERT(McAxisCmd, move_position_profile.number, 32);
/* Depends on 4-byte pointers: with 8-byte ones the pointer would be aligned to 40. The same holds
   for velocity_point below. */
PLC_OFFSET_ASSERT(McAxisCmd, move_position_profile.position_point, 36);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity_profile.time_scale, 8);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity_profile.position_scale, 16);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity_profile.offset, 24);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity_profile.number, 32);
PLC_OFFSET_ASSERT(McAxisCmd, move_velocity_profile.velocity_point, 36);
PLC_OFFSET_ASSERT(McAxisCmd, cam_in.master, 8);
PLC_OFFSET_ASSERT(McAxisCmd, cam_in.master_offset, 16);
PLC_OFFSET_ASSERT(McAxisCmd, cam_in.slave_offset, 24);
PLC_OFFSET_ASSERT(McAxisCmd, cam_in.master_scaling, 32);
PLC_OFFSET_ASSERT(McAxisCmd, cam_in.slave_scaling, 40);
PLC_OFFSET_ASSERT(McAxisCmd, cam_in.start_mode, 48);
PLC_OFFSET_ASSERT(McAxisCmd, cam_in.master_value_source, 49);

/* Largest member traced: move_circular.velocity_end starts at 112 and ends at 120, so any growth
   of that member enlarges every group command. */
PLC_SIZE_ASSERT(McAxisGroupCmd, 120);
PLC_OFFSET_ASSERT(McAxisGroupCmd, name, 0);
PLC_OFFSET_ASSERT(McAxisGroupCmd, buffer_mode, 1);
PLC_OFFSET_ASSERT(McAxisGroupCmd, halt.deceleration, 8);
PLC_OFFSET_ASSERT(McAxisGroupCmd, halt.jerk, 16);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.coord_system, 8);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.transition_mode, 9);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.dimension, 10);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.position, 16);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.velocity, 48);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.acceleration, 56);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.deceleration, 64);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.jerk, 72);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_absolute.velocity_end, 80);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.coord_system, 8);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.transition_mode, 9);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.dimension, 10);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.distance, 16);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.velocity, 48);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.acceleration, 56);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.deceleration, 64);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.jerk, 72);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_linear_relative.velocity_end, 80);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.coord_system, 8);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.transition_mode, 9);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.path, 10);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.mode, 11);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.dimension, 12);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.aux, 16);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.end, 48);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.center, 16);
/* Equal to the offset of end two lines above; the overlap is intended, as is that of center with
   aux. */
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.angle, 48);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.velocity, 80);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.acceleration, 88);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.deceleration, 96);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.jerk, 104);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_circular.velocity_end, 112);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_absolute.coord_system, 8);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_absolute.transition_mode, 9);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_absolute.dimension, 10);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_absolute.position, 16);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_relative.coord_system, 8);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_relative.transition_mode, 9);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_relative.dimension, 10);
PLC_OFFSET_ASSERT(McAxisGroupCmd, move_direct_relative.distance, 16);

#endif
