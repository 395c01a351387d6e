#include "services/modbus_server/modbus_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/scheduler/scheduler.h"

namespace plc::host::modbus_server {
namespace {

constexpr int kPollSliceMs = 100;             // how soon a client thread notices shutdown
constexpr uint32_t kByteTimeoutUs = 200'000;  // a frame that stops half way is garbage

// Server threads give way to the task threads when the machine is busy: a flood of client
// requests must cost the program as little of its CPU as possible.
void lower_thread_priority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

// Modbus sends the high byte first: the bytes 0x01 0x2C give 300.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The functions this server answers itself; every other code below 128 gets exception 1. The
// serial-line functions libmodbus leaves unanswered (7) or answers with its own version (17)
// are refused the same way.
bool served_function(uint8_t f) {
  switch (f) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
    case MODBUS_FC_MASK_WRITE_REGISTER:
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
      return true;
    default:
      return false;
  }
}

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Request {
  Table table = Table::kCoils;
  bool known = false;  // a function this server maps onto a table
  bool write = false;
  uint32_t address = 0;  // the written range for writes, else the read range
  uint32_t count = 0;
};

// Where a function's range sits in its request: the address and (when the function names
// one) the quantity, as offsets after the function code; a function without a quantity
// touches one item.
struct FunctionShape {
  // Offsets count from the byte after the function code. A read of 2 registers at 100 carries 00
  // 64 00 02 there: address at 0, quantity at 2.
  uint8_t function;
  Table table;
  bool write;
  int address_at;
  int count_at;  // -1: one item
};

constexpr FunctionShape kFunctions[] = {
    {MODBUS_FC_READ_COILS, Table::kCoils, false, 0, 2},
    {MODBUS_FC_READ_DISCRETE_INPUTS, Table::kDiscreteInputs, false, 0, 2},
    {MODBUS_FC_READ_HOLDING_REGISTERS, Table::kHoldingRegisters, false, 0, 2},
    {MODBUS_FC_READ_INPUT_REGISTERS, Table::kInputRegisters, false, 0, 2},
    {MODBUS_FC_WRITE_SINGLE_COIL, Table::kCoils, true, 0, -1},
    {MODBUS_FC_WRITE_MULTIPLE_COILS, Table::kCoils, true, 0, 2},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, Table::kHoldingRegisters, true, 0, -1},
    {MODBUS_FC_MASK_WRITE_REGISTER, Table::kHoldingRegisters, true, 0, -1},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, Table::kHoldingRegisters, true, 0, 2},
    // The written range: the read range comes first in the request.
    {MODBUS_FC_WRITE_AND_READ_REGISTERS, Table::kHoldingRegisters, true, 4, 6},
};

// The table and range a request names. libmodbus has already received the whole frame for
// its function code; the lengths are checked all the same.
Request decode(const uint8_t* req, int hl, int length) {
  Request r;
  // The shortest request taken is a function code plus four bytes: 12 bytes over TCP, where the
  // header is 7. A shorter one stays unknown.
  if (length < hl + 5) return r;
  const uint8_t* p = req + hl + 1;
  for (const FunctionShape& f : kFunctions) {
    if (f.function != req[hl]) continue;
    // The later of the two fields must fit with its two bytes. For the combined write and read
    // over TCP that is 7 + 1 + 6 + 2 = 16 bytes; with a count_at of -1 the address alone decides.
    if (length < hl + 1 + std::max(f.address_at, f.count_at) + 2) return r;
    r.known = true;
    r.table = f.table;
    r.write = f.write;
    r.address = be16(p + f.address_at);
    r.count = f.count_at < 0 ? 1u : be16(p + f.count_at);
    return r;
  }
  // A function outside the table stays unknown, so serve() hands it the empty mapping and leaves
  // the answer to libmodbus.
  return r;
}

// A mapping of the window's table alone: the other three tables are empty.
modbus_mapping_t* new_mapping(const Window& w) {
  const auto count = [&w](Table t) { return w.table == t ? static_cast<unsigned>(w.count) : 0u; };
  return modbus_mapping_new_start_address(
      w.start, count(Table::kCoils), w.start, count(Table::kDiscreteInputs), w.start,
      count(Table::kHoldingRegisters), w.start, count(Table::kInputRegisters));
}

}  // namespace

// A client's (or the RTU line's) own view: a libmodbus context, one mapping per window
// refreshed from the latest snapshot, and a socket pair that captures libmodbus's answer
// before it goes out, so a write is staged before the client learns it was accepted.
struct ModbusServer::Connection {
  modbus_t* ctx = nullptr;
  std::vector<modbus_mapping_t*> maps;
  modbus_mapping_t* none = nullptr;  // no window: libmodbus answers exception 2
  int capture[2] = {-1, -1};
  // The snapshot the mappings were last filled from. Holding it keeps its use count above 1, so
  // take_snapshot() cannot rewrite it while this connection still compares against it.
  std::shared_ptr<const Snapshot> shown;

  ~Connection() {
    for (modbus_mapping_t* m : maps) modbus_mapping_free(m);
    if (none != nullptr) modbus_mapping_free(none);
    for (int fd : capture) {
      if (fd >= 0) ::close(fd);
    }
    if (ctx != nullptr) modbus_free(ctx);
  }
  bool init(const std::vector<Window>& windows) {
    for (const Window& w : windows) {
      maps.push_back(new_mapping(w));
      if (maps.back() == nullptr) return false;
    }
    none = modbus_mapping_new(0, 0, 0, 0);
    return none != nullptr && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, capture) == 0;
  }
};

namespace {

MonitorType monitor_type(Area a) {
  return a == Area::kInputs    ? kMonitorType_MemI
         : a == Area::kMarkers ? kMonitorType_MemM
                               : kMonitorType_MemQ;
}

void fill_window(modbus_mapping_t* m, const Window& w, const std::vector<uint8_t>& bytes,
                 uint64_t time_us, uint32_t cycles, uint16_t state) {
  switch (w.table) {
    case Table::kCoils:
    case Table::kDiscreteInputs: {
      uint8_t* bits = w.table == Table::kCoils ? m->tab_bits : m->tab_input_bits;
      for (uint32_t i = 0; i < w.count; ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1u;
      break;
    }
    case Table::kHoldingRegisters:
    case Table::kInputRegisters: {
      uint16_t* regs =
          w.table == Table::kHoldingRegisters ? m->tab_registers : m->tab_input_registers;
      if (w.area == Area::kClock) {
        for (int i = 0; i < 4; ++i) regs[i] = static_cast<uint16_t>(time_us >> (16 * i));
        regs[4] = static_cast<uint16_t>(cycles);
        regs[5] = static_cast<uint16_t>(cycles >> 16);
        regs[6] = state;
        break;
      }
      for (uint32_t i = 0; i < w.count; ++i) {
        regs[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
      }
      break;
    }
  }
}

}  // namespace

ModbusServer::ModbusServer(ServerConfig config, Image& image)
    : config_(std::move(config)), image_(image) {}

ModbusServer::~ModbusServer() { shutdown(); }

Status ModbusServer::open() {
  if (opened_) return {};
  uint32_t ni = 0, nm = 0, nq = 0;
  image_.area(kMonitorType_MemI, &ni);
  image_.area(kMonitorType_MemM, &nm);
  image_.area(kMonitorType_MemQ, &nq);
  windows_ = make_windows(ni, nm, nq, config_.writes);
  take_snapshot(0, 0);

  if (config_.tcp) {
    modbus_t* ctx = modbus_new_tcp(config_.address.c_str(), config_.port);
    if (ctx == nullptr) return Status::error(sys_error("modbus server " + config_.address));
    listen_ctx_ = ctx;
    listen_fd_ = modbus_tcp_listen(ctx, static_cast<int>(config_.max_clients));
    if (listen_fd_ < 0) {
      return Status::error(sys_error("modbus server: cannot listen on " + config_.address + ":" +
                                     std::to_string(config_.port)));
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      bound_port_ = ntohs(a.sin_port);
    }
  }
  if (!config_.rtu_device.empty()) {
    modbus_t* ctx =
        modbus_new_rtu(config_.rtu_device.c_str(), config_.rtu_baud, config_.rtu_parity, 8, 1);
    if (ctx == nullptr) return Status::error(sys_error("modbus server RTU " + config_.rtu_device));
    rtu_ctx_ = ctx;
    modbus_set_slave(ctx, config_.unit);
    if (modbus_connect(ctx) != 0) {
      return Status::error("modbus server RTU " + config_.rtu_device + ": " +
                           modbus_strerror(errno));
    }
  }
  if (listen_fd_ >= 0) {
    std::fprintf(stderr, "plc-host: Modbus server on %s:%u (unit %d), following task %s\n",
                 config_.address.c_str(), bound_port_, config_.unit, config_.task.c_str());
  }
  if (rtu_ctx_ != nullptr) {
    std::fprintf(stderr, "plc-host: Modbus server on %s (RTU %d %c, unit %d), following task %s\n",
                 config_.rtu_device.c_str(), config_.rtu_baud, config_.rtu_parity, config_.unit,
                 config_.task.c_str());
  }
  opened_ = true;
  stop_ = false;
  if (listen_fd_ >= 0) accept_thread_ = std::thread(&ModbusServer::accept_loop, this);
  if (rtu_ctx_ != nullptr) rtu_thread_ = std::thread(&ModbusServer::rtu_loop, this);
  return {};
}

Status ModbusServer::after_start(const Scheduler& scheduler) {
  const std::vector<TaskReport> tasks = scheduler.reports();
  if (config_.task.empty()) {
    if (tasks.empty())
      return Status::error("modbus server: the image registered no task to follow");
    config_.task = tasks[0].spec.name;
  } else {
    std::string names;
    for (const TaskReport& t : tasks) {
      if (t.spec.name == config_.task) return open();
      names += (names.empty() ? "" : ", ") + t.spec.name;
    }
    return Status::error("the image has no task '" + config_.task + "' (its tasks: " + names + ")",
                         "task");
  }
  return open();
}

void ModbusServer::take_snapshot(uint64_t now_us, uint32_t cycles) {
  // The task pays for a copy of the areas, not for an allocation: a snapshot that only this
  // pool still holds (no client took it, it is not the published one) is written again.
  std::shared_ptr<Snapshot> s;
  {
    std::lock_guard lock(snapshot_mutex_);
    for (const std::shared_ptr<Snapshot>& p : pool_) {
      if (p.use_count() == 1) {
        s = p;
        break;
      }
    }
  }
  if (!s) {
    s = std::make_shared<Snapshot>();
    std::lock_guard lock(snapshot_mutex_);
    pool_.push_back(s);
  }
  auto copy = [&](MonitorType t, std::vector<uint8_t>& out) {
    uint32_t n = 0;
    const uint8_t* p = image_.area(t, &n);
    if (p != nullptr) out.assign(p, p + n);
  };
  copy(kMonitorType_MemI, s->inputs);
  copy(kMonitorType_MemM, s->markers);
  copy(kMonitorType_MemQ, s->outputs);
  s->time_us = now_us;
  s->cycles = cycles;
  s->state = exception_.load() ? 1 : 0;
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(s);
}

// The copy raises the use count under the same mutex under which take_snapshot() tests it, so a
// buffer cannot be picked for rewriting between the two.
std::shared_ptr<const ModbusServer::Snapshot> ModbusServer::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

void ModbusServer::before_cycle(const std::string& task, uint64_t now_us) {
  (void)now_us;
  if (task != config_.task) return;
  std::vector<PendingWrite> writes;
  {
    std::lock_guard lock(pending_mutex_);
    // Taking the whole queue in one swap keeps the lock short; clients can stage new writes, for
    // the following cycle, while these are applied.
    writes.swap(pending_);
  }
  // Arrival order matters: where two writes touch the same item, the later one wins.
  for (const PendingWrite& w : writes) {
    uint32_t size = 0;
    uint8_t* a = image_.area(monitor_type(w.area), &size);
    if (a == nullptr) continue;
    for (size_t i = 0; i < w.values.size(); ++i) {
      const uint32_t at = w.first + static_cast<uint32_t>(i);
      // For bits, `at` is a bit number: 11 sets or clears mask 0x08 in byte 1 and leaves its
      // neighbours alone. For words it is a word index: 5 fills bytes 10 and 11, low byte first. A
      // value past the end of the area ends that write.
      if (w.bits) {
        if (at / 8 >= size) break;
        const auto bit = static_cast<uint8_t>(1u << (at % 8));
        a[at / 8] = static_cast<uint8_t>(w.values[i] ? a[at / 8] | bit : a[at / 8] & ~bit);
      } else {
        if (2 * at + 1 >= size) break;
        a[2 * at] = static_cast<uint8_t>(w.values[i]);
        a[2 * at + 1] = static_cast<uint8_t>(w.values[i] >> 8);
      }
    }
  }
  if (!writes.empty()) {
    std::lock_guard lock(stats_mutex_);
    stats_.writes_applied += writes.size();
  }
}

void ModbusServer::on_exception() {
  exception_.store(true);
  if (opened_) take_snapshot(snapshot()->time_us, cycles_);
}

void ModbusServer::after_cycle(const std::string& task, uint64_t now_us) {
  if (task != config_.task) return;
  // The count goes up first, so the snapshot after the first cycle says 1; 0 marks the one taken
  // by open().
  take_snapshot(now_us, ++cycles_);
}

bool ModbusServer::serve(Connection& conn, int fd, bool socket, const uint8_t* req, int length) {
  const std::shared_ptr<const Snapshot> snap = snapshot();
  if (snap != conn.shown) {
    for (size_t i = 0; i < windows_.size(); ++i) {
      const Window& w = windows_[i];
      fill_window(conn.maps[i], w, snap->of(w.area), snap->time_us, snap->cycles, snap->state);
    }
    conn.shown = snap;
  }
  const int hl = modbus_get_header_length(conn.ctx);
  const Request r = decode(req, hl, length);
  const Window* w = r.known ? find_window(windows_, r.table, r.address) : nullptr;
  modbus_mapping_t* m = conn.none;
  if (w != nullptr) m = conn.maps[static_cast<size_t>(w - windows_.data())];

  const uint8_t function = req[hl];
  if (function >= 0x80) {
    // An exception reply sets bit 7 of the function code; for these there is no such code,
    // and a wrapped one would read as a reply to another function.
    std::lock_guard lock(stats_mutex_);
    ++stats_.frames_dropped;
    return true;
  }
  const bool unsupported = !served_function(function);
  bool refused = false;
  if (r.write && w != nullptr && !w->writable) refused = true;
  const bool halted = r.write && exception_.load();
  bool busy = false;
  if (r.write && !refused) {
    std::lock_guard lock(pending_mutex_);
    busy = pending_.size() >= config_.max_pending_writes;
  }

  // libmodbus answers into the capture pair; the answer goes out only after a write is
  // staged.
  modbus_set_socket(conn.ctx, conn.capture[0]);
  if (unsupported) {
    modbus_reply_exception(conn.ctx, req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  } else if (halted) {
    refused = true;
    modbus_reply_exception(conn.ctx, req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
  } else if (refused) {
    modbus_reply_exception(conn.ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  } else if (busy) {
    modbus_reply_exception(conn.ctx, req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
  } else {
    modbus_reply(conn.ctx, req, length, m);
  }
  modbus_set_socket(conn.ctx, fd);
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH + 8];
  const ssize_t n = ::recv(conn.capture[1], rsp, sizeof rsp, MSG_DONTWAIT);
  if (n <= hl) return true;  // libmodbus sent nothing (a request it ignores)
  const bool exception = (rsp[hl] & 0x80) != 0;

  if (r.write && !exception && w != nullptr) {
    PendingWrite pw{w->area, w->table == Table::kCoils, r.address - w->start, {}};
    const uint32_t off = r.address - w->start;
    for (uint32_t i = 0; i < r.count && off + i < w->count; ++i) {
      pw.values.push_back(pw.bits ? m->tab_bits[off + i] : m->tab_registers[off + i]);
    }
    {
      std::lock_guard lock(pending_mutex_);
      pending_.push_back(std::move(pw));
    }
    // Reads keep showing the snapshot until the cycle has taken the write.
    fill_window(m, *w, snap->of(w->area), snap->time_us, snap->cycles, snap->state);
  }
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.requests;
    if (exception) ++stats_.exceptions;
  }
  ssize_t sent = 0;
  while (sent < n) {
    const auto left = static_cast<size_t>(n - sent);
    const ssize_t k =
        socket ? ::send(fd, rsp + sent, left, MSG_NOSIGNAL) : ::write(fd, rsp + sent, left);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    sent += k;
  }
  return true;
}

void ModbusServer::accept_loop() {
  lower_thread_priority();
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, kPollSliceMs);
    reap_clients(false);
    if (rc <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The limit counts clients still served; a thread that has ended but is not yet reaped
    // no longer holds a slot.
    std::lock_guard lock(clients_mutex_);
    size_t serving = 0;
    for (const Client& c : clients_) serving += !c.done && !c.evicted;
    if (serving >= config_.max_clients) {
      // Half-open and silent connections must not hold every slot until the idle timeout.
      Client* victim = silent_victim(monotonic_ms());
      if (victim == nullptr) {
        ::close(fd);
        std::lock_guard s(stats_mutex_);
        ++stats_.clients_refused;
        continue;
      }
      victim->evicted = true;
      ::shutdown(victim->fd, SHUT_RDWR);
      std::lock_guard s(stats_mutex_);
      ++stats_.clients_evicted;
    }
    {
      std::lock_guard s(stats_mutex_);
      ++stats_.clients_accepted;
      ++stats_.clients_connected;
    }
    Client& c = clients_.emplace_back();
    c.fd = fd;
    c.last_request_ms = monotonic_ms();
    c.thread = std::thread(&ModbusServer::client_loop, this, &c);
  }
}

ModbusServer::Client* ModbusServer::silent_victim(int64_t now_ms) {
  Client* victim = nullptr;
  for (Client& c : clients_) {
    if (c.done || c.evicted) continue;
    const bool silent =
        !c.requested || now_ms - c.last_request_ms.load() >= int64_t{config_.evict_silent_ms};
    if (!silent) continue;
    // Those that never sent a request first, then the longest silent.
    if (victim == nullptr || (!c.requested && victim->requested) ||
        (c.requested == victim->requested &&
         c.last_request_ms.load() < victim->last_request_ms.load())) {
      victim = &c;
    }
  }
  return victim;
}

namespace {

// Reads `want` bytes with at most the byte timeout between two arrivals: the count read (less
// after a timeout), 0 at the peer's end, -1 on an error.
ssize_t recv_all(int fd, uint8_t* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::recv(fd, buf + got, want - got, MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(kByteTimeoutUs / 1000));
    if (rc == 0) break;
    if (rc < 0 && errno != EINTR) return -1;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

// libmodbus reads a frame by the lengths its own functions have, not by the MBAP header:
// for a function it does not know it would stop after the function code and take the rest
// of the frame for a new one. Those frames are read here by their MBAP length instead and
// answered with exception 1 (below 128) or dropped and counted (128 and above, where the
// exception's code | 0x80 does not fit a byte).
ModbusServer::Step ModbusServer::step_unsupported(int fd, const uint8_t* head) {
  const uint16_t length = be16(head + 4);
  if (be16(head + 2) != 0 || length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
    return Step::kGarbage;
  }
  uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
  const ssize_t n = recv_all(fd, frame, 6u + length);
  if (n == 0) return Step::kClosed;
  if (n != 6 + length) return Step::kGarbage;
  const uint8_t function = frame[7];
  const int unit = frame[6];
  if (function >= 0x80) {
    std::lock_guard lock(stats_mutex_);
    ++stats_.frames_dropped;
    return Step::kAnswered;
  }
  const bool ours = unit == config_.unit || unit == 0 || unit == 0xFF;
  const uint8_t rsp[] = {
      frame[0],
      frame[1],
      0,
      0,
      0,
      3,
      frame[6],
      static_cast<uint8_t>(function | 0x80),
      ours ? uint8_t{MODBUS_EXCEPTION_ILLEGAL_FUNCTION} : uint8_t{MODBUS_EXCEPTION_GATEWAY_TARGET}};
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.requests;
    ++stats_.exceptions;
  }
  return ::send(fd, rsp, sizeof rsp, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof rsp)
             ? Step::kAnswered
             : Step::kClosed;
}

ModbusServer::Step ModbusServer::step_tcp(Connection& conn, int fd, Client* client) {
  // A client counts as talking from the moment a complete frame is in, before its answer
  // leaves: the client may send its next connection's request as soon as it has the answer.
  const auto talked = [client] {
    if (client == nullptr) return;
    client->last_request_ms = monotonic_ms();
    client->requested = true;
  };
  // A header that arrives in pieces is left to libmodbus, which waits for the rest.
  uint8_t head[8];
  const ssize_t peeked = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return Step::kClosed;
  if (peeked == sizeof head && !served_function(head[7])) {
    talked();
    return step_unsupported(fd, head);
  }
  uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
  modbus_set_socket(conn.ctx, fd);
  const int n = modbus_receive(conn.ctx, req);
  if (n == 0) return Step::kIgnored;
  if (n < 0) return errno == ECONNRESET ? Step::kClosed : Step::kGarbage;
  // The frame must be what its MBAP header says: protocol 0 and the length that follows
  // the header's first six bytes.
  if (n < 8 || be16(req + 2) != 0 || be16(req + 4) != n - 6) return Step::kGarbage;
  talked();
  const int unit = req[6];
  if (unit != config_.unit && unit != 0 && unit != 0xFF && req[7] < 0x80) {
    {
      // Counted before the answer leaves, as every other answer is: a client that has it
      // sees it in the statistics.
      std::lock_guard lock(stats_mutex_);
      ++stats_.requests;
      ++stats_.exceptions;
    }
    modbus_reply_exception(conn.ctx, req, MODBUS_EXCEPTION_GATEWAY_TARGET);
    return Step::kAnswered;
  }
  return serve(conn, fd, true, req, n) ? Step::kAnswered : Step::kClosed;
}

void ModbusServer::client_loop(Client* client) {
  lower_thread_priority();
  Connection conn;
  conn.ctx = modbus_new_tcp("127.0.0.1", 0);  // a context for this socket only
  Step end = Step::kClosed;
  if (conn.ctx != nullptr && conn.init(windows_)) {
    modbus_set_byte_timeout(conn.ctx, 0, kByteTimeoutUs);
    uint32_t idle_ms = 0;
    while (!stop_) {
      pollfd p{client->fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, kPollSliceMs);
      if (rc == 0) {
        idle_ms += kPollSliceMs;
        if (config_.idle_timeout_ms != 0 && idle_ms >= config_.idle_timeout_ms) {
          end = Step::kIdle;
          break;
        }
        continue;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      idle_ms = 0;
      const Step step = step_tcp(conn, client->fd, client);
      if (step == Step::kClosed || step == Step::kGarbage) {
        end = step;
        break;
      }
    }
  }
  {
    std::lock_guard lock(stats_mutex_);
    --stats_.clients_connected;
    if (end == Step::kGarbage) ++stats_.clients_garbage;
    if (end == Step::kIdle) ++stats_.clients_idle;
  }
  ::shutdown(client->fd, SHUT_RDWR);
  client->done = true;
}

// Needs a successful open() first, for the windows and the snapshot. The connection is made on the
// first call and kept, so later calls reuse its mappings as a client's thread would.
bool ModbusServer::serve_one_tcp(int fd) {
  if (!probe_) {
    probe_ = std::make_unique<Connection>();
    probe_->ctx = modbus_new_tcp("127.0.0.1", 0);
    if (probe_->ctx == nullptr || !probe_->init(windows_)) return false;
    modbus_set_byte_timeout(probe_->ctx, 0, kByteTimeoutUs);
  }
  const Step step = step_tcp(*probe_, fd);
  return step == Step::kAnswered || step == Step::kIgnored;
}

void ModbusServer::rtu_loop() {
  lower_thread_priority();
  Connection conn;
  conn.ctx = static_cast<modbus_t*>(rtu_ctx_);
  // Also tells shutdown() not to free it again; shutdown() looks at the member only after joining
  // this thread.
  rtu_ctx_ = nullptr;  // the connection owns and frees it
  if (!conn.init(windows_)) return;
  const int fd = modbus_get_socket(conn.ctx);
  uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
    const int n = modbus_receive(conn.ctx, req);
    if (n <= 0) {
      // A bad CRC or a frame for another unit: the line stays open, the garbage is counted.
      if (n < 0) {
        // Drops the rest of the bad frame, so its tail is not taken for the start of the next
        // request.
        modbus_flush(conn.ctx);
        std::lock_guard lock(stats_mutex_);
        ++stats_.clients_garbage;
      }
      continue;
    }
    // The result is ignored: a failed answer does not end the service on a serial line, where
    // there is no client to disconnect.
    serve(conn, fd, false, req, n);
  }
  modbus_close(conn.ctx);
}

void ModbusServer::reap_clients(bool all) {
  std::lock_guard lock(clients_mutex_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || it->done) {
      // Wakes a thread blocked on its socket, so the join below does not wait for the client. The
      // descriptor is closed after the join, when nobody uses it any more. Joining under
      // clients_mutex_ cannot deadlock, as client_loop() does not take it.
      if (all) ::shutdown(it->fd, SHUT_RDWR);
      if (it->thread.joinable()) it->thread.join();
      ::close(it->fd);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

// May be called repeatedly, and after an open() that failed: each step checks whether there is
// something to release, and the destructor calls it again.
void ModbusServer::shutdown() {
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  if (rtu_thread_.joinable()) rtu_thread_.join();
  reap_clients(true);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (listen_ctx_ != nullptr) {
    modbus_free(static_cast<modbus_t*>(listen_ctx_));
    listen_ctx_ = nullptr;
  }
  // Still set only when rtu_loop() never took it over, that is when open() failed before starting
  // the thread.
  if (rtu_ctx_ != nullptr) {
    modbus_free(static_cast<modbus_t*>(rtu_ctx_));
    rtu_ctx_ = nullptr;
  }
  opened_ = false;
}

std::string ModbusServer::summary() const {
  const ServerStats s = stats();
  return "modbus server: " + std::to_string(s.requests) + " requests, " +
         std::to_string(s.exceptions) + " exceptions, " + std::to_string(s.writes_applied) +
         " writes applied; clients " + std::to_string(s.clients_accepted) + " accepted, " +
         std::to_string(s.clients_refused) + " refused, " + std::to_string(s.clients_garbage) +
         " dropped for malformed frames, " + std::to_string(s.clients_idle) +
         " closed when idle, " + std::to_string(s.clients_evicted) +
         " closed silent for a new client; " + std::to_string(s.frames_dropped) +
         " frames with function codes 128-255 dropped\n";
}

std::vector<std::pair<std::string, uint64_t>> ModbusServer::counters() const {
  const ServerStats s = stats();
  return {{"requests", s.requests},
          {"exceptions", s.exceptions},
          {"writes_applied", s.writes_applied},
          {"clients_connected", s.clients_connected},
          {"clients_accepted", s.clients_accepted},
          {"clients_refused", s.clients_refused},
          {"clients_garbage", s.clients_garbage},
          {"clients_idle", s.clients_idle},
          {"clients_evicted", s.clients_evicted},
          {"frames_dropped", s.frames_dropped}};
}

size_t ModbusServer::snapshot_pool_size() const {
  std::lock_guard lock(snapshot_mutex_);
  return pool_.size();
}

ServerStats ModbusServer::stats() const {
  // Copied under the lock, so the numbers that summary() and counters() print belong to one
  // moment.
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

}  // namespace plc::host::modbus_server
