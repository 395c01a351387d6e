/*
 * Takes the image's Modbus requests, runs them on one worker thread per port and hands the
 * outcomes back. send_req() sends a request itself when the port is idle and its connection open,
 * otherwise it queues it for run_worker(). The answer is taken by the worker in await_answer() or
 * by drain(), whichever comes first; finish_locked() moves the request to completed_, and
 * deliver() writes values and state byte to the image. A channel's mutex guards its queue and
 * current request, mutex_ the state shared by all ports. mutex_ may be taken while a channel's
 * mutex is held, not the other way round.
 */
#include "services/modbus/modbus_service.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "services/modbus/modbus_pdu.h"
#include "sys_api_modbus.h"
#include "sys_api_names.h"

namespace plc::host::modbus {
namespace {

constexpr uint8_t kPorts[] = {1, 2, 3, 4, 10};
constexpr char kSerialPeripheral[] = PLC_SERIAL_PERIPHERAL;
static_assert(ModbusService::kSerialPort == PLC_SERIAL_PORT, "the serial line's port");

ModbusService* self(void* context) { return static_cast<ModbusService*>(context); }

// The Modbus operations of the contract table.
namespace api {

int client_send_req(void* context, uint8_t port, uint8_t station, uint8_t function, uint16_t start,
                    uint32_t quantity, void* data, int timeout_ms, const char* remote,
                    uint8_t* req_state) {
  return self(context)->send_req(port, station, function, start, quantity, data, timeout_ms, remote,
                                 req_state);
}

int set_serial(void* context, const char* peri_name, uint8_t node_addr, uint32_t baud,
               uint8_t data_bits, uint8_t stop_bits, uint8_t parity) {
  return self(context)->set_serial(peri_name, node_addr, baud, data_bits, stop_bits, parity);
}

// No port of the controller has an Ethernet peripheral to apply settings to.
int set_eth(void*, const char*, uint8_t, uint16_t, bool, uint8_t*, uint8_t*, uint8_t*) {
  return -1;
}

}  // namespace api

// The most items one request of `function` may carry; 0 for a function the image never
// sends.
uint32_t limit_of(uint8_t function) {
  switch (function) {
    case kMbFunction_ReadCoils:
    case kMbFunction_ReadDiscreteInputs:
      return PLC_MODBUS_MAX_BITS;
    case kMbFunction_WriteMultipleCoils:
      return PLC_MODBUS_MAX_WRITE_COILS;
    case kMbFunction_ReadHoldingRegisters:
    case kMbFunction_ReadInputRegisters:
      return PLC_MODBUS_MAX_READ_REGISTERS;
    case kMbFunction_WriteMultipleRegisters:
      return PLC_MODBUS_MAX_WRITE_REGISTERS;
    default:
      return 0;
  }
}

bool is_bit_function(uint8_t f) {
  return f == kMbFunction_ReadCoils || f == kMbFunction_ReadDiscreteInputs ||
         f == kMbFunction_WriteMultipleCoils;
}

bool is_write(uint8_t f) {
  return f == kMbFunction_WriteMultipleCoils || f == kMbFunction_WriteMultipleRegisters;
}

bool standard_baud(uint32_t baud) {
  static constexpr uint32_t kRates[] = {1200,  2400,  4800,   9600,  19200,
                                        38400, 57600, 115200, 230400};
  return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

}  // namespace

// serial_ is set from config_ because the parameter has been moved from by then; this needs
// config_ to be declared before serial_ in the class.
ModbusService::ModbusService(ModbusConfig config)
    : config_(std::move(config)), serial_(config_.serial) {}

ModbusService::~ModbusService() { shutdown(); }

void ModbusService::register_apis(Registry& registry) {
  void* context = this;
  PLC_SYS_API_MODBUS(PLC_HOST_REGISTER_API)
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || shut_down_) return;
  started_ = true;
  for (uint8_t port : kPorts) {
    auto channel = std::make_unique<Channel>();
    channel->port = port;
    Channel* c = channel.get();
    channels_[port] = std::move(channel);
    c->thread = std::thread([this, c] { run_worker(c); });
  }
}

ModbusService::Channel* ModbusService::channel_for(uint8_t port) {
  auto it = channels_.find(port);
  return it == channels_.end() ? nullptr : it->second.get();
}

std::unique_ptr<Link> ModbusService::new_link(uint8_t port, const SerialSettings& settings) const {
  if (config_.make_link) {
    return config_.make_link(port, config_.rtu_device, settings, config_.tcp_port);
  }
  if (port == kSerialPort) return make_rtu_link(config_.rtu_device, settings);
  return make_tcp_link(config_.tcp_port);
}

// Returns -1 for a refused request and 0 for an accepted one. Neither writes to req_state here;
// deliver() does so once an accepted request has its outcome.
int ModbusService::send_req(uint8_t port, uint8_t station, uint8_t function, uint16_t start,
                            uint32_t quantity, void* data, int timeout_ms, const char* remote,
                            uint8_t* req_state) {
  const uint32_t limit = limit_of(function);
  if (limit == 0 || quantity == 0 || quantity > limit) return -1;
  if (data == nullptr || req_state == nullptr) return -1;
  // Start 65530 with 6 items ends at 65535 and passes; 7 items would not.
  if (static_cast<uint32_t>(start) + quantity > 0x10000u) return -1;  // past address 65535
  Transfer t;
  t.port = port;
  t.station = station;
  t.function = function;
  t.start = start;
  t.quantity = static_cast<uint16_t>(quantity);
  if (timeout_ms <= 0) timeout_ms = config_.default_timeout_ms;
  t.timeout_ms = std::min(timeout_ms, config_.max_timeout_ms);
  if (port == kSerialPort) {
    if (config_.rtu_device.empty()) return -1;
    if (station < 1 || station > 247) return -1;  // RTU has no reply to a broadcast
  } else {
    in_addr addr{};
    if (remote == nullptr || inet_pton(AF_INET, remote, &addr) != 1) return -1;
    if (station > 247 && station != 255) return -1;
    t.remote = remote;
  }
  if (is_write(function)) {
    // The values to write are taken now: the program may change its buffer at once.
    if (is_bit_function(function)) {
      const auto* b = static_cast<const uint8_t*>(data);
      t.bits.resize(quantity);
      for (uint32_t i = 0; i < quantity; ++i) t.bits[i] = b[i] != 0 ? 1 : 0;
    } else {
      t.registers.resize(quantity);
      std::memcpy(t.registers.data(), data, quantity * sizeof(uint16_t));
    }
  }
  Channel* c = channel_for(port);
  if (c == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || shut_down_) return -1;
    // The state byte belongs to one request until its outcome is written.
    if (!in_flight_.insert(req_state).second) return -1;
    // Counted before the channel sees the request, since the worker may finish it, and count it
    // down, before this call returns.
    ++outstanding_;
    ++stats_.requests;
  }
  Request r;
  r.transfer = std::move(t);
  // For a read, the image's buffer is kept by address and filled in deliver(), so it must stay
  // valid until the state byte is written.
  r.data = data;
  r.req_state = req_state;
  bool direct = false;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // try_send() comes last in the condition below because it acts: it runs only if the other
    // tests hold, and when it returns false the request goes to the queue. The queue must be empty
    // so that a direct send cannot overtake waiting requests, and worker_on_line must be false
    // because the worker then uses the link without this mutex.
    if (c->queue.size() >= kMaxQueued) {
      refused = true;
    } else if (c->current == nullptr && c->queue.empty() && !c->worker_on_line && !c->reset_line &&
               c->link != nullptr && c->link->can_split() && c->link->try_send(r.transfer)) {
      // The port is idle and its connection open: the request goes on the wire now, and
      // the worker only keeps watch for its answer and its time-out.
      r.deadline = SteadyClock::now() + std::chrono::milliseconds(r.transfer.timeout_ms);
      c->current = std::make_unique<Request>(std::move(r));
      ++c->generation;
      direct = true;
    } else {
      c->queue.push_back(std::move(r));
    }
  }
  if (refused) {
    // Takes back what was counted above and wakes wait_idle(), which watches outstanding_.
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.erase(req_state);
    --outstanding_;
    --stats_.requests;
    completed_cv_.notify_all();
    return -1;
  }
  if (direct) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.direct_sends;
  }
  // Needed after a direct send too: the worker has to wake to watch the deadline.
  c->cv.notify_one();
  return 0;
}

int ModbusService::set_serial(const char* peri_name, uint8_t node_addr, uint32_t baud,
                              uint8_t data_bits, uint8_t stop_bits, uint8_t parity) {
  if (peri_name == nullptr || std::strcmp(peri_name, kSerialPeripheral) != 0) return -1;
  if (config_.rtu_device.empty()) return -1;
  if (!standard_baud(baud)) return -1;
  if (data_bits != 0 && data_bits != 7 && data_bits != 8) return -1;
  if (stop_bits != 1 && stop_bits != 2) return -1;
  static constexpr char kParity[] = {'N', 'O', 'E'};
  if (parity > 2) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  SerialSettings s = serial_;
  s.baud = baud;
  if (data_bits != 0) s.data_bits = data_bits;
  s.stop_bits = stop_bits;
  s.parity = kParity[parity];
  node_addr_ = node_addr;
  if (!(s == serial_)) {
    serial_ = s;
    ++serial_generation_;  // the worker reopens the line before its next transfer
  }
  return 0;
}

SerialSettings ModbusService::serial_settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

// Counts the outcomes waiting for deliver(), which empties completed_, so n is not a running
// total. At the limit the smaller count is returned.
size_t ModbusService::wait_completed(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  completed_cv_.wait_for(lock, limit, [&] { return completed_.size() >= n; });
  return completed_.size();
}

// The limit applies to each change of outstanding_, not to the whole wait: with 3 requests and a
// limit of 2 s it can last nearly 6 s. Idle means finished, not yet delivered.
bool ModbusService::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (outstanding_ == 0 || shut_down_) return outstanding_ == 0;
    const size_t before = outstanding_;
    // Every transfer ends by its own time-out; the limit only guards against no progress.
    if (!completed_cv_.wait_for(lock, limit, [&] { return outstanding_ != before; })) {
      return false;
    }
  }
}

ModbusStats ModbusService::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// A current request is seen through before the queue is looked at, so a port has one request on
// the line at a time.
void ModbusService::run_worker(Channel* c) {
  std::unique_lock<std::mutex> lock(c->mutex);
  for (;;) {
    c->cv.wait(lock, [c] { return c->stop || c->current != nullptr || !c->queue.empty(); });
    if (c->stop) return;
    if (c->current != nullptr) {
      await_answer(c, lock);
      continue;
    }
    Request r = std::move(c->queue.front());
    c->queue.pop_front();
    SerialSettings settings;
    uint64_t serial_generation = 0;
    {
      std::lock_guard<std::mutex> l(mutex_);
      settings = serial_;
      serial_generation = serial_generation_;
    }
    // From here until the lock is taken again the link is used without the mutex, as connecting
    // may block; the flag keeps send_req() and drain() off it.
    c->worker_on_line = true;
    const bool reset = c->reset_line;
    c->reset_line = false;
    lock.unlock();
    if (c->link != nullptr && reset) c->link->abandon();
    if (c->link == nullptr ||
        (c->port == kSerialPort && serial_generation != c->link_serial_generation)) {
      c->link.reset();  // close the old line before the new one opens the same device
      c->link = new_link(c->port, settings);
      c->link_serial_generation = serial_generation;
    }
    uint8_t state;
    if (c->link->can_split()) {
      state = c->link->send(r.transfer);
      // A connection found closed at the send is redialled by send() itself.
      if (state == kLinkClosedUnanswered) state = kMbReqState_ConnectFailed;
    } else {
      state = c->link->transact(r.transfer);
    }
    lock.lock();
    c->worker_on_line = false;
    if (state == kMbReqState_Busy) {
      // The time-out starts once the request is sent, so time spent connecting is not taken from
      // it.
      r.deadline = SteadyClock::now() + std::chrono::milliseconds(r.transfer.timeout_ms);
      c->current = std::make_unique<Request>(std::move(r));
      ++c->generation;
      continue;
    }
    finish_locked(c, std::move(r), state);
  }
}

// Waits one slice for the answer and returns to run_worker(), which calls again while a request is
// current. Entered and left with the lock held.
void ModbusService::await_answer(Channel* c, std::unique_lock<std::mutex>& lock) {
  // Remembered because the lock is given up while polling: drain() may finish this request and
  // send_req() put another in its place, which the comparison below tells apart.
  const uint64_t generation = c->generation;
  const int fd = c->link->fd();
  const auto deadline = c->current->deadline;
  lock.unlock();
  // The cast truncates, so 1 is added below: 0.4 ms left gives a wait of 1 ms, not 0. 500 ms left
  // is cut to 20, and 5 ms past the deadline gives 0.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // Slices of at most 20 ms, so a shutdown is seen promptly.
  const int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 20));
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, wait_ms);
  lock.lock();
  if (c->stop || c->current == nullptr || c->generation != generation) return;  // taken
  uint8_t state = c->link->poll_response(c->current->transfer);
  if (state == kMbReqState_Busy) {
    // Checked after the read, so an answer that is already there at the deadline still counts.
    if (SteadyClock::now() < deadline) return;
    state = kMbReqState_Timeout;
  }
  std::unique_ptr<Request> r = std::move(c->current);
  if (state == kLinkClosedUnanswered && !r->retried) {
    // The station closed the kept connection before answering: once more on a new one.
    r->retried = true;
    r->transfer.reconnected = true;
    c->worker_on_line = true;
    lock.unlock();
    c->link->abandon();
    state = c->link->send(r->transfer);
    lock.lock();
    c->worker_on_line = false;
    if (state == kMbReqState_Busy) {
      // The retry keeps the deadline of the first send.
      c->current = std::move(r);
      ++c->generation;
      return;
    }
  }
  if (state == kLinkClosedUnanswered) state = kMbReqState_ConnectFailed;
  finish_locked(c, std::move(*r), state);
}

// Takes an answer that has already arrived, without waiting for the network. The worker, perhaps
// still in its poll, then finds the request gone or the generation changed.
void ModbusService::drain(Channel* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->current == nullptr || c->worker_on_line) return;
  const uint8_t state = c->link->poll_response(c->current->transfer);
  // Still on its way, or closed unanswered (the worker redials): the worker's.
  if (state == kMbReqState_Busy || state == kLinkClosedUnanswered) return;
  std::unique_ptr<Request> r = std::move(c->current);
  finish_locked(c, std::move(*r), state);
}

// The caller holds c->mutex. The connection is only marked here: the worker drops it before its
// next transfer, and until then send_req() sends nothing directly. An exception is a whole answer,
// so it leaves the connection in use.
void ModbusService::finish_locked(Channel* c, Request r, uint8_t state) {
  // A late answer to a failed request would be taken for the next one's: start over.
  if (state != kMbReqState_Done && (state & kMbReqState_Exception) == 0) c->reset_line = true;
  r.state = state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r.transfer.reconnected) ++stats_.reconnects;
    if (state == kMbReqState_Timeout) ++stats_.timeouts;
    --outstanding_;
    completed_.push_back(std::move(r));
  }
  completed_cv_.notify_all();
}

// The list is swapped out under the lock so that the copying runs without it. copy_result() fills
// the buffer before it returns, so the state byte is written after the values it announces.
void ModbusService::deliver() {
  std::vector<Request> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_.empty()) return;
    done.swap(completed_);
    for (const Request& r : done) in_flight_.erase(r.req_state);
  }
  for (const Request& r : done) *r.req_state = copy_result(r.transfer, r.state, r.data);
}

// Draining first lets an answer that has already arrived reach the image in this same call.
void ModbusService::tick(uint64_t) {
  for (auto& [port, c] : channels_) drain(c.get());
  deliver();
}

void ModbusService::before_cycle(const std::string&, uint64_t) {
  for (auto& [port, c] : channels_) drain(c.get());
  deliver();
}

// Allows one second more than the longest time-out for each step of progress. The outcomes stay in
// completed_ until the next tick() or before_cycle().
void ModbusService::settle(const std::string&, uint64_t) {
  wait_idle(std::chrono::milliseconds(config_.max_timeout_ms + 1000));
}

// Every worker is told to stop before the first join, so they wind down together. mutex_ is not
// held across the joins, because a worker finishing a request needs it. A link is closed only
// after its join, as the worker may be using it without a lock.
void ModbusService::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  for (auto& [port, c] : channels_) {
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      c->stop = true;
    }
    c->cv.notify_all();
  }
  for (auto& [port, c] : channels_) {
    if (c->thread.joinable()) c->thread.join();
    c->link.reset();
  }
  // Outcomes not yet delivered are dropped: the image may be gone.
  std::lock_guard<std::mutex> lock(mutex_);
  completed_.clear();
  in_flight_.clear();
  outstanding_ = 0;
  completed_cv_.notify_all();
}

}  // namespace plc::host::modbus
