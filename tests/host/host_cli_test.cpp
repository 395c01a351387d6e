// plc-host's command line, run in-process: exit status and what the user reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_test_files.h"
#include "plc_host_cli.h"

namespace plc::host {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "plc-host");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status =
      cli::plc_host_main(static_cast<int>(args.size()), argv.data(), PLC_EXAMPLE_IMAGE);
  Outcome o{status, ::testing::internal::GetCapturedStdout(),
            ::testing::internal::GetCapturedStderr()};
  return o;
}

TEST(PlcHostCli, RunsTheExampleAndPrintsStatisticsAndWatchedVariables) {
  const Outcome o = run_cli({"run", "--cycles", "20", "--virtual-time", "--force", "11=1",
                             "--watch", "11,17,1", "--watch-every", "10"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("cycle 10 var[17] = 1 (01)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("exit var[11] = 1 (01)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("exit var[1] = 0 (00 00)"), std::string::npos) << o.out;
  // task, priority, interval, cycles, overruns, lateness p50/p99/max
  EXPECT_NE(o.out.find("Mast"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("   15         5000         20         0"), std::string::npos) << o.out;
}

TEST(PlcHostCli, ErrorsNameTheOffendingValueAndExitNonZero) {
  test::TempDir dir;
  const std::string wrong = test::make_wrong_abi_image(dir, PLC_EXAMPLE_IMAGE);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  const Case cases[] = {
      {{"run", "--image", "/nonexistent/app.so", "--cycles", "1"},
       1,
       "image file not found: /nonexistent/app.so"},
      {{"run", "--image", wrong, "--cycles", "1"}, 1, "abi_version 0xAA550701"},
      {{"run", "--cycles", "0"}, 2, "'0' for --cycles"},
      {{"run", "--cycles", "12x"}, 2, "'12x' for --cycles"},
      {{"run", "--duration", "-1"}, 2, "'-1' for --duration"},
      {{"run", "--virtual-time"}, 2, "--virtual-time needs --cycles or --duration"},
      {{"run", "--bogus"}, 2, "unknown option '--bogus'"},
      {{"run", "--image"}, 2, "--image needs a value"},
      {{"walk"}, 2, "unknown command 'walk'"},
      {{}, 2, "missing command"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "99=1"}, 2, "index 99"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "1=70000"}, 2, "1=70000"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "0=1"}, 2, "refused by the image"},
      {{"run", "--watch", "1,,2"}, 2, "'1,,2' for --watch"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_cli(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
  }
}

TEST(PlcHostCli, RetainFileIsSavedAtExitAndRecoveredAtTheNextRun) {
  test::TempDir dir;
  const std::string file = dir.file("retain.bin");
  const Outcome first = run_cli(
      {"run", "--virtual-time", "--duration", "0.05", "--retain", file, "--retain-period", "10"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(test::read_file(file).size(), 32u + 64u * 1024u);  // header + storage
  const Outcome second = run_cli({"run", "--virtual-time", "--cycles", "2", "--retain", file});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "") << "the identifier saved by the first run is recognised";
}

TEST(PlcHostCli, DamagedRetainFileIsSetAsideOrWithRetainStrictRefused) {
  test::TempDir dir;
  const std::string file = dir.file("retain.bin");
  test::write_file(file, std::vector<uint8_t>(12, 0xAB));
  const Outcome strict =
      run_cli({"run", "--virtual-time", "--cycles", "1", "--retain", file, "--retain-strict"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("plc-host: retain file " + file +
                            " is damaged: too short for the header (12 of 32 bytes); not "
                            "starting (--retain-strict)"),
            std::string::npos)
      << strict.err;
  EXPECT_EQ(test::read_file(file).size(), 12u);
  const Outcome lenient = run_cli({"run", "--virtual-time", "--cycles", "1", "--retain", file});
  EXPECT_EQ(lenient.status, 0) << lenient.err;
  EXPECT_NE(lenient.err.find("is damaged: too short for the header (12 of 32 bytes); moved aside "
                             "to " + file + ".bad-"),
            std::string::npos)
      << lenient.err;
  EXPECT_EQ(test::read_file(file).size(), 32u + 64u * 1024u);
}

TEST(PlcHostCli, HelpListsTheOptions) {
  const Outcome o = run_cli({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* opt : {"--image", "--cycles", "--duration", "--virtual-time", "--retain",
                          "--retain-strict", "--no-verify", "--rtc-offset", "--watch", "--force"}) {
    EXPECT_NE(o.out.find(opt), std::string::npos) << opt;
  }
}

}  // namespace
}  // namespace plc::host
