// TP, TON and TOF as small state machines over their records. Time is read only where a
// decision needs it, so a body costs at most one host clock call.
#include "iec_std_fb_timers.h"

#include <string.h>

#include "common_def.h"

namespace iec::timers {

namespace {

// A state outside the machine (record never initialised or overwritten) resets the block.
constexpr BYTE kIdle = 0;

// Elapsed time since the interval began. The subtraction wraps instead of overflowing, so a
// corrupted start_time gives a wrong duration, never undefined behaviour.
template <typename Rec>
TIME elapsed(const Rec* d) {
  return static_cast<TIME>(static_cast<uint64_t>(get_system_time()) -
                           static_cast<uint64_t>(d->start_time));
}

template <typename Rec>
void reset(Rec* d) {
  d->Q = false;
  d->ET = 0;
  d->state = kIdle;
}

template <typename Rec>
void init(Rec* d) {
  memset(d, 0, sizeof(*d));
  d->EN = true;
  d->ENO = true;
}

}  // namespace

extern "C" {

void TP_init__(TP_t* data) { init(data); }
void TON_init__(TON_t* data) { init(data); }
void TOF_init__(TOF_t* data) { init(data); }

// 0 idle, 1 pulse running (IN ignored), 2 pulse over while IN still TRUE.
void TP_body__(TP_t* data) {
  switch (data->state) {
    case 0:
      if (data->IN) {
        data->Q = true;
        data->start_time = get_system_time();
        data->state = 1;
      } else {
        data->Q = false;
        data->ET = 0;
      }
      return;
    case 1: {
      const TIME t = elapsed(data);
      if (t < data->PT) {
        data->ET = t;
      } else if (data->IN) {
        data->ET = data->PT;
        data->Q = false;
        data->state = 2;
      } else {
        reset(data);
      }
      return;
    }
    case 2:
      if (!data->IN) reset(data);
      return;
    default:
      reset(data);
      return;
  }
}

// 0 idle, 1 timing, 2 expired with IN still TRUE.
void TON_body__(TON_t* data) {
  switch (data->state) {
    case 0:
      if (data->IN) {
        data->start_time = get_system_time();
        data->state = 1;
      }
      data->Q = false;
      data->ET = 0;
      return;
    case 1: {
      if (!data->IN) {
        reset(data);
        return;
      }
      const TIME t = elapsed(data);
      if (t < data->PT) {
        data->ET = t;
      } else {
        data->Q = true;
        data->ET = data->PT;
        data->state = 2;
      }
      return;
    }
    case 2:
      if (!data->IN) reset(data);
      return;
    default:
      reset(data);
      return;
  }
}

// 0 idle, 1 IN high, 2 timing after IN fell, 3 expired with IN still FALSE.
void TOF_body__(TOF_t* data) {
  switch (data->state) {
    case 0:
      if (data->IN) {
        data->Q = true;
        data->state = 1;
      } else {
        data->Q = false;
        data->ET = 0;
      }
      return;
    case 1:
      if (!data->IN) {
        data->start_time = get_system_time();
        data->state = 2;
      }
      return;
    case 2: {
      if (data->IN) {
        data->Q = true;
        data->ET = 0;
        data->state = 1;
        return;
      }
      const TIME t = elapsed(data);
      if (t < data->PT) {
        data->ET = t;
      } else {
        data->Q = false;
        data->ET = data->PT;
        data->state = 3;
      }
      return;
    }
    case 3:
      if (data->IN) {
        data->Q = true;
        data->ET = 0;
        data->state = 1;
      } else {
        // Follows a changed preset while expired.
        data->Q = false;
        data->ET = data->PT;
      }
      return;
    default:
      reset(data);
      return;
  }
}

}  // extern "C"

}  // namespace iec::timers
