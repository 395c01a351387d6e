// The headers that generated code includes give C and C++ the same record layouts (one-byte
// enumerations, anonymous unions and bit fields included).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common_def.h"
#include "iec_std_fb_counters.h"
#include "iec_std_fb_timers.h"
#include "mem_def.h"
#include "motion_lib_def.h"
#include "plc_abi.h"
#include "plc_vars.h"
#include "sys_api_raw.h"
#include "sys_lib_extension.h"
#include "sys_lib_misc.h"
#include "sys_lib_modbus.h"
#include "sys_lib_motion.h"
#include "sys_lib_raw.h"

extern "C" size_t plc_c_layouts(size_t* sizes, size_t max);

TEST(CHeaders, RecordLayoutsAgreeWithC) {
  const std::vector<std::pair<std::string, size_t>> cxx = {
#define PLC_C_LAYOUT(type) {#type, sizeof(type)},
#include "c_layouts.def"
#undef PLC_C_LAYOUT
  };
  std::vector<size_t> c(cxx.size() + 1, 0);
  ASSERT_EQ(plc_c_layouts(c.data(), c.size()), cxx.size());
  for (size_t i = 0; i < cxx.size(); ++i) EXPECT_EQ(c[i], cxx[i].second) << cxx[i].first;
}
