// Raw message library: binding of the host's raw port service, port resolution and the
// SEND_MSG / RECV_MSG blocks.
#include "sys_lib_raw.h"

#include <string.h>

#include "common_def.h"
#include "sys_api_names.h"

namespace plc::sys_lib::raw {

extern "C" {
RawPort raw_port[RAW_PORT_COUNT];
#define PLC_RAW_DEFINE(lib, op, Type, var, ctx, name) Type var;
PLC_SYS_API_RAW(PLC_RAW_DEFINE)
#undef PLC_RAW_DEFINE
}  // extern "C"

namespace {

constexpr char kSerialPeripheral[] = PLC_SERIAL_PERIPHERAL;
constexpr UINT kSerialPort = PLC_SERIAL_PORT;

// The registry key of each service as <variable>_id, for the one-service binding functions.
#define PLC_RAW_ID(lib, op, Type, var, ctx, name) constexpr char var##_id[] = name;
PLC_SYS_API_RAW(PLC_RAW_ID)
#undef PLC_RAW_ID

// The registry's context is not kept: every function takes a port context instead.
template <typename Fn>
const char* bind(const char* name, Fn* fn) {
  void* context = nullptr;
  *fn = reinterpret_cast<Fn>(plc_find_sys_api(name, &context));
  return *fn == nullptr ? name : nullptr;
}

// A block evaluated before a successful binding finds no port rather than calling null; a
// table entry filled by something else still resolves for _check_port itself.
bool bound() {
  return _raw_get_contex != nullptr && _raw_send_msg_req != nullptr &&
         _raw_recv_msg_req != nullptr && _raw_control != nullptr && _raw_get_status != nullptr;
}

void control(void* port, uint8_t value, uint32_t arg) {
  ControlCmd cmd;
  cmd.value = value;
  (void)_raw_control(port, cmd, arg);
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer in the manner of the standard readers (leading blanks, a sign, digits up to
// the first other character; for base 16 an optional 0x), as its low 8 bits. The low byte
// is kept exactly, also where the number does not fit any integer type, so the result does
// not depend on the width of long.
uint8_t read_low8(const char* p, const char* end, int base) {
  while (p < end && is_blank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (base == 16 && end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      hex_digit(p[2]) >= 0) {
    p += 2;
  }
  uint8_t value = 0;
  for (; p < end; ++p) {
    const int digit = hex_digit(*p);
    if (digit < 0 || digit >= base) break;
    value = static_cast<uint8_t>(value * base + digit);
  }
  return negative ? static_cast<uint8_t>(0u - value) : value;
}

// Microseconds to milliseconds, truncated toward zero like the plain division, with 32-bit
// divisions only: the controller has no 64-bit divide instruction, and libgcc's takes a
// kilobyte. A millisecond is 2^3 x 125 microseconds; the magnitude shifted by 3 is divided by
// 125 in three steps (16, 24 and 24 bits), each partial dividend below 2^32 because the
// remainder is below 2^7.
TIME ms_of_us(TIME us) {
  const bool negative = us < 0;
  const uint64_t u = (negative ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us)) >> 3;
  uint32_t t = static_cast<uint32_t>(u >> 48);
  const uint64_t q1 = t / 125u;
  t = ((t % 125u) << 24) | static_cast<uint32_t>((u >> 24) & 0xFFFFFFu);
  const uint64_t q2 = t / 125u;
  t = ((t % 125u) << 24) | static_cast<uint32_t>(u & 0xFFFFFFu);
  const uint64_t q = (q1 << 48) | (q2 << 24) | (t / 125u);
  return negative ? -static_cast<TIME>(q) : static_cast<TIME>(q);
}

// The first place of `needle` (a literal, its length known here) in [begin, end).
template <size_t N>
const char* find(const char* begin, const char* end, const char (&needle)[N]) {
  constexpr size_t n = N - 1;
  for (const char* p = begin; end - p >= static_cast<ptrdiff_t>(n); ++p) {
    if (memcmp(p, needle, n) == 0) return p;
  }
  return nullptr;
}

// One check text; an empty one passes.
bool check_point(const STRING& text, const USINT* message) {
  const char* begin = text.body;
  // The text ends at its first zero byte, within the body whatever `len` claims.
  const char* end = begin + strnlen(begin, sizeof(text.body));
  if (begin == end) return true;
  const uint8_t index = read_low8(begin, end, 10);
  uint8_t value = 0;
  if (const char* hex = find(begin, end, "=16#")) {
    value = read_low8(hex + 4, end, 16);
  } else if (const char* eq = find(begin, end, "=")) {
    value = read_low8(eq + 1, end, 10);
  } else {
    return false;
  }
  return message[index] == value;
}

}  // namespace

extern "C" {

const char* sys_lib_load_raw_get_contex(void) { return bind(_raw_get_contex_id, &_raw_get_contex); }
const char* sys_lib_load_raw_send_msg(void) {
  return bind(_raw_send_msg_req_id, &_raw_send_msg_req);
}
const char* sys_lib_load_raw_recv_msg(void) {
  return bind(_raw_recv_msg_req_id, &_raw_recv_msg_req);
}
const char* sys_lib_load_raw_contorl(void) { return bind(_raw_control_id, &_raw_control); }
const char* sys_lib_load_raw_get_status(void) { return bind(_raw_get_status_id, &_raw_get_status); }

const char* sys_lib_load_raw_api(void) {
#define PLC_RAW_BIND(lib, op, Type, var, ctx, name) \
  if (const char* missing = bind(var##_id, &var)) return missing;
  PLC_SYS_API_RAW(PLC_RAW_BIND)
#undef PLC_RAW_BIND
  return nullptr;
}

void* _check_port(UINT port) {
  if (port < RAW_PORT_COUNT && raw_port[port].number == port && raw_port[port].context != nullptr) {
    return raw_port[port].context;
  }
  if (port != kSerialPort || _raw_get_contex == nullptr) return nullptr;
  void* context = _raw_get_contex(kSerialPeripheral);
  if (context == nullptr) return nullptr;
  raw_port[kSerialPort].number = kSerialPort;
  raw_port[kSerialPort].context = context;
  return context;
}

BOOL _raw_check_data(const RECV_MSG_t* data) {
  return check_point(data->CheckPoint1, data->Tmp_Buff) &&
         check_point(data->CheckPoint2, data->Tmp_Buff) &&
         check_point(data->CheckPoint3, data->Tmp_Buff);
}

void SEND_MSG_init__(SEND_MSG_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void SEND_MSG_body__(SEND_MSG_t* data) {
  void* port = bound() ? _check_port(data->Port) : nullptr;
  if (port == nullptr) {
    data->Done = FALSE;
    data->Busy = FALSE;
    data->Error = TRUE;
    return;
  }
  switch (data->Fsm_State) {
    case 0: {
      if (data->Execute) {
        if (data->Flush_Buf) control(port, RAW_CMD_FLUSH_ALL, 0);
        data->Fsm_State = 1;
      }
      const int status = _raw_get_status(port);
      data->Done = FALSE;
      data->Busy = (status & RAW_STATUS_RX_IS_TIMEOUT) == 0;
      break;
    }
    case 1: {
      const int r = _raw_send_msg_req(port, static_cast<uint8_t*>(data->DataToSend),
                                      static_cast<uint8_t>(data->QuantityToSend & 0xFFu));
      data->Done = r == 0;
      data->Busy = FALSE;
      data->Error = r != 0;
      // A refused message is offered again at the next evaluation.
      if (r == 0) data->Fsm_State = 0;
      break;
    }
    default:
      data->Done = FALSE;
      data->Busy = FALSE;
      break;
  }
}

void RECV_MSG_init__(RECV_MSG_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void RECV_MSG_body__(RECV_MSG_t* data) {
  void* port = bound() ? _check_port(data->Port) : nullptr;
  if (port == nullptr) {
    data->Done = FALSE;
    data->Aborted = data->Abort;
    data->Busy = FALSE;
    data->Error = TRUE;
    return;
  }
  if (data->Execute && !data->execute_ed) {
    data->execute_ed = TRUE;
    data->recving = TRUE;
  } else {
    data->execute_ed = data->Execute;
  }
  if (data->Abort || !data->recving) {
    // A held reception keeps its state and start time.
    data->Done = FALSE;
    data->Aborted = data->Abort;
    data->Busy = FALSE;
    return;
  }

  const TIME now_ms = ms_of_us(get_system_time());
  BOOL done = FALSE;
  BOOL error = data->Error;
  TIME elapsed_ms = 0;
  switch (data->Fsm_State) {
    case 0:
      if (data->DiscardPackageTimeout != 0) {
        control(port, RAW_CMD_SET_RX_TIMER, data->DiscardPackageTimeout);
      }
      data->Global_Start_Time = now_ms;
      data->Index = 0;
      data->Fsm_State = 1;
      memset(data->Tmp_Buff, 0, sizeof(data->Tmp_Buff));
      break;
    case 1: {
      uint8_t count = 0;
      const int r = _raw_recv_msg_req(port, &data->Tmp_Buff[data->Index], &count);
      if (count != 0) {
        const UINT sum = static_cast<UINT>(data->Index + count);
        const UINT cap = data->QuantityToRecv < RAW_MSG_MAX ? data->QuantityToRecv
                                                            : static_cast<UINT>(RAW_MSG_MAX);
        data->Index = sum < cap ? sum : cap;
      }
      if (r == 1) {
        if (!_raw_check_data(data)) {
          error = TRUE;
        } else if (data->Index != 0 && data->DataToRecv == nullptr) {
          error = TRUE;  // nowhere to put the message
        } else {
          if (data->Index != 0) {
            memset(data->DataToRecv, 0, data->QuantityToRecv);
            memcpy(data->DataToRecv, data->Tmp_Buff, data->Index);
          }
          error = FALSE;
        }
        data->Fsm_State = 2;
        done = TRUE;
      }
      elapsed_ms = now_ms - data->Global_Start_Time;
      break;
    }
    case 2:
      if (data->Flush_Buf) control(port, RAW_CMD_FLUSH_ALL, 0);
      data->Fsm_State = 0;
      data->recving = FALSE;
      elapsed_ms = now_ms - data->Global_Start_Time;
      break;
    default:
      elapsed_ms = now_ms - data->Global_Start_Time;
      break;
  }

  // elapsed_ms * 1000 >= Timeout, without overflowing for a start time from elsewhere.
  constexpr TIME kMaxMs = INT64_MAX / 1000;
  const bool timed_out =
      elapsed_ms > kMaxMs || (elapsed_ms >= -kMaxMs && elapsed_ms * 1000 >= data->Timeout);
  if (timed_out) {
    data->Fsm_State = 0;
    data->recving = FALSE;
    error = TRUE;
    done = TRUE;
  }
  const uint8_t status = static_cast<uint8_t>(_raw_get_status(port) & 0xFF);
  data->Busy = (status & RAW_STATUS_TX_IS_SENDING) != 0;
  if ((status & RAW_STATUS_RX_IS_OVERFLOW) != 0) {
    data->Fsm_State = 0;
    data->recving = FALSE;
    error = TRUE;
    done = TRUE;
  }
  data->Aborted = data->Abort;
  data->Done = done;
  data->Error = error;
}

}  // extern "C"

}  // namespace plc::sys_lib::raw
