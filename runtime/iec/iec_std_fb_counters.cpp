// One pattern per counter kind, instantiated for each count type behind the C names. The
// templates take the record and read the count type from its CV field, so every comparison
// is made in that type's own width and signedness (8- and 16-bit counts promote to int
// without changing their value).
#include "iec_std_fb_counters.h"

#include <string.h>

namespace iec::counters {

namespace {

template <typename Rec>
void init(Rec* d) {
  memset(d, 0, sizeof(*d));
  d->EN = true;
  d->ENO = true;
}

template <typename Rec>
void ctu_body(Rec* d) {
  using T = decltype(d->CV);
  if (d->R) {
    d->CV = 0;
  } else if (d->CU && !d->CU_d && d->CV < d->PV) {
    d->CV = static_cast<T>(d->CV + 1);
  }
  d->CU_d = d->CU;
  d->Q = d->CV >= d->PV;
}

template <typename Rec>
void ctd_body(Rec* d) {
  using T = decltype(d->CV);
  if (d->LD) {
    d->CV = d->PV;
  } else if (d->CD && !d->CD_d && d->CV > 0) {
    d->CV = static_cast<T>(d->CV - 1);
  }
  d->CD_d = d->CD;
  d->Q = d->CV <= 0;
}

template <typename Rec>
void ctud_body(Rec* d) {
  using T = decltype(d->CV);
  if (d->R) {
    d->CV = 0;
  } else if (d->LD) {
    d->CV = d->PV;
  } else {
    const bool up = d->CU && !d->CU_d;
    const bool down = d->CD && !d->CD_d;
    if (up && !down) {
      if (d->CV < d->PV) d->CV = static_cast<T>(d->CV + 1);
    } else if (down && !up) {
      if (d->CV > 0) d->CV = static_cast<T>(d->CV - 1);
    }
  }
  d->CU_d = d->CU;
  d->CD_d = d->CD;
  d->QU = d->CV >= d->PV;
  d->QD = d->CV <= 0;
}

}  // namespace

#define IEC_DEFINE_COUNTERS(SUFFIX)                                    \
  void CTU##SUFFIX##_init__(CTU##SUFFIX##_t* data) { init(data); }     \
  void CTU##SUFFIX##_body__(CTU##SUFFIX##_t* data) { ctu_body(data); } \
  void CTD##SUFFIX##_init__(CTD##SUFFIX##_t* data) { init(data); }     \
  void CTD##SUFFIX##_body__(CTD##SUFFIX##_t* data) { ctd_body(data); } \
  void CTUD##SUFFIX##_init__(CTUD##SUFFIX##_t* data) { init(data); }   \
  void CTUD##SUFFIX##_body__(CTUD##SUFFIX##_t* data) { ctud_body(data); }

extern "C" {

IEC_DEFINE_COUNTERS(_INT)
IEC_DEFINE_COUNTERS(_SINT)
IEC_DEFINE_COUNTERS(_DINT)
IEC_DEFINE_COUNTERS(_LINT)
IEC_DEFINE_COUNTERS(_USINT)
IEC_DEFINE_COUNTERS(_UINT)
IEC_DEFINE_COUNTERS(_UDINT)
IEC_DEFINE_COUNTERS(_ULINT)

// The bare members are the INT members under a second symbol: no code of their own.
void CTU_init__(CTU_t* data) __attribute__((alias("CTU_INT_init__")));
void CTU_body__(CTU_t* data) __attribute__((alias("CTU_INT_body__")));
void CTD_init__(CTD_t* data) __attribute__((alias("CTD_INT_init__")));
void CTD_body__(CTD_t* data) __attribute__((alias("CTD_INT_body__")));
void CTUD_init__(CTUD_t* data) __attribute__((alias("CTUD_INT_init__")));
void CTUD_body__(CTUD_t* data) __attribute__((alias("CTUD_INT_body__")));

}  // extern "C"

#undef IEC_DEFINE_COUNTERS

}  // namespace iec::counters
