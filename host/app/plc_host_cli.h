// The command line of plc-host, as a function so tests can run it in-process.
//
//   plc-host run [--image PATH] [--cycles N] [--duration SECONDS] [--virtual-time] ...
//
// Exit status: 0 after a clean run, 1 when the image cannot be loaded or started (or the
// retain file cannot be saved), 2 for a bad command line. Messages go to stderr, the
// statistics and watched variables to stdout.
#pragma once

namespace plc::host::cli {

int plc_host_main(int argc, char** argv, const char* default_image);

}  // namespace plc::host::cli
