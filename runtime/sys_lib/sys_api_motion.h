/* Host motion kernel "Motion": the thirty operations, registered as "Motion:<name>". None
 * takes a context; every one returns a McRet. The comment before each type gives its
 * registry name. */
#ifndef SYS_API_MOTION_H
#define SYS_API_MOTION_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "motion_lib_def.h"

PLC_EXTERN_C_BEGIN

/* "Motion:get_axis" */
typedef McRet (*ApiMotionGetAxis)(McAxis* axis, uint8_t index);
/* "Motion:get_group" */
typedef McRet (*ApiMotionGetGroup)(McAxisGroup* group, uint8_t index);
/* "Motion:stop_all" */
typedef McRet (*ApiMotionStopAll)(void);
/* "Motion:create_axis" */
typedef McRet (*ApiMotionCreateAxis)(McAxis* axis);
/* "Motion:destroy_axis" */
typedef McRet (*ApiMotionDestroyAxis)(McAxis* axis);
/* "Motion:create_group" */
typedef McRet (*ApiMotionCreateGroup)(McAxisGroup* group);
/* "Motion:destroy_group" */
typedef McRet (*ApiMotionDestroyGroup)(McAxisGroup* group);
/* "Motion:axis_get_object_list" */
typedef McRet (*ApiMotionAxisGetObjectList)(McAxis axis, McAxisObjectList** object_list);
/* "Motion:axis_object_write" */
typedef McRet (*ApiMotionAxisObjectWrite)(McAxis axis, const McObject* object, bool queued);
/* "Motion:axis_object_read" */
typedef McRet (*ApiMotionAxisObjectRead)(McAxis axis, McObject* object);
/* "Motion:axis_control_set": word := (word & ~bit_mask) | (bit_set & bit_mask) */
typedef McRet (*ApiMotionAxisControlSet)(McAxis axis, uint32_t bit_mask, uint32_t bit_set);
/* "Motion:axis_status_get" */
typedef McRet (*ApiMotionAxisStatusGet)(McAxis axis, McAxisStatus* status);
/* "Motion:axis_cmd_write": `id` may be null */
typedef McRet (*ApiMotionAxisCmdWrite)(McAxis axis, const McAxisCmd* cmd, uint32_t* id);
/* "Motion:axis_cmd_get_state" */
typedef McRet (*ApiMotionAxisCmdGetState)(McAxis axis, uint32_t id, McCmdState* state);
/* "Motion:axis_feed_back_read": fills the values whose pointer is non-null */
typedef McRet (*ApiMotionAxisFeedbackRead)(McAxis axis, McReal* position, McReal* velocity,
                                           McReal* third);
/* "Motion:axis_set_position" */
typedef McRet (*ApiMotionAxisSetPosition)(McAxis axis, McReal position, bool relative,
                                          bool queued);
/* "Motion:axis_select_cam" */
typedef McRet (*ApiMotionAxisSelectCam)(McAxis slave, McAxis master, McCamItem* table,
                                        uint32_t size, bool periodic, bool master_absolute,
                                        bool slave_absolute);
/* "Motion:group_add_axis" */
typedef McRet (*ApiMotionGroupAddAxis)(McAxisGroup group, uint8_t identifier, McAxis axis);
/* "Motion:group_get_axis": slot 0 to 3 */
typedef McRet (*ApiMotionGroupGetAxis)(McAxisGroup group, uint8_t slot, McAxis* axis);
/* "Motion:group_remove_axis" */
typedef McRet (*ApiMotionGroupRemoveAxis)(McAxisGroup group, uint8_t identifier);
/* "Motion:group_remove_all_axes" */
typedef McRet (*ApiMotionGroupRemoveAllAxes)(McAxisGroup group);
/* "Motion:group_get_object_list" */
typedef McRet (*ApiMotionGroupGetObjectList)(McAxisGroup group,
                                             McGroupObjectList** object_list);
/* "Motion:group_object_write" */
typedef McRet (*ApiMotionGroupObjectWrite)(McAxisGroup group, const McObject* object,
                                           bool queued);
/* "Motion:group_object_read" */
typedef McRet (*ApiMotionGroupObjectRead)(McAxisGroup group, McObject* object);
/* "Motion:group_feed_back_read": `count` values per non-null array; `speed` is the path
 * speed, 0.0 once the group is at rest */
typedef McRet (*ApiMotionGroupFeedbackRead)(McAxisGroup group, uint8_t count,
                                            McReal* positions, McReal* second, McReal* speed);
/* "Motion:group_control_set" */
typedef McRet (*ApiMotionGroupControlSet)(McAxisGroup group, uint32_t bit_mask,
                                          uint32_t bit_set);
/* "Motion:group_status_get" */
typedef McRet (*ApiMotionGroupStatusGet)(McAxisGroup group, McAxisGroupStatus* status);
/* "Motion:group_cmd_write": `id` may be null */
typedef McRet (*ApiMotionGroupCmdWrite)(McAxisGroup group, const McAxisGroupCmd* cmd,
                                        uint32_t* id);
/* "Motion:group_cmd_get_state" */
typedef McRet (*ApiMotionGroupCmdGetState)(McAxisGroup group, uint32_t id, McCmdState* state);
/* "Motion:group_set_override" */
typedef McRet (*ApiMotionGroupSetOverride)(McAxisGroup group, McReal velocity_factor,
                                           McReal acceleration_factor, McReal jerk_factor);

PLC_EXTERN_C_END

#endif
