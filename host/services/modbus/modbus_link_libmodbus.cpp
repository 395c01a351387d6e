// Modbus TCP and RTU links on libmodbus. A TCP link keeps its connection to the last
// station address between transfers and drops it after a transport failure; an RTU link
// keeps its device open and flushes it after a failed transfer.
#include <modbus/modbus.h>

#include <cerrno>

#include "modbus_link.h"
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

class TcpLink final : public Link {
 public:
  explicit TcpLink(uint16_t tcp_port) : tcp_port_(tcp_port) {}
  ~TcpLink() override { close(); }

  uint8_t transact(Transfer& t) override {
    if (ctx_ != nullptr && remote_ != t.remote) close();
    if (ctx_ == nullptr) {
      ctx_ = modbus_new_tcp(t.remote.c_str(), tcp_port_);
      if (ctx_ == nullptr) return kMbReqState_ConnectFailed;
      set_timeout(ctx_, t.timeout_ms);  // also bounds the connect
      if (modbus_connect(ctx_) != 0) {
        const int err = errno;
        close();
        return err == ETIMEDOUT || err == EINPROGRESS ? kMbReqState_Timeout
                                                      : kMbReqState_ConnectFailed;
      }
      remote_ = t.remote;
    }
    const uint8_t state = run(ctx_, t);
    // A late answer to a timed-out request would be taken for the next one's: start over.
    if (state != kMbReqState_Done && !is_exception(state)) close();
    return state;
  }

 private:
  void close() {
    if (ctx_ == nullptr) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
    remote_.clear();
  }

  uint16_t tcp_port_;
  modbus_t* ctx_ = nullptr;
  std::string remote_;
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

bool links_available() { return true; }

std::unique_ptr<Link> make_tcp_link(uint16_t tcp_port) {
  return std::make_unique<TcpLink>(tcp_port);
}

std::unique_ptr<Link> make_rtu_link(const std::string& device, const SerialSettings& settings) {
  return std::make_unique<RtuLink>(device, settings);
}

}  // namespace plc::host::modbus
