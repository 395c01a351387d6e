// Single-axis blocks against the recording kernel: what each sends (operations, masks,
// command bytes at their offsets) and how its outputs follow command states, edges and the
// two prologues. Most tests are scripts: a table of body calls, each with the inputs and
// kernel answers that change before it, the kernel operations it must make and the outputs
// it must leave.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_motion_kernel.h"

namespace {

using plc::test::MotionCall;
using plc::test::MotionTest;
using Ops = std::vector<std::string>;

// Returns a block initialised on top of a record filled with 0xA5. A field that the init function
// forgets then holds garbage in place of a lucky zero, and the output comparisons can notice it.
// The byte fill requires T to be a plain record.
template <class T>
T init_fb(void (*init)(T*)) {
  T fb;
  memset(&fb, 0xA5, sizeof fb);  // init must set every field
  init(&fb);
  return fb;
}

// Terminal and activity outputs of a command block, for table comparisons. A block without
// Busy, Active or CommandAborted shows FALSE there; InVelocity stands for Done.
struct Outs {
  bool busy, active, done, aborted, error;
  WORD error_id;
  // Compares member by member, so a row has to match in all the flags and in the error number.
  bool operator==(const Outs&) const = default;
};
// Which outputs a block has is decided at compile time: each requires test looks for the member,
// and a missing one leaves FALSE in the result. Error and ErrorID are read without such a test, so
// a block without them does not compile here.
template <class T>
Outs outs(const T& fb) {
  Outs o{false, false, false, false, fb.Error, fb.ErrorID};
  if constexpr (requires { fb.Busy; }) o.busy = fb.Busy;
  if constexpr (requires { fb.Active; }) o.active = fb.Active;
  if constexpr (requires { fb.Done; }) o.done = fb.Done;
  if constexpr (requires { fb.InVelocity; }) o.done = fb.InVelocity;
  if constexpr (requires { fb.CommandAborted; }) o.aborted = fb.CommandAborted;
  return o;
}
// Used by the test library when a row fails, so the message shows named outputs.
std::ostream& operator<<(std::ostream& os, const Outs& o) {
  return os << "{busy " << o.busy << " active " << o.active << " done " << o.done << " aborted "
            << o.aborted << " error " << o.error << " id " << o.error_id << "}";
}

// Shorthands for the Outs rows: {busy, active, done, aborted, error, error_id}.
constexpr Outs kIdle{false, false, false, false, false, 0};
// Accepted but not yet running. A command block that does not poll in its write call shows this
// state first, and a pending command shows it as well.
constexpr Outs kBusy{true, false, false, false, false, 0};
constexpr Outs kActive{true, true, false, false, false, 0};
constexpr Outs kDone{false, false, true, false, false, 0};
// An error with the activity and terminal outputs all FALSE. Rows where an error stands beside
// Busy, Done or CommandAborted spell out the whole Outs value.
constexpr Outs failed(WORD id) { return Outs{false, false, false, false, true, id}; }

using plc::test::FakeMotionKernel;

// One body call of a script: what changes before it, then what the call must do. Members
// left out of a row stay empty and are not checked; `ops` is the exact list of operations
// of this call.
template <class T>
struct Call {
  // Runs ahead of the body and may change the block as well as the kernel. The empty default
  // initialisers let a row name just the members it needs.
  std::function<void(T&, FakeMotionKernel&)> before{};
  // An absent list means the operations are not checked, whereas an empty Ops{} demands that the
  // call makes none. The two are easy to confuse when a row is edited.
  std::optional<Ops> ops{};
  std::optional<Outs> outs{};
  // Runs last, for what the operation list and the output row cannot express, such as arguments of
  // a kernel call or internal block fields.
  std::function<void(const T&, FakeMotionKernel&)> check{};
};

// Plays the rows in order on one block and one kernel. Nothing is reset between rows except the
// list of recorded calls, so inputs, command states and forced results set by one row remain in
// force for the rows after it.
template <class T>
void run_calls(FakeMotionKernel& kernel, T& fb, void (*body)(T*),
               const std::vector<Call<T>>& script) {
  for (size_t i = 0; i < script.size(); ++i) {
    // Counts from 1, so the trace of a failure names the row by its place in the script.
    SCOPED_TRACE("call " + std::to_string(i + 1));
    const Call<T>& c = script[i];
    if (c.before) c.before(fb, kernel);
    // Cleared after the row's changes and right before the body, so the checks see the operations
    // of this call alone.
    kernel.calls.clear();
    body(&fb);
    if (c.ops) {
      EXPECT_EQ(kernel.ops(), *c.ops);
    }
    if (c.outs) {
      EXPECT_EQ(outs(fb), *c.outs);
    }
    if (c.check) c.check(fb, kernel);
  }
}

// Common `before` and `check` pieces.
auto execute(bool on) {
  // The value is captured by copy because the returned lambda outlives this function. The generic
  // parameter makes it fit any block that has an Execute input.
  return [on](auto& fb, FakeMotionKernel&) { fb.Execute = on; };
}
// Sets the command state the kernel gives to polls. It stays until another row changes it, so a
// row after Done is still answered with Done if it polls.
auto answer(uint8_t state) {
  return [state](auto&, FakeMotionKernel& k) { k.cmd_state = state; };
}
// Looks at the control word the fake reports for axis 0 after the call. That tells whether a
// request is held or withdrawn, without fixing how many writes led there.
auto control_word_is(uint32_t bits) {
  return [bits](const auto&, FakeMotionKernel& k) { EXPECT_EQ(k.control_word(0), bits); };
}

// The command record of the one axis_cmd_write of a call, as (offset, value) expectations.
struct RealAt {
  // In bytes from the start of the command record, not an index of a parameter.
  size_t offset;
  double value;
};
// Byte 0 holds the command and byte 1 the buffer mode; the reals follow at the given offsets. They
// are compared exactly, which works because the tests use values such as 250.5 that a float
// represents without rounding. The range that must be zero excludes its end, and equal bounds, as
// in 0, 0, skip that check.
void expect_record(const MotionCall& w, McAxisCmdName name, McBufferMode mode,
                   std::initializer_list<RealAt> reals, size_t zero_from, size_t zero_to) {
  EXPECT_EQ(w.byte_at(0), name);
  EXPECT_EQ(w.byte_at(1), mode);
  for (const RealAt& r : reals) EXPECT_EQ(w.real_at(r.offset), r.value) << "offset " << r.offset;
  for (size_t i = zero_from; i < zero_to; ++i) EXPECT_EQ(w.byte_at(i), 0) << i;
}

// ---- Administration ------------------------------------------------------------------

using Power = MotionTest;

// The mask 0xC1 is 0x01, 0x40 and 0x80 together, so each call settles the enable request and both
// direction bits whether or not anything changed.
TEST_F(Power, WritesItsThreeBitsUnderMaskC1OnEveryCall) {
  struct Case {
    bool enable, positive, negative;
    uint32_t bits;
  };
  // Bit 0x01 follows Enable, but the direction bits are inverted: 0x40 is set when EnablePossive
  // is FALSE and 0x80 when EnableNegative is FALSE. Enable with both directions off therefore
  // gives 0x01 + 0x40 + 0x80 = 0xC1, and both directions on with Enable off gives 0.
  const Case cases[] = {
      {true, true, true, 0x01},   {false, true, true, 0x00},  {true, false, false, 0xC1},
      {false, false, true, 0x40}, {false, true, false, 0x80}, {true, true, false, 0x81},
  };
  MC_Power_t fb = init_fb(MC_Power_init__);
  // After init both directions are allowed while the block itself is off, so a program that sets
  // only Enable gets movement in both directions.
  EXPECT_TRUE(fb.EN && fb.ENO && fb.EnablePossive && fb.EnableNegative);
  EXPECT_FALSE(fb.Enable || fb.Status || fb.Valid || fb.Error);
  fb.Axis = resolved_axis(0);
  // Without this the rows with Enable set would report error 1104 and fail the last check of the
  // loop.
  kernel.axes[0].status.ready = 1;
  for (const Case& c : cases) {
    kernel.calls.clear();
    fb.Enable = c.enable;
    fb.EnablePossive = c.positive;
    fb.EnableNegative = c.negative;
    MC_Power_body__(&fb);
    EXPECT_EQ(kernel.ops(), (Ops{"axis_control_set", "axis_status_get"}));
    EXPECT_EQ(kernel.only("axis_control_set").u0, 0xC1u);
    EXPECT_EQ(kernel.only("axis_control_set").u1, c.bits);
    EXPECT_EQ(kernel.only("axis_status_get").u0, 0u) << "status word cleared before the read";
    EXPECT_TRUE(fb.Valid);
    EXPECT_FALSE(fb.Error);
  }
}

// Error 1104 is no early exit: the enable request still goes out, and Valid and Status still
// report what was read. The second row withdraws Enable with ready still clear, which shows that
// the error depends on both conditions.
TEST_F(Power, EnabledWithoutReadyReports1104AndStillRequests) {
  MC_Power_t fb = init_fb(MC_Power_init__);
  fb.Axis = resolved_axis(0);
  kernel.axes[0].status.power_on = 1;  // ready clear
  run_calls(kernel, fb, MC_Power_body__,
            {
                {.before = [](auto& fb, auto&) { fb.Enable = true; },
                 .check =
                     [](const auto& fb, auto& k) {
                       EXPECT_EQ(k.only("axis_control_set").u1, 0x01u);
                       EXPECT_TRUE(fb.Error);
                       EXPECT_EQ(fb.ErrorID, 1104);
                       EXPECT_TRUE(fb.Valid);
                       EXPECT_TRUE(fb.Status);
                     }},
                {.before = [](auto& fb, auto&) { fb.Enable = false; },
                 .check =
                     [](const auto& fb, auto&) {
                       EXPECT_FALSE(fb.Error);
                       EXPECT_EQ(fb.ErrorID, 0);
                     }},
            });

  // Status and Valid start TRUE here so that the failed lookup has something to clear. After it
  // the block must not touch the axis, hence get_axis as the sole operation.
  MC_Power_t lost = init_fb(MC_Power_init__);
  lost.Axis = missing_axis();
  lost.Status = lost.Valid = true;
  run_calls(kernel, lost, MC_Power_body__,
            {{.ops = Ops{"get_axis"}, .check = [](const auto& fb, auto&) {
                EXPECT_FALSE(fb.Status || fb.Valid);
                EXPECT_EQ(fb.ErrorID, 1100);
              }}});
}

using Reset = MotionTest;

// Every request of MC_Reset goes out under mask 0x04.
auto reset_masks_only(const MC_Reset_t&, FakeMotionKernel& k) {
  // A call that sends no request passes this loop too. Rows that depend on the state of the
  // request check the control word as well.
  for (const MotionCall& c : k.calls_of("axis_control_set")) EXPECT_EQ(c.u0, 0x04u);
}

// The request bit stays set for as long as the fault does. In the call that finds the fault gone,
// the bit is withdrawn and Done appears together, so the script expects word 0 and kDone in the
// same row.
TEST_F(Reset, HoldsTheRequestUntilTheFaultClears) {
  MC_Reset_t fb = init_fb(MC_Reset_init__);
  fb.Axis = resolved_axis(0);
  kernel.axes[0].status.fault = 1;
  const auto fault_cleared = [](auto&, auto& k) { k.axes[0].status.fault = 0; };
  // Makes a row check for a given control word, combined with the check of the mask.
  const auto check = [](uint32_t word) {
    return [word](const MC_Reset_t& fb, FakeMotionKernel& k) {
      reset_masks_only(fb, k);
      EXPECT_EQ(k.control_word(0), word);
    };
  };
  run_calls(kernel, fb, MC_Reset_body__,
            {
                {.before = execute(true), .outs = kBusy, .check = check(0x04)},
                {.outs = kBusy, .check = check(0x04)},
                {.before = fault_cleared, .outs = kDone, .check = check(0)},
                {.outs = kDone, .check = reset_masks_only},  // Done shows while Execute is held
                {.before = execute(false), .outs = kIdle, .check = reset_masks_only},
            });
}

// Dropping Execute removes the request bit at once, but the block stays Busy and goes on watching
// the fault. When the fault clears, Done shows for a single call, because Execute is already FALSE
// by then.
TEST_F(Reset, FallingWhileBusyWithdrawsAtOnceAndStillReportsDone) {
  MC_Reset_t fb = init_fb(MC_Reset_init__);
  fb.Axis = resolved_axis(0);
  kernel.axes[0].status.fault = 1;
  run_calls(kernel, fb, MC_Reset_body__,
            {
                {.before = execute(true)},
                {.before = execute(false), .outs = kBusy, .check = control_word_is(0)},
                {.before = [](auto&, auto& k) { k.axes[0].status.fault = 0; }, .outs = kDone},
                {.outs = kIdle},
            });
}

using ReadStatus = MotionTest;

// Walks through the kernel's axis states and demands that exactly one of the eight outputs is TRUE
// for each.
TEST_F(ReadStatus, ExactlyTheOutputOfTheKernelState) {
  MC_ReadStatus_t fb = init_fb(MC_ReadStatus_init__);
  fb.Axis = resolved_axis(0);
  fb.Enable = true;
  for (int state = 0; state < kNumOfMcAxisState; ++state) {
    kernel.axes[0].status.axis_state = static_cast<McAxisState>(state);
    // Alternates from state to state, so IsHomed has to go both ways during the loop. The last
    // state leaves it TRUE, which the checks after disabling rely on.
    kernel.axes[0].status.homed = state % 2;
    MC_ReadStatus_body__(&fb);
    // The order must match the numeric values of the kernel's state enum, since the index is
    // compared with the state.
    const bool outs8[8] = {
        fb.Disabled, fb.Standstill,     fb.ErrorStop,        fb.Stopping,
        fb.Homing,   fb.DiscreteMotion, fb.ContinuousMotion, fb.SynchronizedMotion};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(outs8[i], i == state) << state << " " << i;
    EXPECT_EQ(fb.IsHomed, state % 2 == 1);
    EXPECT_TRUE(fb.Valid && fb.Busy);
    EXPECT_FALSE(fb.Error);
  }
  // A faulted axis with its own error code 62 is reported as 1106. The same code gives the same
  // number when a polled command fails, as in the test of MC_ImmediateStop.
  kernel.axes[0].status.fault = 1;
  kernel.axes[0].objects.AxisObject_ErrorCode = 62;
  MC_ReadStatus_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1106);
  // Disabled: the states clear, IsHomed and the error stay.
  fb.Enable = false;
  MC_ReadStatus_body__(&fb);
  EXPECT_FALSE(fb.SynchronizedMotion || fb.Valid || fb.Busy);
  EXPECT_TRUE(fb.IsHomed);
  EXPECT_EQ(fb.ErrorID, 1106);
}

using ReadAxisInfo = MotionTest;

// Sets one status bit at a time and looks at the whole set of outputs, so a bit wired to the wrong
// output fails twice: once where it is missing and once where it shows up.
TEST_F(ReadAxisInfo, CopiesTheStatusBitsAndReadyForPowerOn) {
  struct Case {
    void (*set)(McAxisStatus*);
    // A pointer to member, which lets the loop read the row's output from any instance and also
    // compare outputs for identity.
    bool MC_ReadAxisInfo_t::*out;
  };
  const Case cases[] = {
      {[](McAxisStatus* s) { s->switch_home = 1; }, &MC_ReadAxisInfo_t::HomeAbsSwitch},
      {[](McAxisStatus* s) { s->switch_limit_pos = 1; }, &MC_ReadAxisInfo_t::LimitSwitchPos},
      {[](McAxisStatus* s) { s->switch_limit_neg = 1; }, &MC_ReadAxisInfo_t::LimitSwitchNeg},
      {[](McAxisStatus* s) { s->soft_limit_pos = 1; }, &MC_ReadAxisInfo_t::SoftLimitPos},
      {[](McAxisStatus* s) { s->soft_limit_neg = 1; }, &MC_ReadAxisInfo_t::SoftLimitNeg},
      {[](McAxisStatus* s) { s->ready = 1; }, &MC_ReadAxisInfo_t::ReadyForPowerOn},
      {[](McAxisStatus* s) { s->simulation = 1; }, &MC_ReadAxisInfo_t::Simulation},
      {[](McAxisStatus* s) { s->power_on = 1; }, &MC_ReadAxisInfo_t::PowerOn},
      {[](McAxisStatus* s) { s->homed = 1; }, &MC_ReadAxisInfo_t::IsHomed},
  };
  for (const Case& c : cases) {
    MC_ReadAxisInfo_t fb = init_fb(MC_ReadAxisInfo_init__);
    fb.Axis = resolved_axis(0);
    fb.Enable = true;
    // Clears the whole status word at once, so the bit set by the row is the only one.
    kernel.axes[0].status.u32 = 0;
    c.set(&kernel.axes[0].status);
    MC_ReadAxisInfo_body__(&fb);
    // An output may be TRUE only if it is the one that belongs to this row.
    for (const Case& other : cases) EXPECT_EQ(fb.*other.out, other.out == c.out);
    fb.Enable = false;
    MC_ReadAxisInfo_body__(&fb);
    // Disabling clears the status bits but not the last readiness read.
    EXPECT_EQ(fb.*c.out, c.out == &MC_ReadAxisInfo_t::ReadyForPowerOn);
    EXPECT_FALSE(fb.Valid || fb.Busy);
  }
}

using ReadParameter = MotionTest;

TEST_F(ReadParameter, NumberOutsideZeroToNineIs1103WithoutARead) {
  // The first two numbers lie directly outside the valid range on either side, and the other two
  // are the limits of INT.
  for (INT number : {INT{-1}, INT{10}, INT{-32768}, INT{32767}}) {
    MC_ReadParameter_t fb = init_fb(MC_ReadParameter_init__);
    fb.Axis = resolved_axis(0);
    fb.Enable = true;
    // Put there by hand so that the end of the test can tell an untouched Value from one that was
    // overwritten or cleared.
    fb.Value = 4.0f;
    fb.ParameterNumber = number;
    kernel.calls.clear();
    MC_ReadParameter_body__(&fb);
    // The number is checked before the kernel is asked for anything, so not a single operation may
    // be recorded.
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_EQ(fb.ErrorID, 1103) << number;
    EXPECT_FALSE(fb.Valid || fb.Busy);
    fb.Enable = false;
    MC_ReadParameter_body__(&fb);
    EXPECT_FALSE(fb.Error);
    EXPECT_EQ(fb.Value, 4.0f) << "Value keeps its last value";
  }
}

using WriteParameter = MotionTest;

// Two kinds of failure share this table. Numbers -1 and 10 are turned down by the block and never
// reach the kernel, while 3 and 9 are passed on and refused there, so their error numbers come
// from the kernel's result.
TEST_F(WriteParameter, BadNumberAndRejectedWriteEndTheEdgeWithoutDone) {
  struct Case {
    INT number;
    McRet result;
    WORD error_id;
    size_t writes;
  };
  const Case cases[] = {
      {-1, kMc_Success, 1103, 0},
      {10, kMc_Success, 1103, 0},
      {3, kMc_ObjectReadOnly, 1007, 1},
      {9, kMc_ExceedValueLimit, 1109, 1},
  };
  for (const Case& c : cases) {
    MC_WriteParameter_t fb = init_fb(MC_WriteParameter_init__);
    fb.Axis = resolved_axis(0);
    fb.ParameterNumber = c.number;
    fb.Done = fb.Busy = true;  // left over: the edge must settle both
    // Assigned in each row, success included, because a forced result stays in place until it is
    // replaced.
    kernel.results["axis_object_write"] = c.result;
    kernel.calls.clear();
    fb.Execute = true;
    MC_WriteParameter_body__(&fb);
    EXPECT_EQ(kernel.calls_of("axis_object_write").size(), c.writes) << c.number;
    EXPECT_TRUE(fb.Error);
    EXPECT_EQ(fb.ErrorID, c.error_id) << c.number;
    EXPECT_FALSE(fb.Done || fb.Busy) << c.number;
    // Execute is still TRUE, so this is no rising edge. The block must neither write again nor
    // drop the error before Execute falls.
    MC_WriteParameter_body__(&fb);
    EXPECT_TRUE(fb.Error) << "steady calls change nothing";
    fb.Execute = false;
    MC_WriteParameter_body__(&fb);
    EXPECT_FALSE(fb.Error);
    EXPECT_EQ(fb.ErrorID, 0);
  }
}

using ReadActual = MotionTest;

// Once the reference resolves, a stale 1100 from an earlier call does not stay beside
// valid values.
TEST_F(ReadActual, ResolvingLaterClearsTheStaleError) {
  // Refers to axis 6, which does not exist yet. Both blocks get their copy now, while the axis is
  // brought to life later inside the scripts.
  AXIS_REF late = missing_axis();
  MC_ReadActualPosition_t pos = init_fb(MC_ReadActualPosition_init__);
  MC_ReadActualVelocity_t vel = init_fb(MC_ReadActualVelocity_init__);
  pos.Axis = late;
  vel.Axis = late;
  pos.Enable = vel.Enable = true;
  // Shared by both scripts: the axis starts to exist and both actual values get distinct numbers,
  // so a block that read the other one's value would be caught.
  const auto resolves = [](auto&, FakeMotionKernel& k) {
    k.axes[6].exists = true;
    k.axes[6].objects.AxisObject_ActualPosition = 12.5f;
    k.axes[6].objects.AxisObject_ActualVelocity = -3.0f;
  };
  run_calls(
      kernel, pos, MC_ReadActualPosition_body__,
      {
          {.outs = failed(1100), .check = [](const auto& fb, auto&) { EXPECT_FALSE(fb.Valid); }},
          {.before = resolves,
           .outs = kBusy,
           .check =
               [](const auto& fb, auto&) {
                 EXPECT_TRUE(fb.Valid);
                 EXPECT_EQ(fb.Position, 12.5f);
               }},
          {.before = [](auto& fb, auto&) { fb.Enable = false; },
           .check = [](const auto& fb, auto&) { EXPECT_FALSE(fb.Valid || fb.Busy); }},
      });
  // The first script left axis 6 in existence. It has to go again, or the velocity block would
  // resolve its reference in its first call and never show 1100.
  kernel.axes[6].exists = false;
  run_calls(
      kernel, vel, MC_ReadActualVelocity_body__,
      {
          {.outs = failed(1100), .check = [](const auto& fb, auto&) { EXPECT_FALSE(fb.Valid); }},
          {.before = resolves,
           .check =
               [](const auto& fb, auto&) {
                 EXPECT_TRUE(fb.Valid && !fb.Error);
                 EXPECT_EQ(fb.ErrorID, 0);
                 EXPECT_EQ(fb.Velocity, -3.0f);
               }},
      });
}

using SetPosition = MotionTest;

// Done and Error can be TRUE together on this block: a rejected second attempt raises the error
// but leaves the Done of the first in place until Execute falls.
TEST_F(SetPosition, PassesItsArgumentsAndAFailureKeepsTheEarlierDone) {
  MC_SetPosition_t fb = init_fb(MC_SetPosition_init__);
  fb.Axis = resolved_axis(0);
  fb.Position = 42.5f;
  fb.Relative = true;
  fb.ExecutionMode = mcQueued;
  run_calls(kernel, fb, MC_SetPosition_body__,
            {
                {.before = execute(true),
                 .ops = Ops{"axis_set_position"},
                 .outs = kDone,
                 .check =
                     [](const auto&, auto& k) {
                       const MotionCall call = k.only("axis_set_position");
                       EXPECT_EQ(call.r0, 42.5);
                       EXPECT_TRUE(call.f0 && call.f1);
                     }},
                {.ops = Ops{}, .outs = kDone},  // steady calls send nothing
                // A second edge that fails, without a falling edge between reaching the block.
                {.before =
                     [](auto& fb, auto& k) {
                       // execute_d holds the Execute value of the previous call. Clearing it makes
                       // the input, still TRUE, look like a new rising edge, whereas a real
                       // falling edge would have cleared Done on the way.
                       fb.execute_d = false;
                       k.results["axis_set_position"] = kMc_AxisInStateErrorStop;
                     },
                 .outs = Outs{false, false, true, false, true, 1106}},
                {.before = execute(false), .outs = kIdle},
            });
}

// ---- Prologues -----------------------------------------------------------------------

// One block driven through the same script: Execute rises while the reference fails, and
// the reference resolves one call later with Execute still TRUE.
struct PrologueCase {
  const char* name;
  // TRUE for blocks that take note of the rising edge before they resolve the axis. Their edge is
  // used up by the call that fails, so they do nothing when the axis appears. The others resolve
  // first and still find the edge unused one call later.
  bool edge_first;
  std::function<int(AXIS_REF, plc::test::FakeMotionKernel&)> run;  // returns writes seen
};

// Makes two body calls with Execute TRUE throughout and returns how often the given operation was
// recorded. The list of calls is not cleared here, so the caller has to do it before each block.
template <class T>
int run_late_reference(void (*init)(T*), void (*body)(T*), AXIS_REF ref,
                       plc::test::FakeMotionKernel& kernel, const char* op) {
  T fb;
  init(&fb);
  fb.Axis = ref;
  fb.Execute = true;
  body(&fb);
  EXPECT_TRUE(fb.Error);
  EXPECT_EQ(fb.ErrorID, 1100);
  // The reference under test points at axis 6, so from here on the lookup succeeds.
  kernel.axes[6].exists = true;
  body(&fb);
  return static_cast<int>(kernel.calls_of(op).size());
}

using Prologue = MotionTest;

TEST_F(Prologue, EdgeFirstLosesTheEdgeReferenceFirstActsLater) {
  // Keeps other causes out of the result. On an axis that is not homed, MC_MoveAbsolute would send
  // nothing anyway and its zero would prove nothing about the edge; the fault gives MC_Reset
  // something to clear.
  kernel.axes[6].status.homed = 1;
  kernel.axes[6].status.fault = 1;
  const PrologueCase cases[] = {
      {"MC_Home", true,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_Home_init__, MC_Home_body__, r, k, "axis_cmd_write");
       }},
      {"MC_Halt", true,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_Halt_init__, MC_Halt_body__, r, k, "axis_cmd_write");
       }},
      {"MC_MoveAbsolute", true,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_MoveAbsolute_init__, MC_MoveAbsolute_body__, r, k,
                                   "axis_cmd_write");
       }},
      {"MC_Stop", true,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_Stop_init__, MC_Stop_body__, r, k, "axis_control_set");
       }},
      {"MC_MoveRelative", false,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_MoveRelative_init__, MC_MoveRelative_body__, r, k,
                                   "axis_cmd_write");
       }},
      {"MC_MoveVelocity", false,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_MoveVelocity_init__, MC_MoveVelocity_body__, r, k,
                                   "axis_cmd_write");
       }},
      {"MC_Reset", false,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_Reset_init__, MC_Reset_body__, r, k, "axis_control_set");
       }},
      {"MC_SetPosition", false,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_SetPosition_init__, MC_SetPosition_body__, r, k,
                                   "axis_set_position");
       }},
      {"MC_WriteParameter", false,
       [](AXIS_REF r, auto& k) {
         return run_late_reference(MC_WriteParameter_init__, MC_WriteParameter_body__, r, k,
                                   "axis_object_write");
       }},
      {"ENC_Preset", false,
       [](AXIS_REF r, auto& k) {
         // Written out by hand because this block is judged by an output and not by a recorded
         // operation: Busy after the second call stands for one write.
         ENC_Preset_t fb;
         ENC_Preset_init__(&fb);
         fb.Axis = r;
         fb.Execute = true;
         ENC_Preset_body__(&fb);
         k.axes[6].exists = true;
         ENC_Preset_body__(&fb);
         return fb.Busy ? 1 : 0;
       }},
  };
  for (const PrologueCase& c : cases) {
    kernel.calls.clear();
    // A new reference is requested for each block, because the previous run ended with axis 6
    // existing and the next has to begin with a failed lookup.
    const int writes = c.run(missing_axis(), kernel);
    EXPECT_EQ(writes, c.edge_first ? 0 : 1) << c.name;
  }
}

// Which activity outputs an unresolved reference clears differs by block: the edge-first
// command blocks drop their activity, the others raise 1100 and keep what they showed.
constexpr unsigned kBusyOut = 1, kActiveOut = 2, kDoneOut = 4, kAbortedOut = 8;

// Presets the outputs the block has, makes one call with a reference that does not resolve, and
// returns the outputs that are still TRUE as a sum of the bits above. Done and InVelocity share
// one bit.
template <class T>
unsigned shown_after_lost_reference(void (*init)(T*), void (*body)(T*), AXIS_REF ref,
                                    plc::test::FakeMotionKernel& kernel) {
  T fb;
  init(&fb);
  fb.Axis = ref;
  // Set without a requires test, so this helper accepts only blocks that have a Busy output.
  fb.Busy = true;
  if constexpr (requires { fb.Active; }) fb.Active = true;
  if constexpr (requires { fb.Done; }) fb.Done = true;
  if constexpr (requires { fb.InVelocity; }) fb.InVelocity = true;
  if constexpr (requires { fb.CommandAborted; }) fb.CommandAborted = true;
  // A running phase for the jog blocks. The failed lookup must leave it alone, so a jog neither
  // advances nor starts over while its axis is missing.
  if constexpr (requires { fb.iState; }) fb.iState = 10;
  kernel.calls.clear();
  body(&fb);
  EXPECT_TRUE(fb.Error);
  EXPECT_EQ(fb.ErrorID, 1100);
  EXPECT_EQ(kernel.ops(), (Ops{"get_axis"})) << "no kernel call beyond the resolution";
  if constexpr (requires { fb.iState; }) {
    EXPECT_EQ(fb.iState, 10);
  }
  unsigned shown = fb.Busy ? kBusyOut : 0u;
  if constexpr (requires { fb.Active; }) shown |= fb.Active ? kActiveOut : 0u;
  if constexpr (requires { fb.Done; }) shown |= fb.Done ? kDoneOut : 0u;
  if constexpr (requires { fb.InVelocity; }) shown |= fb.InVelocity ? kDoneOut : 0u;
  if constexpr (requires { fb.CommandAborted; }) shown |= fb.CommandAborted ? kAbortedOut : 0u;
  return shown;
}

TEST_F(Prologue, LostReferenceClearsExactlyTheBlocksListedOutputs) {
  // A bit is set only for an output that exists and survived, so this full value can be expected
  // only from blocks that have all four outputs.
  constexpr unsigned kAll = kBusyOut | kActiveOut | kDoneOut | kAbortedOut;
  using Run = std::function<unsigned(AXIS_REF, plc::test::FakeMotionKernel&)>;
  struct Case {
    const char* name;
    Run run;
    unsigned shown;
  };
  // Wraps the init and body functions of a block in one common function type, so that blocks with
  // different record types fit into the same table.
  const auto run = [](auto init, auto body) -> Run {
    return [init, body](AXIS_REF r, plc::test::FakeMotionKernel& k) {
      return shown_after_lost_reference(init, body, r, k);
    };
  };
  const Case cases[] = {
      {"MC_Home", run(MC_Home_init__, MC_Home_body__), 0u},
      {"MC_Halt", run(MC_Halt_init__, MC_Halt_body__), 0u},
      {"MC_MoveAbsolute", run(MC_MoveAbsolute_init__, MC_MoveAbsolute_body__), 0u},
      {"MC_Stop", run(MC_Stop_init__, MC_Stop_body__), 0u},
      {"MC_Reset", run(MC_Reset_init__, MC_Reset_body__), 0u},
      {"MC_WriteParameter", run(MC_WriteParameter_init__, MC_WriteParameter_body__), 0u},
      {"MC_SetPosition", run(MC_SetPosition_init__, MC_SetPosition_body__), 0u},
      {"MC_MoveRelative", run(MC_MoveRelative_init__, MC_MoveRelative_body__), kAll},
      {"MC_MoveVelocity", run(MC_MoveVelocity_init__, MC_MoveVelocity_body__), kAll},
      {"MC_ImmediateStop", run(MC_ImmediateStop_init__, MC_ImmediateStop_body__),
       kBusyOut | kDoneOut | kAbortedOut},
      {"MC_Jog", run(MC_Jog_init__, MC_Jog_body__), kBusyOut | kDoneOut | kAbortedOut},
      {"MC_Jog_Legacy", run(MC_Jog_Legacy_init__, MC_Jog_Legacy_body__),
       kBusyOut | kDoneOut | kAbortedOut},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(missing_axis(), kernel), c.shown) << c.name;
}

// ---- The state poll and the clearing rules --------------------------------------------

using StatePoll = MotionTest;

// MC_MoveRelative follows its command from the call after the write.
TEST_F(StatePoll, EachStateGivesItsOutputs) {
  // Each row starts from a command that was accepted one call before, then gives the kernel a
  // state and compares the outputs after one poll.
  struct Case {
    uint8_t state;
    Outs after;
  };
  const Case cases[] = {
      {kMcCmd_Pending, {true, false, false, false, false, 0}},
      {kMcCmd_Active, {true, true, false, false, false, 0}},
      {kMcCmd_Done, {false, false, true, false, false, 0}},
      {kMcCmd_Error, {false, false, false, false, true, 1105}},
      {kMcCmd_CommandAborted, {false, false, false, true, false, 0}},
      {5, {true, true, false, false, false, 0}},    // not a state: unchanged
      {200, {true, true, false, false, false, 0}},  // not a state: unchanged
  };
  for (const Case& c : cases) {
    MC_MoveRelative_t fb = init_fb(MC_MoveRelative_init__);
    fb.Axis = resolved_axis(0);
    // Matters only for the row with the error state, where the axis code 61 comes out as 1105. The
    // other rows must show no error although the code is there.
    kernel.axes[0].objects.AxisObject_ErrorCode = 61;
    fb.Execute = true;
    // If the block already polled in its write call, this answer would turn Active on and the
    // comparison below would fail.
    kernel.cmd_state = kMcCmd_Active;
    kernel.calls.clear();
    MC_MoveRelative_body__(&fb);
    EXPECT_EQ(outs(fb), (Outs{true, false, false, false, false, 0}));
    EXPECT_TRUE(kernel.calls_of("axis_cmd_get_state").empty()) << "no poll in the write call";
    // Set by hand so that each row must show what it does to Active: a pending command clears it,
    // while a state outside the enum has to leave it as it is.
    fb.Active = true;
    kernel.cmd_state = c.state;
    kernel.calls.clear();
    MC_MoveRelative_body__(&fb);
    const MotionCall poll = kernel.only("axis_cmd_get_state");
    // The poll has to ask for the command this block wrote, by the id it stored.
    EXPECT_EQ(poll.u0, fb.cmd_id);
    EXPECT_EQ(poll.u1, 0u) << "state record cleared before the query";
    EXPECT_EQ(outs(fb), c.after) << int(c.state);
  }
}

// MC_Halt polls in the same call as its write, unlike MC_MoveRelative, so a failed command is
// visible at once. The axis has no error code of its own here, and the block falls back to 1000.
TEST_F(StatePoll, ErrorWithZeroAxisCodeIs1000) {
  MC_Halt_t fb = init_fb(MC_Halt_init__);
  fb.Axis = resolved_axis(0);
  kernel.cmd_state = kMcCmd_Error;
  run_calls(kernel, fb, MC_Halt_body__,
            {{.before = execute(true), .outs = failed(1000)}});  // polled in the write call
}

// Once Done has ended Busy, the block stops polling; the empty operation lists prove it. The
// output then depends on Execute alone and clears when that falls.
TEST_F(StatePoll, IdleClearKeepsDoneWhileExecuteIsHeld) {
  MC_MoveAbsolute_t fb = init_fb(MC_MoveAbsolute_init__);
  fb.Axis = resolved_axis(0);
  // On an axis that is neither homed nor preset, the move would be refused with 1004 before it was
  // sent.
  kernel.axes[0].status.homed = 1;
  run_calls(kernel, fb, MC_MoveAbsolute_body__,
            {
                {.before = execute(true), .outs = kBusy},
                {.before = answer(kMcCmd_Done), .ops = Ops{"axis_cmd_get_state"}, .outs = kDone},
                // Only polled while Busy.
                {.ops = Ops{}, .outs = kDone},
                {.ops = Ops{}, .outs = kDone},
                {.before = execute(false), .ops = Ops{}, .outs = kIdle},
            });
}

// The kernel would answer a poll in the last row with an error. Idle outputs and an empty
// operation list together show that the block no longer asks about its command.
TEST_F(StatePoll, HaltFallingEdgeStopsFollowingAtOnce) {
  MC_Halt_t fb = init_fb(MC_Halt_init__);
  fb.Axis = resolved_axis(0);
  run_calls(kernel, fb, MC_Halt_body__,
            {
                {.before = execute(true), .outs = kActive},
                {.before = execute(false), .outs = kIdle},
                // The halt goes on in the kernel, unfollowed.
                {.before = answer(kMcCmd_Error), .ops = Ops{}, .outs = kIdle},
            });
}

// ---- Commands ------------------------------------------------------------------------

using Commands = MotionTest;

// The inputs mix signs on purpose: Position must arrive as given, while the dynamics are sent as
// absolute values and the direction travels in a byte of its own.
TEST_F(Commands, MoveAbsoluteSendsMagnitudesAndItsDirection) {
  MC_MoveAbsolute_t fb = init_fb(MC_MoveAbsolute_init__);
  fb.Axis = resolved_axis(0);
  kernel.axes[0].status.homed = 1;
  fb.Position = -250.5f;
  fb.Velocity = -100.0f;
  fb.Acceleration = -20.0f;
  fb.Deceleration = 30.0f;
  fb.Jerk = -4.0f;
  fb.Direction = mcNegativeDirection;
  fb.BufferMode = mcBuffered;
  run_calls(kernel, fb, MC_MoveAbsolute_body__,
            {{.before = execute(true),
              .ops = Ops{"axis_status_get", "axis_cmd_write"},
              .outs = kBusy,
              .check = [](const auto& fb, auto& k) {
                const MotionCall w = k.only("axis_cmd_write");
                // Position lies at offset 8, then velocity, acceleration, deceleration and jerk at
                // 16, 24, 32 and 40; a Velocity of -100 arrives as 100. Bytes 2 to 7, between the
                // buffer mode and the first real, must be zero.
                expect_record(
                    w, kMcAxisCmd_MoveAbsolute, kMcBufferMode_Buffered,
                    {{8, -250.5}, {16, 100.0}, {24, 20.0}, {32, 30.0}, {40, 4.0}, {56, 0.0}}, 2, 8);
                EXPECT_EQ(w.byte_at(48), kMcDirection_Negative);
                EXPECT_TRUE(w.f0);
                // The id of the write is what the block keeps, and later polls use it to find this
                // command.
                EXPECT_EQ(fb.cmd_id, w.u0);
              }}});
}

// The check stands between the status read and the write, so a refused move leaves axis_status_get
// as the only operation.
TEST_F(Commands, MoveAbsoluteNeedsAHomedOrPresetAxis) {
  MC_MoveAbsolute_t fb = init_fb(MC_MoveAbsolute_init__);
  fb.Axis = resolved_axis(0);
  const auto preset = [](auto& fb, auto& k) {
    // The axis stays not homed. This object value alone has to be enough for the second attempt to
    // go through.
    k.axes[0].objects.AxisObject_PositionSetCsr = MC_POSITION_SET_CSR_SET;
    fb.Execute = true;
  };
  run_calls(kernel, fb, MC_MoveAbsolute_body__,
            {
                {.before = execute(true), .ops = Ops{"axis_status_get"}, .outs = failed(1004)},
                {.before = execute(false)},
                // The status is read on every rising edge, preset or not.
                {.before = preset, .ops = Ops{"axis_status_get", "axis_cmd_write"}, .outs = kBusy},
            });
}

// A second move refused by the kernel does not disturb the first. Error 1009 appears beside Busy,
// the stored id stays that of the first command, and when that one finishes, Done shows next to
// the error.
TEST_F(Commands, RejectedMoveKeepsFollowingTheEarlierCommand) {
  MC_MoveAbsolute_t fb = init_fb(MC_MoveAbsolute_init__);
  fb.Axis = resolved_axis(0);
  kernel.axes[0].status.homed = 1;
  // Lives outside the script because three rows share it: the first stores the id and the later
  // ones compare with it.
  DWORD first = 0;
  run_calls(kernel, fb, MC_MoveAbsolute_body__,
            {
                {.before = execute(true),
                 .check = [&first](const auto& fb, auto&) { first = fb.cmd_id; }},
                {.before = execute(false)},  // falling edge while Busy: nothing
                {.before =
                     [](auto& fb, auto& k) {
                       k.results["axis_cmd_write"] = kMc_CommandQueueFull;
                       fb.Execute = true;
                     },
                 .outs = Outs{true, false, false, false, true, 1009},
                 .check = [&first](const auto& fb, auto&) { EXPECT_EQ(fb.cmd_id, first); }},
                {.before = answer(kMcCmd_Done),
                 .outs = Outs{false, false, true, false, true, 1009},
                 .check = [&first](const auto&,
                                   auto& k) { EXPECT_EQ(k.only("axis_cmd_get_state").u0, first); }},
            });
}

// The two blocks use different layouts. The relative move has its distance at 8 and its velocity
// at 16, while the velocity move has no distance and starts with the velocity at 8.
TEST_F(Commands, MoveRelativeAndVelocityRecords) {
  MC_MoveRelative_t rel = init_fb(MC_MoveRelative_init__);
  rel.Axis = resolved_axis(0);
  rel.Distance = -12.0f;
  rel.Velocity = -5.0f;
  rel.Acceleration = 6.0f;
  rel.Deceleration = -7.0f;
  rel.Jerk = 8.0f;
  run_calls(
      kernel, rel, MC_MoveRelative_body__,
      {{.before = execute(true), .ops = Ops{"axis_cmd_write"}, .check = [](const auto&, auto& k) {
          expect_record(k.only("axis_cmd_write"), kMcAxisCmd_MoveRelative, kMcBufferMode_Aborting,
                        {{8, -12.0}, {16, 5.0}, {24, 6.0}, {32, 7.0}, {40, 8.0}, {48, 0.0}}, 0, 0);
        }}});

  // Here the velocity keeps its sign, and only acceleration, deceleration and jerk become
  // magnitudes: -100 stays -100, -1 becomes 1. The rest of the record from byte 40 on must be
  // zero, including byte 48, where the absolute move carries its direction.
  MC_MoveVelocity_t vel = init_fb(MC_MoveVelocity_init__);
  vel.Axis = resolved_axis(0);
  vel.Velocity = -100.0f;
  vel.Acceleration = -1.0f;
  vel.Deceleration = -2.0f;
  vel.Jerk = -3.0f;
  vel.Direction = mcPositiveDirection;  // not read: the sign is the direction
  vel.BufferMode = mcBlendingHigh;
  // Set before the first call because this block polls in the call that writes, so the velocity
  // can be reported as reached right away.
  kernel.cmd_state = kMcCmd_Done;
  run_calls(kernel, vel, MC_MoveVelocity_body__,
            {{.before = execute(true),
              .ops = Ops{"axis_cmd_write", "axis_cmd_get_state"},
              .outs = kDone,  // the Done row reads as velocity reached
              .check = [](const auto&, auto& k) {
                expect_record(k.only("axis_cmd_write"), kMcAxisCmd_MoveVelocity,
                              kMcBufferMode_BlendingHigh,
                              {{8, -100.0}, {16, 1.0}, {24, 2.0}, {32, 3.0}}, 40, 64);
              }}});
}

// The third call does both steps: its own write is refused with 1105, and the poll that follows
// still asks about the first command, which has been aborted. Error and CommandAborted are
// therefore TRUE together.
TEST_F(Commands, MoveVelocityRejectedWhileBusyPollsTheEarlierCommand) {
  MC_MoveVelocity_t fb = init_fb(MC_MoveVelocity_init__);
  fb.Axis = resolved_axis(0);
  run_calls(kernel, fb, MC_MoveVelocity_body__,
            {
                {.before = execute(true)},
                {.before = execute(false)},
                {.before =
                     [](auto& fb, auto& k) {
                       k.results["axis_cmd_write"] = kMc_AxisInStateDisabled;
                       k.cmd_state = kMcCmd_CommandAborted;
                       fb.Execute = true;
                     },
                 .ops = Ops{"axis_cmd_write", "axis_cmd_get_state"},
                 .outs = Outs{false, false, false, true, true, 1105}},
            });
}

TEST_F(Commands, HomeWritesTheOffsetOnlyWhenNonZero) {
  struct Case {
    REAL position;
    float offset_after;
  };
  // Zero means that the offset stays as it is, shown by the 9.0 that survives. The other two rows
  // check that a negative position is stored with its sign.
  for (const Case c : {Case{0.0f, 9.0f}, Case{5.0f, 5.0f}, Case{-2.0f, -2.0f}}) {
    MC_Home_t fb = init_fb(MC_Home_init__);
    fb.Axis = resolved_axis(0);
    // A value that differs from the positions in the table, so it is clear afterwards whether the
    // block wrote the offset.
    kernel.axes[0].objects.AxisObject_HomingOffset = 9.0f;
    fb.Position = c.position;
    fb.BufferMode = mcBuffered;
    run_calls(kernel, fb, MC_Home_body__,
              {{.before = execute(true),
                .ops = Ops{"axis_cmd_write", "axis_cmd_get_state"},
                .check = [&c](const auto&, auto& k) {
                  EXPECT_EQ(k.axes[0].objects.AxisObject_HomingOffset, c.offset_after);
                  // Apart from command and buffer mode the record is empty: bytes 2 to 63 are
                  // zero, and the position goes through the homing offset object.
                  expect_record(k.only("axis_cmd_write"), kMcAxisCmd_Home, kMcBufferMode_Buffered,
                                {}, 2, 64);
                }}});
  }
}

// Unlike MC_Halt, this block keeps polling when Execute falls, so homing remains Active until the
// kernel reports its end.
TEST_F(Commands, HomeKeepsFollowingAfterExecuteFalls) {
  MC_Home_t fb = init_fb(MC_Home_init__);
  fb.Axis = resolved_axis(0);
  run_calls(kernel, fb, MC_Home_body__,
            {
                {.before = execute(true), .outs = kActive},
                {.before = execute(false), .outs = kActive},
                {.before = answer(kMcCmd_Done), .outs = kDone},
                {.outs = kIdle},  // shown for one call under idle clear
            });
}

// A refused halt clears the activity and Done and leaves only the error, whereas a refused
// absolute move goes on showing its earlier command.
TEST_F(Commands, HaltSendsMagnitudesAndFailureClearsActivity) {
  MC_Halt_t fb = init_fb(MC_Halt_init__);
  fb.Axis = resolved_axis(0);
  fb.Deceleration = -50.0f;
  fb.Jerk = -6.0f;
  fb.BufferMode = mcBuffered;
  run_calls(kernel, fb, MC_Halt_body__,
            {
                {.before = execute(true),
                 .outs = kActive,  // polled in the same call
                 .check =
                     [](const auto&, auto& k) {
                       // This record is shorter than that of a move: the deceleration lies at 8
                       // and the jerk at 16, both as magnitudes, so -50 arrives as 50.
                       expect_record(k.only("axis_cmd_write"), kMcAxisCmd_Halt,
                                     kMcBufferMode_Buffered, {{8, 50.0}, {16, 6.0}}, 0, 0);
                     }},
                {.before = execute(false)},
                {.before =
                     [](auto& fb, auto& k) {
                       k.results["axis_cmd_write"] = kMc_UnSupportedBufferMode;
                       fb.Execute = true;
                       // Idle would already be FALSE everywhere, so Done is raised by hand to show
                       // that the refusal clears it.
                       fb.Done = true;
                     },
                 .outs = failed(1123)},
            });
}

using Stop = MotionTest;

// Stopping is a held request bit and not a command with an id, so there is no state to poll. The
// block learns that it has finished by reading the velocity back in each Busy call.
TEST_F(Stop, HoldsTheRequestAndWaitsForZeroVelocity) {
  MC_Stop_t fb = init_fb(MC_Stop_init__);
  fb.Axis = resolved_axis(0);
  kernel.axes[0].objects.AxisObject_StopDeceleration = 11.0f;
  kernel.axes[0].objects.AxisObject_StopJerk = 12.0f;
  kernel.axes[0].velocity = 3.0;
  // Zero leaves the axis' own stop deceleration at 11, while the jerk of -9 replaces the stored 12
  // with its magnitude 9. The first row checks both.
  fb.Deceleration = 0.0f;
  fb.Jerk = -9.0f;
  const auto velocity = [](double v) {
    return [v](auto&, FakeMotionKernel& k) { k.axes[0].velocity = v; };
  };
  run_calls(kernel, fb, MC_Stop_body__,
            {
                {.before = execute(true),
                 .ops = Ops{"axis_control_set", "axis_feed_back_read"},
                 .outs = kBusy,
                 .check =
                     [](const auto&, auto& k) {
                       // Mask and value are the same bit, so the request is set without touching
                       // the other bits of the control word.
                       EXPECT_EQ(k.only("axis_control_set").u0, 0x02u);
                       EXPECT_EQ(k.only("axis_control_set").u1, 0x02u);
                       const MotionCall fbk = k.only("axis_feed_back_read");
                       EXPECT_FALSE(fbk.f0 || fbk.f2);
                       EXPECT_TRUE(fbk.f1);
                       // A velocity of zero means the stop is complete, so the variable must not
                       // start at zero. With -1 in it, a read that delivers nothing cannot pass
                       // for standstill.
                       EXPECT_EQ(fbk.r1, -1.0) << "velocity preset before the read";
                       EXPECT_EQ(k.axes[0].objects.AxisObject_StopDeceleration, 11.0f);
                       EXPECT_EQ(k.axes[0].objects.AxisObject_StopJerk, 9.0f);
                     }},
                {.before = velocity(1e-9), .outs = kBusy},  // only exactly 0.0 counts
                // Done, and the request held while Execute stays TRUE.
                {.before = velocity(0.0), .outs = kDone, .check = control_word_is(0x02)},
                {.before = execute(false), .outs = kIdle, .check = control_word_is(0)},
            });
}

// Guards the preset of -1.0: with a fake that leaves the variable alone, the block stays Busy for
// as long as it is called.
TEST_F(Stop, AKernelThatNeverWritesTheVelocityNeverGivesDone) {
  MC_Stop_t fb = init_fb(MC_Stop_init__);
  fb.Axis = resolved_axis(0);
  kernel.axes[0].writes_feedback = false;
  // Execute is set to TRUE again in each of the five calls, which makes no new edge, so this is
  // one stop followed over several calls.
  const Call<MC_Stop_t> held{.before = execute(true), .outs = kBusy};
  run_calls(kernel, fb, MC_Stop_body__, {held, held, held, held, held});
}

using ImmediateStop = MotionTest;

// Enable acts as a level here and not as an edge: a new halt is written in each enabled call, and
// the outputs describe the halt of that same call.
TEST_F(ImmediateStop, HaltsOnEveryEnabledCallAndNeverWhenDisabled) {
  MC_ImmediateStop_t fb = init_fb(MC_ImmediateStop_init__);
  fb.Axis = resolved_axis(0);
  const auto enable = [](bool on) { return [on](auto& fb, auto&) { fb.Enable = on; }; };
  const auto polls_its_halt = [](const auto&, FakeMotionKernel& k) {
    const MotionCall w = k.only("axis_cmd_write");
    EXPECT_EQ(w.byte_at(0), kMcAxisCmd_Halt);
    // Starts at byte 1, so the buffer mode has to be zero as well, and no deceleration or jerk is
    // sent.
    for (size_t i = 1; i < 64; ++i) EXPECT_EQ(w.byte_at(i), 0) << i;
    // The poll must use the id of the halt written in this call, not that of an earlier one.
    EXPECT_EQ(k.only("axis_cmd_get_state").u0, w.u0);
  };
  const Ops halt_and_poll{"axis_cmd_write", "axis_cmd_get_state"};
  run_calls(
      kernel, fb, MC_ImmediateStop_body__,
      {
          {.ops = Ops{}},
          {.before = enable(true), .ops = halt_and_poll, .check = polls_its_halt},
          {.ops = halt_and_poll, .check = polls_its_halt},
          {.before =
               [](auto&, auto& k) {
                 // Both answers stay in force for the next row. A poll there would give 1106
                 // again, so its 1105 can come only from the refused write.
                 k.cmd_state = kMcCmd_Error;
                 k.axes[0].objects.AxisObject_ErrorCode = 62;
               },
           .outs = failed(1106)},
          {.before = [](auto&, auto& k) { k.results["axis_cmd_write"] = kMc_AxisInStateDisabled; },
           .outs = failed(1105),
           .check = [](const auto& fb, auto&) { EXPECT_EQ(fb.cmd_id, 0u); }},
          // Disabled it neither halts nor touches what the last halt reported.
          {.before = enable(false), .ops = Ops{}, .outs = failed(1105)},
      });
}

// ---- Jogs ----------------------------------------------------------------------------

using Jog = MotionTest;

// The jog phases seen in these tests are 0 for idle, 10 for jogging forward, 20 for jogging
// backward and 30 for stopping.
auto jog_state_is(INT state) {
  return [state](const auto& fb, FakeMotionKernel&) { EXPECT_EQ(fb.iState, state); };
}

// A jog takes two calls to begin. The first moves to phase 10 or 20 and raises Busy without using
// the kernel; the second writes the velocity move.
TEST_F(Jog, ForwardAndBackwardMoveOppositeWays) {
  for (bool backward : {false, true}) {
    MC_Jog_t fb = init_fb(MC_Jog_init__);
    // The halt and velocity blocks are nested inside the jog record, so its init function has to
    // initialise them too.
    EXPECT_TRUE(fb.fbHalt.EN && fb.fbMoveVelocity.ENO);
    EXPECT_EQ(fb.iState, 0);
    fb.Axis = resolved_axis(0);
    fb.Velocity = 25.0f;
    fb.JogForward = !backward;
    fb.JogBackward = backward;
    run_calls(kernel, fb, MC_Jog_body__,
              {
                  // The start only arms the move.
                  {.ops = Ops{},
                   .check =
                       [backward](const auto& fb, auto&) {
                         EXPECT_EQ(fb.iState, backward ? 20 : 10);
                         EXPECT_TRUE(fb.Busy);
                       }},
                  {.check =
                       [backward](const auto&, auto& k) {
                         const MotionCall w = k.only("axis_cmd_write");
                         EXPECT_EQ(w.byte_at(0), kMcAxisCmd_MoveVelocity);
                         // The backward jog negates the velocity, and the velocity move takes its
                         // direction from that sign.
                         EXPECT_EQ(w.real_at(8), backward ? -25.0 : 25.0);
                       }},
              });
  }
}

// The life of a jog is 0, 10, 30 and back to 0. Letting go changes the phase in one call and sends
// the halt in the next, and the phase stays at 30 until the kernel reports the halt as done.
TEST_F(Jog, ReleaseStopsWithAHaltAndShowsDoneForOneCall) {
  MC_Jog_t fb = init_fb(MC_Jog_init__);
  fb.Axis = resolved_axis(0);
  fb.Deceleration = -40.0f;
  const auto forward = [](bool on) { return [on](auto& fb, auto&) { fb.JogForward = on; }; };
  // Checks the halt sent by the nested block: the jog's Deceleration of -40 arrives as 40, and the
  // jerk that was never set arrives as 0.
  const auto halts = [](const auto& fb, FakeMotionKernel& k) {
    const MotionCall halt = k.only("axis_cmd_write");
    expect_record(halt, kMcAxisCmd_Halt, kMcBufferMode_Aborting, {{8, 40.0}, {16, 0.0}}, 0, 0);
    EXPECT_EQ(fb.iState, 30);
  };
  run_calls(kernel, fb, MC_Jog_body__,
            {
                {.before = forward(true)},
                {.check = [](const auto&,
                             auto& k) { EXPECT_EQ(k.calls_of("axis_cmd_write").size(), 1u); }},
                // Stop phase entered in the release call, the halt sent in the next.
                {.before = forward(false),
                 .check =
                     [](const auto& fb, auto& k) {
                       EXPECT_EQ(fb.iState, 30);
                       EXPECT_TRUE(k.calls_of("axis_cmd_write").empty());
                     }},
                {.before = answer(kMcCmd_Active), .check = halts},
                {.before = answer(kMcCmd_Done),
                 .check =
                     [](const auto& fb, auto&) {
                       // Done and the return to phase 0 come in the same call. The next call, with
                       // no button pressed, clears Done again.
                       EXPECT_TRUE(fb.Done);
                       EXPECT_EQ(fb.iState, 0);
                     }},
                {.check = [](const auto& fb, auto&) { EXPECT_FALSE(fb.Done || fb.Busy); }},
            });
}

TEST_F(Jog, BothPressedDoesNothingAndAnUnknownStateResets) {
  MC_Jog_t fb = init_fb(MC_Jog_init__);
  fb.Axis = resolved_axis(0);
  fb.JogForward = fb.JogBackward = true;
  // Left TRUE by hand so that the row shows the idle phase clearing it.
  fb.Busy = true;
  run_calls(kernel, fb, MC_Jog_body__,
            {
                {.ops = Ops{},
                 .check =
                     [](const auto& fb, auto&) {
                       EXPECT_EQ(fb.iState, 0);
                       EXPECT_FALSE(fb.Busy);
                     }},
                {.before = [](auto& fb, auto&) { fb.iState = 7; },
                 .ops = Ops{},
                 .check = jog_state_is(0)},
            });
}

// A refused move ends the jog directly in phase 0, with no halt phase in between. The error
// remains visible while the button is held and goes away with its release.
TEST_F(Jog, MoveErrorEndsTheJogAndReleaseClearsIt) {
  MC_Jog_t fb = init_fb(MC_Jog_init__);
  fb.Axis = resolved_axis(0);
  run_calls(
      kernel, fb, MC_Jog_body__,
      {
          {.before = [](auto& fb, auto&) { fb.JogBackward = true; }},
          {.before = [](auto&, auto& k) { k.results["axis_cmd_write"] = kMc_AxisInStateErrorStop; },
           .check =
               [](const auto& fb, auto&) {
                 EXPECT_TRUE(fb.Error);
                 EXPECT_EQ(fb.ErrorID, 1106);
                 EXPECT_EQ(fb.iState, 0);
               }},
          {.before = [](auto& fb, auto&) { fb.JogBackward = false; },
           .check =
               [](const auto& fb, auto&) {
                 EXPECT_FALSE(fb.Error || fb.Busy);
                 EXPECT_EQ(fb.ErrorID, 0);
               }},
      });
}

// After an abort the button has to be released before it counts again. Otherwise a held button
// would restart the axis right after something else had taken it over.
TEST_F(Jog, LegacyDoesNotRestartAfterAbortUntilReleased) {
  MC_Jog_Legacy_t fb = init_fb(MC_Jog_Legacy_init__);
  fb.Axis = resolved_axis(0);
  fb.Velocity = -8.0f;
  const auto jog = [](bool on) { return [on](auto& fb, auto&) { fb.Jog = on; }; };
  run_calls(kernel, fb, MC_Jog_Legacy_body__,
            {
                {.before = jog(true),
                 .check =
                     [](const auto& fb, auto&) {
                       // The arming call of this block leaves Busy FALSE until the move is
                       // written, while MC_Jog raises it at once.
                       EXPECT_EQ(fb.iState, 10);
                       EXPECT_FALSE(fb.Busy);
                     }},
                {.check =
                     [](const auto& fb, auto& k) {
                       EXPECT_TRUE(fb.Busy);
                       EXPECT_EQ(k.only("axis_cmd_write").real_at(8), -8.0)
                           << "always the forward move";
                     }},
                {.before = answer(kMcCmd_CommandAborted),
                 .check =
                     [](const auto& fb, auto&) {
                       EXPECT_TRUE(fb.CommandAborted);
                       EXPECT_EQ(fb.iState, 0);
                     }},
                // Held Jog does not restart.
                {.check =
                     [](const auto& fb, auto& k) {
                       EXPECT_EQ(fb.iState, 0);
                       EXPECT_TRUE(k.calls_of("axis_cmd_write").empty());
                     }},
                {.check =
                     [](const auto& fb, auto& k) {
                       EXPECT_EQ(fb.iState, 0);
                       EXPECT_TRUE(k.calls_of("axis_cmd_write").empty());
                     }},
                {.before = jog(false),
                 .check = [](const auto& fb, auto&) { EXPECT_FALSE(fb.CommandAborted); }},
                {.before =
                     [](auto& fb, auto& k) {
                       // The kernel still answers with the aborted state from earlier, so it is
                       // set back to Active before the new jog begins.
                       k.cmd_state = kMcCmd_Active;
                       fb.Jog = true;
                     },
                 .check = jog_state_is(10)},
            });
}

// In error stop there is no movement left to halt, so the block does not wait in phase 30 for a
// halt to finish.
TEST_F(Jog, LegacyLeavesJoggingWhenTheAxisIsInErrorStop) {
  MC_Jog_Legacy_t fb = init_fb(MC_Jog_Legacy_init__);
  fb.Axis = resolved_axis(0);
  run_calls(kernel, fb, MC_Jog_Legacy_body__,
            {
                {.before = [](auto& fb, auto&) { fb.Jog = true; }},
                // Release in the same call: 30, then 0 at once.
                {.before =
                     [](auto& fb, auto& k) {
                       // The axis state changes in the same call as the release, so phase 30 is
                       // entered and left within one body call.
                       k.axes[0].status.axis_state = kMcAxisState_ErrorStop;
                       fb.Jog = false;
                     },
                 .check =
                     [](const auto& fb, auto& k) {
                       EXPECT_EQ(fb.iState, 0);
                       // The status read comes last in the call, which shows that no halt is sent
                       // after it.
                       EXPECT_EQ(k.ops().back(), "axis_status_get");
                     }},
            });
}

}  // namespace
