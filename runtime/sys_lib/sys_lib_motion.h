/* Motion library of the image: PLCopen-style function blocks for single axes, cams and
 * encoders, and axis groups, over the host's motion kernel "Motion". The blocks compute no
 * trajectory: each turns its inputs into kernel calls and what the kernel reports into its
 * outputs. Records follow the function block convention (EN, ENO, references, inputs and
 * outputs in declaration order, then the internal fields). */
#ifndef SYS_LIB_MOTION_H
#define SYS_LIB_MOTION_H

#include "iec_std_types.h"
#include "motion_lib_def.h"
#include "sys_api_motion.h"

/* C linkage keeps names such as MC_Power_body__ unmangled for generated code, and makes the
   definitions inside namespace plc::motion the same functions as these global declarations. */
PLC_EXTERN_C_BEGIN

/* ---- IEC-side types ----------------------------------------------------------------- */

/* A program's reference to a kernel axis or group. `handle` and `object` are null until a
 * block resolves the reference and caches them; a negative `index` asks for a new axis. */
typedef struct {
  /* Holds an McAxis as a plain address. _check_axis looks at `index` only while this is null, so a
     changed `index` has no effect until the handle is cleared; `object` must be cleared with it,
     because it belongs to the old axis. */
  ADDR handle;
  /* An McAxisObjectList pointer, fetched in a separate step after the handle. It can still be null
     beside a valid handle, and _check_axis then asks for it again on the next call. */
  ADDR object;
  /* From 0 up this is the axis number, narrowed to uint8_t for the lookup: 3 fetches axis 3. With
     -1 an axis is created and its handle is stored in this record, so a copy taken before that
     first resolve would create a second axis. */
  SINT index;
} AXIS_REF;

/* Same three members as AXIS_REF but a distinct type, so the compiler rejects an axis reference
   where _check_group expects a group. Here `handle` holds an McAxisGroup and `object` an
   McGroupObjectList. */
typedef struct {
  ADDR handle;
  ADDR object;
  SINT index;
} AXES_GROUP_REF;

/* One value per axis slot of a group. */
typedef struct {
  /* Stored by value, so a block record carries the whole array. With a four-byte REAL the 16-byte
     size assertion at the end of this header holds only for four slots; another slot count would
     shift the later fields of the group records. */
  REAL table[MC_GROUP_AXIS_SLOTS];
} MC_REAL_ARRAY;

/* A cam table in program memory: it must stay in place while the kernel uses it. `size`
 * passes to the kernel unchanged. */
typedef struct {
  /* Only the address is stored, so a copied MC_CAM_REF points at the same items as the original. */
  McCamItem* table;
  DWORD size;
} MC_CAM_REF;

typedef SINT MC_CAM_ID;

/* MC_WriteParameter and MC_SetPosition reduce this to the test ExecutionMode == mcQueued, so a
   value outside the list acts like mcImmediately. */
PLC_ENUM8(MC_EXECUTION_MODE){mcImmediately = 0, mcQueued = 1};
PLC_ENUM8_TAIL(MC_EXECUTION_MODE)

PLC_ENUM8(MC_BUFFER_MODE){
    /* mcAborting is zero, so a zeroed BufferMode makes a new command replace the running one
       instead of waiting behind it. */
    mcAborting = 0,         mcBuffered = 1,     mcBlendingLow = 2,
    mcBlendingPrevious = 3, mcBlendingNext = 4, mcBlendingHigh = 5,
};
PLC_ENUM8_TAIL(MC_BUFFER_MODE)

PLC_ENUM8(MC_DIRECTION){
    /* Numbering starts at 1, so a zeroed Direction matches none of these names. MC_MoveAbsolute
       casts the value straight to the kernel's McDirection, so the numbers have to agree with that
       enumeration. */
    mcPositiveDirection = 1,
    mcShortestWay = 2,
    mcNegativeDirection = 3,
    mcCurrentDirection = 4,
};
PLC_ENUM8_TAIL(MC_DIRECTION)

PLC_ENUM8(MC_START_MODE){mcAbsolute = 0, mcRelative = 1, mcRampIn = 2};
PLC_ENUM8_TAIL(MC_START_MODE)

PLC_ENUM8(MC_SOURCE){mcCommandedValue = 0, mcSetValue = 1, mcActualValue = 2};
PLC_ENUM8_TAIL(MC_SOURCE)

PLC_ENUM8(IDENT_IN_GROUP_REF){
    /* Two separate ranges, 0 to 6 and 20 to 22. The value is an identifier and not a subscript:
       mcAxis_X is 20, far beyond the end of an MC_REAL_ARRAY table. */
    mcAxis_0 = 0, mcAxis_1 = 1, mcAxis_2 = 2,  mcAxis_3 = 3,  mcAxis_4 = 4,
    mcAxis_5 = 5, mcAxis_6 = 6, mcAxis_X = 20, mcAxis_Y = 21, mcAxis_Z = 22,
};
PLC_ENUM8_TAIL(IDENT_IN_GROUP_REF)

PLC_ENUM8(MC_COORDINATE_SYSTEM){mcACS = 0, mcMCS = 1, mcPCS = 2};
PLC_ENUM8_TAIL(MC_COORDINATE_SYSTEM)

PLC_ENUM8(MC_CIRC_MODE){mcANGLE = 0, mcBORDER = 1, mcCENTER = 2, mcRADIUS = 3};
PLC_ENUM8_TAIL(MC_CIRC_MODE)

PLC_ENUM8(MC_CIRC_PATHCHOICE){mcCLOCKWISE = 0, mcCOUNTERCLOCKWISE = 1};
PLC_ENUM8_TAIL(MC_CIRC_PATHCHOICE)

/* ---- Binding and references --------------------------------------------------------- */

/* Binds the thirty kernel operations in order; null when all were found, else the name of
 * the first one the host lacks (the later ones keep what they held). */
const char* sys_lib_load_motion(void);

/* Resolve a reference into a kernel handle, caching handle and object list in the record;
 * null while it does not resolve. */
McAxis _check_axis(AXIS_REF* axis_ref);
/* A null group_ref gives null. A non-null result proves only the handle: the object list is
   fetched afterwards and may still be null, so code that reads through `object` must test it
   separately. */
McAxisGroup _check_group(AXES_GROUP_REF* group_ref);

/* ---- Block records ------------------------------------------------------------------ */

#define MC_DECLARE_BLOCK(NAME)        \
  void NAME##_init__(NAME##_t* data); \
  void NAME##_body__(NAME##_t* data);

/* Single-axis administration. */

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  /* MC_Power_init__ sets both direction enables to TRUE, so an unconnected input permits motion.
     Clearing one sets the matching inhibit bit in the control word. */
  BOOL Enable, EnablePossive, EnableNegative;
  /* Status is the power state the kernel reports, not an echo of Enable, so the two can differ.
     Valid says only that the axis resolved and its status was read. */
  BOOL Status, Valid, Error;
  WORD ErrorID;
} MC_Power_t;
/* Expands to MC_Power_init__ and MC_Power_body__, both taking MC_Power_t*. The record typedef
   therefore has to come first and be named after the block with _t added; init has to run before
   the first body call. */
MC_DECLARE_BLOCK(MC_Power)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  BOOL Done, Busy, Error;
  WORD ErrorID;
  /* Internal, and kept between calls: telling a rising from a steady Execute needs the value of
     the previous call. A record that is copied or cleared in between can produce or lose an edge. */
  BOOL execute_d;
} MC_Reset_t;
MC_DECLARE_BLOCK(MC_Reset)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Enable;
  /* The eight state outputs from Disabled to SynchronizedMotion, leaving out IsHomed, exclude one
     another and all read FALSE while Enable is FALSE. IsHomed is a separate status bit and keeps
     its last value then. */
  BOOL Valid, Busy, Disabled, Standstill, ErrorStop, Stopping, Homing, IsHomed, DiscreteMotion,
      ContinuousMotion, SynchronizedMotion, Error;
  WORD ErrorID;
} MC_ReadStatus_t;
MC_DECLARE_BLOCK(MC_ReadStatus)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Enable;
  /* Unlike in MC_ReadStatus, IsHomed falls to FALSE here when Enable is FALSE, together with the
     switch, limit, Simulation and PowerOn outputs. */
  BOOL Valid, Busy, HomeAbsSwitch, LimitSwitchPos, LimitSwitchNeg, SoftLimitPos, SoftLimitNeg,
      ReadyForPowerOn, Simulation, PowerOn, IsHomed, Error;
  WORD ErrorID;
} MC_ReadAxisInfo_t;
MC_DECLARE_BLOCK(MC_ReadAxisInfo)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Enable;
  /* Index into _axis_obj_index: 0 selects the maximum motor speed, 5 the profile speed and 9 the S
     factor. A number outside the table is refused with an error before any kernel call. */
  INT ParameterNumber;
  BOOL Valid, Busy, Error;
  WORD ErrorID;
  /* Written only after a kernel read. It keeps the previous number when Enable drops or
     ParameterNumber is refused, so use it only together with Valid. */
  REAL Value;
} MC_ReadParameter_t;
MC_DECLARE_BLOCK(MC_ReadParameter)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  INT ParameterNumber;
  REAL Value;
  MC_EXECUTION_MODE ExecutionMode;
  BOOL Done, Busy, Error;
  WORD ErrorID;
  BOOL execute_d;
} MC_WriteParameter_t;
MC_DECLARE_BLOCK(MC_WriteParameter)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Enable;
  BOOL Valid, Busy, Error;
  WORD ErrorID;
  /* Copied from the axis's object list without a kernel call. It keeps the last sample while
     Enable is FALSE. */
  REAL Position;
} MC_ReadActualPosition_t;
MC_DECLARE_BLOCK(MC_ReadActualPosition)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Enable;
  BOOL Valid, Busy, Error;
  WORD ErrorID;
  REAL Velocity;
} MC_ReadActualVelocity_t;
MC_DECLARE_BLOCK(MC_ReadActualVelocity)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  REAL Position;
  BOOL Relative;
  MC_EXECUTION_MODE ExecutionMode;
  BOOL Done, Busy, Error;
  WORD ErrorID;
  BOOL execute_d;
} MC_SetPosition_t;
MC_DECLARE_BLOCK(MC_SetPosition)

/* Single-axis motion. */

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  /* Written to the axis's homing offset only when it is not 0; with 0 the offset already held
     there stays in force. */
  REAL Position;
  MC_BUFFER_MODE BufferMode;
  BOOL Done, Busy, Active, CommandAborted, Error;
  WORD ErrorID;
  /* Stands before execute_d here and after it in MC_Halt_t and the move records. The order is part
     of the record layout, so the records should not be aligned with each other. */
  DWORD cmd_id;
  BOOL execute_d;
} MC_Home_t;
MC_DECLARE_BLOCK(MC_Home)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  /* There is no BufferMode or cmd_id in this record because the stop is a bit in the control word
     and not a queued command. Completion is judged from the axis velocity instead. A value of 0 in
     either input keeps the axis's stored stop setting. */
  REAL Deceleration, Jerk;
  INT CurveType;
  BOOL Done, Busy, CommandAborted, Error;
  WORD ErrorID;
  BOOL execute_d;
} MC_Stop_t;
MC_DECLARE_BLOCK(MC_Stop)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  REAL Deceleration, Jerk;
  MC_BUFFER_MODE BufferMode;
  BOOL Done, Busy, Active, CommandAborted, Error;
  WORD ErrorID;
  BOOL execute_d;
  DWORD cmd_id;
} MC_Halt_t;
MC_DECLARE_BLOCK(MC_Halt)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Enable;
  BOOL Done, Busy, CommandAborted, Error;
  WORD ErrorID;
  DWORD cmd_id;
} MC_ImmediateStop_t;
MC_DECLARE_BLOCK(MC_ImmediateStop)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute, ContinuousUpdate;
  /* Position goes to the kernel with its sign. The other four pass through magnitude() first, so
     their sign does not steer the move. */
  REAL Position, Velocity, Acceleration, Deceleration, Jerk;
  MC_DIRECTION Direction;
  MC_BUFFER_MODE BufferMode;
  BOOL Done, Busy, Active, CommandAborted, Error;
  WORD ErrorID;
  BOOL execute_d;
  DWORD cmd_id;
} MC_MoveAbsolute_t;
MC_DECLARE_BLOCK(MC_MoveAbsolute)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  /* The sign of Distance gives the direction: -10 moves ten units back from where 10 would move
     ten forward. */
  REAL Distance, Velocity, Acceleration, Deceleration, Jerk;
  MC_BUFFER_MODE BufferMode;
  BOOL Done, Busy, Active, CommandAborted, Error;
  WORD ErrorID;
  BOOL execute_d;
  DWORD cmd_id;
} MC_MoveRelative_t;
MC_DECLARE_BLOCK(MC_MoveRelative)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute, ContinuousUpdate;
  /* Velocity keeps its sign on the way to the kernel, and that sign is the direction: -50 runs
     backward. The other three pass through magnitude(). */
  REAL Velocity, Acceleration, Deceleration, Jerk;
  MC_DIRECTION Direction;
  MC_BUFFER_MODE BufferMode;
  /* InVelocity stands where the positioning blocks have Done, as a velocity move has no end point
     to reach. */
  BOOL InVelocity, Busy, Active, CommandAborted, Error;
  WORD ErrorID;
  BOOL execute_d;
  DWORD cmd_id;
} MC_MoveVelocity_t;
MC_DECLARE_BLOCK(MC_MoveVelocity)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  /* Both inputs TRUE counts as neither: no jog starts, and a running one is stopped. */
  BOOL JogForward, JogBackward;
  REAL Velocity, Acceleration, Deceleration, Jerk;
  BOOL Done, Busy, CommandAborted, Error;
  WORD ErrorID;
  /* The two embedded blocks are held by value, so each jog has its own edge memory and command
     state. The jog's initialiser sets them up, and Axis is copied into them before their body
     runs. */
  MC_Halt_t fbHalt;
  MC_MoveVelocity_t fbMoveVelocity;
  /* 0 idle, 10 forward, 20 backward, 30 stopping. Any other value is put back to 0 on the next
     call without a command being sent. */
  INT iState;
} MC_Jog_t;
MC_DECLARE_BLOCK(MC_Jog)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  /* One input for one direction. Velocity reaches the embedded move unchanged, so a negative
     Velocity jogs backward. */
  BOOL Jog;
  REAL Velocity, Acceleration, Deceleration, Jerk;
  BOOL Done, Busy, CommandAborted, Error;
  WORD ErrorID;
  MC_Halt_t fbHalt;
  MC_MoveVelocity_t fbMoveVelocity;
  /* Uses the same numbers as MC_Jog_t but never enters 20, since there is no backward input. */
  INT iState;
} MC_Jog_Legacy_t;
MC_DECLARE_BLOCK(MC_Jog_Legacy)

/* Cams and encoders. */

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Master, Slave;
  MC_CAM_REF CamTable;
  BOOL Execute, Periodic, MasterAbsolute, SlaveAbsolute;
  MC_EXECUTION_MODE ExecutionMode;
  BOOL Done, Busy, Error;
  WORD ErrorID;
  /* Output here and input of the same name in MC_CamIn_t; both use MC_CAM_ID, so the number can be
     wired across directly. */
  MC_CAM_ID CamTableID;
  BOOL execute_d;
} MC_CamTableSelect_t;
MC_DECLARE_BLOCK(MC_CamTableSelect)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Master, Slave;
  BOOL Execute, ContinuousUpdate;
  REAL MasterOffset, SlaveOffset, MasterScaling, SlaveScaling, MasterStartDistance,
      MasterSyncPosition;
  MC_START_MODE StartMode;
  MC_SOURCE MasterValueSource;
  MC_CAM_ID CamTableID;
  MC_BUFFER_MODE BufferMode;
  BOOL InSync, Busy, Active, CommandAborted, Error;
  WORD ErrorID;
  BOOL EndOfProfile;
  BOOL execute_d;
  DWORD cmd_id;
} MC_CamIn_t;
MC_DECLARE_BLOCK(MC_CamIn)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Slave;
  BOOL Execute;
  BOOL Done, Busy, Error;
  WORD ErrorID;
  BOOL execute_d;
} MC_CamOut_t;
MC_DECLARE_BLOCK(MC_CamOut)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Enable, Invert;
  /* The outputs keep their declaration order although REAL fields sit between the BOOLs. Grouping
     them by type would move the offsets that generated code relies on. */
  BOOL Status, Valid, Busy;
  REAL Position, Velocity;
  BOOL Direction, PositiveLimit, NegativeLimit, CommandAborted, Error;
  WORD ErrorID;
} ENC_Counter_t;
MC_DECLARE_BLOCK(ENC_Counter)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  INT TriggerMode, ProbeID;
  REAL Position;
  BOOL Done, Busy, CommandAborted, Error;
  WORD ErrorID;
  BOOL execute_d;
} ENC_Preset_t;
MC_DECLARE_BLOCK(ENC_Preset)

typedef struct {
  BOOL EN, ENO;
  AXIS_REF Axis;
  BOOL Execute;
  INT ProbeID, TerminalSource, TriggerEdge;
  BOOL TriggerMode, WindowOnly;
  REAL FirstPosition, LastPosition;
  BOOL Done, Busy;
  REAL Position;
  BOOL CommandAborted, Error;
  WORD ErrorID;
  /* Named enable_d where the neighbouring records have execute_d, so a template that reaches the
     field by the name execute_d does not compile for this record. */
  BOOL enable_d;
} ENC_TouchProbe_t;
MC_DECLARE_BLOCK(ENC_TouchProbe)

/* Axis-group administration. */

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  AXIS_REF Axis;
  BOOL Execute;
  IDENT_IN_GROUP_REF IdentInGroup;
  BOOL Done, Busy, Error;
  WORD ErrorID;
  BOOL execute_d;
} MC_AddAxisToGroup_t;
MC_DECLARE_BLOCK(MC_AddAxisToGroup)

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Execute;
  IDENT_IN_GROUP_REF IdentInGroup;
  BOOL Done, Busy, Error;
  WORD ErrorID;
  BOOL execute_d;
} MC_RemoveAxisFromGroup_t;
MC_DECLARE_BLOCK(MC_RemoveAxisFromGroup)

/* The four group blocks with only an Execute input share one layout. */
#define MC_DECLARE_GROUP_EXECUTE_BLOCK(NAME) \
  typedef struct {                           \
    BOOL EN, ENO;                            \
    AXES_GROUP_REF AxesGroup;                \
    BOOL Execute;                            \
    BOOL Done, Busy, Error;                  \
    WORD ErrorID;                            \
    BOOL execute_d;                          \
  } NAME##_t;                                \
  MC_DECLARE_BLOCK(NAME)

MC_DECLARE_GROUP_EXECUTE_BLOCK(MC_UngroupAllAxes)
MC_DECLARE_GROUP_EXECUTE_BLOCK(MC_GroupEnable)
MC_DECLARE_GROUP_EXECUTE_BLOCK(MC_GroupDisable)
MC_DECLARE_GROUP_EXECUTE_BLOCK(MC_GroupReset)

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Execute;
  MC_REAL_ARRAY Position;
  BOOL Relative;
  MC_COORDINATE_SYSTEM CoordSystem;
  MC_BUFFER_MODE BufferMode;
  BOOL Done, Busy, Active, CommandAborted, Error;
  WORD ErrorID;
  BOOL execute_d;
} MC_GroupSetPosition_t;
MC_DECLARE_BLOCK(MC_GroupSetPosition)

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Enable;
  MC_COORDINATE_SYSTEM CoordSystem;
  BOOL Valid, Busy, Error;
  WORD ErrorID;
  MC_REAL_ARRAY Position;
} MC_GroupReadActualPosition_t;
MC_DECLARE_BLOCK(MC_GroupReadActualPosition)

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Enable;
  BOOL Valid, Busy, GroupMoving, GroupHoming, GroupErrorStop, GroupStandby, GroupStopping,
      GroupDisabled, ConstantVelocity, Accelerating, Decelerating, InPosition, Error;
  WORD ErrorID;
} MC_GroupReadStatus_t;
MC_DECLARE_BLOCK(MC_GroupReadStatus)

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Enable;
  BOOL Valid, Busy, Error;
  WORD ErrorID, GroupErrorID;
} MC_GroupReadError_t;
MC_DECLARE_BLOCK(MC_GroupReadError)

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Enable;
  REAL VelFactor, AccFactor, JerkFactor;
  BOOL Enabled, Busy, Error;
  WORD ErrorID;
  BOOL execute_d; /* declared, never used */
} MC_GroupSetOverride_t;
MC_DECLARE_BLOCK(MC_GroupSetOverride)

/* Axis-group motion. Every block has these outputs after its inputs. */
#define MC_GROUP_MOVE_OUTPUTS                     \
  BOOL Done, Busy, Active, CommandAborted, Error; \
  WORD ErrorID;

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Execute;
  REAL Deceleration, Jerk;
  /* Brings its own closing semicolon, so none follows it. The macro is undefined at the end of
     this header and cannot be used by the units that include it. */
  MC_GROUP_MOVE_OUTPUTS
  BOOL execute_d;
} MC_GroupStop_t;
MC_DECLARE_BLOCK(MC_GroupStop)

typedef struct {
  BOOL EN, ENO;
  AXES_GROUP_REF AxesGroup;
  BOOL Execute;
  REAL Deceleration, Jerk;
  MC_BUFFER_MODE BufferMode;
  MC_GROUP_MOVE_OUTPUTS
  BOOL execute_d;
  DWORD cmd_id;
} MC_GroupHalt_t;
MC_DECLARE_BLOCK(MC_GroupHalt)

#define MC_DECLARE_LINEAR_BLOCK(NAME, TARGET)        \
  typedef struct {                                   \
    BOOL EN, ENO;                                    \
    AXES_GROUP_REF AxesGroup;                        \
    BOOL Execute;                                    \
    MC_REAL_ARRAY TARGET;                            \
    REAL Velocity, Acceleration, Deceleration, Jerk; \
    MC_COORDINATE_SYSTEM CoordSystem;                \
    MC_BUFFER_MODE BufferMode;                       \
    MC_GROUP_MOVE_OUTPUTS                            \
    BOOL execute_d;                                  \
    DWORD cmd_id;                                    \
  } NAME##_t;                                        \
  MC_DECLARE_BLOCK(NAME)

MC_DECLARE_LINEAR_BLOCK(MC_MoveLinearAbsolute, Position)
MC_DECLARE_LINEAR_BLOCK(MC_MoveLinearRelative, Distance)

#define MC_DECLARE_CIRCULAR_BLOCK(NAME)                     \
  typedef struct {                                          \
    BOOL EN, ENO;                                           \
    AXES_GROUP_REF AxesGroup;                               \
    BOOL Execute;                                           \
    MC_CIRC_MODE CircMode;                                  \
    MC_REAL_ARRAY AuxPoint, EndPoint;                       \
    MC_CIRC_PATHCHOICE PathChoice;                          \
    REAL Angle, Velocity, Acceleration, Deceleration, Jerk; \
    MC_COORDINATE_SYSTEM CoordSystem;                       \
    MC_BUFFER_MODE BufferMode;                              \
    MC_GROUP_MOVE_OUTPUTS                                   \
    BOOL execute_d;                                         \
    DWORD cmd_id;                                           \
  } NAME##_t;                                               \
  MC_DECLARE_BLOCK(NAME)

MC_DECLARE_CIRCULAR_BLOCK(MC_MoveCircularAbsolute)
MC_DECLARE_CIRCULAR_BLOCK(MC_MoveCircularRelative)

#define MC_DECLARE_DIRECT_BLOCK(NAME, TARGET) \
  typedef struct {                            \
    BOOL EN, ENO;                             \
    AXES_GROUP_REF AxesGroup;                 \
    BOOL Execute;                             \
    MC_REAL_ARRAY TARGET;                     \
    MC_COORDINATE_SYSTEM CoordSystem;         \
    MC_BUFFER_MODE BufferMode;                \
    MC_GROUP_MOVE_OUTPUTS                     \
    BOOL execute_d;                           \
    DWORD cmd_id;                             \
  } NAME##_t;                                 \
  MC_DECLARE_BLOCK(NAME)

MC_DECLARE_DIRECT_BLOCK(MC_MoveDirectAbsolute, Position)
MC_DECLARE_DIRECT_BLOCK(MC_MoveDirectRelative, Distance)

/* The _2 direct moves also carry a per-slot profile, written into each axis's object list
 * just before the command. */
#define MC_DECLARE_DIRECT2_BLOCK(NAME, TARGET)                \
  typedef struct {                                            \
    BOOL EN, ENO;                                             \
    AXES_GROUP_REF AxesGroup;                                 \
    BOOL Execute;                                             \
    MC_REAL_ARRAY TARGET;                                     \
    MC_COORDINATE_SYSTEM CoordSystem;                         \
    MC_BUFFER_MODE BufferMode;                                \
    MC_REAL_ARRAY Velocity, Acceleration, Deceleration, Jerk; \
    MC_GROUP_MOVE_OUTPUTS                                     \
    BOOL execute_d;                                           \
    DWORD cmd_id;                                             \
  } NAME##_t;                                                 \
  MC_DECLARE_BLOCK(NAME)

MC_DECLARE_DIRECT2_BLOCK(MC_MoveDirectAbsolute_2, Position)
MC_DECLARE_DIRECT2_BLOCK(MC_MoveDirectRelative_2, Distance)

#undef MC_DECLARE_DIRECT2_BLOCK
#undef MC_DECLARE_DIRECT_BLOCK
#undef MC_DECLARE_CIRCULAR_BLOCK
#undef MC_DECLARE_LINEAR_BLOCK
#undef MC_GROUP_MOVE_OUTPUTS
#undef MC_DECLARE_GROUP_EXECUTE_BLOCK
#undef MC_DECLARE_BLOCK

PLC_EXTERN_C_END

/* References cross into generated code: three words on the 32-bit target. */
PLC_SIZE_ASSERT(AXIS_REF, 12);
/* Offset 4 means the handle takes one 32-bit word and nothing lies between it and this member. */
PLC_OFFSET_ASSERT(AXIS_REF, object, 4);
/* The one-byte index at offset 8 is followed by three padding bytes, which bring the record to the
   asserted 12. */
PLC_OFFSET_ASSERT(AXIS_REF, index, 8);
PLC_SIZE_ASSERT(AXES_GROUP_REF, 12);
PLC_SIZE_ASSERT(MC_REAL_ARRAY, 16);
/* Four bytes of address and four of size. */
PLC_SIZE_ASSERT(MC_CAM_REF, 8);

#endif
