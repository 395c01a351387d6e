/*
 * Turns the write setting into a WriteSet and lays the image's areas out as windows of the Modbus
 * tables. parse_write_set yields the set, make_windows combines it with the area sizes, and
 * find_window then resolves a table and address to one of those windows. A window carries its own
 * writable flag, so a lookup also tells whether a write is allowed. Nothing is stored here: the
 * caller owns the window list, and the pointers find_window returns go stale when that list
 * changes.
 */
#include "services/modbus_server/server_map.h"

#include <algorithm>

namespace plc::host::modbus_server {

bool parse_write_set(const std::string& text, WriteSet* out, std::string* error) {
  WriteSet w{false, false, false};
  size_t pos = 0;
  // With <= the loop still runs once when pos equals the size, so an empty text or a trailing
  // comma ("inputs,") yields an empty word and is refused.
  while (pos <= text.size()) {
    const size_t comma = std::min(text.find(',', pos), text.size());
    const std::string word = text.substr(pos, comma - pos);
    if (word == "inputs") {
      w.inputs = true;
    } else if (word == "markers") {
      w.markers = true;
    } else if (word == "outputs") {
      w.outputs = true;
    } else if (word == "none" && text == "none") {
      // nothing writable
    } else {
      *error = "'" + word + "' is not one of inputs, markers, outputs, none";
      return false;
    }
    pos = comma + 1;
  }
  *out = w;
  return true;
}

std::vector<Window> make_windows(uint32_t inputs, uint32_t markers, uint32_t outputs,
                                 const WriteSet& writes) {
  std::vector<Window> w;
  auto bits = [&](Table t, Area a, uint16_t start, uint32_t bytes) {
    // Clipping keeps neighbours apart: 5000 output bytes are 40000 bits, cut to 32768, so the
    // coils end at 32767, just before kInputCoilBase.
    const uint32_t n = std::min(bytes * 8, kMaxWindowBits);
    if (n != 0) w.push_back(Window{t, a, start, n, t == Table::kCoils && writes.allows(a)});
  };
  auto words = [&](Table t, Area a, uint16_t start, uint32_t bytes) {
    // An odd last byte gets no register: 5 bytes give 2 words.
    const uint32_t n = std::min(bytes / 2, kMaxWindowWords);
    if (n != 0) {
      w.push_back(Window{t, a, start, n, t == Table::kHoldingRegisters && writes.allows(a)});
    }
  };
  bits(Table::kDiscreteInputs, Area::kInputs, 0, inputs);
  bits(Table::kCoils, Area::kOutputs, 0, outputs);
  bits(Table::kCoils, Area::kInputs, kInputCoilBase, inputs);
  words(Table::kInputRegisters, Area::kInputs, 0, inputs);
  w.push_back(
      Window{Table::kInputRegisters, Area::kClock, kClockRegisterBase, kClockRegisters, false});
  words(Table::kHoldingRegisters, Area::kOutputs, 0, outputs);
  words(Table::kHoldingRegisters, Area::kMarkers, kMarkerRegisterBase, markers);
  words(Table::kHoldingRegisters, Area::kInputs, kInputRegisterBase, inputs);
  return w;
}

const Window* find_window(const std::vector<Window>& windows, Table table, uint32_t address) {
  for (const Window& w : windows) {
    // The sum is 32 bits wide, so a window ending at 65536 does not wrap. A hit covers this one
    // address, not those after it.
    if (w.table == table && address >= w.start && address < w.start + w.count) return &w;
  }
  return nullptr;
}

const char* table_name(Table t) {
  switch (t) {
    case Table::kCoils:
      return "coils";
    case Table::kDiscreteInputs:
      return "discrete inputs";
    case Table::kHoldingRegisters:
      return "holding registers";
    case Table::kInputRegisters:
      return "input registers";
  }
  return "?";
}

}  // namespace plc::host::modbus_server
