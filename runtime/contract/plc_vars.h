/* The descriptor tables through which the runtime core reaches a project's variables, and
 * the other names the generated configuration provides to it. */
#ifndef PLC_VARS_H
#define PLC_VARS_H

#include "plc_abi.h"

PLC_EXTERN_C_BEGIN

/* One monitorable variable.
 *   +0 value  +4 size  +8 is_force  +12 data | data_ptr  +16 bit_mask | bit_mask_ptr  +20 is_sys
 * For an ordinary variable `data` is its located storage (null when unlocated) and `bit_mask`
 * selects the bit of a located BOOL. For a system variable (`is_sys`) the second readings
 * apply: the addresses of the pointer and of the mask byte that the binding keeps current. */
typedef struct {
  void* value;
  uint32_t size;
  bool* is_force;
  union {
    void* data;
    void** data_ptr;
  };
  union {
    uint8_t bit_mask;
    uint8_t* bit_mask_ptr;
  };
  bool is_sys;
} MonitorVarDesc;

/* One retained item: descriptor index, offsets under the current and the previous layout. */
typedef struct {
  uint32_t index;
  uint16_t offset;
  uint16_t offset_old;
} RetainVarDesc;

typedef struct {
  const char* tag;
  MonitorVarMark mark;
} TagVarDesc;

/* Members of structures, arrays and block instances are plain storage, not wrappers. Their
 * descriptors point `is_force` at `plc_forced_member`, a flag that always reads FALSE; their
 * forced state and forced value are kept in the runtime's table of forced members instead, at
 * most PLC_FORCED_MEMBER_MAX at once. A project with such descriptors defines
 * PLC_FORCED_MEMBERS in its mem_def.h (the table exists only then), and each task that runs a
 * program with members calls plc_force_members_apply before and after its programs: the forced
 * values are written into the members' storage there. A force that the table cannot take
 * (full, or a value longer than PLC_FORCED_MEMBER_BYTES) is refused with
 * PLC_FORCE_TABLE_FULL, before anything of that call is written. */
#define PLC_FORCED_MEMBER_MAX 16
#define PLC_FORCED_MEMBER_BYTES 82
#define PLC_FORCE_TABLE_FULL (-6)
extern bool plc_forced_member;
extern uint32_t plc_forced_member_count;
void plc_force_members_write(void);
/* Inline, so that a cycle without a forced member pays a load and a branch, not a call. */
static inline void plc_force_members_apply(void) {
  if (plc_forced_member_count != 0) plc_force_members_write();
}

/* Provided by the generated configuration. */
PlcAppRet configuration_default_init(void);
extern const MonitorVarDesc var_list[];
extern const uint32_t var_list_size;
extern const RetainVarDesc retain_list[];
extern const uint32_t retain_list_size;
extern const TagVarDesc tag_list[];
extern const uint32_t tag_list_size;
extern const uint64_t retain_unique_id;
extern const uint64_t retain_unique_id_old;

PLC_EXTERN_C_END

PLC_SIZE_ASSERT(MonitorVarDesc, 24);
PLC_OFFSET_ASSERT(MonitorVarDesc, size, 4);
PLC_OFFSET_ASSERT(MonitorVarDesc, is_force, 8);
PLC_OFFSET_ASSERT(MonitorVarDesc, data, 12);
PLC_OFFSET_ASSERT(MonitorVarDesc, bit_mask, 16);
PLC_OFFSET_ASSERT(MonitorVarDesc, is_sys, 20);
PLC_SIZE_ASSERT(RetainVarDesc, 8);
PLC_OFFSET_ASSERT(RetainVarDesc, offset, 4);
PLC_OFFSET_ASSERT(RetainVarDesc, offset_old, 6);
PLC_SIZE_ASSERT(TagVarDesc, 16);

#endif
