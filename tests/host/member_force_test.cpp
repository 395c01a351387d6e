// Forcing members that have no force flag of their own (structure fields, array elements,
// members of user and library block instances), through the online service by name, on an
// image whose programs write those members on every cycle; the image's bound on such forces;
// and a retained library block whose state survives a restart of the host.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/host.h"
#include "app/online/dispatcher.h"
#include "app/online/var_table.h"
#include "host_test_files.h"
#include "plc_vars.h"

namespace plc::host::online {
namespace {

using json = nlohmann::json;

class Recorder final : public Peer {
 public:
  void send(std::string message) override { last = json::parse(message); }
  void dropped(uint64_t) override {}
  bool congested() const override { return false; }
  json last;
};

class MemberForce : public ::testing::Test {
 protected:
  void SetUp() override { boot(""); }
  void boot(const std::string& retain_path) {
    dispatcher.reset();
    if (host) host->shutdown();
    HostConfig c;
    c.image_path = PLC_MEMBERS_IMAGE;
    c.retain_path = retain_path;
    c.mode = Scheduler::Mode::kVirtual;
    host = std::make_unique<Host>(c);
    const BootResult r = host->boot();
    ASSERT_TRUE(r.ok) << r.message;
    VarTable vars;
    ASSERT_EQ(vars.load_file(default_vars_path(PLC_MEMBERS_IMAGE)), "");
    dispatcher = std::make_unique<Dispatcher>(io, host->image_access(), host->scheduler(),
                                              std::move(vars), HostInfo{}, HostControls{});
  }
  void TearDown() override {
    dispatcher.reset();
    if (host) host->shutdown();
  }
  json ask(const std::string& method, const json& params = nullptr) {
    json r = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    peer->last = nullptr;
    dispatcher->handle(peer, r.dump());
    io.poll();
    io.restart();
    return peer->last;
  }
  json values(const std::vector<std::string>& names) {
    return ask("vars.read", {{"names", names}})["result"]["values"];
  }
  void cycles(uint64_t n) { ASSERT_TRUE(host->scheduler().run_cycles("Mast", n)); }

  std::unique_ptr<Host> host;
  boost::asio::io_context io;
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<Recorder> peer = std::make_shared<Recorder>();
};

// Each member is written by its program (or its block's body) on every cycle.
const json kForces = {{"Line.Stations[1].Temp", 500},       // an array of structures
                      {"Line.Stations[3].Name", "held"},    // a STRING field of one
                      {"Line.Cell.Filler.Fills", -3},       // a nested user block's output
                      {"Line.Cell.Filler.Timer.Q", false},  // a TON inside it
                      {"Line.Cell.Count.CV", 77},           // a CTU in ST
                      {"Control.Settle.Q", false},          // a TON of a C++ program
                      {"Control.Settle.ET", "T#1ms"},
                      {"Control.Batch.CV", 9}};  // a CTU of a C++ program

TEST_F(MemberForce, ForcedMembersKeepTheirValuesOverCyclesWhileTheProgramsWriteThem) {
  cycles(2);
  ASSERT_EQ(ask("vars.force", {{"values", kForces}})["error"], nullptr);
  cycles(10);  // the timers (30 and 50 ms at 10 ms) would be done, the counters at 5 and 6
  json want = kForces;
  EXPECT_EQ(values({"Line.Stations[1].Temp", "Line.Stations[3].Name", "Line.Cell.Filler.Fills",
                    "Line.Cell.Filler.Timer.Q", "Line.Cell.Count.CV", "Control.Settle.Q",
                    "Control.Settle.ET", "Control.Batch.CV"}),
            want);
  // The program read the forced value at the start of its cycle; the neighbours run on.
  EXPECT_EQ(values({"Seen", "Line.Cycles", "Line.Stations[2].Temp", "Control.Ticks"}),
            json({{"Seen", 500},
                  {"Line.Cycles", 12},
                  {"Line.Stations[2].Temp", 24},
                  {"Control.Ticks", 12}}));
  EXPECT_EQ(ask("vars.forced")["result"]["forced"], want);
  json checks = ask("vars.list", {{"pattern", "Line.Stations[[]1].Temp"}})["result"]["vars"];
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["forceable"], true);
  // A trace sample taken after a cycle shows the forced value too.
  ASSERT_EQ(host->image_access().trace_reset(), 0);
  ASSERT_EQ(host->image_access().trace_add_var(MonitorVarMark{checks[0]["index"], 0, 0}), 2);
  std::vector<uint8_t> sample;
  ASSERT_EQ(host->image_access().trace_capture(sample), 2);
  EXPECT_EQ(sample, (std::vector<uint8_t>{0xF4, 0x01}));

  // Released, a member is the program's again from its next write; a write releases too.
  ASSERT_EQ(ask("vars.unforce", {{"names", {"Line.Stations[1].Temp"}}})["error"], nullptr);
  ASSERT_EQ(ask("vars.write", {{"values", {{"Control.Batch.CV", 100}}}})["error"], nullptr);
  cycles(2);
  EXPECT_EQ(values({"Line.Stations[1].Temp", "Seen", "Control.Batch.CV"}),
            json({{"Line.Stations[1].Temp", 14}, {"Seen", 13}, {"Control.Batch.CV", 101}}));
  want.erase("Line.Stations[1].Temp");
  want.erase("Control.Batch.CV");
  EXPECT_EQ(ask("vars.forced")["result"]["forced"], want);
  ASSERT_EQ(ask("vars.unforce", {{"all", true}})["error"], nullptr);
  EXPECT_EQ(ask("vars.forced")["result"]["forced"], json::object());
  // The counter counts on from its forced count: 5 rising edges in 10 cycles.
  cycles(10);
  EXPECT_EQ(values({"Line.Cell.Count.CV"})["Line.Cell.Count.CV"], 82);
}

TEST_F(MemberForce, TheImageForcesSixteenMembersAtOnceAndRefusesMoreWithoutChangingAnything) {
  ASSERT_EQ(PLC_FORCED_MEMBER_MAX, 16);
  const std::vector<std::string> members = {
      "Line.Stations[1].Temp",  "Line.Stations[2].Temp",    "Line.Stations[3].Temp",
      "Line.Stations[1].Name",  "Line.Stations[2].Name",    "Line.Stations[3].Name",
      "Line.Cell.Filler.Fills", "Line.Cell.Filler.Timer.Q", "Line.Cell.Filler.Timer.ET",
      "Line.Cell.Count.CV",     "Line.Cell.Count.Q",        "Control.Settle.Q",
      "Control.Settle.ET",      "Control.Settle.IN",        "Control.Batch.CV",
      "Control.Batch.Q",        "Line.Cell.Filler.Timer.IN"};
  json first = json::object();
  for (size_t i = 0; i < 15; ++i) first[members[i]] = values({members[i]})[members[i]];
  ASSERT_EQ(ask("vars.force", {{"values", first}})["error"], nullptr);
  // Two more in one request: the sixteenth would fit, the seventeenth not, so neither is
  // taken and neither value is written.
  const json refused = ask("vars.force", {{"values", {{members[15], true}, {members[16], false}}}});
  ASSERT_EQ(refused["error"]["code"], -32000);
  EXPECT_EQ(refused["error"]["data"]["code"], PLC_FORCE_TABLE_FULL);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find(
                "the image forces at most 16 members of structures, arrays and block instances "
                "at once: unforce one first (-6)"),
            std::string::npos)
      << refused["error"]["message"];
  EXPECT_EQ(ask("vars.forced")["result"]["forced"].size(), 15u);
  EXPECT_EQ(values({members[15]})[members[15]], false);
  // The sixteenth fits; forcing a forced member again, and a variable with its own flag,
  // take no place in the table.
  ASSERT_EQ(ask("vars.force", {{"values", {{members[15], true}}}})["error"], nullptr);
  ASSERT_EQ(ask("vars.force", {{"values", {{members[0], 7}, {"Line.Cycles", 3}}}})["error"],
            nullptr);
  EXPECT_EQ(ask("vars.force", {{"values", {{members[16], true}}}})["error"]["data"]["code"],
            PLC_FORCE_TABLE_FULL);
  cycles(1);
  EXPECT_EQ(ask("vars.forced")["result"]["forced"].size(), 17u);
  EXPECT_EQ(values({members[0], members[15], "Line.Cycles"}),
            json({{members[0], 7}, {members[15], true}, {"Line.Cycles", 3}}));
  // One released makes room for another.
  ASSERT_EQ(ask("vars.unforce", {{"names", {members[3]}}})["error"], nullptr);
  EXPECT_EQ(ask("vars.force", {{"values", {{members[16], true}}}})["error"], nullptr);
}

TEST_F(MemberForce, ARetainedCounterKeepsItsCountAcrossARestart) {
  test::TempDir dir;
  const std::string path = dir.file("retain.bin");
  boot(path);
  cycles(10);  // the counter counts every other cycle
  EXPECT_EQ(values({"Control.Batch.CV", "Control.Ticks"}),
            json({{"Control.Batch.CV", 5}, {"Control.Ticks", 10}}));
  ASSERT_EQ(ask("retain.save")["error"], nullptr);
  boot(path);
  EXPECT_EQ(values({"Control.Batch.CV", "Control.Ticks"}),
            json({{"Control.Batch.CV", 5}, {"Control.Ticks", 0}}));
  cycles(4);
  EXPECT_EQ(values({"Control.Batch.CV"})["Control.Batch.CV"], 7);
  // The record is one retained item, listed by its block's name; it is not forceable.
  const json rec = ask("vars.list", {{"pattern", "Control.Batch"}})["result"]["vars"];
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["type"], "CTU");
  EXPECT_EQ(rec[0]["retain"], true);
  EXPECT_EQ(rec[0]["forceable"], false);
  EXPECT_EQ(ask("vars.force", {{"values", {{"Control.Batch", "00"}}}})["error"]["code"], -32003);
}

}  // namespace
}  // namespace plc::host::online
