// Variables of the fixture project, visible to its tests.
#pragma once

#include "common_def.h"
#include "mem_def.h"
#include "plc_vars.h"

extern "C" {

struct FixtureResource {
  __IEC_INT_t RI;      // unlocated, retained
  __IEC_BOOL_t RB;     // %MX10.3, retained
  __IEC_DINT_t RD;     // %MD12, retained
  __IEC_INT_t RNEW;    // retained, new in this layout
  __IEC_STRING_t STR;  // unlocated, not retained
};

extern FixtureResource fixture_resource;
extern __IEC_BOOL_o SYS;   // system variable, a bit of a host byte
extern __IEC_DINT_o SYSW;  // system variable, a host word

}  // extern "C"

namespace fixture {
enum Index : uint32_t { kId = 0, kRI, kRB, kRD, kRNEW, kSYS, kSYSW, kSTR, kCount };
constexpr uint64_t kLayoutId = 0x0102030405060708ull;
constexpr uint64_t kLayoutIdOld = 0x1122334455667788ull;
}  // namespace fixture
