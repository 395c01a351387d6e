/*
 * Starts helper programs as child processes and gathers what they print. A PeerProcess owns the
 * child's pid and the read end of one pipe; read_line() and wait() both fill buffer_ from it, so a
 * line taken by the first is gone from the output of the second. A positive pid_ means a child not
 * yet reaped, and reaping sets it to -1. run_program() wraps one start and wait, and PtyPair keeps
 * a socat child alive while its two links are in use.
 */
#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace plc::peers {
namespace {

// A peer that ended (or a host that a failed assertion left behind) closes its end of a pipe
// or socket. The test's next write to it must fail with EPIPE, for the test that wrote to
// report, instead of SIGPIPE ending the whole program and the report of every case after it.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  // An ignored signal stays ignored across execv(), so children inherit this setting.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
// GoogleTest owns the registered environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool have_program(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool have_python_module(const std::string& module) {
  if (!have_program("/usr/bin/python3")) return false;
  return run_program({"/usr/bin/python3", "-c", "import " + module}, nullptr) == 0;
}

PeerProcess::PeerProcess(std::vector<std::string> argv) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other children; the dup2() copies on 1 and 2 lose
  // the flag and survive execv().
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv() fails: started() is still true then, and wait() returns 127.
    // _exit() skips the exit handlers and stdio buffers copied from the test program.
    _exit(127);
  }
  // While the parent held a write end, reads would never see end of file and the last loop in
  // wait() would block.
  close(fds[1]);
  out_fd_ = fds[0];
}

PeerProcess::~PeerProcess() {
  kill();
  if (out_fd_ >= 0) close(out_fd_);
}

std::string PeerProcess::read_line(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // With "ab\ncd" buffered this returns "ab" and keeps "cd", which waits for its newline even
    // across a timeout.
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 || out_fd_ < 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buf[256];
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n <= 0) return "";
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void PeerProcess::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PeerProcess::signal(int sig) {
  // The guard matters: ::kill() with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void PeerProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void PeerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL also ends a paused child, so this blocking wait finishes.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int PeerProcess::wait(milliseconds timeout, std::string* output) {
  const auto deadline = steady_clock::now() + timeout;
  int status = 0;
  while (pid_ > 0) {
    // Drain the pipe so a chatty child never blocks on it.
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      char buf[4096];
      const ssize_t n = read(out_fd_, buf, sizeof(buf));
      if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
    }
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      break;
    }
    // On timeout the child stays alive and owned, and `output` is untouched; kill() or the
    // destructor ends it.
    if (steady_clock::now() > deadline) return -1;
  }
  // Bytes written just before the exit may still be in the pipe.
  char buf[4096];
  ssize_t n;
  while ((n = read(out_fd_, buf, sizeof(buf))) > 0) buffer_.append(buf, static_cast<size_t>(n));
  if (output != nullptr) *output = buffer_;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_program(const std::vector<std::string>& argv, std::string* output,
                milliseconds timeout) {
  PeerProcess p(argv);
  if (!p.started()) return -1;
  return p.wait(timeout, output);
}

std::vector<int> mbpoll_read(int port, int table, int reference, int count, bool zero_based,
                             std::string* output) {
  std::vector<std::string> argv{"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(port)};
  if (zero_based) argv.push_back("-0");
  argv.insert(argv.end(), {"-a", "1", "-t", std::to_string(table), "-r", std::to_string(reference),
                           "-c", std::to_string(count), "-1", "-q", "127.0.0.1"});
  std::string out;
  const int rc = run_program(argv, &out);
  if (output != nullptr) *output = out;
  std::vector<int> values;
  if (rc != 0) return values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int address = 0, value = 0;
    // "[1]: 42" adds 42; lines that don't yield both numbers are skipped.
    if (std::sscanf(line.c_str(), "[%d]: %d", &address, &value) == 2) values.push_back(value);
  }
  return values;
}

bool wait_until(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout.
  while (!done()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

bool wait_for_tcp(int port, milliseconds timeout) {
  return wait_until(
      [port] {
        // Each try uses a new socket, as one whose connect() failed can't be reused portably.
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(s);
        return ok;
      },
      timeout);
}

PtyPair::PtyPair() {
  char tmpl[] = "/tmp/plc_peers_XXXXXX";
  // mkdtemp() replaces the X's in place, hence the writable array.
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  socat_ = std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/socat", "pty,raw,echo=0,link=" + a(), "pty,raw,echo=0,link=" + b()});
  struct stat st{};
  // stat() follows links, so this holds only once both names lead to an existing terminal.
  ok_ = socat_->started() && wait_until([this, &st] {
          return stat(a().c_str(), &st) == 0 && stat(b().c_str(), &st) == 0;
        });
}

PtyPair::~PtyPair() {
  // Killed by SIGKILL, socat can't remove its links, so they are unlinked here; rmdir() needs an
  // empty directory.
  socat_.reset();
  if (!dir_.empty()) {
    unlink(a().c_str());
    unlink(b().c_str());
    rmdir(dir_.c_str());
  }
}

}  // namespace plc::peers
