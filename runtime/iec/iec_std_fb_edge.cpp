/*
 * Detects CLK edges against M from the previous call, so Q holds for one evaluation and init must
 * run first.
 */
#include "iec_std_fb_edge.h"

#include <string.h>

namespace iec::edge {

extern "C" {

void R_TRIG_init__(R_TRIG_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = true;
  data->ENO = true;
}

void R_TRIG_body__(R_TRIG_t* data) {
  const bool clk = data->CLK;
  data->Q = clk && !data->M;
  // Stored after Q is computed; earlier, M would equal clk and Q could never be TRUE.
  data->M = clk;
}

void F_TRIG_init__(F_TRIG_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = true;
  data->ENO = true;
}

void F_TRIG_body__(F_TRIG_t* data) {
  const bool clk = data->CLK;
  data->Q = data->M && !clk;
  data->M = clk;
}

}  // extern "C"

}  // namespace iec::edge
