// Modbus TCP and RTU links on libmodbus. A TCP link keeps its connection to the last
// station address between transfers, redials once when the station closed it while idle,
// and drops it after a transport failure or a time-out; an RTU link keeps its device open
// and flushes it after a failed transfer.
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "services/modbus/modbus_link.h"
#include "services/modbus/modbus_pdu.h"
#include "sys_api_modbus.h"

namespace plc::host::modbus {
namespace {

void set_timeout(modbus_t* ctx, int timeout_ms) {
  const auto ms = static_cast<uint32_t>(timeout_ms);
  modbus_set_response_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
}

// errno of a failed libmodbus call as the outcome the image sees.
uint8_t outcome_of(int err) {
  if (err > MODBUS_ENOBASE && err < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
    return static_cast<uint8_t>(kMbReqState_Exception | (err - MODBUS_ENOBASE));
  }
  switch (err) {
    case ETIMEDOUT:
      return kMbReqState_Timeout;
    case EMBBADCRC:
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBMDATA:
    case EMBBADSLAVE:
      return kMbReqState_BadResponse;
    default:
      return kMbReqState_ConnectFailed;
  }
}

bool is_exception(uint8_t state) { return (state & kMbReqState_Exception) != 0; }

// Runs the function on an open context; the outcome state.
uint8_t run(modbus_t* ctx, Transfer& t) {
  if (modbus_set_slave(ctx, t.station) != 0) return kMbReqState_BadResponse;
  set_timeout(ctx, t.timeout_ms);
  int n = -1;
  switch (t.function) {
    case kMbFunction_ReadCoils:
      t.bits.assign(t.quantity, 0);
      n = modbus_read_bits(ctx, t.start, t.quantity, t.bits.data());
      break;
    case kMbFunction_ReadDiscreteInputs:
      t.bits.assign(t.quantity, 0);
      n = modbus_read_input_bits(ctx, t.start, t.quantity, t.bits.data());
      break;
    case kMbFunction_ReadHoldingRegisters:
      t.registers.assign(t.quantity, 0);
      n = modbus_read_registers(ctx, t.start, t.quantity, t.registers.data());
      break;
    case kMbFunction_ReadInputRegisters:
      t.registers.assign(t.quantity, 0);
      n = modbus_read_input_registers(ctx, t.start, t.quantity, t.registers.data());
      break;
    case kMbFunction_WriteMultipleCoils:
      n = modbus_write_bits(ctx, t.start, t.quantity, t.bits.data());
      break;
    case kMbFunction_WriteMultipleRegisters:
      n = modbus_write_registers(ctx, t.start, t.quantity, t.registers.data());
      break;
    default:
      return kMbReqState_BadResponse;
  }
  if (n < 0) return outcome_of(errno);
  return n == t.quantity ? kMbReqState_Done : kMbReqState_BadResponse;
}

// Modbus TCP on a connection that libmodbus opens; the frames go over its socket directly,
// so that a request can be sent from the image's call and its answer taken without waiting
// (libmodbus offers transfers only as one blocking call).
class TcpLink final : public Link {
 public:
  explicit TcpLink(uint16_t tcp_port) : tcp_port_(tcp_port) {}
  ~TcpLink() override { close(); }

  bool can_split() const override { return true; }
  int fd() const override { return ctx_ != nullptr ? modbus_get_socket(ctx_) : -1; }

  uint8_t transact(Transfer& t) override {
    uint8_t state = send(t);
    bool retried = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(t.timeout_ms);
    while (state == kMbReqState_Busy || state == kLinkClosedUnanswered) {
      if (state == kLinkClosedUnanswered) {
        if (retried) {
          state = kMbReqState_ConnectFailed;
          break;
        }
        retried = true;
        state = send(t);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) {
        state = kMbReqState_Timeout;
        break;
      }
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0) state = poll_response(t);
    }
    if (state != kMbReqState_Done && !is_exception(state)) abandon();
    return state;
  }

  bool try_send(Transfer& t) override {
    if (ctx_ == nullptr || remote_ != t.remote || !alive()) return false;
    return write_request(t);
  }

  uint8_t send(Transfer& t) override {
    if (ctx_ != nullptr && remote_ != t.remote) close();
    if (ctx_ != nullptr) {
      // A kept connection that the station closed while idle (many do after a few hundred
      // milliseconds) is redialled once, before a byte of the request is lost on it.
      if (alive() && write_request(t)) return kMbReqState_Busy;
      close();
      t.reconnected = true;
    }
    const uint8_t opened = open(t);
    if (opened != kMbReqState_Busy) return opened;
    return write_request(t) ? kMbReqState_Busy : kMbReqState_ConnectFailed;
  }

  uint8_t poll_response(Transfer& t) override {
    if (ctx_ == nullptr) return kLinkClosedUnanswered;
    for (;;) {
      size_t want = tcp_frame_length(rx_, rx_len_);
      if (want == SIZE_MAX) return kMbReqState_BadResponse;
      if (want == 0) want = 6;
      if (rx_len_ >= want) return decode_tcp_response(t, tid_, rx_, rx_len_);
      const ssize_t n = ::recv(fd(), rx_ + rx_len_, want - rx_len_, MSG_DONTWAIT);
      if (n > 0) {
        rx_len_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return kMbReqState_Busy;
      }
      // Closed or reset: before any byte of the answer the request may go again.
      return rx_len_ == 0 ? kLinkClosedUnanswered : uint8_t{kMbReqState_ConnectFailed};
    }
  }

  void abandon() override { close(); }

 private:
  uint8_t open(const Transfer& t) {
    ctx_ = modbus_new_tcp(t.remote.c_str(), tcp_port_);
    if (ctx_ == nullptr) return kMbReqState_ConnectFailed;
    set_timeout(ctx_, t.timeout_ms);  // bounds the connect
    if (modbus_connect(ctx_) != 0) {
      const int err = errno;
      close();
      return err == ETIMEDOUT || err == EINPROGRESS ? kMbReqState_Timeout
                                                    : kMbReqState_ConnectFailed;
    }
    const int one = 1;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    remote_ = t.remote;
    return kMbReqState_Busy;
  }

  // True while the connection is open as far as can be seen without waiting: no end of
  // stream and nothing unasked for waiting on it.
  bool alive() const {
    uint8_t b;
    const ssize_t n = ::recv(fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  bool write_request(const Transfer& t) {
    uint8_t frame[kMaxAduSize];
    const uint16_t tid = static_cast<uint16_t>(tid_ + 1);
    const size_t len = build_tcp_request(t, tid, frame);
    if (len == 0) return false;
    const ssize_t n = ::send(fd(), frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(len)) {
      // A part of a frame on the line would spoil the next one: only a new connection helps.
      if (n > 0) close();
      return false;
    }
    tid_ = tid;
    rx_len_ = 0;
    return true;
  }

  void close() {
    if (ctx_ == nullptr) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
    remote_.clear();
    rx_len_ = 0;
  }

  uint16_t tcp_port_;
  modbus_t* ctx_ = nullptr;
  std::string remote_;
  uint16_t tid_ = 0;
  uint8_t rx_[kMaxAduSize];
  size_t rx_len_ = 0;
};

class RtuLink final : public Link {
 public:
  RtuLink(std::string device, const SerialSettings& s) : device_(std::move(device)), settings_(s) {}
  ~RtuLink() override {
    if (ctx_ == nullptr) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
  }

  uint8_t transact(Transfer& t) override {
    if (ctx_ == nullptr) {
      ctx_ = modbus_new_rtu(device_.c_str(), static_cast<int>(settings_.baud), settings_.parity,
                            settings_.data_bits, settings_.stop_bits);
      if (ctx_ == nullptr) return kMbReqState_ConnectFailed;
      if (modbus_connect(ctx_) != 0) {
        modbus_free(ctx_);
        ctx_ = nullptr;
        return kMbReqState_ConnectFailed;
      }
    }
    const uint8_t state = run(ctx_, t);
    if (state != kMbReqState_Done && !is_exception(state)) modbus_flush(ctx_);
    return state;
  }

 private:
  std::string device_;
  SerialSettings settings_;
  modbus_t* ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<Link> make_tcp_link(uint16_t tcp_port) {
  return std::make_unique<TcpLink>(tcp_port);
}

std::unique_ptr<Link> make_rtu_link(const std::string& device, const SerialSettings& settings) {
  return std::make_unique<RtuLink>(device, settings);
}

}  // namespace plc::host::modbus
