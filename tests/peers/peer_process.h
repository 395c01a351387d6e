// Programs that the peers tests talk to (a Modbus server, a Modbus client, socat): started
// as child processes, stopped, paused and always reaped, with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plc::peers {

// True when `path` is an executable file (tests skip when a peer program is missing).
bool have_program(const std::string& path);
// True when /usr/bin/python3 can import `module`.
bool have_python_module(const std::string& module);

class PeerProcess {
 public:
  // Starts argv[0] (a path) with its stdout and stderr on a pipe.
  explicit PeerProcess(std::vector<std::string> argv);
  ~PeerProcess();  // kills and reaps
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of output, or empty after `timeout`.
  std::string read_line(std::chrono::milliseconds timeout);
  void pause();          // SIGSTOP: the kernel still accepts connections, nobody answers
  void resume();         // SIGCONT
  void kill();           // SIGKILL and reap
  void signal(int sig);  // sends `sig`; wait() then reaps
  // Waits for the process to end; its exit status and all its output, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout, std::string* output = nullptr);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

// Runs a program to its end (bounded); exit status, -1 on timeout.
int run_program(const std::vector<std::string>& argv, std::string* output,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One mbpoll read from unit 1 at 127.0.0.1:`port`: the values it printed, in order (registers
// as signed 16-bit numbers), or an empty list when mbpoll fails. `reference` counts from 0
// when `zero_based`, else from 1 as mbpoll does by default. `output` gets what it printed.
std::vector<int> mbpoll_read(int port, int table, int reference, int count, bool zero_based,
                             std::string* output = nullptr);

// Polls `done` every millisecond until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True once a TCP connection to 127.0.0.1:port succeeds, within `timeout`.
bool wait_for_tcp(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A socat pseudo-terminal pair with stable names `dir`/a and `dir`/b.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  bool ok() const { return ok_; }
  std::string a() const { return dir_ + "/a"; }
  std::string b() const { return dir_ + "/b"; }

 private:
  std::string dir_;
  std::unique_ptr<PeerProcess> socat_;
  bool ok_ = false;
};

}  // namespace plc::peers
