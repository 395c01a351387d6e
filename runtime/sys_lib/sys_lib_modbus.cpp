// Modbus library: binding of the host's Modbus service and the Modbus blocks.
#include "sys_lib_modbus.h"

#include <string.h>

#include "common_def.h"
#include "sys_api_names.h"

namespace plc::sys_lib::modbus {

extern "C" {
#define PLC_MODBUS_DEFINE(lib, op, Type, var, ctx, name) Type var;
PLC_SYS_API_MODBUS(PLC_MODBUS_DEFINE)
#undef PLC_MODBUS_DEFINE
void* _modbus_context;
}  // extern "C"

namespace {

constexpr char kSerialPeripheral[] = PLC_SERIAL_PERIPHERAL;

// Limits of one request by table. A write of more than PLC_MODBUS_MAX_WRITE_COILS coils does
// not fit one frame; the host refuses it (1007).
constexpr uint32_t kMaxBits = PLC_MODBUS_MAX_BITS;
constexpr uint32_t kMaxReadRegisters = PLC_MODBUS_MAX_READ_REGISTERS;
constexpr uint32_t kMaxWriteRegisters = PLC_MODBUS_MAX_WRITE_REGISTERS;

// Longest dotted IPv4 text, "255.255.255.255", and its zero byte.
constexpr size_t kIpv4TextSize = 16;

// Parses a strict dotted-decimal IPv4 address (four parts of one to three digits, each at
// most 255, nothing else) from `text` of `len` characters and writes its canonical text.
bool parse_ipv4(const char* text, size_t len, char (&out)[kIpv4TextSize]) {
  size_t pos = 0;
  size_t o = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= len || text[pos] != '.') return false;
      ++pos;
      out[o++] = '.';
    }
    unsigned value = 0;
    size_t digits = 0;
    while (pos < len && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (value >= 100) out[o++] = static_cast<char>('0' + value / 100);
    if (value >= 10) out[o++] = static_cast<char>('0' + value / 10 % 10);
    out[o++] = static_cast<char>('0' + value % 10);
  }
  out[o] = '\0';
  return pos == len;
}

void fail(MODBUS_RW_t* d, UINT code) {
  d->DONE = FALSE;
  d->ERROR = TRUE;
  d->ERROR_CODE = code;
}

UINT outcome_code(uint8_t state) {
  if ((state & kMbReqState_Exception) != 0) {
    const uint8_t exception = state & 0x7Fu;
    return exception != 0 ? static_cast<UINT>(MB_RW_ERR_EXCEPTION + exception)
                          : static_cast<UINT>(MB_RW_ERR_BAD_RESPONSE);
  }
  switch (state) {
    case kMbReqState_Timeout:
      return MB_RW_ERR_TIMEOUT;
    case kMbReqState_ConnectFailed:
      return MB_RW_ERR_CONNECTION;
    default:
      return MB_RW_ERR_BAD_RESPONSE;
  }
}

// Takes the outcome of the request in flight if the host has written one. Returns false
// while the transfer goes on. A transfer whose Execute has fallen meanwhile, or that a new
// rising edge has superseded, ends without being reported.
bool poll(MODBUS_RW_t* d) {
  const uint8_t state = d->req_state;
  if (state == kMbReqState_Busy || state == kMbReqState_Idle) return false;
  d->busy = FALSE;
  d->req_state = kMbReqState_Idle;
  if (!d->Execute || d->restart) return true;
  if (state == kMbReqState_Done) {
    d->DONE = TRUE;
    d->ERROR = FALSE;
    d->ERROR_CODE = 0;
  } else {
    fail(d, outcome_code(state));
  }
  return true;
}

void start(MODBUS_RW_t* d) {
  if (_get_station_index_from_port(d->Port) < 0) return fail(d, MB_RW_ERR_PORT);

  const bool read = d->IsRead;
  uint8_t function = 0;
  uint32_t limit = 0;
  switch (d->AddrType) {
    case kMbAddrType_0x:
      function = read ? kMbFunction_ReadCoils : kMbFunction_WriteMultipleCoils;
      limit = kMaxBits;
      break;
    case kMbAddrType_1x:
      function = kMbFunction_ReadDiscreteInputs;
      limit = kMaxBits;
      break;
    case kMbAddrType_3x:
      function = kMbFunction_ReadInputRegisters;
      limit = kMaxReadRegisters;
      break;
    case kMbAddrType_4x:
      function = read ? kMbFunction_ReadHoldingRegisters : kMbFunction_WriteMultipleRegisters;
      limit = read ? kMaxReadRegisters : kMaxWriteRegisters;
      break;
    default:
      return fail(d, MB_RW_ERR_ADDR_TYPE);
  }
  if (!read && (d->AddrType == kMbAddrType_1x || d->AddrType == kMbAddrType_3x)) {
    return fail(d, MB_RW_ERR_READ_ONLY);
  }
  if (d->Quantity == 0 || d->Quantity > limit) return fail(d, MB_RW_ERR_QUANTITY);
  if (d->DataAddr == nullptr) return fail(d, MB_RW_ERR_DATA_ADDR);

  char ip[kIpv4TextSize];
  const char* remote = _get_peri_name(d->Port);
  if (remote == nullptr) {
    const size_t len = d->IP.len <= IEC_STRING_MAX_LEN ? d->IP.len : IEC_STRING_MAX_LEN;
    if (!parse_ipv4(d->IP.body, len, ip)) return fail(d, MB_RW_ERR_IP);
    remote = ip;
  }
  if (_modbus_client_send_req == nullptr) return fail(d, MB_RW_ERR_REFUSED);

  const int timeout_ms = d->Timeout > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(d->Timeout);
  d->req_state = kMbReqState_Busy;
  const int r =
      _modbus_client_send_req(_modbus_context, d->Port, d->StationID, function, d->StartAddress,
                              d->Quantity, d->DataAddr, timeout_ms, remote, &d->req_state);
  if (r != 0) {
    d->req_state = kMbReqState_Idle;
    return fail(d, MB_RW_ERR_REFUSED);
  }
  d->busy = TRUE;
  d->DONE = FALSE;
  d->ERROR = FALSE;
  d->ERROR_CODE = 0;
  // A host may complete at once; otherwise the outcome is taken on a later evaluation.
  poll(d);
}

}  // namespace

extern "C" {

const char* sys_lib_load_modbus(void) {
  // All three lookups store into the one context variable.
#define PLC_MODBUS_BIND(lib, op, Type, var, ctx, name)                    \
  var = reinterpret_cast<Type>(plc_find_sys_api(name, &_modbus_context)); \
  if (var == nullptr) return name;
  PLC_SYS_API_MODBUS(PLC_MODBUS_BIND)
#undef PLC_MODBUS_BIND
  return nullptr;
}

int _get_station_index_from_port(uint8_t port) {
  switch (port) {
    case 1:
    case 2:
    case 3:
    case 4:
      return port - 1;
    case 10:
      return 4;
    default:
      return -1;
  }
}

const char* _get_peri_name(uint8_t port) {
  return port == PLC_SERIAL_PORT ? kSerialPeripheral : nullptr;
}

void MODBUS_RW_init__(MODBUS_RW_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void MODBUS_RW_body__(MODBUS_RW_t* data) {
  const bool previous = data->execute_d;
  data->execute_d = data->Execute;
  const bool rising = data->Execute && !previous;
  const bool falling = !data->Execute && previous;

  if (falling) {
    data->DONE = FALSE;
    data->ERROR = FALSE;
    data->ERROR_CODE = 0;
  }
  if (data->busy) {
    // The request-state byte belongs to the host until the transfer ends, so a new request
    // waits for the one in flight.
    if (rising) data->restart = TRUE;
    if (falling) data->restart = FALSE;
    if (!poll(data)) return;
    if (!data->restart) return;
    data->restart = FALSE;
    start(data);
    return;
  }
  if (rising) start(data);
}

void MODBUS_SET_SERIAL_init__(MODBUS_SET_SERIAL_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void MODBUS_SET_SERIAL_body__(MODBUS_SET_SERIAL_t* data) {
  const bool previous = data->execute_d;
  data->execute_d = data->Execute;
  if (!data->Execute) {
    if (previous) {
      data->DONE = FALSE;
      data->ERROR = FALSE;
      data->ERROR_CODE = 0;
    }
    return;
  }
  if (previous) return;

  UINT code = 0;
  if (_get_peri_name(data->Port) == nullptr) {
    code = 1;
  } else if (data->StationID < 1 || data->StationID > 247) {
    code = 2;
  } else if (data->DataBits != 7 && data->DataBits != 8 && data->DataBits != 0) {
    code = 3;
  } else if (data->StopBits != 1 && data->StopBits != 2) {
    code = 4;
  } else if (data->ParityBit > 4) {
    code = 5;
  } else if (_modbus_set_serial == nullptr ||
             _modbus_set_serial(_modbus_context, kSerialPeripheral, data->StationID, data->Baud,
                                data->DataBits, data->StopBits, data->ParityBit) < 0) {
    code = 6;
  }
  data->DONE = code == 0;
  data->ERROR = code != 0;
  data->ERROR_CODE = code;
}

void MODBUS_SET_ETH_init__(MODBUS_SET_ETH_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void MODBUS_SET_ETH_body__(MODBUS_SET_ETH_t* data) {
  const bool previous = data->execute_d;
  data->execute_d = data->Execute;
  if (data->Execute && !previous) {
    // No port of the controller has an Ethernet peripheral, so there is nothing to apply
    // the settings to.
    data->DONE = FALSE;
    data->ERROR = TRUE;
    data->ERROR_CODE = 1;
  } else if (!data->Execute && previous) {
    data->DONE = FALSE;
    data->ERROR = FALSE;
    data->ERROR_CODE = 0;
  }
}

}  // extern "C"

}  // namespace plc::sys_lib::modbus
