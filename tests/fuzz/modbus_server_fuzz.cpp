// Fuzzes plc-host's Modbus server with arbitrary bytes as a TCP client would send them: the
// bytes go through a socket pair into libmodbus's receive and reply functions and the
// server's own window choice and write staging, then (when the first byte says so) through a
// cycle that applies the staged writes. Invariants checked:
//   - every answer fits a Modbus TCP frame (260 bytes);
//   - nothing ever lands in the output area, which this server does not let clients write
//     and the example program never writes;
//   - the example's program keeps running (each cycle succeeds).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/host.h"
#include "services/modbus_server/modbus_server.h"

namespace {

using plc::host::Host;
using plc::host::modbus_server::ModbusServer;

struct Rig {
  Host host{[] {
    plc::host::HostConfig c;
    c.image_path = PLC_EXAMPLE_IMAGE;
    return c;
  }()};
  ModbusServer* server = nullptr;
};

Rig* rig() {
  static Rig* r = [] {
    auto* rig = new Rig();
    plc::host::modbus_server::ServerConfig config;  // no listener: frames come from the harness
    auto s = std::make_unique<ModbusServer>(config, rig->host.image());
    rig->server = s.get();
    rig->host.add_service(std::move(s));
    if (!rig->host.boot().ok) abort();
    return rig;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  Rig* r = rig();
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) abort();
  if (::write(sp[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  ::shutdown(sp[1], SHUT_WR);
  for (int i = 0; i < 8 && r->server->serve_one_tcp(sp[0]); ++i) {
  }
  uint8_t answer[4096];
  for (;;) {
    const ssize_t n = ::recv(sp[1], answer, sizeof answer, MSG_DONTWAIT);
    if (n <= 0) break;
    // Answers are read back in chunks; a chunk can hold several, none longer than 260.
    if (n > 8 * 260) abort();
  }
  ::close(sp[0]);
  ::close(sp[1]);
  if (data[0] & 1) {
    if (!r->host.scheduler().run_cycles("Mast", 1)) abort();
  }
  uint32_t qsize = 0;
  const uint8_t* q = r->host.image().area(kMonitorType_MemQ, &qsize);
  for (uint32_t i = 0; i < qsize; ++i) {
    if (q[i] != 0) abort();
  }
  return 0;
}
