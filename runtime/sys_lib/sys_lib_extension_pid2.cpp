// PID2 controller: PID with manual mode, error band, limits with anti-windup and a
// time-proportioning output, plus the relay autotuner that can replace the PID computation.
#include <stdint.h>
#include <string.h>

#include "common_def.h"
#include "iec_std_fb_timers.h"
#include "sys_lib_extension.h"

namespace plc::pid2 {
namespace {

// -1.0E12 and +1.0E12 as the tuner's single-precision extremes start from them; set by bit
// pattern so no compiler rounding choice can move them.
constexpr uint32_t kTuneMaxResetBits = 0xD368D4A5u;
constexpr uint32_t kTuneMinResetBits = 0x5368D4A5u;

// Shortest pulse-width phase that still counts as a phase, in seconds.
constexpr double kMinPhase = 0.0000001;
constexpr float kMinPhaseSingle = 0.0000001f;

constexpr double kPi = 3.14159265358979323846;

float float_from_bits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// The tuner's switch times keep the low 32 bits of the system time.
uint32_t low32(TIME t) { return static_cast<uint32_t>(static_cast<uint64_t>(t)); }

bool limits_act(const PID_inputs* in) { return in->Y_MAX > in->Y_MIN && in->Y_MAX != 0.0; }

// Seconds to a timer preset in whole microseconds, truncated toward zero. Saturates instead
// of converting out of range (undefined behaviour, and on the target an arbitrary preset);
// a negative time or a NaN gives 0, which expires at once, so a preset is never negative.
TIME seconds_to_preset(double seconds) {
  const double us = seconds * 1000000.0;
  if (!(us > 0.0)) return 0;
  if (us >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<TIME>(us);
}

// Seconds to the execution interval in microseconds, to the nearest: a REAL such as 0.03
// (0.0299999993) stays 30 ms instead of drifting by a microsecond per execution.
TIME seconds_to_interval(double seconds) { return seconds_to_preset(seconds + 0.0000005); }

// TON's state while timing: the execution timers keep that meaning, so a monitor of the
// record reads them as running timers.
constexpr BYTE kTiming = 1;

// Whether the controller executes in this call. The interval restarts in the call in which it
// expires and counts from the instant it was due, not from this call, so executions come
// every `Cycle` on average, each within one task cycle of it, and the gains (counted in
// executions) mean what the tuner measured in seconds. A call a whole interval or more late
// (after manual mode, a disabled block, a stalled task) starts afresh from now instead of
// catching up with executions on consecutive calls. The first call only starts the timer.
bool interval_due(TON_t* timer, double cycle, TIME now) {
  timer->IN = true;
  timer->PT = seconds_to_interval(cycle);
  if (timer->state != kTiming) {
    timer->state = kTiming;
    timer->start_time = now;
    timer->ET = 0;
    timer->Q = false;
    return false;
  }
  const TIME elapsed =
      static_cast<TIME>(static_cast<uint64_t>(now) - static_cast<uint64_t>(timer->start_time));
  if (elapsed < timer->PT) {
    timer->ET = elapsed;
    timer->Q = false;
    return false;
  }
  // PT >= 0 (a preset is never negative) and elapsed >= PT here: no overflow.
  if (elapsed - timer->PT < timer->PT) {
    timer->start_time = static_cast<TIME>(static_cast<uint64_t>(timer->start_time) +
                                          static_cast<uint64_t>(timer->PT));
  } else {
    timer->start_time = now;
  }
  timer->ET =
      static_cast<TIME>(static_cast<uint64_t>(now) - static_cast<uint64_t>(timer->start_time));
  timer->Q = true;
  return true;
}

void pulse_width_output(PID_inputs* in, PID_outputs* out, bool limits) {
  if (!limits || in->Period == 0.0) {
    out->Yout_B = false;
    return;
  }
  double rate = out->Yout / in->Y_MAX;
  if (rate > 1.0) rate = 1.0;
  const double on_time = in->Period * rate;
  const double off_time = (1.0 - rate) * in->Period;
  if (on_time < kMinPhase) {
    out->Yout_B = false;
    return;
  }
  if (off_time < kMinPhase) {
    out->Yout_B = true;
    return;
  }
  const bool off_phase = in->TON_Q;
  in->TON_Ontime.IN = !off_phase;
  in->TON_Ontime.PT = seconds_to_preset(on_time);
  TON_body__(&in->TON_Ontime);
  in->TON_Offtime.IN = off_phase;
  in->TON_Offtime.PT = seconds_to_preset(off_time);
  TON_body__(&in->TON_Offtime);
  if (in->TON_Ontime.Q) in->TON_Q = true;
  if (in->TON_Offtime.Q) in->TON_Q = false;
  out->Yout_B = !in->TON_Q;
}

struct TuneRule {
  float kp;
  float ti;
  double td;
};

TuneRule tune_rule(ZNMode mode) {
  switch (mode) {
    case ZNModeBasicPID:
      return {0.6f, 0.5f, 0.125};
    case ZNModeLessOvershoot:
      return {0.33f, 0.5f, static_cast<double>(0.33f)};
    default:
      return {0.2f, 0.5f, static_cast<double>(0.33f)};
  }
}

// The relay switches high: derive this cycle's gains from the extremes and the period of the
// oscillation just completed.
void tune_switch_high(PID_inputs* in, PID_outputs* out, uint32_t now) {
  in->Tune_output = true;
  out->Yout = in->Y_MAX;
  out->Yout_B = true;
  in->Tune_t2 = now;
  in->Tune_tLow = now - in->Tune_t1;

  const float swing = in->Tune_max - in->Tune_min;
  const float ku = static_cast<float>((((in->Y_MAX - in->Y_MIN) * 0.5) * 4.0) /
                                      ((static_cast<double>(swing) * kPi) * 0.5));
  const float tu = static_cast<float>(in->Tune_tHigh + in->Tune_tLow);
  const TuneRule rule = tune_rule(in->Tune_ZnMode);
  const double cycle_us = in->Cycle * 1000000.0;
  // ki and kd scale this switch's gain, not the one left by the previous switch: the gain of
  // the second switch rests on the start-up transient, and carried into the third it would
  // bias the averaged TI and TD by a tenth of the transient's error.
  const float kp = rule.kp * ku;
  const double kp_wide = kp;
  const float ki = static_cast<float>(kp_wide / (tu * rule.ti) * in->Cycle * 1000000.0);
  const float kd = static_cast<float>(kp_wide * rule.td * tu / cycle_us);
  in->KP = kp;
  in->TI = kp / ki;
  in->TD = kd / kp;
  if (out->Tune_CurrentCycle > 1) {
    in->Tune_pAverage += kp;
    in->Tune_iAverage += ki;
    in->Tune_dAverage += kd;
  }
  in->Tune_min = static_cast<float>(in->SV);
  out->Tune_CurrentCycle += 1;
}

}  // namespace

extern "C" {

void resetParameters(PID_inputs* inputs, PID_outputs* outputs) {
  const uint32_t now = low32(get_system_time());
  outputs->Yout = inputs->Offset;
  inputs->pterm = 0.0;
  inputs->iterm = 0.0;
  inputs->dterm = 0.0;
  inputs->_sum = 0.0;
  inputs->_Last_Out = 0.0;
  inputs->TON_Q = false;
  inputs->_errk_1 = 0.0;
  outputs->Yout_B = false;
  inputs->mode = 0;
  inputs->AutoTune = false;
  inputs->Tune_output = false;
  inputs->Tune_t1 = now;
  inputs->Tune_t2 = now;
  inputs->Tune_max = float_from_bits(kTuneMaxResetBits);
  inputs->Tune_min = float_from_bits(kTuneMinResetBits);
  inputs->Tune_dAverage = 0.0f;
  inputs->Tune_iAverage = 0.0f;
  inputs->Tune_pAverage = 0.0f;
  inputs->Tune_tLow = 0;
  inputs->Tune_tHigh = 0;
  inputs->Y_Manual_Previous = 0.0;
  outputs->Tune_Finished = false;
  outputs->Tune_CurrentCycle = 0;
}

void do_pid_core(PID_inputs* inputs, PID_outputs* outputs) {
  const bool limits = limits_act(inputs);
  if (inputs->Manual) {
    outputs->Yout = inputs->Y_Manual;
    inputs->Y_Manual_Previous = inputs->Y_Manual;
    inputs->pterm = 0.0;
    inputs->iterm = 0.0;
    inputs->dterm = 0.0;
    inputs->_sum = 0.0;
  } else if (interval_due(&inputs->TON_Cycle, inputs->Cycle, get_system_time())) {
    const double e = inputs->SV - inputs->PV;
    const double ki = inputs->TI == 0.0 ? 0.0 : inputs->KP / inputs->TI;
    const double kd = inputs->KP * inputs->TD;
    inputs->pterm = inputs->KP * e;
    inputs->dterm = (e - inputs->_errk_1) * kd;

    if (inputs->Err_thrd != 0.0) {
      outputs->Over_Flow = e > inputs->Err_thrd || e < -inputs->Err_thrd;
    } else if (limits) {
      outputs->Over_Flow = inputs->_Last_Out > inputs->Y_MAX || inputs->_Last_Out < inputs->Y_MIN;
    } else {
      outputs->Over_Flow = false;
    }

    if (inputs->TI == 0.0 || outputs->Over_Flow) {
      inputs->_sum = 0.0;
      inputs->iterm = 0.0;
    } else {
      inputs->_sum += e;
      inputs->iterm = ki * inputs->_sum;
      // Clamp the accumulated error, not this execution's term, so the integral cannot wind
      // up beyond the limit while the output is saturated.
      if (limits) {
        if (inputs->iterm > inputs->Y_MAX) {
          inputs->_sum = ki < 1.0 ? inputs->Y_MAX : inputs->Y_MAX / ki;
        } else if (inputs->iterm < inputs->Y_MIN) {
          inputs->_sum = ki < 1.0 ? inputs->Y_MIN : inputs->Y_MIN / ki;
        }
      }
    }

    double out = inputs->pterm + inputs->iterm;
    out = out + inputs->dterm;
    out = out + inputs->Offset;
    out = out + inputs->Y_Manual_Previous;
    inputs->_Last_Out = out;
    if (limits && inputs->_Last_Out > inputs->Y_MAX) {
      inputs->_Last_Out = inputs->Y_MAX;
      outputs->Limit_Active = true;
    } else if (limits && inputs->_Last_Out < inputs->Y_MIN) {
      inputs->_Last_Out = inputs->Y_MIN;
      outputs->Limit_Active = true;
    } else {
      inputs->_errk_1 = e;
      outputs->Limit_Active = false;
    }
    outputs->Yout = inputs->_Last_Out;
  }
  pulse_width_output(inputs, outputs, limits);
}

void PIDAutotunerSetYoutB(PID_inputs* inputs, PID_outputs* outputs) {
  const float rate = static_cast<float>(outputs->Yout) / static_cast<float>(inputs->Y_MAX);
  const float period = static_cast<float>(inputs->Period);
  const float on_time = period * rate;
  const float off_time = (1.0f - rate) * period;
  if (on_time < kMinPhaseSingle) {
    outputs->Yout_B = false;
  } else if (off_time < kMinPhaseSingle) {
    outputs->Yout_B = true;
  }
}

void PIDAutotunerTunePID(PID_inputs* inputs, PID_outputs* outputs) {
  if (inputs->Tune_CycleCounts == 0) {
    inputs->Tune_CycleCounts = 7;
  } else if (inputs->Tune_CycleCounts <= 4) {
    inputs->Tune_CycleCounts = 5;
  }
  const TIME now_full = get_system_time();
  const uint32_t now = low32(now_full);
  if (outputs->Tune_CurrentCycle >= inputs->Tune_CycleCounts) return;

  if (interval_due(&inputs->Tune_TON_Cycle, inputs->Cycle, now_full)) {
    if (inputs->Tune_max <= inputs->PV) inputs->Tune_max = static_cast<float>(inputs->PV);
    if (inputs->PV <= inputs->Tune_min) inputs->Tune_min = static_cast<float>(inputs->PV);

    if (inputs->Tune_output && inputs->PV > inputs->SV) {
      inputs->Tune_output = false;
      outputs->Yout = inputs->Y_MIN;
      outputs->Yout_B = false;
      inputs->Tune_t1 = now;
      inputs->Tune_tHigh = now - inputs->Tune_t2;
      inputs->Tune_max = static_cast<float>(inputs->SV);
    } else if (!inputs->Tune_output && inputs->PV < inputs->SV) {
      tune_switch_high(inputs, outputs, now);
    }

    if (outputs->Tune_CurrentCycle >= inputs->Tune_CycleCounts) {
      inputs->Tune_output = false;
      outputs->Tune_Finished = true;
      outputs->Yout = inputs->Y_MIN;
      // The relay ends low: without this a Y_MIN above zero would leave the pulse output
      // on from the last switch to high for as long as the block stays finished.
      outputs->Yout_B = false;
      // The sums hold the gains from the third switch to high on.
      const int32_t n = outputs->Tune_CurrentCycle - 2;
      inputs->KP = inputs->Tune_pAverage / static_cast<float>(n);
      inputs->TI = inputs->KP / (inputs->Tune_iAverage / static_cast<float>(n));
      inputs->TD = (inputs->Tune_dAverage / static_cast<float>(n)) / inputs->KP;
    }
  }
  PIDAutotunerSetYoutB(inputs, outputs);
}

void do_pid(PID_inputs* inputs, PID_outputs* outputs) {
  if (!inputs->En) {
    outputs->ENO = false;
    return;
  }
  outputs->ENO = true;
  if (inputs->Reset) {
    resetParameters(inputs, outputs);
    return;
  }
  const int32_t mode = inputs->AutoTune ? 1 : 2;
  if (mode != inputs->mode) resetParameters(inputs, outputs);
  inputs->mode = mode;
  if (!inputs->AutoTune) {
    do_pid_core(inputs, outputs);
  } else if (limits_act(inputs) && inputs->Period > 0.0) {
    PIDAutotunerTunePID(inputs, outputs);
  }
}

void PID2_init__(PID2_t* data) {
  memset(data, 0, sizeof *data);
  data->EN = true;
  data->ENO = true;
}

void PID2_body__(PID2_t* data) {
  PID_inputs* in = &data->intput;
  in->En = data->EN;
  in->Manual = data->Manual;
  in->Reset = data->Reset;
  in->KP = data->KP;
  in->TI = data->TI;
  in->PV = data->PV;
  in->SV = data->SV;
  in->TD = data->TD;
  in->Y_Manual = data->Y_Manual;
  in->Offset = data->Offset;
  in->Y_MIN = data->Y_MIN;
  in->Y_MAX = data->Y_MAX;
  in->Err_thrd = data->Err_thrd;
  in->Cycle = data->CYCLE;
  in->Period = data->Period;
  do_pid(in, &data->output);
  data->Yout_B = data->output.Yout_B;
  data->Yout = static_cast<REAL>(data->output.Yout);
  data->Limit_Active = data->output.Limit_Active;
  data->Over_Flow = data->output.Over_Flow;
}

}  // extern "C"

}  // namespace plc::pid2
