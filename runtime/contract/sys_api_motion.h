/* Host motion kernel "Motion": the types of its thirty operations. None takes a context;
 * every one returns a McRet. Their registry names and binding order: sys_api_names.h. */
#ifndef SYS_API_MOTION_H
#define SYS_API_MOTION_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "motion_lib_def.h"

PLC_EXTERN_C_BEGIN

typedef McRet (*ApiMotionGetAxis)(McAxis* axis, uint8_t index);
typedef McRet (*ApiMotionGetGroup)(McAxisGroup* group, uint8_t index);
typedef McRet (*ApiMotionStopAll)(void);
typedef McRet (*ApiMotionCreateAxis)(McAxis* axis);
typedef McRet (*ApiMotionDestroyAxis)(McAxis* axis);
typedef McRet (*ApiMotionCreateGroup)(McAxisGroup* group);
typedef McRet (*ApiMotionDestroyGroup)(McAxisGroup* group);
typedef McRet (*ApiMotionAxisGetObjectList)(McAxis axis, McAxisObjectList** object_list);
typedef McRet (*ApiMotionAxisObjectWrite)(McAxis axis, const McObject* object, bool queued);
typedef McRet (*ApiMotionAxisObjectRead)(McAxis axis, McObject* object);
/* word := (word & ~bit_mask) | (bit_set & bit_mask) */
typedef McRet (*ApiMotionAxisControlSet)(McAxis axis, uint32_t bit_mask, uint32_t bit_set);
typedef McRet (*ApiMotionAxisStatusGet)(McAxis axis, McAxisStatus* status);
/* `id` may be null */
typedef McRet (*ApiMotionAxisCmdWrite)(McAxis axis, const McAxisCmd* cmd, uint32_t* id);
typedef McRet (*ApiMotionAxisCmdGetState)(McAxis axis, uint32_t id, McCmdState* state);
/* fills the values whose pointer is non-null */
typedef McRet (*ApiMotionAxisFeedbackRead)(McAxis axis, McReal* position, McReal* velocity,
                                           McReal* third);
typedef McRet (*ApiMotionAxisSetPosition)(McAxis axis, McReal position, bool relative, bool queued);
typedef McRet (*ApiMotionAxisSelectCam)(McAxis slave, McAxis master, McCamItem* table,
                                        uint32_t size, bool periodic, bool master_absolute,
                                        bool slave_absolute);
typedef McRet (*ApiMotionGroupAddAxis)(McAxisGroup group, uint8_t identifier, McAxis axis);
/* slot 0 to 3 */
typedef McRet (*ApiMotionGroupGetAxis)(McAxisGroup group, uint8_t slot, McAxis* axis);
typedef McRet (*ApiMotionGroupRemoveAxis)(McAxisGroup group, uint8_t identifier);
typedef McRet (*ApiMotionGroupRemoveAllAxes)(McAxisGroup group);
typedef McRet (*ApiMotionGroupGetObjectList)(McAxisGroup group, McGroupObjectList** object_list);
typedef McRet (*ApiMotionGroupObjectWrite)(McAxisGroup group, const McObject* object, bool queued);
typedef McRet (*ApiMotionGroupObjectRead)(McAxisGroup group, McObject* object);
/* `count` values per non-null array; `speed` is the path
 * speed, 0.0 once the group is at rest */
typedef McRet (*ApiMotionGroupFeedbackRead)(McAxisGroup group, uint8_t count, McReal* positions,
                                            McReal* second, McReal* speed);
typedef McRet (*ApiMotionGroupControlSet)(McAxisGroup group, uint32_t bit_mask, uint32_t bit_set);
typedef McRet (*ApiMotionGroupStatusGet)(McAxisGroup group, McAxisGroupStatus* status);
/* `id` may be null */
typedef McRet (*ApiMotionGroupCmdWrite)(McAxisGroup group, const McAxisGroupCmd* cmd, uint32_t* id);
typedef McRet (*ApiMotionGroupCmdGetState)(McAxisGroup group, uint32_t id, McCmdState* state);
typedef McRet (*ApiMotionGroupSetOverride)(McAxisGroup group, McReal velocity_factor,
                                           McReal acceleration_factor, McReal jerk_factor);

PLC_EXTERN_C_END

#endif
