/* The host contract in one table: every named system API an image can bind, once.
 *
 * Each row is X(lib, op, Type, var, ctx, name):
 *   lib   the library whose binding function looks the name up: misc (sys_lib_load_misc),
 *         modbus (sys_lib_load_modbus), raw (sys_lib_load_raw_api), motion
 *         (sys_lib_load_motion)
 *   op    the operation as our code names it: the host's implementation, a fake's function
 *   Type  the function type the image calls it through (sys_api_*.h)
 *   var   the library's module variable that holds the bound function
 *   ctx   ctx: the function takes the registry's context first (what find_sys_api stored
 *         through api_context); no_ctx: it takes none (the raw functions take a port
 *         context, the formatter, the interrupt pair and the motion kernel nothing)
 *   name  the registry key, "Service:function"
 *
 * Rows stand in binding order: a library looks its rows up one after the other and its
 * start fails with the first name the host lacks. Adding an API is one row here plus its
 * implementation on both sides.
 *
 * Besides the table: the limits that image and host must agree on.
 *
 * Compiles as C11 and C++20; includes nothing but the contract's own headers. */
#ifndef SYS_API_NAMES_H
#define SYS_API_NAMES_H

#include "plc_c_compat.h"
#include "sys_api_crypto.h"
#include "sys_api_device.h"
#include "sys_api_modbus.h"
#include "sys_api_motion.h"
#include "sys_api_raw.h"

/* Device services, bound by sys_lib_load_misc. */
#define PLC_SYS_API_MISC(X)                                                               \
  X(misc, rtc_read, ApiRtcRead, _rtc_read, ctx, "PLC_Plugins_Device:rtc_read")            \
  X(misc, rtc_write, ApiRtcWrite, _rtc_write, ctx, "PLC_Plugins_Device:rtc_write")        \
  X(misc, rand, ApiRand, _rand, ctx, "PLC_Plugins_Crypto:rand")                           \
  X(misc, snprintf, ApiSnprintf, sys_lib_snprintf, no_ctx, "PLC_Plugins_Device:snprintf") \
  X(misc, interrupt_disable, ApiInterruptDisable, sys_lib_interrupt_disable, no_ctx,      \
    "PLC_Plugins_Device:interrupt_disable")                                               \
  X(misc, interrupt_enable, ApiInterruptEnable, sys_lib_interrupt_enable, no_ctx,         \
    "PLC_Plugins_Device:interrupt_enable")

/* Modbus service, bound by sys_lib_load_modbus; the three share one context variable. */
#define PLC_SYS_API_MODBUS(X)                                                             \
  X(modbus, client_send_req, ApiModbusClientSendReq, _modbus_client_send_req, ctx,        \
    "Modbus:client_send_req")                                                             \
  X(modbus, set_serial, ApiModbusSetSerial, _modbus_set_serial, ctx, "Modbus:set_serial") \
  X(modbus, set_eth, ApiModbusSetEth, _modbus_set_eth, ctx, "Modbus:set_eth")

/* Raw message ports, bound by sys_lib_load_raw_api. */
#define PLC_SYS_API_RAW(X)                                                              \
  X(raw, get_contex, ApiRawGetContex, _raw_get_contex, no_ctx, "Raw:get_contex")        \
  X(raw, send_msg_req, ApiRawSendMsgReq, _raw_send_msg_req, no_ctx, "Raw:send_msg_req") \
  X(raw, recv_msg_req, ApiRawRecvMsgReq, _raw_recv_msg_req, no_ctx, "Raw:recv_msg_req") \
  X(raw, control, ApiRawControl, _raw_control, no_ctx, "Raw:control")                   \
  X(raw, get_status, ApiRawGetStatus, _raw_get_status, no_ctx, "Raw:get_status")

/* Motion kernel, bound by sys_lib_load_motion (its table _func_list). */
#define PLC_SYS_API_MOTION(X)                                                                      \
  X(motion, get_axis, ApiMotionGetAxis, _mc_get_axis, no_ctx, "Motion:get_axis")                   \
  X(motion, get_group, ApiMotionGetGroup, _mc_get_axis_group, no_ctx, "Motion:get_group")          \
  X(motion, stop_all, ApiMotionStopAll, _mc_stop_all, no_ctx, "Motion:stop_all")                   \
  X(motion, create_axis, ApiMotionCreateAxis, _mc_create_axis, no_ctx, "Motion:create_axis")       \
  X(motion, destroy_axis, ApiMotionDestroyAxis, _mc_destroy_axis, no_ctx, "Motion:destroy_axis")   \
  X(motion, create_group, ApiMotionCreateGroup, _mc_create_group, no_ctx, "Motion:create_group")   \
  X(motion, destroy_group, ApiMotionDestroyGroup, _mc_destroy_group, no_ctx,                       \
    "Motion:destroy_group")                                                                        \
  X(motion, axis_get_object_list, ApiMotionAxisGetObjectList, _mc_axis_get_object_list, no_ctx,    \
    "Motion:axis_get_object_list")                                                                 \
  X(motion, axis_object_write, ApiMotionAxisObjectWrite, _mc_axis_object_write, no_ctx,            \
    "Motion:axis_object_write")                                                                    \
  X(motion, axis_object_read, ApiMotionAxisObjectRead, _mc_axis_object_read, no_ctx,               \
    "Motion:axis_object_read")                                                                     \
  X(motion, axis_control_set, ApiMotionAxisControlSet, _mc_axis_control_set, no_ctx,               \
    "Motion:axis_control_set")                                                                     \
  X(motion, axis_status_get, ApiMotionAxisStatusGet, _mc_axis_status_get, no_ctx,                  \
    "Motion:axis_status_get")                                                                      \
  X(motion, axis_cmd_write, ApiMotionAxisCmdWrite, _mc_axis_cmd_write, no_ctx,                     \
    "Motion:axis_cmd_write")                                                                       \
  X(motion, axis_cmd_get_state, ApiMotionAxisCmdGetState, _mc_axis_cmd_get_state, no_ctx,          \
    "Motion:axis_cmd_get_state")                                                                   \
  X(motion, axis_feedback_read, ApiMotionAxisFeedbackRead, _mc_axis_feedback_read, no_ctx,         \
    "Motion:axis_feed_back_read")                                                                  \
  X(motion, axis_set_position, ApiMotionAxisSetPosition, _mc_axis_set_position, no_ctx,            \
    "Motion:axis_set_position")                                                                    \
  X(motion, axis_select_cam, ApiMotionAxisSelectCam, _mc_axis_select_cam, no_ctx,                  \
    "Motion:axis_select_cam")                                                                      \
  X(motion, group_add_axis, ApiMotionGroupAddAxis, _mc_group_add_axis, no_ctx,                     \
    "Motion:group_add_axis")                                                                       \
  X(motion, group_get_axis, ApiMotionGroupGetAxis, _mc_group_get_axis, no_ctx,                     \
    "Motion:group_get_axis")                                                                       \
  X(motion, group_remove_axis, ApiMotionGroupRemoveAxis, _mc_group_remove_axis, no_ctx,            \
    "Motion:group_remove_axis")                                                                    \
  X(motion, group_remove_all_axes, ApiMotionGroupRemoveAllAxes, _mc_group_remove_all_axes, no_ctx, \
    "Motion:group_remove_all_axes")                                                                \
  X(motion, group_get_object_list, ApiMotionGroupGetObjectList, _mc_group_get_object_list, no_ctx, \
    "Motion:group_get_object_list")                                                                \
  X(motion, group_object_write, ApiMotionGroupObjectWrite, _mc_group_object_write, no_ctx,         \
    "Motion:group_object_write")                                                                   \
  X(motion, group_object_read, ApiMotionGroupObjectRead, _mc_group_object_read, no_ctx,            \
    "Motion:group_object_read")                                                                    \
  X(motion, group_feedback_read, ApiMotionGroupFeedbackRead, _mc_group_feedback_read, no_ctx,      \
    "Motion:group_feed_back_read")                                                                 \
  X(motion, group_control_set, ApiMotionGroupControlSet, _mc_group_control_set, no_ctx,            \
    "Motion:group_control_set")                                                                    \
  X(motion, group_status_get, ApiMotionGroupStatusGet, _mc_group_status_get, no_ctx,               \
    "Motion:group_status_get")                                                                     \
  X(motion, group_cmd_write, ApiMotionGroupCmdWrite, _mc_group_cmd_write, no_ctx,                  \
    "Motion:group_cmd_write")                                                                      \
  X(motion, group_cmd_get_state, ApiMotionGroupCmdGetState, _mc_group_cmd_get_state, no_ctx,       \
    "Motion:group_cmd_get_state")                                                                  \
  X(motion, group_set_override, ApiMotionGroupSetOverride, _mc_group_set_override, no_ctx,         \
    "Motion:group_set_override")

/* Every row, library after library in the order the example configuration binds them
 * (misc, modbus), then raw and motion. */
#define PLC_SYS_API_ALL(X) \
  PLC_SYS_API_MISC(X) PLC_SYS_API_MODBUS(X) PLC_SYS_API_RAW(X) PLC_SYS_API_MOTION(X)

/* A row's number: kPlcSysApi_<op>, in table order; kPlcSysApi_Count rows in all. */
#define PLC_SYS_API_ID_(lib, op, Type, var, ctx, name) kPlcSysApi_##op,
enum PlcSysApiId { PLC_SYS_API_ALL(PLC_SYS_API_ID_) kPlcSysApi_Count };
#undef PLC_SYS_API_ID_

/* Rows per library. */
#define PLC_SYS_API_ONE_(lib, op, Type, var, ctx, name) +1
enum {
  kPlcSysApi_MiscCount = 0 PLC_SYS_API_MISC(PLC_SYS_API_ONE_),
  kPlcSysApi_ModbusCount = 0 PLC_SYS_API_MODBUS(PLC_SYS_API_ONE_),
  kPlcSysApi_RawCount = 0 PLC_SYS_API_RAW(PLC_SYS_API_ONE_),
  kPlcSysApi_MotionCount = 0 PLC_SYS_API_MOTION(PLC_SYS_API_ONE_)
};
#undef PLC_SYS_API_ONE_

/* ---- Limits shared by image and host ---------------------------------------------------- */

/* The controller's serial line: its peripheral name (an argument of the Modbus and raw
 * APIs, not a registry key) and the port number behind it, for Modbus and raw blocks. */
#define PLC_SERIAL_PERIPHERAL "Serial:Local_1"
#define PLC_SERIAL_PORT 2

/* The most items one Modbus request carries, by table and direction. The blocks allow 2000
 * coils either way; a write of more than 1968 coils fits no frame and the host refuses it. */
#define PLC_MODBUS_MAX_BITS 2000u
#define PLC_MODBUS_MAX_WRITE_COILS 1968u
#define PLC_MODBUS_MAX_READ_REGISTERS 125u
#define PLC_MODBUS_MAX_WRITE_REGISTERS 123u

#ifdef __cplusplus
namespace plc::sys_api {

/* The registry key of a row. */
#define PLC_SYS_API_NAME_(lib, op, Type, var, ctx, name) name,
inline constexpr const char* kNames[kPlcSysApi_Count] = {PLC_SYS_API_ALL(PLC_SYS_API_NAME_)};
#undef PLC_SYS_API_NAME_

constexpr const char* name(PlcSysApiId id) { return kNames[id]; }

}  // namespace plc::sys_api
#endif

#endif
