// Cam and encoder blocks against the recording kernel.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_motion_kernel.h"

namespace {

using plc::test::MotionCall;
using plc::test::MotionTest;
using Ops = std::vector<std::string>;

using CamTableSelect = MotionTest;

TEST_F(CamTableSelect, HandsTheProgramsTableToTheKernelUnchanged) {
  McCamItem table[3] = {};
  MC_CamTableSelect_t fb;
  MC_CamTableSelect_init__(&fb);
  fb.Master = resolved_axis(1);
  fb.Slave = resolved_axis(2);
  fb.CamTable = MC_CAM_REF{table, 3};
  fb.Periodic = true;
  fb.SlaveAbsolute = true;
  // A non-zero start value makes it visible that the block itself writes CamTableID, which reads 0
  // after the call.
  fb.CamTableID = 9;
  fb.Execute = true;
  MC_CamTableSelect_body__(&fb);
  const MotionCall call = kernel.only("axis_select_cam");
  EXPECT_EQ(call.handle, kernel.axis(2));
  EXPECT_EQ(call.other, kernel.axis(1));
  // The pointer is compared, not the contents: the kernel receives the program's own array, with
  // its length of 3 beside it.
  EXPECT_EQ(call.ptr, table);
  EXPECT_EQ(call.u1, 3u);
  // The two flags set above arrive as f0 and f2, while f1 stays false because the test leaves the
  // remaining flag at its initial value.
  EXPECT_TRUE(call.f0 && !call.f1 && call.f2);
  EXPECT_TRUE(fb.Done);
  EXPECT_FALSE(fb.Busy || fb.Error);
  EXPECT_EQ(fb.CamTableID, 0);
  // Done is held for as long as Execute is, and the falling edge clears it. The new edge that
  // follows meets a kernel refusal, which must give an ErrorID without Done.
  MC_CamTableSelect_body__(&fb);
  EXPECT_TRUE(fb.Done);
  fb.Execute = false;
  MC_CamTableSelect_body__(&fb);
  EXPECT_FALSE(fb.Done);
  kernel.results["axis_select_cam"] = kMc_InvalidParamValue;
  fb.Execute = true;
  MC_CamTableSelect_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1104);
  EXPECT_FALSE(fb.Done);
}

// The slave resolves, so the block takes the edge and only then fails on the master. When the
// master appears later with Execute still held, there is no new edge, so no table is selected and
// the error stays.
TEST_F(CamTableSelect, UnresolvedMasterSpendsTheEdge) {
  MC_CamTableSelect_t fb;
  MC_CamTableSelect_init__(&fb);
  fb.Master = missing_axis();
  fb.Slave = resolved_axis(2);
  fb.Execute = true;
  MC_CamTableSelect_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1100);
  kernel.axes[6].exists = true;
  MC_CamTableSelect_body__(&fb);
  EXPECT_TRUE(kernel.calls_of("axis_select_cam").empty());
  EXPECT_TRUE(fb.Error);
}

using CamIn = MotionTest;

TEST_F(CamIn, InitValuesTravelInTheCommand) {
  MC_CamIn_t fb;
  MC_CamIn_init__(&fb);
  // These three values come from the init function and are not set again below, so finding them in
  // the written command shows that the defaults reach the kernel.
  EXPECT_EQ(fb.MasterValueSource, mcSetValue);
  EXPECT_EQ(fb.MasterScaling, 1.0f);
  EXPECT_EQ(fb.SlaveScaling, 1.0f);
  fb.Master = resolved_axis(1);
  fb.Slave = resolved_axis(2);
  fb.MasterOffset = 10.0f;
  fb.SlaveOffset = -2.0f;
  fb.StartMode = mcRampIn;
  fb.BufferMode = mcBuffered;
  fb.Execute = true;
  MC_CamIn_body__(&fb);
  EXPECT_EQ(kernel.ops(), (Ops{"axis_cmd_write"})) << "no poll in the write call";
  const MotionCall w = kernel.only("axis_cmd_write");
  EXPECT_EQ(w.handle, kernel.axis(2));
  EXPECT_EQ(w.byte_at(0), kMcAxisCmd_CamIn);
  EXPECT_EQ(w.byte_at(1), kMcBufferMode_Buffered);
  EXPECT_EQ(w.axis_cmd().cam_in.master, kernel.axis(1));
  // The block's offsets and scalings are single precision, but the command carries them as doubles
  // at bytes 16, 24, 32 and 40. The chosen values convert exactly, so they can be compared for
  // equality.
  EXPECT_EQ(w.real_at(16), 10.0);
  EXPECT_EQ(w.real_at(24), -2.0);
  EXPECT_EQ(w.real_at(32), 1.0);
  EXPECT_EQ(w.real_at(40), 1.0);
  EXPECT_EQ(w.byte_at(48), kMcCamStartMode_RampIn);
  EXPECT_EQ(w.byte_at(49), kMcValueSource_SetValue);
  // The write call only makes the block Busy. InSync and Active wait for a later call that reads
  // the command's state.
  EXPECT_TRUE(fb.Busy);
  EXPECT_FALSE(fb.InSync || fb.Active);
}

TEST_F(CamIn, FollowsToSyncThenWatchesTheSlave) {
  MC_CamIn_t fb;
  MC_CamIn_init__(&fb);
  fb.Master = resolved_axis(1);
  fb.Slave = resolved_axis(2);
  fb.Execute = true;
  MC_CamIn_body__(&fb);
  // The fake answers polls from this field. The next body call sees the command done, which for
  // this block means synchronised, so Busy and Active stay set beside InSync.
  kernel.cmd_state = kMcCmd_Done;
  MC_CamIn_body__(&fb);
  EXPECT_TRUE(fb.InSync && fb.Busy && fb.Active);
  // In sync the command is not polled any more; EndOfProfile follows cam_end.
  kernel.axes[2].status.axis_state = kMcAxisState_SynchronizedMotion;
  kernel.axes[2].status.cam_end = 1;
  // Emptying the record here shows that a call in sync makes a single status request and no
  // command poll.
  kernel.calls.clear();
  MC_CamIn_body__(&fb);
  EXPECT_EQ(kernel.ops(), (Ops{"axis_status_get"}));
  EXPECT_TRUE(fb.EndOfProfile);
  // With Execute held, leaving synchronised motion keeps InSync.
  kernel.axes[2].status.axis_state = kMcAxisState_Standstill;
  MC_CamIn_body__(&fb);
  EXPECT_TRUE(fb.InSync);
  EXPECT_TRUE(fb.EndOfProfile);
  // Execute falls while the slave is synchronised again: still InSync.
  kernel.axes[2].status.axis_state = kMcAxisState_SynchronizedMotion;
  // The falling edge does not end synchronisation while the slave is still in that state. It does
  // clear EndOfProfile, even though cam_end is still 1 in the fake's status.
  fb.Execute = false;
  MC_CamIn_body__(&fb);
  EXPECT_TRUE(fb.InSync && fb.Busy);
  EXPECT_FALSE(fb.EndOfProfile) << "cleared by the falling edge";
  MC_CamIn_body__(&fb);
  EXPECT_TRUE(fb.InSync);
  // With Execute low, the slave leaving synchronised motion is what ends the block. The same
  // change with Execute held, further up, left InSync set.
  kernel.axes[2].status.axis_state = kMcAxisState_Standstill;
  MC_CamIn_body__(&fb);
  EXPECT_FALSE(fb.InSync || fb.Busy || fb.Active || fb.EndOfProfile);
}

TEST_F(CamIn, SlaveFaultInSyncReportsItsErrorCode) {
  MC_CamIn_t fb;
  MC_CamIn_init__(&fb);
  fb.Master = resolved_axis(1);
  fb.Slave = resolved_axis(2);
  fb.Execute = true;
  MC_CamIn_body__(&fb);
  kernel.cmd_state = kMcCmd_Done;
  MC_CamIn_body__(&fb);
  kernel.axes[2].status.fault = 1;
  // The code is taken from the slave's object list, not from the command: 65 maps to 1200. The
  // fault also ends InSync, Busy and Active, although Execute is still high.
  kernel.axes[2].objects.AxisObject_ErrorCode = 65;
  MC_CamIn_body__(&fb);
  EXPECT_TRUE(fb.Error);
  EXPECT_EQ(fb.ErrorID, 1200);
  EXPECT_FALSE(fb.InSync || fb.Busy || fb.Active);
}

TEST_F(CamIn, UnresolvedMasterOnTheEdgeClearsActivity) {
  MC_CamIn_t fb;
  MC_CamIn_init__(&fb);
  fb.Master = missing_axis();
  fb.Slave = resolved_axis(2);
  // The outputs are set by hand beforehand, so finding them false proves that the failing edge
  // clears them and does not merely leave them alone.
  fb.Busy = fb.Active = fb.InSync = true;
  fb.Execute = true;
  MC_CamIn_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1100);
  EXPECT_FALSE(fb.Busy || fb.Active || fb.InSync);
  EXPECT_TRUE(kernel.calls_of("axis_cmd_write").empty());
}

// The cam blocks check Slave before taking the edge: a rising edge seen while the slave does
// not resolve is acted on in the first call in which it does, Execute still held.
using CamPrologue = MotionTest;

TEST_F(CamPrologue, LateSlaveStillTakesTheEdge) {
  MC_CamTableSelect_t select;
  MC_CamIn_t cam_in;
  MC_CamOut_t cam_out;
  MC_CamTableSelect_init__(&select);
  MC_CamIn_init__(&cam_in);
  MC_CamOut_init__(&cam_out);
  select.Master = cam_in.Master = resolved_axis(1);
  // Each block gets its own copy of the unresolved reference, so resolving the slave for one block
  // does not resolve it for the next.
  select.Slave = cam_in.Slave = cam_out.Slave = missing_axis();
  select.Execute = cam_in.Execute = cam_out.Execute = true;
  // One body call; gives the block's Error and ErrorID.
  using Call = std::function<std::pair<bool, WORD>()>;
  // Wraps three unrelated block types in one callable type so that a single loop can drive them.
  // The wrapper keeps only a pointer to the block, so the blocks must outlive the table of cases.
  const auto call = [](auto* fb, auto body) -> Call {
    return [fb, body] {
      body(fb);
      return std::pair<bool, WORD>{fb->Error, fb->ErrorID};
    };
  };
  struct Case {
    const char* name;
    Call body;
    const char* op;
  };
  const Case cases[] = {
      {"MC_CamTableSelect", call(&select, MC_CamTableSelect_body__), "axis_select_cam"},
      {"MC_CamIn", call(&cam_in, MC_CamIn_body__), "axis_cmd_write"},
      {"MC_CamOut", call(&cam_out, MC_CamOut_body__), "axis_cmd_write"},
  };
  for (const Case& c : cases) {
    // The previous pass left the axis present, so it has to disappear again before this block
    // makes its first call.
    kernel.axes[6].exists = false;
    kernel.calls.clear();
    EXPECT_EQ(c.body(), (std::pair<bool, WORD>{true, 1100})) << c.name;
    EXPECT_TRUE(kernel.calls_of(c.op).empty()) << c.name;
    kernel.axes[6].exists = true;
    // Execute has been high since before the failing call. One command now, without a new edge
    // from the program, shows that the failed slave check did not consume the edge.
    EXPECT_FALSE(c.body().first) << c.name;
    EXPECT_EQ(kernel.calls_of(c.op).size(), 1u) << c.name;
  }
}

using CamOut = MotionTest;

TEST_F(CamOut, UnfollowedCommandCompletesWhenTheSlaveShowsNoFault) {
  MC_CamOut_t fb;
  MC_CamOut_init__(&fb);
  fb.Slave = resolved_axis(2);
  // The fault is raised before the command is sent because the block has no identifier to poll
  // with. It judges completion by the slave's fault bit, and a raised fault keeps it Busy.
  kernel.axes[2].status.fault = 1;
  fb.Execute = true;
  MC_CamOut_body__(&fb);
  const MotionCall w = kernel.only("axis_cmd_write");
  EXPECT_FALSE(w.f0) << "null identifier pointer";
  EXPECT_EQ(w.byte_at(0), kMcAxisCmd_CamOut);
  // The command type in byte 0 is the only content. The other 63 bytes must be zero, so nothing
  // undefined is sent along.
  for (size_t i = 1; i < 64; ++i) EXPECT_EQ(w.byte_at(i), 0) << i;
  EXPECT_TRUE(fb.Busy);
  MC_CamOut_body__(&fb);
  EXPECT_TRUE(fb.Busy);
  kernel.axes[2].status.fault = 0;
  MC_CamOut_body__(&fb);
  EXPECT_TRUE(fb.Done);
  EXPECT_FALSE(fb.Busy);
  EXPECT_TRUE(kernel.calls_of("axis_control_set").empty());
  fb.Execute = false;
  MC_CamOut_body__(&fb);
  EXPECT_FALSE(fb.Done);
}

using EncCounter = MotionTest;

TEST_F(EncCounter, ControlBitsUnderMaskE1AndTheOutputs) {
  // Enable gives 0xC1 and Invert adds 0x20 to make 0xE1. Without Enable the result is 0, whatever
  // Invert says.
  struct Case {
    bool enable, invert;
    uint32_t bits;
  };
  for (const Case c : {Case{true, false, 0xC1}, Case{true, true, 0xE1}, Case{false, true, 0},
                       Case{false, false, 0}}) {
    ENC_Counter_t fb;
    ENC_Counter_init__(&fb);
    fb.Axis = resolved_axis(0);
    fb.Enable = c.enable;
    fb.Invert = c.invert;
    kernel.axes[0].position = 123.25;
    kernel.axes[0].velocity = -4.5;
    kernel.axes[0].status.power_on = 1;
    kernel.axes[0].status.direction_negative = 1;
    kernel.calls.clear();
    ENC_Counter_body__(&fb);
    const MotionCall ctl = kernel.calls_of("axis_control_set").at(0);
    // The mask is the same in each case, so disabling clears all four controlled bits instead of
    // leaving old ones set.
    EXPECT_EQ(ctl.u0, 0xE1u);
    EXPECT_EQ(ctl.u1, c.bits);
    if (c.enable) {
      const MotionCall fbk = kernel.only("axis_feed_back_read");
      // Two of the three feedback values are requested, and they come back as the position and
      // velocity outputs.
      EXPECT_TRUE(fbk.f0 && fbk.f1 && !fbk.f2);
      EXPECT_EQ(fb.Position, 123.25f);
      EXPECT_EQ(fb.Velocity, -4.5f);
      EXPECT_TRUE(fb.Valid && fb.Busy && fb.Status && fb.Direction);
    } else {
      // A disabled counter sends its control word and nothing else: no feedback or status is read,
      // and the outputs are zero.
      EXPECT_EQ(kernel.ops(), (Ops{"axis_control_set"}));
      EXPECT_EQ(fb.Position, 0.0f);
      EXPECT_FALSE(fb.Valid || fb.Busy || fb.Status || fb.Direction);
    }
  }
}

TEST_F(EncCounter, SoftLimitMakesTheValuesInvalid) {
  ENC_Counter_t fb;
  ENC_Counter_init__(&fb);
  fb.Axis = resolved_axis(0);
  fb.Enable = true;
  // A soft limit takes Valid away but not Busy: the block is still running, only its values are
  // not to be used.
  kernel.axes[0].status.soft_limit_pos = 1;
  ENC_Counter_body__(&fb);
  EXPECT_TRUE(fb.PositiveLimit);
  EXPECT_FALSE(fb.NegativeLimit);
  EXPECT_FALSE(fb.Valid);
  EXPECT_TRUE(fb.Busy);
}

using EncPreset = MotionTest;

TEST_F(EncPreset, WritesTheModeWordAndWaitsForBit3) {
  struct Case {
    INT mode, probe;
    uint32_t word;
  };
  // Mode 0 gives bit 0 whatever the probe is. Modes 1 and 2 give 0x040 and 0x080 for probe 0, and
  // four times that for the other probes used here: 0x100 for mode 1, probe 2. Mode 3 gives 0x010,
  // and the unknown modes 7 and -1 give 0.
  const Case cases[] = {{0, 0, 0x001}, {0, 4, 0x001}, {1, 0, 0x040}, {1, 2, 0x100}, {2, 0, 0x080},
                        {2, 5, 0x200}, {3, 1, 0x010}, {7, 0, 0},     {-1, 0, 0}};
  for (const Case& c : cases) {
    ENC_Preset_t fb;
    ENC_Preset_init__(&fb);
    fb.Axis = resolved_axis(0);
    fb.TriggerMode = c.mode;
    fb.ProbeID = c.probe;
    fb.Position = 77.5f;
    fb.Execute = true;
    // All bits are set beforehand, so an exact match afterwards proves that the word is replaced
    // and not merged with its old content.
    kernel.axes[0].objects.AxisObject_PositionSetCsr = 0xFFFF;
    ENC_Preset_body__(&fb);
    EXPECT_EQ(kernel.axes[0].objects.AxisObject_PositionSetCsr, c.word) << c.mode << c.probe;
    EXPECT_EQ(kernel.axes[0].objects.AxisObject_PositionSetValue, 77.5f);
    EXPECT_TRUE(fb.Busy);
    ENC_Preset_body__(&fb);
    EXPECT_EQ(fb.Done, (c.word & 0x8) != 0);
    // The test plays the axis here. None of the words written above contains bit 3, so Done can
    // only follow from this line.
    kernel.axes[0].objects.AxisObject_PositionSetCsr |= 0x8;
    ENC_Preset_body__(&fb);
    EXPECT_TRUE(fb.Done);
    EXPECT_TRUE(fb.Busy) << "Busy until the falling edge";
    fb.Execute = false;
    ENC_Preset_body__(&fb);
    EXPECT_FALSE(fb.Done || fb.Busy);
  }
}

using TouchProbe = MotionTest;

TEST_F(TouchProbe, ArmsTheTriggerWord) {
  struct Case {
    INT probe, edge;
    bool window;
    uint32_t word;
  };
  // Bit 0 arms and bit 1 requests the window. Edge 0 adds 0x040 and the other edges 0x080, shifted
  // up by two for a non-zero probe: probe 3, edge 2 with a window is 0x200 + 0x3 = 0x203.
  const Case cases[] = {
      {1, 0, true, 0x103}, {0, 1, false, 0x081}, {0, 0, false, 0x041}, {3, 2, true, 0x203}};
  for (const Case& c : cases) {
    ENC_TouchProbe_t fb;
    ENC_TouchProbe_init__(&fb);
    fb.Axis = resolved_axis(0);
    fb.ProbeID = c.probe;
    fb.TriggerEdge = c.edge;
    fb.WindowOnly = c.window;
    // The first position must lie below the last, or the cases with a window would be rejected.
    fb.FirstPosition = 1.0f;
    fb.LastPosition = 2.0f;
    fb.Execute = true;
    ENC_TouchProbe_body__(&fb);
    EXPECT_EQ(kernel.axes[0].objects.AxisObject_TriggerCsr, c.word);
    EXPECT_TRUE(fb.Busy);
    EXPECT_FALSE(fb.Error);
  }
}

TEST_F(TouchProbe, EmptyWindowIs1104AndLeavesTheProbeDisarmed) {
  ENC_TouchProbe_t fb;
  ENC_TouchProbe_init__(&fb);
  fb.Axis = resolved_axis(0);
  // The probe starts out armed, so the zero expected below shows an active disarm and not just a
  // missing write.
  kernel.axes[0].objects.AxisObject_TriggerCsr = 0x41;
  fb.WindowOnly = true;
  fb.FirstPosition = 10.0f;
  fb.LastPosition = 10.0f;
  fb.Execute = true;
  ENC_TouchProbe_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1104);
  EXPECT_EQ(kernel.axes[0].objects.AxisObject_TriggerCsr, 0u);
  // The window start has already been written when the empty range is rejected. The order is
  // harmless because the trigger word is 0.
  EXPECT_EQ(kernel.axes[0].objects.AxisObject_TriggerWidowPosStart, 10.0f);
  EXPECT_FALSE(fb.Busy);
}

TEST_F(TouchProbe, EachCaptureShowsDoneOnceAndIsAcknowledged) {
  ENC_TouchProbe_t fb;
  ENC_TouchProbe_init__(&fb);
  fb.Axis = resolved_axis(0);
  fb.Execute = true;
  ENC_TouchProbe_body__(&fb);
  McAxisObjectList& obj = kernel.axes[0].objects;
  // Two captures under one held Execute show that the probe keeps working without a new edge. Each
  // time the word goes from 0x41 to 0x49 and back to 0x41, and Done lasts for one call.
  for (float captured : {3.5f, -8.0f}) {
    obj.AxisObject_TriggerPosition = captured;
    obj.AxisObject_TriggerCsr |= 0x8;
    ENC_TouchProbe_body__(&fb);
    EXPECT_TRUE(fb.Done);
    EXPECT_EQ(fb.Position, captured);
    EXPECT_EQ(obj.AxisObject_TriggerCsr, 0x41u) << "bit 3 acknowledged, still armed";
    ENC_TouchProbe_body__(&fb);
    EXPECT_FALSE(fb.Done);
  }
  // The falling edge disarms the probe and resets the position, so the last capture is not
  // available after it.
  fb.Execute = false;
  ENC_TouchProbe_body__(&fb);
  EXPECT_EQ(obj.AxisObject_TriggerCsr, 0u);
  EXPECT_EQ(fb.Position, 0.0f);
  EXPECT_FALSE(fb.Busy);
}

}  // namespace
