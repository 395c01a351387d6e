// Images built from project descriptions by the generator, run by the host: the variable
// list that the generator writes against what monitoring reads (sizes, located bytes and
// bits, tags, tasks), initial values and the programs' cycles, and retained values carried
// from version 1 of a description to version 2 through the previous-layout path.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/host.h"
#include "host_cli_run.h"
#include "host_test_files.h"

namespace plc::host {
namespace {

using nlohmann::json;
using test::TempDir;

json load_vars(const char* path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return json::parse(in);
}

// "%QX0.1" -> area, byte, bit (bit -1 for other sizes); word addresses count elements.
struct Location {
  MonitorType area;
  uint32_t byte;
  int bit;
};

Location parse_location(const std::string& s) {
  const MonitorType area = s[1] == 'I'   ? kMonitorType_MemI
                           : s[1] == 'Q' ? kMonitorType_MemQ
                                         : kMonitorType_MemM;
  const char size = s[2];
  const size_t dot = s.find('.');
  const uint32_t n = static_cast<uint32_t>(std::stoul(s.substr(3, dot - 3)));
  if (size == 'X') return {area, n, std::stoi(s.substr(dot + 1))};
  const uint32_t width = size == 'B' ? 1 : size == 'W' ? 2 : size == 'D' ? 4 : 8;
  return {area, n * width, -1};
}

std::vector<uint8_t> read(Host& host, uint32_t index) {
  std::vector<uint8_t> v;
  EXPECT_EQ(host.image_access().read_var(index, v), 0) << "index " << index;
  return v;
}

template <class T>
T read_as(Host& host, uint32_t index) {
  const std::vector<uint8_t> v = read(host, index);
  T out{};
  EXPECT_EQ(v.size(), sizeof(T));
  if (v.size() == sizeof(T)) std::memcpy(&out, v.data(), sizeof(T));
  return out;
}

template <class T>
std::vector<uint8_t> bytes_of(T value) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &value, sizeof(T));
  return b;
}

uint32_t index_of(const json& vars, const std::string& name) {
  for (const json& v : vars["vars"]) {
    if (v["name"] == name) return v["index"].get<uint32_t>();
  }
  ADD_FAILURE() << "no variable " << name << " in the list";
  return 0;
}

class AllTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig c;
    c.image_path = PLC_ALL_TYPES_IMAGE;
    host = std::make_unique<Host>(c);
    ASSERT_TRUE(host->load().ok);
    host->register_services();
    host->registry().add_var("SYS_BIT", &sys_byte, 0x04);
    host->registry().add_var("SYS_WORD", &sys_word, 0);
    EXPECT_EQ(host->init().code, kPlcApp_Success);
    const BootResult r = host->start();
    ASSERT_TRUE(r.ok) << r.message;
  }
  uint8_t* area(MonitorType type) {
    uint32_t size = 0;
    return host->image().area(type, &size);
  }

  json vars = load_vars(PLC_ALL_TYPES_VARS);
  uint8_t sys_byte = 0;
  int32_t sys_word = 0;
  std::unique_ptr<Host> host;
};

TEST_F(AllTypes, ListMatchesWhatMonitoringReads) {
  ASSERT_EQ(vars["version"], 1);
  ASSERT_EQ(vars["image"], "all_types");
  // Every entry reads with its listed size, and nothing lies past the list.
  const json& list = vars["vars"];
  for (size_t i = 0; i < list.size(); ++i) {
    const json& v = list[i];
    ASSERT_EQ(v["index"], i);
    EXPECT_EQ(read(*host, static_cast<uint32_t>(i)).size(), v["size"].get<size_t>()) << v["name"];
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(host->image_access().read_var(static_cast<uint32_t>(list.size()), out), -2);

  std::set<std::string> types;
  std::set<char> areas;
  for (const json& v : list) {
    types.insert(v["type"].get<std::string>());
    if (v["location"].is_null()) continue;
    // A located variable reads its live bytes from the place its address names.
    const std::string at = v["location"];
    areas.insert(at[1]);
    const Location loc = parse_location(at);
    uint8_t* a = area(loc.area);
    const uint32_t index = v["index"];
    const size_t size = v["size"];
    const std::vector<uint8_t> saved(a + loc.byte, a + loc.byte + size);
    if (loc.bit >= 0) {
      a[loc.byte] = static_cast<uint8_t>(~(1u << loc.bit));
      EXPECT_EQ(read(*host, index), std::vector<uint8_t>{0}) << at;
      a[loc.byte] = static_cast<uint8_t>(1u << loc.bit);
      EXPECT_EQ(read(*host, index), std::vector<uint8_t>{1}) << at;
    } else {
      for (size_t k = 0; k < size; ++k) a[loc.byte + k] = static_cast<uint8_t>(0xA0 + k);
      std::vector<uint8_t> want(size);
      for (size_t k = 0; k < size; ++k) want[k] = static_cast<uint8_t>(0xA0 + k);
      EXPECT_EQ(read(*host, index), want) << at;
    }
    std::copy(saved.begin(), saved.end(), a + loc.byte);
  }
  EXPECT_EQ(types.size(), 20u) << "every IEC elementary type is in the fixture";
  EXPECT_EQ(areas, (std::set<char>{'I', 'M', 'Q'}));

  // Every tag finds its variable; the tasks are the ones the image registered.
  for (const json& v : list) {
    if (v["tag"].is_null()) continue;
    std::vector<MonitorVarMark> marks;
    ASSERT_EQ(host->image_access().find_vars({v["tag"].get<std::string>()}, marks), 0);
    EXPECT_EQ(marks[0].index, v["index"].get<uint32_t>()) << v["tag"];
  }
  const auto reports = host->scheduler().reports();
  ASSERT_EQ(reports.size(), vars["tasks"].size());
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].spec.name, vars["tasks"][i]["name"]);
    EXPECT_EQ(reports[i].spec.priority, vars["tasks"][i]["priority"]);
    EXPECT_EQ(reports[i].spec.interval_us, vars["tasks"][i]["interval_us"]);
  }
}

TEST_F(AllTypes, InitialValuesStandAfterStart) {
  EXPECT_EQ(read_as<int16_t>(*host, index_of(vars, "MInt")), -1234);
  EXPECT_EQ(read_as<int64_t>(*host, index_of(vars, "MLint")), -9000000000);
  EXPECT_EQ(read_as<uint64_t>(*host, index_of(vars, "MUlint")), 0xFFFF0000FFFF0000ull);
  EXPECT_EQ(read_as<double>(*host, index_of(vars, "MLreal")), 20.0);
  EXPECT_EQ(read_as<int64_t>(*host, index_of(vars, "MTime")), 90'000'000);
  EXPECT_EQ(read_as<int8_t>(*host, index_of(vars, "OutSint")), -5);
  EXPECT_EQ(read_as<uint8_t>(*host, index_of(vars, "OutBit2")), 1);
  EXPECT_EQ(read_as<uint8_t>(*host, index_of(vars, "OutBit")), 0);
  EXPECT_EQ(read_as<int64_t>(*host, index_of(vars, "Day")), 1706659200LL * 1'000'000);
  EXPECT_EQ(read_as<int64_t>(*host, index_of(vars, "Stamp")),
            (1706659200LL + 12 * 3600) * 1'000'000);
  EXPECT_EQ(read_as<uint16_t>(*host, index_of(vars, "Logic.Step")), 7);
  EXPECT_EQ(read_as<float>(*host, index_of(vars, "Control.Setpoint")), 50.0f);
  const std::vector<uint8_t> s = read(*host, index_of(vars, "Greeting"));
  ASSERT_EQ(s.size(), 82u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data())), "hello");
  EXPECT_EQ(s[81], 5);
}

TEST_F(AllTypes, ProgramsRunThroughTheAccessors) {
  const uint32_t total = index_of(vars, "Total");
  const uint32_t count = index_of(vars, "Logic.Count");
  area(kMonitorType_MemI)[0] = 0x08;  // InBit, %IX0.3
  sys_byte = 0x04;                    // SYS_BIT
  sys_word = 3;
  ASSERT_TRUE(host->scheduler().run_cycles("Fast", 5));
  EXPECT_EQ(read_as<int32_t>(*host, total), 5);
  EXPECT_EQ(read_as<int16_t>(*host, count), 5);
  EXPECT_EQ(read_as<int16_t>(*host, index_of(vars, "MInt")), 5);
  EXPECT_EQ(area(kMonitorType_MemQ)[0] & 0x01, 0x01) << "OutBit follows InBit";
  EXPECT_EQ(area(kMonitorType_MemQ)[0] & 0x02, 0x02) << "OutBit2 keeps its initial value";
  EXPECT_EQ(area(kMonitorType_MemM)[0] & 0x20, 0x20) << "RetBit2 follows the system bit";
  EXPECT_EQ(read_as<uint16_t>(*host, index_of(vars, "OutUint")), 7 + 3);

  // A forced program variable holds; a forced located input is what the program sees.
  ASSERT_EQ(host->image_access().force_var(count, bytes_of<int16_t>(42)), 0);
  ASSERT_EQ(host->image_access().force_var(index_of(vars, "InBit"), {0}), 0);
  ASSERT_TRUE(host->scheduler().run_cycles("Fast", 3));
  EXPECT_EQ(read_as<int16_t>(*host, count), 42);
  EXPECT_EQ(read_as<int16_t>(*host, index_of(vars, "MInt")), 42);
  EXPECT_EQ(area(kMonitorType_MemQ)[0] & 0x01, 0x00);
  EXPECT_EQ(read_as<int32_t>(*host, total), 8);

  // The PID loop of the slow task drives the REAL output from the LREAL process value.
  ASSERT_TRUE(host->scheduler().run_cycles("Slow", 3));
  EXPECT_GT(read_as<float>(*host, index_of(vars, "OutReal")), 0.0f);
}

// --watch prints a variable by the type its list gives: an unsigned one is not sign-extended.
TEST(GeneratedWatch, UnsignedValuesPrintUnsigned) {
  const json vars = load_vars(PLC_ALL_TYPES_VARS);
  const std::string udint = std::to_string(index_of(vars, "MUdint"));
  const std::string dint = std::to_string(index_of(vars, "InDint"));
  const test::CliOutcome o = test::run_cli(
      {"run", "--image", PLC_ALL_TYPES_IMAGE, "--sys-var", "SYS_BIT,SYS_WORD", "--virtual-time",
       "--cycles", "1", "--no-online", "--force", udint + "=4000000000", "--force", dint + "=-2",
       "--watch", udint + "," + dint});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("exit MUdint = 4000000000 (00 28 6B EE)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("exit InDint = -2 (FE FF FF FF)"), std::string::npos) << o.out;
}

// Version 1 saves Keep, Gone (99), Moved and Flag (TRUE) into the retain file.
void save_under_v1(const std::string& file, const json& v1, int32_t keep, double moved) {
  HostConfig c;
  c.image_path = PLC_MIGRATE_V1_IMAGE;
  c.retain_path = file;
  Host host(c);
  ASSERT_TRUE(host.boot().ok);
  ImageAccess& o = host.image_access();
  ASSERT_EQ(o.write_var(index_of(v1, "Keep"), bytes_of<int32_t>(keep)), 0);
  ASSERT_EQ(o.write_var(index_of(v1, "Gone"), bytes_of<int16_t>(99)), 0);
  ASSERT_EQ(o.write_var(index_of(v1, "Moved"), bytes_of<double>(moved)), 0);
  ASSERT_EQ(o.write_var(index_of(v1, "Flag"), {1}), 0);
  ASSERT_EQ(o.retain_update(), 0);
}

// Version 1 saves, version 2 recovers what it still holds from version 1's offsets.
TEST(GeneratedRetain, ValuesSavedUnderVersionOneComeBackUnderVersionTwo) {
  TempDir dir;
  const std::string file = dir.file("retain.bin");
  const json v1 = load_vars(PLC_MIGRATE_V1_VARS);
  const json v2 = load_vars(PLC_MIGRATE_V2_VARS);
  save_under_v1(file, v1, -123456, 2.5);
  if (HasFatalFailure()) return;
  HostConfig c;
  c.image_path = PLC_MIGRATE_V2_IMAGE;
  c.retain_path = file;
  Host host(c);
  ASSERT_TRUE(host.boot().ok);
  ASSERT_EQ(host.image_access().retain_recover(), 0);
  EXPECT_EQ(read_as<int32_t>(host, index_of(v2, "Keep")), -123456);
  EXPECT_EQ(read_as<double>(host, index_of(v2, "Moved")), 2.5);
  EXPECT_EQ(read_as<uint8_t>(host, index_of(v2, "Flag")), 1);
  uint32_t size = 0;
  EXPECT_EQ(host.image().area(kMonitorType_MemM, &size)[3], 0x10) << "Flag's new bit, %MX3.4";
  EXPECT_EQ(read_as<uint16_t>(host, index_of(v2, "Added")), 77) << "new: keeps its init";

  // Saved under version 2, the storage is version 2's; version 1 does not know that
  // layout, but the file names its items, so version 1 takes back what it still has.
  ASSERT_EQ(host.image_access().write_var(index_of(v2, "Keep"), bytes_of<int32_t>(-7)), 0);
  ASSERT_EQ(host.image_access().retain_update(), 0);
  host.shutdown();
  HostConfig old = c;
  old.image_path = PLC_MIGRATE_V1_IMAGE;
  Host back(old);
  const BootResult b = back.boot();
  ASSERT_TRUE(b.ok) << b.message;
  std::string notices;
  for (const std::string& n : b.notices) notices += n + "\n";
  EXPECT_NE(notices.find("of image migrate_v2, migrated by name: 3 of 4 items kept by name and "
                         "type; removed: Added (UINT); new, starting with their initial values: "
                         "Gone (INT)"),
            std::string::npos)
      << notices;
  EXPECT_EQ(read_as<int32_t>(back, index_of(v1, "Keep")), -7);
  EXPECT_EQ(read_as<int16_t>(back, index_of(v1, "Gone")), 0);
}

// A file saved by version 1 starts version 3, whose previous layout is version 2's: the
// image's own recovery does not know it, so the items come back by the names and types the
// file records; what changed is reported by name, and the file is kept aside before the
// first save. Version 3 saves, and the next start is plain.
TEST(GeneratedRetain, ValuesSavedUnderVersionOneComeBackUnderVersionThree) {
  TempDir dir;
  const std::string file = dir.file("retain.bin");
  const json v1 = load_vars(PLC_MIGRATE_V1_VARS);
  const json v3 = load_vars(PLC_MIGRATE_V3_VARS);
  save_under_v1(file, v1, 200, -0.125);
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> saved_by_v1 = test::read_file(file);
  HostConfig c;
  c.image_path = PLC_MIGRATE_V3_IMAGE;
  c.retain_path = file;
  {
    Host host(c);
    const BootResult r = host.boot();
    ASSERT_TRUE(r.ok) << r.message;
    std::string notices;
    for (const std::string& n : r.notices) notices += n + "\n";
    EXPECT_NE(notices.find("layout 5718A77857782DAA of image migrate_v1, migrated by name: 3 of "
                           "4 items kept by name and type; removed: Gone (INT); new, starting "
                           "with their initial values: Total (LINT)"),
              std::string::npos)
        << notices;
    EXPECT_NE(notices.find("kept a copy of " + file + " (layout 5718A77857782DAA) as " + file +
                           ".5718A77857782DAA before the first save"),
              std::string::npos)
        << notices;
    EXPECT_EQ(read_as<int32_t>(host, index_of(v3, "Keep")), 200);
    EXPECT_EQ(read_as<double>(host, index_of(v3, "Moved")), -0.125);
    EXPECT_EQ(read_as<uint8_t>(host, index_of(v3, "Flag")), 1);
    EXPECT_EQ(read_as<int64_t>(host, index_of(v3, "Total")), 5) << "new: keeps its init";
    ASSERT_EQ(host.image_access().retain_update(), 0);
  }
  EXPECT_EQ(test::read_file(file + ".5718A77857782DAA"), saved_by_v1);
  Host again(c);
  const BootResult r = again.boot();
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.notices.size(), 1u) << r.notices[0] << "\n" << r.notices.back();
  EXPECT_EQ(r.notices[0].rfind("loaded retain file " + file + " (save 2); ", 0), 0u)
      << r.notices[0];
  EXPECT_EQ(read_as<int32_t>(again, index_of(v3, "Keep")), 200);
}

}  // namespace
}  // namespace plc::host
