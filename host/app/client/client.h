// plc-host's client subcommands (ps, ls, get, set, force, forced, unforce, watch, trace, stats,
// stop, step): each connects to a running host's online socket, sends JSON-RPC requests and
// prints the answers; ps lists this user's running hosts.
// Exit status 0 on success, 1 when the host refuses, 2 for a bad command line, 3 when no host
// is running at the socket.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace plc::host::client {

constexpr int kClientRefused = 1;
constexpr int kClientBadCommandLine = 2;
constexpr int kClientNoHost = 3;

// Adds the subcommands to `app`; after a successful parse, run_client() runs the one given
// (returns -1 when none of them was). Without --connect or --image a subcommand talks to the
// only host of this user that is running.
class ClientCommands {
 public:
  explicit ClientCommands(CLI::App& app);
  ~ClientCommands();
  int run_client();

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace plc::host::client
