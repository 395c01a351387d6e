/*
 * Latches whose bodies derive Q1 from the inputs and the previous Q1, so init must run first.
 */
#include "iec_std_fb_bistable.h"

#include <string.h>

namespace iec::bistable {

extern "C" {

void SR_init__(SR_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = true;
  data->ENO = true;
}

void SR_body__(SR_t* data) { data->Q1 = data->S1 || (!data->R && data->Q1); }

void RS_init__(RS_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = true;
  data->ENO = true;
}

// R1 gates both terms, so S and R1 together give FALSE.
void RS_body__(RS_t* data) { data->Q1 = !data->R1 && (data->S || data->Q1); }

}  // extern "C"

}  // namespace iec::bistable
