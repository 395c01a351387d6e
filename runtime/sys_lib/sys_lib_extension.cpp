// Modbus convenience blocks: byte and word arrays from text and back, Modbus transfers of
// one element kind, text over holding registers, and the port parameter blocks.
#include "sys_lib_extension.h"

#include <string.h>

#include "iec_std_fc_character.h"
#include "iec_std_fc_conversion.h"

namespace plc::sys_lib::extension {
namespace {

constexpr UINT kMaxWords = 120;

// Generated code keeps `len` at most 80; a record filled from elsewhere may not.
uint8_t text_len(const STRING& s) {
  return s.len <= IEC_STRING_MAX_LEN ? s.len : static_cast<uint8_t>(IEC_STRING_MAX_LEN);
}

void set_empty(STRING* s) { memset(s, 0, sizeof(*s)); }

bool quantity_out_of_range(UINT quantity) { return quantity < 1 || quantity > kMaxWords; }

// One character as a text through the host's formatter, as every text the library builds
// from a number; a zero code gives the empty text, as "%c" does once measured by length.
STRING char_piece(unsigned char c) {
  STRING piece;
  set_empty(&piece);
  if (sys_lib_snprintf != nullptr) {
    sys_lib_snprintf(piece.body, sizeof(piece.body), "%c", static_cast<int>(c));
  } else {
    piece.body[0] = static_cast<char>(c);
  }
  piece.len = static_cast<uint8_t>(strnlen(piece.body, IEC_STRING_MAX_LEN));
  return piece;
}

void run_rw(MODBUS_RW_BIT_t* d) {
  MODBUS_RW_t* rw = &d->MODBUS_RW_1;
  rw->Execute = d->Execute;
  rw->IsRead = d->IsRead;
  rw->Port = d->Port;
  rw->StationID = d->StationId;
  rw->AddrType = d->AddrType;
  rw->StartAddress = d->StartAddress;
  rw->Quantity = d->Quantity;
  rw->Timeout = d->Timeout;
  rw->IP = d->IP;
  rw->DataAddr = d->Addr;
  MODBUS_RW_body__(rw);
  d->Done = rw->DONE;
  d->Error = rw->ERROR;
  d->Error_Code = rw->ERROR_CODE;
}

void init_rw(MODBUS_RW_BIT_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
  MODBUS_RW_init__(&data->MODBUS_RW_1);
}

// The word transfer behind the text blocks: holding registers at the forced or computed
// WORDADDR.
template <typename Block>
void run_string_rw(Block* d, BOOL is_read) {
  if (!d->WORDADDR.is_force) {
    BOOL eno = TRUE;
    d->WORDADDR.value = ARRAY_ADDR_WORD(TRUE, &eno, &d->WORDARRAY.value);
  }
  MODBUS_RW_WORD_t* w = &d->MODBUS_RW_WORD_1;
  w->Execute = d->Execute;
  w->IsRead = is_read;
  w->Port = d->Port;
  w->StationId = d->StationId;
  w->IP = d->IP;
  w->StartAddress = d->StartAddress;
  w->Quantity = d->Quantity;
  w->Timeout = d->Timeout;
  w->AddrType = kMbAddrType_4x;
  w->Addr = d->WORDADDR.value;
  MODBUS_RW_WORD_body__(w);
  d->Done = w->Done;
  d->Error = w->Error;
  d->ErrorID = w->Error_Code;
}

template <typename Block>
void init_string_rw(Block* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
  // WORDARRAY (120 zero words) and WORDADDR (null) start unforced with the cleared record.
  MODBUS_RW_WORD_init__(&data->MODBUS_RW_WORD_1);
}

}  // namespace

extern "C" {

ADDR ARRAY_ADDR_WORD(BOOL EN, BOOL* __ENO, __ARRAY_OF_WORD_120* __ARR) {
  (void)EN;
  (void)__ENO;
  return __ARR != nullptr ? static_cast<ADDR>(&__ARR->table[0]) : nullptr;
}

void STRING_TO_BYTEARRAY_init__(STRING_TO_BYTEARRAY_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void STRING_TO_BYTEARRAY_body__(STRING_TO_BYTEARRAY_t* data) {
  if (!data->UseAscii) return;
  memset(data->Arr.table, 0, sizeof(data->Arr.table));
  memcpy(data->Arr.table, data->Str.body, text_len(data->Str));
}

void BYTEARRAY_TO_STRING_init__(BYTEARRAY_TO_STRING_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void BYTEARRAY_TO_STRING_body__(BYTEARRAY_TO_STRING_t* data) {
  if (!data->UseAscii) return;
  const UINT n = data->Length < IEC_STRING_MAX_LEN ? data->Length : IEC_STRING_MAX_LEN;
  set_empty(&data->Str);
  memcpy(data->Str.body, data->Arr.table, n);
  data->Str.len = static_cast<uint8_t>(n);
}

void MODBUS_RW_BIT_init__(MODBUS_RW_BIT_t* data) { init_rw(data); }

void MODBUS_RW_BIT_body__(MODBUS_RW_BIT_t* data) { run_rw(data); }

void MODBUS_RW_WORD_init__(MODBUS_RW_WORD_t* data) { init_rw(data); }

void MODBUS_RW_WORD_body__(MODBUS_RW_WORD_t* data) {
  if (!data->EN) return;
  if (data->Execute && quantity_out_of_range(data->Quantity)) {
    // The nested block is not evaluated, so it sees no edge of Execute now.
    data->Done = FALSE;
    data->Error = TRUE;
    data->Error_Code = MB_EXT_ERR_QUANTITY;
    return;
  }
  run_rw(data);
}

void STRING_TO_WORDARRAY_init__(STRING_TO_WORDARRAY_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void STRING_TO_WORDARRAY_body__(STRING_TO_WORDARRAY_t* data) {
  const uint8_t length = text_len(data->STR);
  if (length == 0) return;  // an empty text keeps the previous words
  // Character by character, as cutting the first character off the rest of the text again
  // and again would, without building two strings per character.
  for (UINT i = 0; i < kMaxWords; ++i) {
    const unsigned char c = i < length ? static_cast<unsigned char>(data->STR.body[i]) : 0;
    data->ARR.table[i] = static_cast<WORD>(c);
  }
}

void WORDARRAY_TO_STRING_init__(WORDARRAY_TO_STRING_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
}

void WORDARRAY_TO_STRING_body__(WORDARRAY_TO_STRING_t* data) {
  set_empty(&data->STR);
  const UINT n = data->LENGTH < kMaxWords ? data->LENGTH : kMaxWords;
  // Pieces past the 80th character would be dropped by the concatenation anyway.
  for (UINT i = 0; i < n && data->STR.len < IEC_STRING_MAX_LEN; ++i) {
    const WORD w = data->ARR.table[i];
    const unsigned char c = w == 0 ? ' ' : static_cast<unsigned char>(w & 0xFFu);
    data->STR = _string_concat(2, data->STR, char_piece(c));
  }
}

void MODBUS_WRITE_STRING_init__(MODBUS_WRITE_STRING_t* data) {
  init_string_rw(data);
  STRING_TO_WORDARRAY_init__(&data->STRING_TO_WORDARRAY_1);
}

void MODBUS_WRITE_STRING_body__(MODBUS_WRITE_STRING_t* data) {
  if (!data->EN) return;
  if (data->Execute && quantity_out_of_range(data->Quantity)) {
    data->Done = FALSE;
    data->Error = TRUE;
    data->ErrorID = MB_EXT_ERR_QUANTITY;
    return;
  }
  data->STRING_TO_WORDARRAY_1.STR = data->Str;
  STRING_TO_WORDARRAY_body__(&data->STRING_TO_WORDARRAY_1);
  if (!data->WORDARRAY.is_force) data->WORDARRAY.value = data->STRING_TO_WORDARRAY_1.ARR;
  run_string_rw(data, FALSE);
}

void MODBUS_READ_STRING_init__(MODBUS_READ_STRING_t* data) {
  init_string_rw(data);
  WORDARRAY_TO_STRING_init__(&data->WORDARRAY_TO_STRING_1);
}

void MODBUS_READ_STRING_body__(MODBUS_READ_STRING_t* data) {
  if (!data->EN) return;
  if (data->Execute && quantity_out_of_range(data->Quantity)) {
    data->Done = FALSE;
    data->Error = TRUE;
    data->ErrorID = MB_EXT_ERR_QUANTITY;
    set_empty(&data->Str);
    return;
  }
  run_string_rw(data, TRUE);
  if (data->Done) {
    data->WORDARRAY_TO_STRING_1.ARR = data->WORDARRAY.value;
    data->WORDARRAY_TO_STRING_1.LENGTH = data->Quantity;
    WORDARRAY_TO_STRING_body__(&data->WORDARRAY_TO_STRING_1);
    data->Str = data->WORDARRAY_TO_STRING_1.STR;
  } else {
    set_empty(&data->Str);
  }
}

void SET_SERIAL_PARAMETER_init__(SET_SERIAL_PARAMETER_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
  MODBUS_SET_SERIAL_init__(&data->MODBUS_SET_SERIAL_1);
}

void SET_SERIAL_PARAMETER_body__(SET_SERIAL_PARAMETER_t* data) {
  MODBUS_SET_SERIAL_t* s = &data->MODBUS_SET_SERIAL_1;
  s->Execute = data->Execute;
  s->Port = data->Port;
  s->StationID = data->StationID;
  s->Baud = data->Baud;
  s->DataBits = data->Data_Bits;
  s->StopBits = data->Stop_Bits;
  s->ParityBit = data->Parity_Bits;
  MODBUS_SET_SERIAL_body__(s);
  data->Done = s->DONE;
  data->Error = s->ERROR;
  data->ErrorID = static_cast<USINT>(s->ERROR_CODE & 0xFFu);
}

void SET_ETH_PARAMETER_init__(SET_ETH_PARAMETER_t* data) {
  memset(data, 0, sizeof(*data));
  data->EN = TRUE;
  data->ENO = TRUE;
  MODBUS_SET_ETH_init__(&data->MODBUS_SET_ETH_1);
}

void SET_ETH_PARAMETER_body__(SET_ETH_PARAMETER_t* data) {
  MODBUS_SET_ETH_t* e = &data->MODBUS_SET_ETH_1;
  e->Execute = data->Execute;
  e->DHCP = data->DHCP;
  memcpy(e->Ip.table, data->IP.table, sizeof(e->Ip.table));
  memcpy(e->Mask.table, data->MASK.table, sizeof(e->Mask.table));
  memcpy(e->Gateway.table, data->Gateway.table, sizeof(e->Gateway.table));
  e->Port = static_cast<UINT>(data->Port & 0xFFFFu);
  e->StationID = data->StationID;
  MODBUS_SET_ETH_body__(e);
  data->Done = e->DONE;
  data->Error = e->ERROR;
  data->ErrorID = static_cast<USINT>(e->ERROR_CODE & 0xFFu);
}

}  // extern "C"

}  // namespace plc::sys_lib::extension
