// The object lists of simulated axes and groups as the object operations see them: the
// values a new axis or group starts with, and the checked reads and writes of one object
// by index, converted between the object record's type tag and the field's own type.
#pragma once

#include <cstdint>

#include "motion_lib_def.h"

namespace plc::host::motion {

// The group list has no index enumeration; its fields are numbered in declaration order,
// all four bytes wide. The first three (status word, error code, control word) are
// read-only.
inline constexpr uint32_t kGroupObjectCount = sizeof(McGroupObjectList) / 4;
inline constexpr uint32_t kGroupObjectFirstWritable = 3;

void init_axis_objects(McAxisObjectList& list);
void init_group_objects(McGroupObjectList& list);

// Whether `object` may be written to an axis list: index, access, type tag and a value
// that fits the field. kMc_Success when it may.
McRet check_axis_object_write(const McObject& object);
// Stores a checked `object` in its field.
void apply_axis_object_write(McAxisObjectList& list, const McObject& object);
// Reads the field `object->index` into the object record in the record's type.
McRet read_axis_object(const McAxisObjectList& list, McObject* object);

// The same for a group list, whose index the caller has checked against kGroupObjectCount.
McRet write_group_object(McGroupObjectList& list, const McObject& object);
McRet read_group_object(const McGroupObjectList& list, McObject* object);

}  // namespace plc::host::motion
