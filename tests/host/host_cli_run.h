// plc-host's command line run in-process, with what it prints captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/plc_host_cli.h"

namespace plc::host::test {

struct CliOutcome {
  int status;
  std::string out;
  std::string err;
};

// `args` without the program name; the built-in image is the example image.
inline CliOutcome run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "plc-host");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status =
      cli::plc_host_main(static_cast<int>(args.size()), argv.data(), PLC_EXAMPLE_IMAGE);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, std::move(out), ::testing::internal::GetCapturedStderr()};
}

}  // namespace plc::host::test
