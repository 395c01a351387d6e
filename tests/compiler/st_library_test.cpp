// The checker's table of the runtime's function blocks against the runtime's own records:
// every field the table names exists in the record (this file would not compile otherwise),
// and on the 32-bit target the sizes, alignments and offsets are the record's. Then the
// blocks as ST sees them: directions, hidden fields, calls.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "iec_std_fb_bistable.h"
#include "iec_std_fb_counters.h"
#include "iec_std_fb_edge.h"
#include "iec_std_fb_timers.h"
#include "sema/st_check.h"
#include "st/parser.h"
#include "sys_lib_extension.h"
#include "sys_lib_modbus.h"
#include "sys_lib_motion.h"
#include "sys_lib_raw.h"

namespace plcc::st {
namespace {

struct Measured {
  const char* block;
  const char* field;  // null for the block's own row
  size_t size_or_offset;
  size_t align;
  uint32_t table_value;
  uint32_t table_align;
};

#define ST_BLOCK(n, h, l, s, a, k) {#n, nullptr, sizeof(n##_t), alignof(n##_t), s, a},
#define ST_FIELD(b, f, t, d, o) {#b, #f, offsetof(b##_t, f), 0, o, 0},
#define ST_REF(n, s, a) {#n, nullptr, sizeof(n), alignof(n), s, a},
const Measured measured[] = {
#include "project/library_blocks.inc"
};
#undef ST_BLOCK
#undef ST_FIELD
#undef ST_REF

TEST(StLibrary, TableMatchesTheRuntimeRecordsOnThe32BitTarget) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "layouts are those of the 32-bit target";
  for (const Measured& m : measured) {
    EXPECT_EQ(m.size_or_offset, m.table_value) << m.block << "." << (m.field ? m.field : "size");
    if (!m.field) {
      EXPECT_EQ(m.align, m.table_align) << m.block;
    }
  }
}

TEST(StLibrary, BlocksAsStSeesThem) {
  SourceManager sm;
  uint32_t f = sm.add("lib.st", R"(
PROGRAM P
  VAR t : TON; c : CTUD_ULINT; rw : MODBUS_RW; p : MC_Power; ax : AXIS_REF; b : BOOL; END_VAR
  t(IN := b, PT := T#1s);
  c(CU := t.Q, PV := ULINT#5);
  rw(Execute := b, StartAddress := 3);
  p(Axis := ax, Enable := b);
  b := c.QU OR rw.DONE OR p.Status;
END_PROGRAM)");
  Diagnostics d(sm);
  CompilationUnit u = parse_file(sm, f, d);
  auto m = check({&u}, {}, d);
  ASSERT_FALSE(d.has_errors()) << d.format(d.all().front());
  const Type* ton = m->find_type("TON");
  ASSERT_TRUE(ton && ton->library);
  EXPECT_EQ(ton->c_name, "TON_t");
  EXPECT_EQ(ton->field("PT")->direction, VarKind::input);
  EXPECT_EQ(ton->field("ET")->direction, VarKind::output);
  EXPECT_EQ(ton->field("START_TIME"), nullptr);  // the block's own state is not in the table
  EXPECT_EQ(m->find_type("CTUD_ULINT")->field("CV")->type->name, "ULINT");
  const Type* rw = m->find_type("MODBUS_RW");
  EXPECT_TRUE(rw->field("DATAADDR")->hidden);
  EXPECT_EQ(rw->library_name, "modbus");
  EXPECT_EQ(m->find_type("MC_POWER")->field("AXIS")->direction, VarKind::in_out);

  // An in-out reference must be given; a hidden field cannot be named.
  uint32_t g = sm.add("bad.st",
                      "PROGRAM Q VAR p : MC_Power; rw : MODBUS_RW; END_VAR\n"
                      "p(Enable := TRUE);\nrw(DataAddr := 0);\nEND_PROGRAM");
  Diagnostics d2(sm);
  CompilationUnit u2 = parse_file(sm, g, d2);
  check({&u2}, {}, d2);
  ASSERT_EQ(d2.error_count(), 2u);
  EXPECT_EQ(
      d2.all()[0].message,
      "missing in-out parameter 'Axis' of MC_Power: a VAR_IN_OUT must be given in every call");
  EXPECT_EQ(d2.all()[1].message, "MODBUS_RW has no parameter 'DataAddr'");
}

}  // namespace
}  // namespace plcc::st
