// Where the image's located areas appear in the four Modbus tables of plc-host's Modbus
// server. Each area lies at a fixed base address of its table, so growing one area never
// moves another:
//
//   table              base    area                  writable when the setting names
//   discrete inputs    0       %IX  input bits       (read-only table)
//   coils              0       %QX  output bits      outputs
//   coils              32768   %IX  input bits       inputs
//   input registers    0       %IW  input words      (read-only table)
//   input registers    65024   host clock block      (read-only table)
//   holding registers  0       %QW  output words     outputs
//   holding registers  16384   %MW  marker words     markers
//   holding registers  32768   %IW  input words      inputs
//
// Bit address 8*b + n is bit n (0 = least significant) of area byte b; register w is the
// little-endian 16-bit word at area bytes 2w and 2w+1, so a 32-bit value at an even word
// spans registers w (low half) and w+1 (high half). An area larger than its window (4096
// bytes of bits, 16384 words) is mapped up to the window's end only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plc::host::modbus_server {

enum class Table : uint8_t { kCoils, kDiscreteInputs, kHoldingRegisters, kInputRegisters };
enum class Area : uint8_t { kInputs, kMarkers, kOutputs, kClock };

// Which areas clients may write (--modbus-server-write).
struct WriteSet {
  bool inputs = true;
  bool markers = true;
  bool outputs = false;
  bool allows(Area a) const {
    return (a == Area::kInputs && inputs) || (a == Area::kMarkers && markers) ||
           (a == Area::kOutputs && outputs);
  }
};

// Parses "inputs,markers", "outputs", "none", ... ; false with `error` naming the word.
bool parse_write_set(const std::string& text, WriteSet* out, std::string* error);

constexpr uint16_t kInputCoilBase = 32768;
constexpr uint16_t kMarkerRegisterBase = 16384;
constexpr uint16_t kInputRegisterBase = 32768;  // in the holding registers
constexpr uint16_t kClockRegisterBase = 65024;  // in the input registers
// The clock block: host time in microseconds (64 bits, four registers, lowest word first),
// then the cycle count of the server's task (32 bits, two registers, low word first), then the
// application's state (0 running, 1 the exception state).
constexpr uint16_t kClockRegisters = 7;
constexpr uint32_t kMaxWindowBits = 32768;
constexpr uint32_t kMaxWindowWords = 16384;

struct Window {
  Table table;
  Area area;
  uint16_t start;       // first Modbus address
  uint32_t count;  // bits or registers, from area byte 0 on
  bool writable;
};

// The windows for areas of the given sizes (bytes); empty areas have no window.
std::vector<Window> make_windows(uint32_t inputs, uint32_t markers, uint32_t outputs,
                                 const WriteSet& writes);

// The window of `table` that holds `address`, or null.
const Window* find_window(const std::vector<Window>& windows, Table table, uint32_t address);

const char* table_name(Table t);
const char* area_name(Area a);

}  // namespace plc::host::modbus_server
