// plc-host's command line, run in-process: exit status and what the user reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/retain/retain_format.h"
#include "host_cli_run.h"
#include "host_test_files.h"

namespace plc::host {
namespace {

using Outcome = test::CliOutcome;
using test::run_cli;

// Two --watch options add up, and each takes a comma list that mixes indexes and names. Index 11
// is B1, so the forced value shows up under that name in the exit lines.
TEST(PlcHostCli, RunsTheExampleAndPrintsStatisticsAndWatchedVariables) {
  const Outcome o = run_cli({"run", "--cycles", "20", "--virtual-time", "--force", "B1=true",
                             "--watch", "11,B7", "--watch", "A1,A2.%X3", "--watch-every", "10"});
  ASSERT_EQ(o.status, 0) << o.err;
  // A run in virtual time prints no warning, unlike one in real time without --realtime, so stderr
  // must be empty.
  EXPECT_EQ(o.err, "");
  // Indexes and names alike print by name, the value decoded by its type.
  EXPECT_NE(o.out.find("cycle 10 B7 = true (01)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("exit B1 = true (01)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("exit A1 = 0 (00 00)"), std::string::npos) << o.out;
  // A watched bit prints its own value, but the bytes in parentheses are those of the whole
  // two-byte variable.
  EXPECT_NE(o.out.find("exit A2.%X3 = false (00 00)"), std::string::npos) << o.out;
  // task, priority, period, cycles, then execution time and lateness (virtual time: 0)
  EXPECT_NE(o.out.find("exec_p99 exec_max late_p50 late_p99 late_max overruns  skipped  nonzero"),
            std::string::npos)
      << o.out;
  // Priority 15, period 5000 us, 20 cycles, then the first execution time. The blanks are part of
  // the match, so a change of column width has to be made here too.
  EXPECT_NE(o.out.find("Mast           15      5000        20        0"), std::string::npos)
      << o.out;
}

// Exit status 1 stands for an image that cannot be loaded, 2 for a command line that is refused,
// including values that only the loaded image can judge, such as an unknown index or a name it
// does not have.
TEST(PlcHostCli, ErrorsNameTheOffendingValueAndExitNonZero) {
  test::TempDir dir;
  // The file lives in dir, which must outlast the loop that runs the cases.
  const std::string wrong = test::make_wrong_abi_image(dir, PLC_EXAMPLE_IMAGE);
  // err_part is searched for anywhere in stderr, so a row needs only the part of the message that
  // names the offending value.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  // Rows that test a value against the image also pass --virtual-time and --cycles 1, so that the
  // missing run length is not the error reported. Several values sit just past a limit: index 21
  // where the last is 20, port 65536 where the highest is 65535. 70000 does not fit the two bytes
  // of A1, which is index 1.
  const Case cases[] = {
      {{"run", "--image", "/nonexistent/app.so", "--cycles", "1"},
       1,
       "image file not found: /nonexistent/app.so"},
      {{"run", "--image", wrong, "--cycles", "1"}, 1, "abi_version 0xAA550701"},
      {{"run", "--cycles", "0"}, 2, "'0' for --cycles"},
      {{"run", "--cycles", "12x"}, 2, "'12x' for --cycles"},
      {{"run", "--duration", "-1"}, 2, "'-1' for --duration"},
      {{"run", "--virtual-time"}, 2, "--virtual-time needs --cycles or --duration"},
      {{"run", "--bogus"}, 2, "not expected: --bogus"},
      {{"run", "--image"}, 2, "--image: 1 required PATH missing"},
      {{"walk"}, 2, "unknown command 'walk'"},
      {{}, 2, "missing command"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "99=1"}, 2, "index 99"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "1=70000"}, 2, "1=70000"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "0=1"}, 2, "refused by the image"},
      // By name: the name resolved, the value read by the variable's type.
      {{"run", "--virtual-time", "--cycles", "1", "--force", "Nope=1"},
       2,
       "--force Nope=1: no such variable"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "A1=70000"}, 2, "--force A1=70000: "},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "A1.%X3=true"},
       2,
       "cannot be forced bit by bit"},
      {{"run", "--virtual-time", "--cycles", "1", "--force", "=1"}, 2, "not NAME=VALUE"},
      {{"run", "--watch", "1,,2"}, 2, "'1,,2' for --watch"},
      {{"run", "--watch", "Grid[2,1"}, 2, "a '[' without its ']'"},
      {{"run", "--watch", "B1],B7"}, 2, "a ']' without its '['"},
      // Decimal unless hex is explicit; no blanks, no sign where none belongs.
      {{"run", "--cycles", "010x"}, 2, "'010x' for --cycles: not a decimal number"},
      {{"run", "--watch", " 1"}, 2, "' 1' for --watch"},
      {{"run", "--watch", "-1"}, 2, "'-1' is must not be negative"},
      {{"run", "--retain-size", "16#4"}, 2, "'16#4' for --retain-size: out of range 8"},
      {{"run", "--retain-period", "0"}, 2, "--retain-period needs --retain FILE"},
      {{"run", "--retain-period", "86400001"}, 2, "'86400001' for --retain-period"},
      {{"run", "--cycles", "99999999999999999999"}, 2, "for --cycles: too large"},
      {{"run", "--rtc-offset", "+5"}, 2, "'+5' for --rtc-offset"},
      {{"run", "--virtual-time", "--cycles", "1", "--watch", "21"},
       2,
       "--watch 21: no variable with that index (the image has 21: 0 to 20)"},
      {{"run", "--virtual-time", "--cycles", "1", "--watch", "B1,Nope"},
       2,
       "--watch Nope: no such variable"},
      {{"run", "--virtual-time", "--cycles", "1", "--watch-every", "2"},
       2,
       "--watch-every needs --watch"},
      {{"run", "--virtual-time", "--cycles", "1", "--watch", "1", "--watch-every", "1",
        "--watch-task", "Slow"},
       2,
       "--watch-task Slow: the image registered no such task"},
      {{"run", "--virtual-time", "--cycles", "1", "--realtime"}, 2, "real time only"},
      {{"run", "--http", "0.0.0.0:8080"},
       2,
       "--http 0.0.0.0:8080: an address outside loopback "
       "needs --http-allow-remote"},
      {{"run", "--http", "[::]:8080"}, 2, "needs --http-allow-remote"},
      {{"run", "--http-allow-remote"}, 2, "--http-allow-remote needs --http"},
      {{"run", "--http", "65536"}, 2, "invalid port"},
      {{"run", "--http", "8080", "--no-online"}, 2, "--http needs the online service"},
      {{"run", "--stepped"}, 2, "--stepped needs --virtual-time"},
      {{"run", "--virtual-time", "--stepped", "--no-online"}, 2, "--stepped needs the online"},
      {{"run", "--virtual-time", "--stepped", "--cycles", "3"}, 2, "no --cycles or --duration"},
      {{"run", "--raw-device", "/nonexistent/tty"}, 2, "--raw-device /nonexistent/tty: No such"},
      {{"run", "--modbus-rtu-device", "/nonexistent/tty"},
       2,
       "--modbus-rtu-device /nonexistent/tty: No such"},
      {{"run", "--modbus-tcp-port", "65536"}, 2, "not a TCP port number: '65536'"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails; the printed stderr
  // tells which row it was.
  for (const Case& c : cases) {
    const Outcome o = run_cli(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
  }
}

// The payload length of a valid retain file; 0 for any other file.
uint32_t payload_length(const std::string& file) {
  // The bytes stay in a named vector because decode gets only a pointer and a length.
  const std::vector<uint8_t> b = test::read_file(file);
  const retain_format::Decoded d = retain_format::decode(b.data(), b.size());
  // The header is read only after a successful decode. The result 0 cannot pass for a good file in
  // these tests, as they expect 65536.
  return d.ok() ? d.header.payload_length : 0;
}

// The two runs share nothing but the file, so the message of the second run proves that the first
// left a file it can load.
TEST(PlcHostCli, RetainFileIsSavedAtExitAndRecoveredAtTheNextRun) {
  test::TempDir dir;
  const std::string file = dir.file("retain.bin");
  const Outcome first = run_cli(
      {"run", "--virtual-time", "--duration", "0.05", "--retain", file, "--retain-period", "10"});
  ASSERT_EQ(first.status, 0) << first.err;
  // 64 * 1024 is 65536 bytes of payload, the same after each run in these tests, whatever the run
  // length.
  EXPECT_EQ(payload_length(file), 64u * 1024u);
  const Outcome second = run_cli({"run", "--virtual-time", "--cycles", "2", "--retain", file});
  EXPECT_EQ(second.status, 0) << second.err;
  // rfind with position 0 looks only at the start of the text, so this tests a prefix. It ends
  // before the save number, which depends on how often the first run saved.
  EXPECT_EQ(second.err.rfind("plc-host: loaded retain file " + file + " (save ", 0), 0u)
      << "the identifier saved by the first run is recognised: " << second.err;
  // The first newline is also the last character, so the message is the only line on stderr.
  EXPECT_EQ(second.err.find('\n'), second.err.size() - 1) << second.err;
}

// --retain-period 0 keeps the save at exit only; the default saves as values change, which
// the statistics count.
TEST(PlcHostCli, RetainPeriodZeroSavesOnlyAtExit) {
  test::TempDir dir;
  const std::string file = dir.file("retain.bin");
  const std::string stats = dir.file("stats.json");
  // The retain file does not exist yet, so the valid payload found below can only come from the
  // save at exit.
  const Outcome exit_only = run_cli({"run", "--virtual-time", "--cycles", "20", "--retain", file,
                                     "--retain-period", "0", "--stats-json", stats});
  ASSERT_EQ(exit_only.status, 0) << exit_only.err;
  EXPECT_EQ(payload_length(file), 64u * 1024u);
  const std::vector<uint8_t> json = test::read_file(stats);
  // The quotes belong to the search, so it looks for the JSON key and not for the word in some
  // other text. With period 0 the statistics have no such section.
  EXPECT_EQ(std::string(json.begin(), json.end()).find("\"retain\""), std::string::npos);
  // The same command without --retain-period. It starts from the file the first run left and
  // overwrites the same statistics file, which is therefore read again.
  const Outcome saving =
      run_cli({"run", "--virtual-time", "--cycles", "20", "--retain", file, "--stats-json", stats});
  ASSERT_EQ(saving.status, 0) << saving.err;
  const std::vector<uint8_t> json2 = test::read_file(stats);
  // 20 cycles give 20 updates, one for each cycle of the run.
  EXPECT_NE(std::string(json2.begin(), json2.end()).find("\"updates\": 20"), std::string::npos)
      << std::string(json2.begin(), json2.end());
}

// The strict run has to come first: it leaves the damaged file in place for the lenient run, which
// moves it away.
TEST(PlcHostCli, DamagedRetainFileIsSetAsideOrWithRetainStrictRefused) {
  test::TempDir dir;
  const std::string file = dir.file("retain.bin");
  // Twelve bytes of 0xAB fail at the magic number, the reason both messages must give.
  test::write_file(file, std::vector<uint8_t>(12, 0xAB));
  const Outcome strict =
      run_cli({"run", "--virtual-time", "--cycles", "1", "--retain", file, "--retain-strict"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("plc-host: --retain-strict: retain file " + file +
                            " is damaged: bad magic (not a plc-host retain file); not "
                            "starting, the file is left as it is"),
            std::string::npos)
      << strict.err;
  // Still 12 bytes long, so the refused start neither replaced the file with a new one nor moved
  // it.
  EXPECT_EQ(test::read_file(file).size(), 12u);
  const Outcome lenient = run_cli({"run", "--virtual-time", "--cycles", "1", "--retain", file});
  EXPECT_EQ(lenient.status, 0) << lenient.err;
  // The comparison stops at .bad- because the rest of the new name is not fixed by this test.
  EXPECT_NE(lenient.err.find("is damaged: bad magic (not a plc-host retain file); moved aside "
                             "to " +
                             file + ".bad-"),
            std::string::npos)
      << lenient.err;
  // The original path holds a valid file again, written by the lenient run after it moved the
  // damaged one aside.
  EXPECT_EQ(payload_length(file), 64u * 1024u);
}

TEST(PlcHostCli, NumbersAreDecimalUnlessHexIsExplicit) {
  // 010 must give 10 and not the octal 8, 16#10 gives 16 and 0x7fff gives 32767. Leading zeros are
  // accepted in the watch list too, where 01 is index 1.
  const Outcome o = run_cli({"run", "--virtual-time", "--cycles", "1", "--force", "1=010",
                             "--force", "2=16#10", "--force", "3=0x7fff", "--watch", "01,02,03"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("exit A1 = 10 (0A 00)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("exit A2 = 16 (10 00)"), std::string::npos) << o.out;
  // The bytes print in memory order, low byte first: 32767 is 0x7FFF and shows as FF 7F.
  EXPECT_NE(o.out.find("exit A3 = 32767 (FF 7F)"), std::string::npos) << o.out;
}

// In real time the watched task's own cycles are counted, so the lines come at exactly the
// N-th cycles however the threads are scheduled.
TEST(PlcHostCli, WatchEveryCountsCyclesOfTheWatchedTaskInRealTime) {
  // Six cycles with a line at every second one give lines at 2, 4 and 6, then the exit line.
  const Outcome o = run_cli({"run", "--cycles", "6", "--no-online", "--force", "11=1", "--watch",
                             "17", "--watch-every", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  // One string across the line breaks also proves that no other line comes between these.
  EXPECT_NE(o.out.find("cycle 2 B7 = true (01)\ncycle 4 B7 = true (01)\n"
                       "cycle 6 B7 = true (01)\nexit B7 = true (01)\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("cycle 1 "), std::string::npos) << o.out;
  // Without --realtime the warning is expected on every machine, whatever rights the process has.
  EXPECT_NE(o.err.find("warning: task threads run without a real-time policy"), std::string::npos)
      << o.err;
}

// Whether the system grants SCHED_FIFO depends on the rights of the process, so the test accepts
// both outcomes and checks that the statistics and the warning agree.
TEST(PlcHostCli, RealtimeRunsWithTheFifoPolicyOrWarnsThatItFellBack) {
  test::TempDir dir;
  const std::string json = dir.file("stats.json");
  const Outcome o =
      run_cli({"run", "--cycles", "3", "--no-online", "--realtime", "--stats-json", json});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<uint8_t> bytes = test::read_file(json);
  const std::string text(bytes.begin(), bytes.end());
  const bool granted = text.find("\"realtime_policy\": true") != std::string::npos;
  // The general warning belongs to runs that did not ask for --realtime, so it must be absent
  // whether or not the policy was granted.
  EXPECT_EQ(o.err.find("without a real-time policy"), std::string::npos) << o.err;
  // Exactly one of the two must hold: the policy was granted, or stderr reports the refusal. If
  // granted is false the text must be found, which makes the left side false as well.
  EXPECT_EQ(o.err.find("SCHED_FIFO refused") == std::string::npos, granted) << o.err << text;
}

TEST(PlcHostCli, StatisticsAsJsonForScripts) {
  test::TempDir dir;
  const std::string json = dir.file("stats.json");
  const Outcome o = run_cli({"run", "--virtual-time", "--cycles", "20", "--stats-json", json});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<uint8_t> bytes = test::read_file(json);
  const std::string text(bytes.begin(), bytes.end());
  // Each part is searched for on its own, so the order of the keys is free, but the blank after
  // each colon is not. The p99 of 0 relies on virtual time.
  for (const char* part :
       {"\"mode\": \"virtual\"", "\"name\": \"Mast\"", "\"cycles\": 20", "\"exec_us\": {",
        "\"lateness_us\": {", "\"p99\": 0", "\"overruns\": 0", "\"skipped_releases\": 0",
        "\"nonzero_results\": 0", "\"interval_us\": 5000", "\"priority\": 15"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // The directory does not exist, so writing the statistics fails. That gives status 1, not the 2
  // of a wrong command line, and the message names the option.
  const Outcome bad = run_cli({"run", "--virtual-time", "--cycles", "1", "--stats-json",
                               dir.file("missing/dir/stats.json")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--stats-json"), std::string::npos) << bad.err;
}

// An image that binds system variables starts only when the host offers them.
TEST(PlcHostCli, SystemVariablesAreOfferedBySysVar) {
  // Each failing start names one variable. With nothing offered it is SYS_BIT; once that is
  // offered, the start gets as far as SYS_WORD.
  const Outcome without =
      run_cli({"run", "--image", PLC_FIXTURE_IMAGE, "--virtual-time", "--cycles", "2"});
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find("SysVarNotFound), SYS_BIT"), std::string::npos) << without.err;
  const Outcome half = run_cli({"run", "--image", PLC_FIXTURE_IMAGE, "--virtual-time", "--cycles",
                                "2", "--sys-var", "SYS_BIT"});
  EXPECT_NE(half.err.find("SysVarNotFound), SYS_WORD"), std::string::npos) << half.err;
  // SYS_BIT is offered twice, once in an option of its own and once in a comma list, and the
  // duplicate does no harm.
  const Outcome with = run_cli({"run", "--image", PLC_FIXTURE_IMAGE, "--virtual-time", "--cycles",
                                "2", "--sys-var", "SYS_BIT", "--sys-var", "SYS_WORD,SYS_BIT"});
  EXPECT_EQ(with.status, 0) << with.err;
  // An empty name within the list is a command line error with status 2, as it is for --watch.
  EXPECT_EQ(run_cli({"run", "--virtual-time", "--cycles", "1", "--sys-var", "A,,B"}).status, 2);
}

TEST(PlcHostCli, HelpListsTheOptions) {
  // Help needs no command, ends with status 0 and goes to stdout, whereas an empty command line is
  // an error.
  const Outcome o = run_cli({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* opt :
       {"--image", "--cycles", "--duration", "--virtual-time", "--retain", "--rtc-offset",
        "--watch", "--force", "--realtime", "--stats-json", "--retain-strict", "--no-verify",
        "--raw-device", "--motion-axes", "--modbus-server", "--modbus-server-write"}) {
    EXPECT_NE(o.out.find(opt), std::string::npos) << opt;
  }
}

}  // namespace
}  // namespace plc::host
