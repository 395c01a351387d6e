#include "services/raw/raw_service.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "sys_api_names.h"

namespace plc::host::raw {
namespace {

constexpr char kSerialPeripheral[] = PLC_SERIAL_PERIPHERAL;

// get_contex carries no registry context, so the service that answers it is process-wide.
RawService* g_service = nullptr;
std::mutex g_service_mutex;

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

speed_t speed_of(uint32_t baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 230400:
      return B230400;
    default:
      return B115200;
  }
}

RawPort* port_of(void* context) { return static_cast<RawPort*>(context); }

// The raw operations of the contract table.
namespace api {

void* get_contex(const char* peri_name) {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  return g_service != nullptr ? g_service->port(peri_name) : nullptr;
}

int send_msg_req(void* port, uint8_t* data, uint8_t count) {
  return port != nullptr ? port_of(port)->send(data, count) : -1;
}

int recv_msg_req(void* port, uint8_t* data, uint8_t* count) {
  if (port == nullptr || count == nullptr) return -1;
  return port_of(port)->receive(data, count);
}

int control(void* port, ControlCmd cmd, uint32_t arg) {
  if (port == nullptr) return -1;
  port_of(port)->control(cmd.value, arg);
  return 0;
}

int get_status(void* port) { return port != nullptr ? port_of(port)->status() : 0; }

}  // namespace api

}  // namespace

RawPort::RawPort(const RawConfig& config) : config_(config), rx_timer_ms_(config.rx_timer_ms) {
  if (rx_timer_ms_ == 0) rx_timer_ms_ = 1;
}

RawPort::~RawPort() { close(); }

uint64_t RawPort::now() const { return config_.now_us ? config_.now_us() : monotonic_us(); }

bool RawPort::open() {
  fd_ = ::open(config_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  if (isatty(fd_)) {
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
      cfmakeraw(&tio);
      cfsetispeed(&tio, speed_of(config_.baud));
      cfsetospeed(&tio, speed_of(config_.baud));
      tio.c_cflag |= CLOCAL | CREAD;
      tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  worker_ = std::thread([this] { run(); });
  return true;
}

void RawPort::close() {
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    const uint8_t b = 1;
    (void)!write(wake_[1], &b, 1);
    worker_.join();
  }
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int RawPort::send(const uint8_t* data, uint8_t count) {
  if (data == nullptr && count != 0) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_looked_ = false;
    if (tx_.size() + count > kTxCapacity) return -1;
    tx_.insert(tx_.end(), data, data + count);
  }
  if (wake_[1] >= 0) {
    const uint8_t b = 1;
    (void)!write(wake_[1], &b, 1);
  }
  return 0;
}

int RawPort::receive(uint8_t* data, uint8_t* count) {
  *count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  absorb_locked();
  receiver_looked_ = true;
  if (messages_.empty()) return 0;
  Message& m = messages_.front();
  const size_t n = std::min<size_t>(m.bytes.size() - m.delivered, 255);
  if (n != 0) {
    if (data == nullptr) return -1;
    std::memcpy(data, m.bytes.data() + m.delivered, n);
    m.delivered += n;
    *count = static_cast<uint8_t>(n);
  }
  // A message is complete at 256 bytes, once a later one has begun, or once the line has
  // been idle for the receive timer after its last byte.
  const bool later = messages_.size() > 1;
  const bool idle = now() - run_last_us_ >= uint64_t{rx_timer_ms_} * 1000u;
  if (m.delivered == m.bytes.size() && (m.bytes.size() == kMessageMax || later || idle)) {
    // Handed over as ended by the idle line, the run that built it is over: bytes arriving
    // later start a new message whatever the receive timer is set to by then. (A message
    // complete at 256 bytes keeps its run, so that more bytes without a gap still count as
    // an overflow.)
    if (!later && idle) run_len_ = 0;
    messages_.pop_front();
    return 1;
  }
  return 0;
}

void RawPort::on_received(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.stamp_on_look) {
    // In virtual time the bytes belong to the instant at which the host next looks.
    arrived_.insert(arrived_.end(), data, data + n);
    return;
  }
  frame_locked(data, n, now());
}

void RawPort::absorb_locked() {
  if (arrived_.empty()) return;
  std::vector<uint8_t> bytes;
  bytes.swap(arrived_);
  frame_locked(bytes.data(), bytes.size(), now());
}

void RawPort::frame_locked(const uint8_t* data, size_t n, uint64_t t) {
  for (size_t i = 0; i < n; ++i) {
    if (received_any_ && t - run_last_us_ >= uint64_t{rx_timer_ms_} * 1000u) run_len_ = 0;
    // The message of the run was dropped (a flush, an overflow report): start afresh.
    if (run_len_ != 0 && run_len_ < kMessageMax && messages_.empty()) run_len_ = 0;
    received_any_ = true;
    run_last_us_ = t;
    if (run_len_ >= kMessageMax) {
      // The message goes on past 256 bytes: drop the excess, and the message with it once
      // the overflow is reported.
      overflow_ = true;
      if (!messages_.empty() && messages_.back().bytes.size() == kMessageMax) {
        messages_.back().overflowed = true;
      }
      continue;
    }
    if (run_len_ == 0) {
      if (messages_.size() >= kMaxMessages) {
        overflow_ = true;
        run_len_ = kMessageMax;  // drop this whole message
        continue;
      }
      messages_.emplace_back();
    }
    messages_.back().bytes.push_back(data[i]);
    ++run_len_;
  }
}

std::vector<uint8_t> RawPort::take_tx(size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = std::min(max, tx_.size());
  std::vector<uint8_t> out(tx_.begin(), tx_.begin() + static_cast<ptrdiff_t>(n));
  tx_.erase(tx_.begin(), tx_.begin() + static_cast<ptrdiff_t>(n));
  if (n != 0) writing_ = true;
  return out;
}

void RawPort::tx_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  writing_ = false;
}

void RawPort::control(uint8_t command, uint32_t arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  absorb_locked();
  receiver_looked_ = false;
  if ((command & RAW_CMD_SET_RX_TIMER) != 0) {
    // A run that is already over at the old timer stays over: a longer timer must not
    // join the next bytes to a message that has ended (and may have been handed over).
    if (received_any_ && now() - run_last_us_ >= uint64_t{rx_timer_ms_} * 1000u) run_len_ = 0;
    rx_timer_ms_ = std::max<uint32_t>(arg, 1);
  }
  if ((command & 0x01u) != 0) tx_.clear();
  if ((command & 0x02u) != 0) {
    messages_.clear();
    arrived_.clear();
    run_len_ = 0;
    if (fd_ >= 0 && isatty(fd_)) tcflush(fd_, TCIFLUSH);
  }
  if ((command & 0x08u) != 0) overflow_ = false;
}

int RawPort::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  absorb_locked();
  // The receive path reads the status right after its recv_msg_req; any other reader (a
  // SEND_MSG of the same port) must not take the overflow report away from it.
  const bool receiver = receiver_looked_;
  receiver_looked_ = false;
  int s = 0;
  if (!tx_.empty() || writing_) s |= RAW_STATUS_TX_IS_SENDING;
  if (!received_any_ || now() - run_last_us_ >= uint64_t{rx_timer_ms_} * 1000u) {
    s |= RAW_STATUS_RX_IS_TIMEOUT;
  }
  if (overflow_ && receiver) {
    // Reported once; what is left of the over-long message is worthless to a reader.
    s |= RAW_STATUS_RX_IS_OVERFLOW;
    overflow_ = false;
    while (!messages_.empty() && messages_.front().overflowed) messages_.pop_front();
  }
  if (tx_.empty()) s |= RAW_STATUS_TX_FIFO_IS_EMPTY;
  if (tx_.size() >= kTxCapacity) s |= RAW_STATUS_TX_FIFO_IS_FULL;
  return s;
}

void RawPort::run() {
  std::vector<uint8_t> pending;  // taken from tx_, not yet written
  size_t offset = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (offset == pending.size()) {
      if (!pending.empty()) tx_done();
      pending = take_tx(512);
      offset = 0;
    }
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, 50) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) {
      uint8_t drain[64];
      while (read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint8_t buf[512];
      const ssize_t n = read(fd_, buf, sizeof(buf));
      if (n > 0) on_received(buf, static_cast<size_t>(n));
    }
    if ((fds[0].revents & POLLOUT) != 0 && offset < pending.size()) {
      const ssize_t n = write(fd_, pending.data() + offset, pending.size() - offset);
      if (n > 0) offset += static_cast<size_t>(n);
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0) {
      // The far end of a pseudo-terminal is gone for now: do not spin.
      usleep(20000);
    }
  }
}

RawService::RawService(RawConfig config) : config_(std::move(config)) {}

RawService::~RawService() { shutdown(); }

void RawService::register_apis(Registry& registry){
    {std::lock_guard<std::mutex> lock(g_service_mutex);
g_service = this;
}  // namespace plc::host::raw
// No context: the raw functions take a port context, not the registry's.
PLC_SYS_API_RAW(PLC_HOST_REGISTER_API)
}

RawPort* RawService::port(const char* peri_name) {
  if (peri_name == nullptr || std::strcmp(peri_name, kSerialPeripheral) != 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_down_ || config_.device.empty()) return nullptr;
  if (port_ == nullptr) {
    // A device that is not there yet (a pseudo-terminal made later) is tried again at the
    // next lookup.
    auto p = std::make_unique<RawPort>(config_);
    if (p->open()) port_ = std::move(p);
  }
  return port_.get();
}

void RawService::shutdown() {
  {
    std::lock_guard<std::mutex> lock(g_service_mutex);
    if (g_service == this) g_service = nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  shut_down_ = true;
  if (port_ != nullptr) port_->close();
}

}  // namespace plc::host::raw
